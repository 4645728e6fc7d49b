// Stops while a snapshot device is read, through the control device: what waits for an I/O
// thread that never came (none attached, or its attach refused for lack of memory) is failed
// by the stop, which then returns; and a read forwarded to the original device that a stop or
// an error overtakes fails instead of returning data written after the freeze.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <host/clock.h>
#include <host/fault.h>
#include <linux/jiffies.h>

#include "life_fixture.h"

using namespace life;
using ::testing::ElementsAreArray;

namespace
{

constexpr u64 kStart = 2048, kLen = 8192;
constexpr const char *kNode = "/dev/vsk1";
// Bounds of the waits, in scaled milliseconds: a stop or a read that has not ended by then
// never will.
constexpr unsigned int kBound = 600000;

enum class Attach { none, extent_map_refused, registration_refused };
enum class Stop { stop_cmd, unload_cmd, no_thread_cmd, module_removal, invalidation };

// Waits (scaled ms, by the stand-in's clock) until pred holds; whether it did.
template <class Pred> bool wait_until(Pred pred, unsigned int msecs = kBound)
{
    unsigned long end = jiffies + msecs_to_jiffies(msecs);

    while (!pred() && time_before(jiffies, end))
        msleep(1);
    return pred();
}

const std::vector<std::string> kStopLines = {
    "vsk: INFO: stopping vsk session vsk1.", "vsk: INFO: Stopping mapping (8,0).",
    "vsk: INFO: Flushing devices (8,0)->(15)", "vsk: INFO: Done flushing devices.",
    "vsk: INFO: vsk session vsk1 stopped."};

// The kernel log of a stop of session 1, the only session, made by how.
std::vector<std::string> stop_lines(Stop how)
{
    std::vector<std::string> lines;
    if (how == Stop::no_thread_cmd)
        lines.push_back("vsk: ERROR: vesker session vsk1 had no threads running, shutting down!");
    lines.insert(lines.end(), kStopLines.begin(), kStopLines.end());
    if (how == Stop::unload_cmd || how == Stop::module_removal)
        lines.push_back("vsk: INFO: vsk driver has been shutdown.");
    if (how == Stop::module_removal)
        lines.push_back("vsk: INFO: driver unloaded.");
    return lines;
}

class StopTest : public LifeTest
{
  protected:
    void TearDown() override
    {
        host::fault_clear_all();
        host::unlink_node(kNode);
        host::unlink_node(Ctl::kNode);
        LifeTest::TearDown();
    }

    // Reads that reached the original disk so far.
    size_t disk_reads()
    {
        size_t n = 0;
        for (const auto &r : host::log(disk_))
            n += (r.opf & REQ_OP_MASK) == REQ_OP_READ;
        return n;
    }

    // Bytes the reads of the disk's log moved.
    size_t disk_read_bytes()
    {
        size_t n = 0;
        for (const auto &r : host::log(disk_))
            if ((r.opf & REQ_OP_MASK) == REQ_OP_READ)
                n += r.size;
        return n;
    }

    // Starts session 1 on partition 1 from an agent process of its own, whose control handle
    // is closed again when it returns. Whether it started.
    bool start_by_agent()
    {
        std::atomic<bool> ok{false};
        host::Thread agent = host::spawn_process("tlmagent", [&] {
            Ctl ctl;
            auto req = Ctl::request(kSdMajor, 1, VSK_MODE_IO_THREAD, "/b/stop");
            ok = ctl.cmd(IOCTL_START_VS2, ctl.put(req)).first == 0;
        });
        agent.join();
        return ok;
    }

    // Session 1 under workLock, with one user count of the test's, so that it cannot be
    // released before the test drops it.
    struct cow_session *hold_session()
    {
        down(&workLock);
        struct cow_session *cs = get_cow_session_by_id(1);
        if (cs)
            inc_users(cs);
        up(&workLock);
        return cs;
    }

    // IOCTL_RUN_IO_THREAD for session 1 from an agent process whose n-th allocation in the
    // command fails; the command's result.
    std::pair<int, int> refused_attach(unsigned long n)
    {
        std::pair<int, int> res{-2, 0};
        host::Thread io = host::spawn_process("tlmagent", [&] {
            Ctl ctl;
            struct j4_thread_info ti = {0, 1, -1, 2 * 4096, 0};
            unsigned long addr = ctl.put(ti);
            host::fault_set_task_filter(current->pid);
            host::fault_fail_nth("kmalloc", n);
            res = ctl.cmd(IOCTL_RUN_IO_THREAD, addr);
            host::fault_clear_all();
        });
        io.join();
        return res;
    }

