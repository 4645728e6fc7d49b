// The whole life of two snapshots, driven only as the agent drives it: a GPT disk with two
// partitions, each carrying a mounted file system; eight writer tasks stamping blocks on both
// partitions all along; the agent process starts a tracked session on each partition, runs
// one I/O thread per session (a real backing file, a staging buffer in its own memory), reads
// each snapshot device whole while the writers go on, stops both sessions and unloads. Every
// block of each image must be, bit for bit, the block's content at that session's freeze.
//
// "At the freeze" is checked without knowing the instant: every write is stamped with its
// block and a version, and bracketed by a global sequence taken before the write is given
// and after it returned. A freeze lets each write either finish before it or start after the
// thaw, so there must be one instant F with: every version in the image was given before F,
// and every later version of the same block returned after F.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include <host/files.h>
#include <host/machine.h>
#include <host/mount.h>

#include "life_fixture.h"

using namespace life;

namespace
{

struct E2eCase {
    const char *name;
    unsigned int blk_size;
    host::completion mode;
    u64 part_sectors; // each of the two partitions
    int rounds;       // start, read, stop cycles before the unload
};

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "vsk-life-XXXXXX").string();
        char *p = mkdtemp(t.data());
        EXPECT_NE(p, nullptr);
        path = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string &name) const
    {
        return (path / name).string();
    }
};

