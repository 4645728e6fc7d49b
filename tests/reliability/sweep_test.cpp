// The end-to-end fault sweep. One scenario, driven as the agent drives it: start a tracked
// session, attach its I/O thread, a writer's first write (the copy in the writer's task), a
// write whose copy the I/O thread writes while the agent reads the snapshot, a change-record
// retrieval, the stop; then a check that the machine still works (the device, and another
// session that starts, copies and stops) and that nothing leaks once the module is removed.
//
// For each phase, a first run counts the stand-in's fault points that the phase's task passes
// (every kind: allocations, pages, bios, user copies, files); then one run per point fails
// that point alone. Whatever fails must fail visibly: the command fails, or the session
// reports its error, or the tracking flag says records were lost; a failed stop keeps the
// session; never a silent success with wrong data. The table of points and outcomes is
// printed (docs/reliability.md has the one of the last run).
//
// The default run sweeps every point with 4096-byte blocks (about half a second); the long form
// (label long) sweeps them again with 1024-byte blocks, where a block is not a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <host/fault.h>

#include "platform_test.h"
#include "rig.h"

using namespace rel;

namespace
{

#ifdef REL_LONG
const std::vector<unsigned> kBlockSizes = {4096, 1024};
#else
const std::vector<unsigned> kBlockSizes = {4096};
#endif

enum Phase { kStart, kAttach, kCopyWriter, kCopyIo, kRecords, kStop, kPhases };
const char *const kPhaseNames[] = {
    "start", "attach", "first copy (writer)", "first copy (I/O thread)", "change records", "stop"};

using Counts = std::map<std::string, unsigned long>;

// Fault injection pointed at one task for one phase: counting (nth 0) or failing the nth
// operation of kind.
class Arm
{
  public:
    Arm(bool active, pid_t pid, const std::string &kind, unsigned long nth, Counts *counts)
        : active_(active), kind_(kind), counts_(counts)
    {
        if (!active_)
            return;
        host::fault_set_task_filter(pid);
        host::fault_reset_counts();
        if (nth)
            host::fault_fail_nth(kind, nth);
    }
    // Ends the window: the counts (when counting) and whether the fault was injected.
    bool end()
    {
        if (!active_)
            return false;
        active_ = false;
        bool injected = !kind_.empty() && host::fault_injected(kind_) > 0;
        if (counts_)
            for (auto &k : host::fault_kinds())
                if (unsigned long c = host::fault_count(k))
                    (*counts_)[k] = c;
        host::fault_clear_all();
        host::fault_set_task_filter(0);
        return injected;
    }
    ~Arm()
    {
        end();
    }

  private:
    bool active_;
    std::string kind_;
    Counts *counts_;
};

struct Outcome {
    bool injected = false;
    std::string what; // how the failure showed
};

class SweepTest : public vsk::PlatformTest
{
  protected:
    double clock_scale() const override
    {
        return 1000.0; // the 30 s wait for an I/O thread is 30 ms
    }