    // Starts the stop of session 1 in a task of its own; done and its result when it returns.
    host::Thread start_stop(Stop how, std::atomic<bool> &done, std::atomic<int> &result)
    {
        if (how == Stop::module_removal)
            return host::spawn_process("rmmod", [&] {
                result = host::module_remove(THIS_MODULE);
                done = true;
            });
        return host::spawn_process("tlmstop", [&, how] {
            Ctl ctl;
            auto req = Ctl::request(0, 0, 0, "");
            req.id = 1;
            unsigned long cmd = how == Stop::stop_cmd        ? IOCTL_STOP_VS
                                : how == Stop::no_thread_cmd ? IOCTL_NO_THREAD_SHUTDOWN
                                                             : IOCTL_UNLOAD;
            result = ctl.cmd(cmd, how == Stop::unload_cmd ? 0 : ctl.put(req)).first;
            done = true;
        });
    }
};

// ---- A session without an I/O thread --------------------------------------------------------

struct ThreadlessCase {
    const char *name;
    unsigned int blk_size;
    bool node; // read 2 MiB of /dev/vsk1 by the agent; else one bio of read_bytes
    unsigned int read_bytes;
    Attach attach;
    Stop stop;
    int stop_result; // what the stop answers
};

class ThreadlessStop : public StopTest, public ::testing::WithParamInterface<ThreadlessCase>
{
};

// The read covers a saved block, whose piece waits on the queue, and the forwarded rest of a
// cut request, which completes only after its pieces: the read holds a user count of the
// session until the queue is ended. The test holds one more, so a stop that does not end the
// queue is seen waiting for its users and can still be rescued.
TEST_P(ThreadlessStop, TheStopFailsWhatWaitsForTheThreadAndReturns)
{
    const ThreadlessCase &c = GetParam();
    make_disk(c.blk_size, {{kStart, kLen}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(host::mknod(kNode, host::node_type::blk, MKDEV(121, 1)), 0);

    std::atomic<bool> ready{false}, go{false}, read_done{false};
    std::atomic<long> read_result{0};
    std::atomic<int> read_errno{0};
    // The agent starts the session, saves the first block with a write of it (its copy is
    // queued for the thread) and, for a read of the node, reads it: the starting task may open
    // vsk1.
    host::Thread agent = host::spawn_process("tlmagent", [&] {
        {
            Ctl ctl;
            auto req = Ctl::request(kSdMajor, 1, VSK_MODE_IO_THREAD, "/b/stop");
            if (ctl.cmd(IOCTL_START_VS2, ctl.put(req)).first != 0) {
                ready = true;
                return;
            }
            TBio w(orig_disk(), kStart, c.blk_size, REQ_OP_WRITE, 0x5a);
            submit_bio(w.bio);
            EXPECT_TRUE(wait_until([&] { return w.done.load(); }));
        }
        ready = true;
        if (!c.node)
            return;
        if (!wait_until([&] { return go.load(); }))
            return; // the test ended early
        int fd = sys::open(kNode, O_RDONLY);
        EXPECT_GE(fd, 0);
        unsigned long buf = host::user_map(2 << 20);
        read_result = sys::pread(fd, buf, 2 << 20, 0);
        read_errno = sys::get_errno();
        read_done = true;
        sys::close(fd);
        host::user_unmap(buf, 2 << 20);
    });
    ASSERT_TRUE(wait_until([&] { return ready.load(); }));
    host::clear_log(disk_);
    if (!c.node)
        agent.join(); // its control handle is closed: the module can be removed

    if (c.attach != Attach::none) {
        bool extent = c.attach == Attach::extent_map_refused;
        host::log_clear();
        EXPECT_EQ(refused_attach(extent ? 1 : 2), std::make_pair(0, 0));
        EXPECT_EQ(vsk::log_texts(),
                  std::vector<std::string>{extent ? "vsk: ERROR: could not allocate extent map!"
                                                  : "vsk: ERROR: could not add thread!"});
    }
    struct cow_session *cs = hold_session();
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);

    std::unique_ptr<TBio> bio;
    go = true;
    if (!c.node) {
        bio = std::make_unique<TBio>(vsk_disk(cs), 0, c.read_bytes, REQ_OP_READ);
        submit_bio(bio->bio);
    }
    auto read_ended = [&] { return c.node ? read_done.load() : bio->done.load(); };
    // The copy and the read's saved piece wait on the queue; every other block of the read (of
    // its first window, for the node) was forwarded, in runs that the disk may cut further,
    // and a cut read's forwarded rest holds a count until its pieces are done.
    unsigned int waiting_users = c.read_bytes > c.blk_size ? 2 : 1;
    size_t forwarded = std::min(c.read_bytes, 1u << 20) - c.blk_size;
    EXPECT_TRUE(wait_until([&] {
        return disk_read_bytes() == forwarded && get_users(cs) == waiting_users;
    })) << disk_read_bytes()
        << " bytes forwarded, " << get_users(cs) << " users";
    EXPECT_EQ(queued(cs).size(), 2u);
    EXPECT_FALSE(read_ended());

    host::log_clear();
    std::atomic<bool> stopped{false};
    std::atomic<int> stop_result{-100};
    host::Thread stopper = start_stop(c.stop, stopped, stop_result);
    if (!wait_until(read_ended)) {
        ADD_FAILURE() << "the stop left the read waiting for a thread that never came";
        FakeBacking().serve(cs); // the test's count keeps cs
        if (!wait_until(read_ended)) {
            fprintf(stderr, "the read does not end; nothing is left to end it\n");
            std::abort();
        }
    }
    if (c.node) {
        EXPECT_EQ(read_result, -1);
        EXPECT_EQ(read_errno, EIO);
    } else {
        EXPECT_EQ(bio->status, BLK_STS_IOERR);
    }
    EXPECT_FALSE(stopped) << "the stop waits for the test's count";
    size_t disk_reads_then = disk_reads();

    dec_users(cs); // cs may be gone from here on
    if (!wait_until([&] { return stopped.load(); })) {
        fprintf(stderr, "the stop does not return; nothing is left to end it\n");
        std::abort();
    }
    stopper.join();
    EXPECT_EQ(stop_result, c.stop_result);
    EXPECT_THAT(vsk::log_texts(), ElementsAreArray(stop_lines(c.stop)));
    EXPECT_EQ(disk_reads(), disk_reads_then) << "a part of the read was sent late";
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    if (c.node)
        agent.join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadlessStop,
    ::testing::Values(ThreadlessCase{"NodeNoThreadStopCommand", 1024, true, 2 << 20, Attach::none,
                                     Stop::stop_cmd, 0},
                      ThreadlessCase{"NodeExtentMapRefusedStopCommand", 1024, true, 2 << 20,
                                     Attach::extent_map_refused, Stop::stop_cmd, 0},
                      ThreadlessCase{"NodeRegistrationRefusedUnload", 1024, true, 2 << 20,
                                     Attach::registration_refused, Stop::unload_cmd, 0},
                      ThreadlessCase{"NodeNoThreadShutdown", 1024, true, 2 << 20, Attach::none,
                                     Stop::no_thread_cmd, -1},
                      ThreadlessCase{"BioNoThreadUnload", 4096, false, 1 << 20, Attach::none,
                                     Stop::unload_cmd, 0},
                      ThreadlessCase{"BioRegistrationRefusedModuleRemoval", 4096, false, 1 << 20,
                                     Attach::registration_refused, Stop::module_removal, 0},
                      ThreadlessCase{"OneBlockBioNoThreadStopCommand", 4096, false, 4096,
                                     Attach::none, Stop::stop_cmd, 0}),
    [](const ::testing::TestParamInfo<ThreadlessCase> &i) { return std::string(i.param.name); });

// ---- A forwarded read overtaken -------------------------------------------------------------

class OvertakenRead : public StopTest, public ::testing::WithParamInterface<Stop>
{
};

// A read of an intact block is forwarded and held at the disk; a write of the block waits for
// it. The stop (or the error) takes the session out of the write path, the write passes and
// lands before the read is served: the read would return the write's data as success.
TEST_P(OvertakenRead, FailsInsteadOfReturningDataWrittenAfterTheFreeze)
{
    const Stop how = GetParam();
    const sector_t blk1 = 8; // block 1 of the partition, 4096-byte blocks
    make_disk(4096, {{kStart, kLen}});
    ASSERT_FALSE(HasFatalFailure());
    std::vector<unsigned char> before(4096, 0x11);
    ASSERT_TRUE(host::write_data(disk_, (kStart + blk1) * 512, before.data(), before.size()));
    ASSERT_TRUE(start_by_agent());
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    up(&workLock);
    ASSERT_NE(cs, nullptr);

    host::clear_log(disk_);
    host::set_completion(disk_, host::completion::held);
    TBio r(vsk_disk(cs), blk1, 4096, REQ_OP_READ);
    submit_bio(r.bio);
    ASSERT_TRUE(host::wait_held(disk_, 1, kBound));
    u64 read_seq = host::held(disk_)[0].seq;

    TBio w(orig_disk(), kStart + blk1, 4096, REQ_OP_WRITE, 0x77);
    host::Thread writer = host::spawn_thread(current, "writer", [&w] { submit_bio(w.bio); });
    msleep(20);
    EXPECT_EQ(host::held(disk_).size(), 1u) << "the write waits for the forwarded read";

    host::log_clear();
    std::atomic<bool> stopped{false};
    std::atomic<int> stop_result{-100};
    host::Thread stopper;
    if (how == Stop::invalidation) {
        invalidate_session(cs, "TEST ERROR");
        stopped = true;
    } else {
        stopper = start_stop(how, stopped, stop_result);
    }
    // The write passes once the session left the write path.
    auto write_held = [&]() -> u64 {
        for (const auto &h : host::held(disk_))
            if (op_is_write(h.opf & REQ_OP_MASK) && h.sector == kStart + blk1)
                return h.seq + 1;
        return 0;
    };
    // No early return from here on: the stopper and the writer end only once the disk lets
    // the read go.
    bool passed = wait_until([&] { return write_held() != 0; });
    EXPECT_TRUE(passed) << "the write never passed";
    if (passed) {
        EXPECT_TRUE(host::complete_held(disk_, write_held() - 1));
    }
    EXPECT_TRUE(host::complete_held(disk_, read_seq));
    EXPECT_TRUE(wait_until([&] { return r.done.load(); }));
    EXPECT_EQ(r.status, BLK_STS_IOERR);
    if (r.status == BLK_STS_OK) {
        EXPECT_EQ(r.data(), before) << "the read returned the write's data";
    }

    host::set_completion(disk_, host::completion::sync);
    if (!wait_until([&] {
            host::complete_all_held(disk_);
            return stopped.load();
        })) {
        fprintf(stderr, "the stop does not return; nothing is left to end it\n");
        std::abort();
    }
    if (stopper.joinable())
        stopper.join();
    writer.join();
    EXPECT_TRUE(wait_until([&] { return w.done.load(); }));
    EXPECT_EQ(w.status, BLK_STS_OK);
    if (how != Stop::invalidation) {
        EXPECT_EQ(stop_result, how == Stop::no_thread_cmd ? -1 : 0);
        EXPECT_THAT(vsk::log_texts(), ElementsAreArray(stop_lines(how)));
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, OvertakenRead,
                         ::testing::Values(Stop::stop_cmd, Stop::unload_cmd, Stop::no_thread_cmd,
                                           Stop::invalidation),
                         [](const ::testing::TestParamInfo<Stop> &i) {
                             switch (i.param) {
                             case Stop::stop_cmd:
                                 return "StopCommand";
                             case Stop::unload_cmd:
                                 return "Unload";
                             case Stop::no_thread_cmd:
                                 return "NoThreadShutdown";
                             default:
                                 return "Invalidation";
                             }
                         });

// ---- The wait for the last user -------------------------------------------------------------

// A stop that waits for a user sleeps until that user leaves and is woken by its leaving: it
// does not finish while the user remains, and once the user is gone it returns with the
// stand-in clock all but stopped, so no timed look at the count can be what ends its wait.
TEST_F(StopTest, TheLastUserToLeaveWakesTheWaitingStop)
{
    make_disk(4096, {{kStart, kLen}});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(start_by_agent());
    struct cow_session *cs = hold_session();
    ASSERT_NE(cs, nullptr);
    inc_users(cs); // a second count: the first to leave must wake nobody

    host::log_clear();
    std::atomic<bool> stopped{false};
    std::atomic<int> stop_result{-100};
    host::Thread stopper = start_stop(Stop::stop_cmd, stopped, stop_result);
    // Giving the hook back is the stop's last step before its wait.
    EXPECT_TRUE(wait_until([] {
        std::vector<std::string> lines = vsk::log_texts();
        return std::find(lines.begin(), lines.end(), "vsk: INFO: Done flushing devices.") !=
               lines.end();
    }));
    msleep(50);
    EXPECT_FALSE(stopped) << "the stop finished while two users remained";
    dec_users(cs);
    msleep(50);
    EXPECT_FALSE(stopped) << "the stop finished while a user remained";

    bool woken;
    {
        // One stand-in millisecond now lasts about 17 real minutes.
        host::ClockScale frozen(1e-6);
        dec_users(cs); // cs may be gone from here on
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopped && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        woken = stopped;
    }
    EXPECT_TRUE(woken) << "the last user left, and the stop did not wake";
    if (!wait_until([&] { return stopped.load(); })) {
        fprintf(stderr, "the stop does not return; nothing is left to end it\n");
        std::abort();
    }
    stopper.join();
    EXPECT_EQ(stop_result, 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAreArray(stop_lines(Stop::stop_cmd)));
    EXPECT_EQ(session_count, 0);
}

} // namespace