bool run(const std::string &cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A stamped block: (partition, block, version) repeated over the whole block.
void stamp(std::vector<unsigned char> &buf, int part, u64 block, u64 version)
{
    u64 words[4] = {0x766b73626c6f636bULL, (u64)part, block, version};
    for (size_t off = 0; off < buf.size(); off += sizeof(words))
        memcpy(buf.data() + off, words, std::min(sizeof(words), buf.size() - off));
}

// The writes of one block: version v (1, 2, ...) given at seq start[v-1], returned at end[v-1].
struct History {
    std::vector<u64> start, end;
};

// Runs fn when the scope is left, however it is left.
struct ScopeExit {
    std::function<void()> fn;
    ~ScopeExit()
    {
        fn();
    }
};

// The driver's last error line, for a failure's message.
std::string last_driver_error()
{
    std::vector<std::string> texts = host::log_texts();
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        if (it->find(": ERROR: ") != std::string::npos)
            return *it;
    return "no error logged";
}

// The writers' histories take 16 bytes a write; past this many writes they stop, so that an
// agent that is slow or stuck cannot make them grow without bound.
constexpr u64 kMaxWrites = 4u << 20;

class E2eTest : public vsk::PlatformTest, public ::testing::WithParamInterface<E2eCase>
{
  protected:
    void TearDown() override
    {
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        vsk::PlatformTest::TearDown();
    }
};

TEST_P(E2eTest, EveryImageIsTheDeviceAtItsFreezeWhileWritersGoOn)
{
    const E2eCase &c = GetParam();
    const u64 p_start[2] = {2048, 2048 + c.part_sectors};
    const u64 blocks = c.part_sectors * 512 / c.blk_size;
    TempDir dir;

    // The disk: GPT, two partitions, a file system made by mkfs on each.
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s " + std::to_string((p_start[1] + c.part_sectors + 2048) * 512) +
                    " " + img));
    ASSERT_TRUE(run("printf 'label: gpt\\nstart=" + std::to_string(p_start[0]) + ", size=" +
                    std::to_string(c.part_sectors) + "\\nstart=" + std::to_string(p_start[1]) +
                    ", size=" + std::to_string(c.part_sectors) + "\\n' | sfdisk -q " + img));
    for (int p = 0; p < 2; p++) {
        std::string fs = dir.file("p" + std::to_string(p) + ".img");
        ASSERT_TRUE(run("truncate -s " + std::to_string(c.part_sectors * 512) + " " + fs));
        ASSERT_TRUE(run("mkfs.ext4 -q -F -b " + std::to_string(c.blk_size) + " " + fs));
        ASSERT_TRUE(run("dd if=" + fs + " of=" + img + " bs=512 seek=" +
                        std::to_string(p_start[p]) + " conv=notrunc,sparse status=none"));
    }
    // However the test ends, what it made goes: the module (which unhooks the disk), the
    // mounts, the disk and the control node.
    host::machine machine;
    ScopeExit world_end{[&] {
        EXPECT_EQ(machine.unload(), 0);
        EXPECT_EQ(machine.umount_all(), 0);
    }};
    ASSERT_EQ(machine.load(THIS_MODULE), 0);
    host::disk_config dc;
    dc.image = img;
    dc.mode = c.mode;
    host::disk *disk = machine.disk_add("", dc);
    ASSERT_NE(disk, nullptr);
    struct super_block *sb[2] = {nullptr, nullptr};
    ASSERT_EQ(host::partition_count(disk), 2);
    for (int p = 0; p < 2; p++) {
        int err = 0;
        sb[p] = machine.mount_dev(host::devt(disk, p + 1), 0, &err);
        ASSERT_NE(sb[p], nullptr) << err;
        ASSERT_EQ(sb[p]->s_blocksize, c.blk_size);
    }
    ASSERT_EQ(machine.make_node(Ctl::kNode, MKDEV(VSK_CTL_MAJOR, 0), host::node_type::chr), 0);

    // The initial contents, version 0 of every block.
    std::vector<std::vector<unsigned char>> initial(2);
    for (int p = 0; p < 2; p++) {
        initial[p].resize(blocks * c.blk_size);
        ASSERT_TRUE(host::read_data(disk, p_start[p] * 512, initial[p].data(), initial[p].size()));
    }

    // Eight writers; (partition, block) pairs are dealt out among them, so the writes of one
    // block are in order. Each write is buffered (written back by the flushes and the freeze)
    // or written through, at random, so one block sees both kinds in turn and the image must
    // still hold the newest of them as of the freeze.
    std::atomic<u64> seq{1};
    std::atomic<bool> stop_writers{false};
    std::vector<std::vector<History>> hist(2, std::vector<History>(blocks));
    std::atomic<int> write_errors{0};
    std::atomic<u64> writes{0};
    std::vector<host::Thread> writers;
    // However the test ends, the writers stop and are joined first.
    ScopeExit writers_end{[&] {
        stop_writers = true;
        for (auto &w : writers)
            w.join();
    }};
    for (int w = 0; w < 8; w++) {
        writers.push_back(host::spawn_process("writer" + std::to_string(w), [&, w] {
            std::mt19937_64 rng(w * 7919 + c.blk_size);
            std::vector<unsigned char> buf(c.blk_size);
            while (!stop_writers && writes < kMaxWrites) {
                int p = (int)(rng() % 2);
                u64 b = rng() % blocks;
                b -= b % 8;
                b += (u64)w; // writer w owns blocks congruent to w modulo 8
                if (b >= blocks)
                    continue;
                History &h = hist[p][b];
                u64 version = h.start.size() + 1;
                stamp(buf, p, b, version);
                h.start.push_back(seq.fetch_add(1));
                h.end.push_back(0);
                int r = host::fs_write(sb[p], b, buf.data(),
                                       (rng() & 3) == 0 ? host::FS_WRITE_BUFFERED
                                                        : host::FS_WRITE_SYNC);
                h.end.back() = seq.fetch_add(1);
                if (r)
                    write_errors++;
                writes++;
                msleep(1); // a steady stream, not a flood that only grows the history
            }
        }));
    }

    // Some writes come before the first freeze.
    for (int i = 0; i < 60000 && writes < 200; i++)
        msleep(1);
    ASSERT_GE(writes, 200u) << "the writers do not write";

    // The agent.
    std::string failures;
    std::mutex fail_mu;
    auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> g(fail_mu);
        failures += what + "\n";
    };
    auto failed = [&] {
        std::lock_guard<std::mutex> g(fail_mu);
        return !failures.empty();
    };
    // Image of each partition, per round, and the history snapshot it is checked against.
    struct Round {
        std::vector<unsigned char> image[2];
    };
    std::vector<Round> rounds(c.rounds);

    host::Thread agent = host::spawn_process("tlmagent", [&] {
        Ctl ctl;
        // The writers go on only while the agent runs, whatever ends it.
        ScopeExit agent_end{[&] { stop_writers = true; }};
        for (int r = 0; r < c.rounds && !failed(); r++) {
            const std::string round = "round " + std::to_string(r) + ": ";
            std::vector<int> ids, backing_fds;
            std::vector<std::string> backing_paths;
            std::vector<host::Thread> io_threads;
            int snap_fd = -1;
            std::string snap_node;
            // Every way out of the round closes the snapshot device, stops the sessions and
            // only then joins their I/O threads, which return once their session stops. A
            // session whose stop is refused is put into error instead, which ends its thread
            // too (within its idle sleep); the unload then takes the session down.
            ScopeExit end_round{[&] {
                if (snap_fd >= 0)
                    sys::close(snap_fd);
                if (!snap_node.empty())
                    host::unlink_node(snap_node);
                for (int id : ids) {
                    auto req = Ctl::request(0, 0, 0, "");
                    req.id = id;
                    if (ctl.cmd(IOCTL_STOP_VS, ctl.put(req)).first == 0)
                        continue;
                    fail(round + "stop of vsk" + std::to_string(id) +
                         " failed: " + last_driver_error());
                    down(&workLock);
                    struct cow_session *cs = get_cow_session_by_id(id);
                    if (cs)
                        invalidate_session(cs, "TEST GAVE UP");
                    up(&workLock);
                }
                for (auto &t : io_threads)
                    t.join();
                for (int fd : backing_fds)
                    sys::close(fd);
                for (const auto &path : backing_paths)
                    unlink(path.c_str());
            }};
            for (int p = 0; p < 2; p++) {
                auto req = Ctl::request(kSdMajor, (int)MINOR(host::devt(disk, p + 1)),
                                        VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES,
                                        dir.file("backing" + std::to_string(p)));
                unsigned long addr = ctl.put(req);
                if (ctl.cmd(IOCTL_START_VS2, addr).first != 0)
                    return fail(round + "start on partition " + std::to_string(p + 1) +
                                " failed: " + last_driver_error());
                int id = ctl.get<struct snap_shot_request>(addr).id;
                ids.push_back(id);
                std::string path = ctl.get<struct snap_shot_request>(addr).backing_file;
                // The backing file: a host file behind a descriptor of the agent process,
                // made before the I/O thread is, and removed with the round. Made by the thread
                // over an earlier round's file, its truncation (of tens of MiB, on a loaded
                // machine) took longer than the wait for the thread, 300 ms at this scale.
                int fd = host::file_open(path, O_RDWR | O_CREAT | O_TRUNC);
                if (fd < 0)
                    return fail(round + "backing file " + path);
                backing_fds.push_back(fd);
                backing_paths.push_back(path);
                // The agent's I/O thread for the session, with a staging buffer in its memory.
                io_threads.push_back(host::spawn_thread(current, "tlmio", [&, p, fd, id] {
                    size_t len = 16 * 4096;
                    unsigned long buf = host::user_map(len);
                    struct j4_thread_info ti = {p, id, fd, (int32_t)len, buf};
                    unsigned long a = host::user_map(sizeof(ti));
                    host::user_write(a, &ti, sizeof(ti));
                    sys::ioctl(ctl.fd, IOCTL_RUN_IO_THREAD, a);
                    host::user_unmap(a, sizeof(ti));
                    host::user_unmap(buf, len);
                }));
            }
            for (int id : ids) {
                auto req = Ctl::request(0, 0, 0, "");
                req.id = id;
                if (ctl.cmd(IOCTL_THREAD_WAIT_TIMEOUT, ctl.put(req)).first != 0)
                    return fail(round + "no I/O thread for vsk" + std::to_string(id) + ": " +
                                last_driver_error());
            }
            // Read each snapshot device whole, a megabyte at a time, while the writers go on.
            for (int p = 0; p < 2; p++) {
                snap_node = "/dev/vsk" + std::to_string(ids[p]);
                host::mknod(snap_node, host::node_type::blk, MKDEV(121, ids[p]));
                snap_fd = sys::open(snap_node.c_str(), O_RDONLY);
                if (snap_fd < 0)
                    return fail(round + "open " + snap_node);
                size_t total = blocks * c.blk_size, chunk = 1 << 20;
                unsigned long buf = host::user_map(chunk);
                rounds[r].image[p].resize(total);
                for (size_t off = 0; off < total; off += chunk) {
                    size_t n = std::min(chunk, total - off);
                    ssize_t got = sys::pread(snap_fd, buf, n, off);
                    if (got != (ssize_t)n) {
                        host::user_unmap(buf, chunk);
                        return fail(round + "read of " + snap_node + " at " + std::to_string(off) +
                                    ": " + std::to_string(got) + ", " + last_driver_error());
                    }
                    host::user_read(buf, rounds[r].image[p].data() + off, n);
                }
                host::user_unmap(buf, chunk);
                sys::close(snap_fd);
                snap_fd = -1;
                host::unlink_node(snap_node);
                snap_node.clear();
            }
        }
        if (ctl.cmd(IOCTL_UNLOAD, 0).first != 0)
            fail("unload failed: " + last_driver_error());
    });
    agent.join();
    stop_writers = true;
    for (auto &w : writers)
        w.join();
    ASSERT_EQ(failures, "");
    EXPECT_EQ(write_errors, 0);
    EXPECT_GT(writes, 100u);
    ASSERT_LT(writes, kMaxWrites) << "the writers reached their bound before the agent was done";

    // Each image: every block one whole version, one freeze instant for all blocks.
    for (int r = 0; r < c.rounds; r++) {
        for (int p = 0; p < 2; p++) {
            SCOPED_TRACE("round " + std::to_string(r) + ", partition " + std::to_string(p));
            const std::vector<unsigned char> &img_p = rounds[r].image[p];
            u64 latest_given = 0, earliest_next_end = ~0ULL;
            u64 before_freeze = 0, after_freeze = 0; // blocks written before / after it
            std::vector<unsigned char> want(c.blk_size);
            for (u64 b = 0; b < blocks; b++) {
                const unsigned char *got = img_p.data() + b * c.blk_size;
                u64 v = 0;
                if (memcmp(got, initial[p].data() + b * c.blk_size, c.blk_size) != 0) {
                    memcpy(&v, got + 24, sizeof(v));
                    stamp(want, p, b, v);
                    ASSERT_TRUE(v >= 1 && v <= hist[p][b].start.size() &&
                                memcmp(got, want.data(), c.blk_size) == 0)
                        << "block " << b << " is no version written to it";
                    latest_given = std::max(latest_given, hist[p][b].start[v - 1]);
                }
                if (v < hist[p][b].end.size()) {
                    earliest_next_end = std::min(earliest_next_end, hist[p][b].end[v]);
                    after_freeze++;
                }
                if (v)
                    before_freeze++;
            }
            EXPECT_GT(before_freeze, 0u);
            EXPECT_GT(after_freeze, 0u) << "no block changed while the session ran";
            EXPECT_LT(latest_given, earliest_next_end)
                << "the image mixes writes from before and after one freeze";
        }
    }
    // Nothing was lost on the devices themselves: every block holds its last version.
    for (int p = 0; p < 2; p++) {
        ASSERT_EQ(machine.umount_dev(sb[p]), 0);
        sb[p] = nullptr;
    }
    for (int p = 0; p < 2; p++) {
        std::vector<unsigned char> now(blocks * c.blk_size), want(c.blk_size);
        ASSERT_TRUE(host::read_data(disk, p_start[p] * 512, now.data(), now.size()));
        for (u64 b = 0; b < blocks; b++) {
            const unsigned char *got = now.data() + b * c.blk_size;
            if (hist[p][b].start.empty()) {
                ASSERT_EQ(memcmp(got, initial[p].data() + b * c.blk_size, c.blk_size), 0) << b;
                continue;
            }
            stamp(want, p, b, hist[p][b].start.size());
            ASSERT_EQ(memcmp(got, want.data(), c.blk_size), 0)
                << "partition " << p << " block " << b;
        }
    }
}

#ifndef LIFE_LONG
INSTANTIATE_TEST_SUITE_P(
    Bounded, E2eTest,
    ::testing::Values(E2eCase{"blk1024_sync", 1024, host::completion::sync, 4096, 1},
                      E2eCase{"blk4096_thread", 4096, host::completion::thread, 8192, 1},
                      E2eCase{"blk1024_thread", 1024, host::completion::thread, 4096, 1},
                      E2eCase{"blk4096_sync", 4096, host::completion::sync, 8192, 1}),
    [](const ::testing::TestParamInfo<E2eCase> &info) { return info.param.name; });
#else
// The long form (label long): 64 MiB partitions, three sessions after one another on each.
INSTANTIATE_TEST_SUITE_P(
    Long, E2eTest,
    ::testing::Values(E2eCase{"blk1024_sync", 1024, host::completion::sync, 131072, 3},
                      E2eCase{"blk4096_thread", 4096, host::completion::thread, 131072, 3},
                      E2eCase{"blk1024_thread", 1024, host::completion::thread, 131072, 3},
                      E2eCase{"blk4096_sync", 4096, host::completion::sync, 131072, 3}),
    [](const ::testing::TestParamInfo<E2eCase> &info) { return info.param.name; });
#endif

} // namespace