    // One run of the scenario, with (kind, nth) armed in phase ph (nth 0: counting into counts).
    Outcome run(unsigned blk_size, Phase ph, const std::string &kind, unsigned long nth,
                Counts *counts)
    {
        Outcome out;
        Rig rig;
        if (!rig.setup(blk_size)) {
            ADD_FAILURE() << "machine set-up failed";
            rig.teardown();
            return out;
        }
        const std::string dir = rig.dir.path;
        const unsigned blk = rig.blk;
        std::string where = std::to_string(blk_size) + ": " + kPhaseNames[ph] + " " + kind + " #" +
                            std::to_string(nth);
        auto fail = [&](const std::string &what) { ADD_FAILURE() << where << ": " << what; };

        {
            host::Thread agent = host::spawn_process("tlmagent", [&] {
                Agent ag;
                if (ag.ctl < 0)
                    return fail("no control handle");
                const std::vector<uint8_t> freeze = rig.model[0];
                std::vector<std::pair<u64, u64>> written; // (sector, sectors) that reached the disk
                std::vector<std::pair<u64, u64>> maybe;   // written by a write that failed

                // Start.
                int id;
                {
                    Arm a(ph == kStart, current->pid, kind, nth, counts);
                    id = ag.start(rig.dev(0), VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES,
                                  dir + "/b1");
                    out.injected |= a.end();
                }
                if (id < 0) {
                    out.what = "start fails";
                    if (!listed().empty())
                        fail("a failed start left a session listed");
                    return;
                }

                // Attach.
                std::unique_ptr<IoThread> io =
                    std::make_unique<IoThread>(current, ag.ctl, id, dir + "/b1.io", true);
                {
                    Arm a(ph == kAttach, io->pid(), kind, nth, counts);
                    io->go_flag = true;
                    if (!io->attached_or_done(id))
                        fail("the I/O thread neither attached nor returned");
                    out.injected |= a.end();
                }
                if (io->done) {
                    // Turned away before attaching: the agent's wait must say so.
                    auto q = std::make_unique<struct snap_shot_request>();
                    memset(q.get(), 0, sizeof(*q));
                    q->id = id;
                    int err = session_error(id);
                    if (err > 0)
                        out.what = "session error";
                    else if (ag.cmd(IOCTL_THREAD_WAIT_TIMEOUT, q.get()).first == -1)
                        out.what = "attach fails (the wait times out)";
                    else
                        fail("the I/O thread returned at once and nothing says so");
                }
                // A session whose thread never came is shut down, as the agent does; a read of
                // its snapshot would wait for the thread until the session stops.
                const bool served = !io->done || session_error(id) > 0;
                if (!served) {
                    auto q = std::make_unique<struct snap_shot_request>();
                    memset(q.get(), 0, sizeof(*q));
                    q->id = id;
                    if (ag.cmd(IOCTL_NO_THREAD_SHUTDOWN, q.get()).first != -1 || !listed().empty())
                        fail("the session without a thread was not shut down");
                    io.reset();
                }

                // The first copy, in the writer's task.
                std::vector<uint8_t> data(blk);
                auto write_block = [&](u64 b, u64 version, bool *ok) {
                    for (unsigned s = 0; s < blk / 512; s++)
                        stamp_sector(data.data() + s * 512, 0, b * blk / 512 + s, version);
                    *ok = Agent::block_io("/dev/sda1", true, b * blk, data.data(), blk);
                    std::pair<u64, u64> r{b * blk / 512, blk / 512};
                    if (*ok) {
                        memcpy(rig.model[0].data() + b * blk, data.data(), blk);
                        written.push_back(r);
                    } else {
                        maybe.push_back(r);
                        // Each sector is the old data or the new.
                        std::vector<uint8_t> now(blk);
                        host::read_data(rig.disk, kPartStart[0] * 512 + b * blk, now.data(), blk);
                        for (unsigned s = 0; s < blk; s += 512)
                            if (memcmp(now.data() + s, rig.model[0].data() + b * blk + s, 512) &&
                                memcmp(now.data() + s, data.data() + s, 512))
                                fail("a failed write left a sector neither old nor new");
                        memcpy(rig.model[0].data() + b * blk, now.data(), blk);
                    }
                };
                if (served) {
                    std::atomic<bool> go{false};
                    bool ok = false;
                    host::Thread w = host::spawn_process("writer", [&] {
                        wait_real([&] { return go.load(); }, 60000);
                        write_block(3, 1, &ok);
                    });
                    Arm a(ph == kCopyWriter, w.pid(), kind, nth, counts);
                    go = true;
                    w.join();
                    out.injected |= a.end();
                    if (!ok && ph == kCopyWriter)
                        out.what = "the write fails";
                }

                // The first copy the I/O thread writes, while the agent reads the snapshot.
                if (served) {
                    Arm a(ph == kCopyIo && !io->done, io->pid(), kind, nth, counts);
                    bool ok;
                    write_block(5, 1, &ok);
                    std::vector<uint8_t> img(8 * blk);
                    bool read =
                        session_error(id) == 0 &&
                        Agent::block_io(Agent::vsk_node(id), false, 0, img.data(), img.size());
                    out.injected |= a.end();
                    int err = session_error(id);
                    if (read && err == 0) {
                        if (memcmp(img.data(), freeze.data(), img.size()) != 0)
                            fail("the snapshot differs from the freeze and nothing says so");
                    } else if (ph == kCopyIo && out.what.empty()) {
                        out.what = err > 0 ? "session error" : "the snapshot read fails";
                    }
                }

                // Change records.
                if (served) {
                    std::vector<struct change_record_usr_v2> recs;
                    int t1 = -1, t2 = -1, n1, n2;
                    {
                        Arm a(ph == kRecords, current->pid, kind, nth, counts);
                        n1 = ag.drain(&recs, &t1);
                        out.injected |= a.end();
                    }
                    n2 = ag.drain(&recs, &t2);
                    if (n2 < 0)
                        fail("the retrieval after the fault fails");
                    std::multiset<std::pair<u64, u64>> got, want(written.begin(), written.end());
                    for (auto &r : recs) {
                        if (r.major != MAJOR(rig.dev(0)) || r.minor != MINOR(rig.dev(0)))
                            fail("a record of another device");
                        got.insert({r.start_sector, r.num_sectors});
                    }
                    for (auto &m : maybe)
                        if (got.count(m))
                            want.insert(m);
                    if (t1 == 1 && t2 == 1 && got != want)
                        fail("records lost while tracking says intact: " +
                             std::to_string(got.size()) + " of " + std::to_string(want.size()));
                    if (t2 == 1 && got != want && t1 != 0)
                        fail("records missing and the tracking flag does not say so");
                    if (ph == kRecords && out.what.empty())
                        out.what = n1 < 0               ? "the retrieval fails"
                                   : t1 == 0 || t2 == 0 ? "tracking lost"
                                                        : "";
                }

                // Stop.
                if (served) {
                    int r;
                    {
                        Arm a(ph == kStop, current->pid, kind, nth, counts);
                        r = ag.stop(id);
                        out.injected |= a.end();
                    }
                    auto ids = listed();
                    bool kept = std::find(ids.begin(), ids.end(), id) != ids.end();
                    if (r == 0 && kept)
                        fail("a stop that succeeded left the session listed");
                    if (r != 0) {
                        if (kept)
                            out.what = "stop fails, the session is kept";
                        else if (kind == "usercopy")
                            out.what = "stop's reply fails, the session stopped";
                        else
                            fail("a failed stop took the session away");
                        if (kept && ag.stop(id) != 0)
                            fail("the second stop fails");
                    }
                    if (!wait_real([&] { return io->done.load(); }, 10000))
                        fail("the I/O thread did not return after the stop");
                    io.reset();
                }

                // The machine still works: the device, and another session.
                bool ok;
                write_block(9, 2, &ok);
                if (!ok)
                    fail("the device fails after the sweep's fault");
                const std::vector<uint8_t> freeze2 = rig.model[1];
                int id2 = ag.start(rig.dev(1), VSK_MODE_IO_THREAD, dir + "/b2");
                if (id2 < 0)
                    return fail("another session does not start");
                {
                    IoThread io2(current, ag.ctl, id2, dir + "/b2.io");
                    if (!io2.attached_or_done(id2) || io2.done)
                        fail("another session's I/O thread does not attach");
                    std::vector<uint8_t> nb(blk, 0x5a);
                    if (!Agent::block_io("/dev/sda2", true, 2 * blk, nb.data(), blk))
                        fail("a write under another session fails");
                    else
                        memcpy(rig.model[1].data() + 2 * blk, nb.data(), blk);
                    std::vector<uint8_t> img(4 * blk);
                    if (!Agent::block_io(Agent::vsk_node(id2), false, 0, img.data(), img.size()) ||
                        memcmp(img.data(), freeze2.data(), img.size()) != 0)
                        fail("another session's snapshot is not its freeze");
                    if (ag.stop(id2) != 0)
                        fail("another session does not stop");
                    if (!wait_real([&] { return io2.done.load(); }, 10000))
                        fail("another session's I/O thread did not return");
                }
            });
            agent.join();
        }
        for (int p = 0; p < kParts; p++) {
            std::string bad = rig.check_model(p);
            if (!bad.empty())
                ADD_FAILURE() << where << ": partition data differ from the model at " << bad;
        }
        int ret = rig.teardown();
        if (ret != 0)
            ADD_FAILURE() << where << ": module removal: " << ret;
        std::string l = leaks();
        if (!l.empty())
            ADD_FAILURE() << where << ": leaks:\n" << l;
        for (auto &r : host::take_bug_reports())
            ADD_FAILURE() << where << ": bug report (" << r.kind << "):\n" << r.text;
        host::log_clear();
        return out;
    }
};

// The long build's tests carry their own names, so that ctest keeps both forms apart.
#ifdef REL_LONG
using SweepTestLong = SweepTest;
#define REL_SUITE(name) name##Long
#else
#define REL_SUITE(name) name
#endif

TEST_F(REL_SUITE(SweepTest), EveryFaultPointOfEveryPhaseFailsVisiblyAndLeavesAWorkingMachine)
{
    // A first clean run: nothing fails, and the stand-in's lazily made state exists after it.
    Outcome clean = run(4096, kStart, "", 0, nullptr);
    EXPECT_EQ(clean.what, "");
    ASSERT_FALSE(HasFailure());

    unsigned long points = 0, swept = 0;
    for (unsigned blk : kBlockSizes) {
        for (int ph = 0; ph < kPhases; ph++) {
            Counts counts;
            run(blk, (Phase)ph, "", 0, &counts);
            for (auto &[kind, n] : counts) {
                points += n;
                std::map<std::string, unsigned long> seen;
                for (unsigned long i = 1; i <= n; i++) {
                    Outcome o = run(blk, (Phase)ph, kind, i, nullptr);
                    swept++;
                    std::string what = !o.injected      ? "not reached"
                                       : o.what.empty() ? "absorbed (correct result)"
                                                        : o.what;
                    seen[what]++;
                    if (HasFailure())
                        return; // the first failing point is the one to look at
                }
                std::string row;
                for (auto &[what, c] : seen)
                    row += (row.empty() ? "" : "; ") + what + " " + std::to_string(c);
                printf("| %u | %s | %s | %lu | %s |\n", blk, kPhaseNames[ph], kind.c_str(), n,
                       row.c_str());
            }
        }
    }
    printf("fault points: %lu, runs with a fault: %lu\n", points, swept);
    EXPECT_GT(points, 0u);
}

} // namespace
