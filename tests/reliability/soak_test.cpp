// The soak: for a set time the agent does, in random order, bursts of writers (two writer
// processes on both partitions), snapshot reads while writers go on, change-record drains,
// starts, stops, stop-alls (IOCTL_UNLOAD, then the module removed and loaded again, as an
// agent that restarts the driver), module unloads and loads, and the removal of the disk with
// sessions running and its re-adding. Every round checks the session list against the
// agent's view, every snapshot read against the session's freeze, every drain against the
// writes made (while tracking says intact, exactly those, in each device's order), and at the
// end the devices against the writers' model and the leak check once the module is gone.
//
// Bounded here (VSK_SOAK_SECONDS, default 3 s); the long form (label long) runs 600 s unless
// VSK_SOAK_SECONDS says otherwise. The seed is printed; VSK_SOAK_SEED repeats a run. On the
// first failure the agent stops its sessions and returns, so a failure never hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

#include <host/fault.h>

#include "platform_test.h"
#include "rig.h"

using namespace rel;

namespace
{

#ifdef REL_LONG
constexpr double kDefaultSeconds = 600;
#else
constexpr double kDefaultSeconds = 3;
#endif

struct Sess {
    int id;
    int part;
    std::vector<uint8_t> freeze;
    std::unique_ptr<IoThread> io;
};

class SoakTest : public vsk::PlatformTest
{
  protected:
    double clock_scale() const override
    {
        return 1000.0;
    }
};

// The long build's tests carry their own names, so that ctest keeps both forms apart.
#ifdef REL_LONG
using SoakTestLong = SoakTest;
#define REL_SUITE(name) name##Long
#else
#define REL_SUITE(name) name
#endif

TEST_F(REL_SUITE(SoakTest), RandomRoundsKeepSnapshotsRecordsAndTheDevicesRight)
{
    double secs = kDefaultSeconds;
    if (const char *s = getenv("VSK_SOAK_SECONDS"))
        secs = atof(s);
    unsigned seed = (unsigned)now_ms();
    if (const char *s = getenv("VSK_SOAK_SEED"))
        seed = (unsigned)strtoul(s, nullptr, 0);
    printf("soak: %.0f s, seed %u\n", secs, seed);

    Rig rig;
    ASSERT_TRUE(rig.setup(4096));
    const unsigned blk = rig.blk;
    const u64 blocks = kPartSectors * 512 / blk;
    std::string failure;
    std::map<std::string, unsigned long> done; // action -> rounds
    bool disk_gone = false;

    {
        host::Thread agent = host::spawn_process("tlmagent", [&] {
            std::mt19937 rng(seed);
            auto ag = std::make_unique<Agent>();
            std::vector<Sess> sessions;
            bool tracked[kParts] = {};
            bool records_exact = true; // false once the records may be incomplete for a reason
            // Writes recorded by the tracking and not yet drained, per partition, in order.
            std::deque<std::pair<u64, u64>> owed[kParts];
            u64 version = 0;
            int backing = 0;
            auto fail = [&](const std::string &what) {
                if (failure.empty())
                    failure = what + " (seed " + std::to_string(seed) + ")";
            };
            auto check_list = [&](const char *after) {
                std::vector<int> want;
                for (auto &s : sessions)
                    want.push_back(s.id);
                if (listed() != want)
                    fail(std::string("the session list differs from the agent's view after ") +
                         after);
            };
            auto stop_one = [&](size_t i) {
                Sess &s = sessions[i];
                if (ag->stop(s.id) != 0)
                    fail("stop of " + std::to_string(s.id) + " failed");
                if (s.io && !wait_real([&] { return s.io->done.load(); }, 10000))
                    fail("an I/O thread did not return after its stop");
                sessions.erase(sessions.begin() + i);
            };
            auto reload = [&] {
                for (auto &s : sessions)
                    if (s.io && !wait_real([&] { return s.io->done.load(); }, 10000))
                        fail("an I/O thread did not return before the unload");
                sessions.clear();
                ag.reset();
                int ret = host::module_remove(THIS_MODULE);
                if (ret != 0)
                    fail("module removal: " + std::to_string(ret));
                if (host::module_load(THIS_MODULE) != 0)
                    fail("module load");
                ag = std::make_unique<Agent>();
                for (int p = 0; p < kParts; p++) {
                    tracked[p] = false;
                    owed[p].clear();
                }
                records_exact = !disk_gone;
            };
            // Checks drained records against what is owed and takes them off it; exact: a
            // quiescent drain, which must return everything owed while tracking is intact.
            auto account = [&](const std::vector<struct change_record_usr_v2> &recs, int tracking,
                               bool exact) {
                std::map<int, std::multiset<std::pair<u64, u64>>> got;
                for (auto &r : recs) {
                    int p = r.minor == MINOR(rig.dev(0))   ? 0
                            : r.minor == MINOR(rig.dev(1)) ? 1
                                                           : -1;
                    if (p < 0 || r.major != MAJOR(rig.dev(0)))
                        return fail("a record of an unknown device");
                    got[p].insert({r.start_sector, r.num_sectors});
                }
                for (int p = 0; p < kParts; p++) {
                    std::multiset<std::pair<u64, u64>> want(owed[p].begin(), owed[p].end());
                    for (auto &g : got[p])
                        if (!want.count(g))
                            return fail("a record that is no write made");
                    // With more than the array held, the rest comes with the next drain.
                    if (exact && records_exact && tracking == 1 && recs.size() < 512 &&
                        got[p] != want)
                        return fail("records missing while tracking says intact");
                    for (auto &g : got[p]) {
                        auto it = std::find(owed[p].begin(), owed[p].end(), g);
                        owed[p].erase(it);
                    }
                }
            };
            auto drain = [&] {
                std::vector<struct change_record_usr_v2> recs;
                int tracking = -1;
                if (ag->drain(&recs, &tracking, 512) < 0)
                    return fail("a drain failed");
                account(recs, tracking, true);
            };
            // A burst of writes by two writer processes (disjoint blocks), optionally while the
            // agent reads a snapshot whole and drains records.
            auto burst = [&](int reader, bool drain_too) {
                int n = 1 + (int)(rng() % 12);
                struct W {
                    int part;
                    u64 block, version;
                };
                std::vector<W> plan[2];
                for (int w = 0; w < 2; w++)
                    for (int i = 0; i < n; i++) {
                        u64 b = rng() % blocks;
                        b = b - b % 2 + w; // writer w owns blocks of its parity
                        if (b < blocks)
                            plan[w].push_back({(int)(rng() % kParts), b, ++version});
                    }
                std::atomic<int> errors{0};
                std::vector<host::Thread> ws;
                for (int w = 0; w < 2; w++)
                    ws.push_back(host::spawn_process("writer", [&, w] {
                        std::vector<uint8_t> buf(blk);
                        for (auto &x : plan[w]) {
                            for (unsigned s = 0; s < blk / 512; s++)
                                stamp_sector(buf.data() + s * 512, x.part, x.block * blk / 512 + s,
                                             x.version);
                            if (!Agent::block_io("/dev/sda" + std::to_string(x.part + 1), true,
                                                 x.block * blk, buf.data(), blk))
                                errors++;
                        }
                    }));
                if (reader >= 0) {
                    Sess &s = sessions[reader];
                    std::vector<uint8_t> img(blocks * blk);
                    if (!Agent::block_io(Agent::vsk_node(s.id), false, 0, img.data(), img.size()))
                        fail("a snapshot read failed");
                    else if (img != s.freeze)
                        fail("vsk" + std::to_string(s.id) + " differs from its freeze");
                }
                std::vector<struct change_record_usr_v2> during;
                int during_tracking = -1;
                if (drain_too && ag->drain(&during, &during_tracking, 512) < 0)
                    fail("a drain during writes failed");
                for (auto &t : ws)
                    t.join();
                if (errors)
                    fail("a write failed");
                // The model, and what the tracking owes: each writer's writes in its order.
                for (int w = 0; w < 2; w++)
                    for (auto &x : plan[w]) {
                        for (unsigned s = 0; s < blk / 512; s++)
                            stamp_sector(rig.model[x.part].data() + x.block * blk + s * 512, x.part,
                                         x.block * blk / 512 + s, x.version);
                        if (tracked[x.part])
                            owed[x.part].push_back({x.block * blk / 512, blk / 512});
                    }
                account(during, during_tracking, false);
            };
            long long end = now_ms() + (long long)(secs * 1000);
            while (now_ms() < end && failure.empty()) {
                unsigned a = rng() % 100;
                if (a < 30) {
                    bool d = rng() % 3 == 0;
                    done[d ? "write burst with a drain" : "write burst"]++;
                    burst(-1, d);
                } else if (a < 45) {
                    if (sessions.empty())
                        continue;
                    done["snapshot read during writes"]++;
                    burst((int)(rng() % sessions.size()), rng() % 2 == 0);
                } else if (a < 57) {
                    done["drain"]++;
                    drain();
                } else if (a < 72) {
                    if (sessions.size() >= 4 || disk_gone)
                        continue;
                    done["start"]++;
                    int p = (int)(rng() % kParts);
                    std::string b = rig.dir.path + "/s" + std::to_string(++backing);
                    int id = ag->start(rig.dev(p), VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES, b);
                    if (id < 0) {
                        fail("a start failed");
                        continue;
                    }
                    if (!tracked[p])
                        tracked[p] = true;
                    Sess s{id, p, rig.model[p], nullptr};
                    s.io = std::make_unique<IoThread>(current, ag->ctl, id, b + ".io");
                    if (!s.io->attached_or_done(id) || s.io->done)
                        fail("an I/O thread did not attach");
                    sessions.push_back(std::move(s));
                } else if (a < 84) {
                    if (sessions.empty())
                        continue;
                    done["stop"]++;
                    stop_one(rng() % sessions.size());
                } else if (a < 89) {
                    done["stop-all (IOCTL_UNLOAD), reload"]++;
                    if (ag->cmd0(IOCTL_UNLOAD).first != 0)
                        fail("IOCTL_UNLOAD failed");
                    if (!listed().empty())
                        fail("sessions left after IOCTL_UNLOAD");
                    reload();
                } else if (a < 94) {
                    done["stop each, unload, load"]++;
                    while (!sessions.empty() && failure.empty())
                        stop_one(0);
                    reload();
                } else {
                    // The disk goes away under running sessions and comes back with the same
                    // contents; the sessions on it are stopped in between.
                    if (disk_gone)
                        continue;
                    done["disk removal and re-adding"]++;
                    for (int p = 0; p < kParts; p++) {
                        host::umount(rig.sb[p]);
                        rig.sb[p] = nullptr;
                    }
                    host::destroy_disk(rig.disk);
                    rig.disk = nullptr;
                    while (!sessions.empty() && failure.empty())
                        stop_one(0);
                    reload(); // the tracking of a removed disk is gone with it
                    host::disk_config dc;
                    dc.sectors = kPartStart[1] + kPartSectors + 2048;
                    dc.mbr_partitions = {{kPartStart[0], kPartSectors},
                                         {kPartStart[1], kPartSectors}};
                    rig.disk = host::create_memory_disk(dc);
                    if (!rig.disk) {
                        fail("the disk could not be added again");
                        disk_gone = true;
                        break;
                    }
                    for (int p = 0; p < kParts; p++) {
                        host::write_data(rig.disk, kPartStart[p] * 512, rig.model[p].data(),
                                         rig.model[p].size());
                        int err = 0;
                        rig.sb[p] = host::mount(rig.dev(p), blk, &err);
                        if (!rig.sb[p])
                            fail("mount after re-adding: " + std::to_string(err));
                    }
                }
                check_list("a round");
                // Memory stays bounded: what the tracking owes is drained before it grows.
                if (owed[0].size() + owed[1].size() > 4096)
                    drain();
            }
            // Every exit, early or not: the sessions stop, their threads return.
            while (!sessions.empty()) {
                Sess &s = sessions.front();
                ag->stop(s.id);
                if (s.io && !wait_real([&] { return s.io->done.load(); }, 10000))
                    fail("an I/O thread did not return at the end");
                sessions.erase(sessions.begin());
            }
        });
        agent.join();
    }
    for (auto &[what, n] : done)
        printf("  %-32s %lu\n", what.c_str(), n);
    EXPECT_EQ(failure, "");
    if (rig.disk) {
        for (int p = 0; p < kParts; p++)
            EXPECT_EQ(rig.check_model(p), "") << "partition " << p + 1;
    }
    EXPECT_EQ(rig.teardown(), 0);
}

} // namespace
