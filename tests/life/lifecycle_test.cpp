// Session start and stop: what a start leaves behind when it fails at each step, the hook and
// the change tracking it installs, and a stop that waits for what is under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <host/clock.h>
#include <host/fault.h>

#include <linux/jiffies.h>

#include "life_fixture.h"

using namespace life;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;

namespace
{

constexpr u64 kP1 = 2048, kP2 = 2048 + 8192, kLen = 8192;

class LifecycleTest : public LifeTest
{
  protected:
    void SetUp() override
    {
        LifeTest::SetUp();
        if (HasFatalFailure())
            return;
        make_disk(4096, {{kP1, kLen}, {kP2, kLen}});
        if (HasFatalFailure())
            return;
        original_fn_ = orig_disk()->queue->make_request_fn;
        host::log_clear();
    }

    make_request_fn *queue_fn()
    {
        return orig_disk()->queue->make_request_fn;
    }
    int freeze_count(int partno)
    {
        struct block_device *bdev = bdget(host::devt(disk_, partno));
        int n = bdev->bd_fsfreeze_count;
        bdput(bdev);
        return n;
    }
    // Logged lines in order, as a subsequence of the log.
    static bool logged_in_order(const std::vector<std::string> &want)
    {
        std::vector<std::string> log = vsk::log_texts();
        size_t i = 0;
        for (const auto &l : log)
            if (i < want.size() && l == want[i])
                i++;
        return i == want.size();
    }

    make_request_fn *original_fn_ = nullptr;
};

TEST_F(LifecycleTest, AStartWithoutModeBit4HooksAndThawsThenFailsAndItsStopGivesTheHookBack)
{
    EXPECT_EQ(start(1, 0), nullptr);
    EXPECT_TRUE(logged_in_order({"vsk: INFO: starting new session on device:(8,1).",
                                 "vsk: ERROR: Error: USER_SPACE_FILE was not set!",
                                 "vsk: ERROR: could not start new session for device:(8,1)."}));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(get_blkdev_replica(1), nullptr);
    EXPECT_TRUE(list_empty(&session_list_head));
    EXPECT_EQ(queue_fn(), original_fn_);
    EXPECT_EQ(freeze_count(1), 0);

    // The next start still gets the first id and counts.
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->clone_id, 1);
    EXPECT_EQ(session_count, 1);
    EXPECT_EQ(queue_fn(), cow_request);
    EXPECT_EQ(cs->snap_info->sec_get_freez + cs->snap_info->nsec_get_freez +
                  cs->snap_info->sec_froze + cs->snap_info->nsec_froze,
              0u);
}

TEST_F(LifecycleTest, AFailedFreezeIsUndoneAndLeavesTheOtherSessionOfTheDiskHooked)
{
    struct cow_session *a = start(1);
    ASSERT_NE(a, nullptr);

    // Partition 2 is unmounted between creation and start: its freeze finds nothing.
    auto ssr = std::make_unique<struct snap_shot_request>();
    memset(ssr.get(), 0, sizeof(*ssr));
    ssr->major = kSdMajor;
    ssr->minor = 2;
    ssr->mode = VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES;
    strcpy(ssr->backing_file, "/b/two");
    down(&workLock);
    struct cow_session *b = new_cow_session(ssr.get());
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(machine_.umount_dev(mounts_[1]), 0);
    host::log_clear();
    EXPECT_EQ(start_cow_session(b), 1);
    EXPECT_THAT(vsk::log_texts(),
                ::testing::ElementsAre("vsk: ERROR: could not freeze block device (8,2)."));
    EXPECT_EQ(freeze_count(2), 0);
    EXPECT_EQ(stop_cow_session(b), 0);
    put_cow_session(b); // with the tracking record no start listed
    up(&workLock);
    EXPECT_TRUE(list_empty(&ct_list_head));

    // The file system can be mounted again (a counted freeze would refuse it), and the
    // first session's hook stayed.
    int err = 0;
    mounts_[1] = machine_.mount_dev(host::devt(disk_, 2), 4096, &err);
    ASSERT_NE(mounts_[1], nullptr) << err;
    EXPECT_EQ(queue_fn(), cow_request);
    EXPECT_EQ(session_count, 1);
    host::clear_log(disk_);
    TBio w(orig_disk(), kP1 + 8, 4096, REQ_OP_WRITE, 1);
    submit_bio(w.bio);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(queued(a).size(), 1u) << "the old contents were copied";
    FakeBacking().serve(a);
}

TEST_F(LifecycleTest, TheFirstTrackedStartListsAndMapsTheRecordASecondAddsNoMapping)
{
    struct cow_session *a = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(a, nullptr);
    struct ct_session *cts = a->cts;
    ASSERT_NE(cts, nullptr);
    EXPECT_EQ(atomic_read(&cts->started), 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    EXPECT_EQ(ct_list_head.next, &cts->list);
    EXPECT_EQ(atomic_read(&a->smrf->mapped), 2); // the session's and the record's

    struct cow_session *b = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->cts, cts);
    EXPECT_EQ(atomic_read(&a->smrf->mapped), 3); // b's own only
    EXPECT_EQ(cts->list.next, &ct_list_head) << "listed once";

    // Both stopped: the tracking keeps the device hooked.
    EXPECT_EQ(stop(a->clone_id), 0);
    EXPECT_EQ(stop(b->clone_id), 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(queue_fn(), cow_request);
    EXPECT_FALSE(list_empty(&ct_list_head));
}

TEST_F(LifecycleTest, StartClearsMissedWritesAndAFailedStartLeavesThemSet)
{
    struct cow_session *a = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(a, nullptr);
    struct ct_session *cts = a->cts;
    cts_set_error(cts);
    ASSERT_EQ(atomic_read(&cts->missed_write), 1);

    // Fails after the clear (no mode bit 4): the record is as it was.
    EXPECT_EQ(start(1, VSK_MODE_TRACK_CHANGES), nullptr);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);

    // Fails at the snapshot device: the same.
    host::fault_set_task_filter(current->pid);
    host::fault_fail_always("gendisk");
    EXPECT_EQ(start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES), nullptr);
    host::fault_clear_all();
    EXPECT_TRUE(logged_in_order({"vsk: ERROR: could not set up clone device for device (8,1)",
                                 "vsk: ERROR: could not start new session for device:(8,1)."}));
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(session_count, 1);

    struct cow_session *b = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_EQ(session_count, 2);
}

TEST_F(LifecycleTest, EveryAllocationFailureOfAStartLeavesNothingStartedOrHeld)
{
    struct cow_session *other = start(2);
    ASSERT_NE(other, nullptr);
    host::AccountSnapshot before = host::account_snapshot();
    const pid_t nobody = 0x7fffffff;
    unsigned long n = host::fault_sweep(
        "kmalloc",
        [&] {
            host::fault_set_task_filter(current->pid); // the start's allocations only
            struct cow_session *cs = start(1);
            host::fault_set_task_filter(nobody);
            if (cs) {
                EXPECT_EQ(stop(cs->clone_id), 0);
            }
        },
        [&](unsigned long i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(session_count, 1);
            EXPECT_EQ(get_blkdev_replica(2), nullptr);
            EXPECT_TRUE(list_is_singular(&session_list_head));
            EXPECT_EQ(queue_fn(), cow_request) << "the other session stays hooked";
            EXPECT_EQ(freeze_count(1), 0);
            EXPECT_EQ(host::leak_check(before), "");
        });
    EXPECT_GT(n, 5u);
    host::fault_clear_all();
}

TEST_F(LifecycleTest, StopWaitsForTheCopiesInFlight)
{
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    int id = cs->clone_id;
    host::set_completion(disk_, host::completion::held);
    host::clear_log(disk_);
    TBio w(orig_disk(), kP1 + 16, 4096, REQ_OP_WRITE, 9);
    host::Thread writer = host::spawn_thread(current, "writer", [&] { submit_bio(w.bio); });
    ASSERT_TRUE(host::wait_held(disk_, 1)); // the copy's read
    u64 copy_seq = host::held(disk_)[0].seq;

    std::atomic<bool> stopped{false};
    host::Thread stopper = host::spawn_thread(current, "stopper", [&] {
        EXPECT_EQ(stop(id), 0);
        stopped = true;
    });
    // Everything but the copy read may complete (the hook's flushes, the write once the
    // hook is gone); the stop still waits for the copy.
    for (int i = 0; i < 200 || (!w.done && i < 100000); i++) {
        for (auto &h : host::held(disk_))
            if (h.seq != copy_seq)
                host::complete_held(disk_, h.seq);
        msleep(5);
    }
    EXPECT_FALSE(stopped);
    // A stopping session holds no write back: the write went to the disk while the copy read
    // of its block was still there, a read and a write of the same sectors at once (the
    // copy's data is never used; the snapshot device is gone).
    EXPECT_TRUE(w.done);
    EXPECT_TRUE(host::complete_held(disk_, copy_seq));
    while (!stopped) {
        host::complete_all_held(disk_);
        msleep(1);
    }
    stopper.join();
    // The write is held or done once its submitter returned; only then is the last look
    // sure to find it.
    writer.join();
    host::complete_all_held(disk_);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(session_count, 0);
}

// Writes that pass or wait on their first look walk the session list under
// session_walk_lock alone, while another partition's sessions are listed by starts,
// unlisted by stops and released (the sanitizer builds catch a walk over a node being
// unlinked or freed).
TEST_F(LifecycleTest, WritesOnTheirFirstLookRaceStartsAndStopsOfAnotherSession)
{
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    int id = cs->clone_id;
    std::atomic<bool> end{false};
    std::atomic<int> failed{0}, passes{0};
    std::vector<host::Thread> writers;
    for (int t = 0; t < 4; t++)
        writers.push_back(host::spawn_thread(current, "writer", [&, t] {
            // Eight blocks a writer, over and over: the first write of each copies, later
            // ones find it saved, or being copied by another writer.
            for (unsigned int i = 0; !end.load() || i < 16; i++) {
                TBio w(orig_disk(), kP1 + 8 * (sector_t)((t * 8 + i) % 32), 4096, REQ_OP_WRITE,
                       (unsigned char)i);
                submit_bio(w.bio);
                if (!w.wait() || w.status != BLK_STS_OK)
                    failed++;
                passes++;
            }
        }));
    for (int i = 0; i < 20; i++) {
        struct cow_session *other = start(2);
        EXPECT_NE(other, nullptr);
        if (!other)
            break;
        EXPECT_EQ(stop(other->clone_id), 0);
    }
    end = true;
    for (auto &w : writers)
        w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(passes.load(), 64);
    EXPECT_EQ(stop(id), 0);
    EXPECT_EQ(session_count, 0);
}

TEST_F(LifecycleTest, StopAllWaitsForAWalkerThatTookACountAfterTheStop)
{
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    // Holding session_list_lock keeps the stopped session listed; a walker of the whole
    // registry then takes a count on it after the stop's own wait for users.
    down(&session_list_lock);
    std::atomic<bool> unloaded{false};
    host::Thread unloader = host::spawn_thread(current, "unloader", [&] {
        EXPECT_EQ(vsk_unload(), 0);
        unloaded = true;
    });
    for (int i = 0; i < 10000 && READ_ONCE(session_count); i++)
        msleep(1);
    ASSERT_EQ(READ_ONCE(session_count), 0) << "the stop ran";
    EXPECT_EQ(get_users(cs), 0u);
    LIST_HEAD(nodes);
    EXPECT_EQ(get_all_sessions(&nodes), 1);
    up(&session_list_lock);

    msleep(100);
    EXPECT_FALSE(unloaded) << "the session is not released while a walker holds it";
    EXPECT_EQ(list_first_entry(&nodes, struct session_node, list)->cs, cs);
    EXPECT_EQ(get_users(cs), 1u);
    put_cow_sessions(&nodes);
    unloader.join();
    EXPECT_TRUE(unloaded);
}

// Spins (a holder of a spin lock may not sleep) until cond holds or ten seconds have passed.
template <class F> bool spin_until(F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The unload stops each session while it is still listed, so a write may meet it as its stop
// begins. The write may count itself on the session only when it finds sd clear under
// users_lock, through which stop reads the count after raising sd: judged outside the lock,
// the count can come after stop's look at the users. The test holds users_lock so that the
// write waits for it inside its count, lets the unload raise sd meanwhile, and looks at the
// count while the write is in the disk's request function. The test's own count keeps the
// stop waiting, and the session alive, until then.
TEST_F(LifecycleTest, AWriteTakesNoCountOnASessionWhoseStopHasBegun)
{
    struct cow_session *cs = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(cs, nullptr);
    inc_users(cs);
    Ctl ctl;
    host::set_delay(disk_, 20000); // a write that reaches the disk stays in its request function
    host::clear_log(disk_);
    TBio w(orig_disk(), kP1 + 5 * 8, 4096, REQ_OP_WRITE, 5); // an untouched block
    std::atomic<bool> go_write{false}, go_unload{false};
    std::atomic<int> unloaded{-2};
    host::Thread writer = host::spawn_thread(current, "writer", [&] {
        while (!go_write)
            msleep(1);
        submit_bio(w.bio);
    });
    host::Thread unloader = host::spawn_thread(current, "tlmunload", [&] {
        while (!go_unload)
            msleep(1);
        unloaded = ctl.cmd(IOCTL_UNLOAD, 0).first;
    });

    unsigned long flags;
    spin_lock_irqsave(&cs->users_lock, flags);
    go_write = true;
    bool write_waits =
        spin_until([&] { return __atomic_load_n(&cs->users_lock.raw.val, __ATOMIC_RELAXED) == 2; });
    go_unload = write_waits;
    bool stop_began = write_waits && spin_until([&] { return atomic_read(&cs->sd) != 0; });
    u64 users_at_stop = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    go_unload = true;
    EXPECT_TRUE(write_waits) << "the write did not come to its count";
    EXPECT_TRUE(stop_began) << "the unload did not begin the stop";
    EXPECT_EQ(users_at_stop, 1u);

    bool in_disk = false;
    for (int i = 0; i < 20000 && !in_disk; i++) {
        in_disk = !host::log(disk_).empty();
        if (!in_disk)
            msleep(1);
    }
    EXPECT_TRUE(in_disk);
    EXPECT_EQ(get_users(cs), 1u) << "the write counted itself on a session being stopped";
    host::set_delay(disk_, 0);
    dec_users(cs); // from here on the stop may finish and free cs
    writer.join();
    unloader.join();
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(unloaded.load(), 0);
    EXPECT_EQ(session_count, 0);
    host::unlink_node(Ctl::kNode);
}

TEST_F(LifecycleTest, WithItsIOThreadASessionServesSnapshotWritesAndIsNotShutDownForLackOfOne)
{
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    int id = cs->clone_id;
    std::vector<unsigned char> old(4096);
    ASSERT_TRUE(host::read_data(disk_, (kP1 + 3 * 8) * 512, old.data(), old.size()));
    IoThread io(id, "/tmp/vsk-life-backing-" + std::to_string(getpid()));
    ASSERT_TRUE(io.attached());

    auto ssr = std::make_unique<struct snap_shot_request>();
    memset(ssr.get(), 0, sizeof(*ssr));
    ssr->id = id;
    {
        Ctl ctl;
        unsigned long a = ctl.put(*ssr);
        EXPECT_EQ(ctl.cmd(IOCTL_THREAD_WAIT_TIMEOUT, a), std::make_pair(0, 0));
        EXPECT_EQ(ctl.cmd(IOCTL_NO_THREAD_SHUTDOWN, a), std::make_pair(0, 0));
        EXPECT_TRUE(is_valid_session(cs));

        // A 512-byte snapshot write into block 3: the block's old contents are copied first,
        // then the write goes over them in the backing file.
        TBio w(vsk_disk(cs), 3 * 8 + 2, 512, REQ_OP_WRITE, 0x42);
        submit_bio(w.bio);
        ASSERT_TRUE(w.wait());
        EXPECT_EQ(w.status, BLK_STS_OK);
        TBio r(vsk_disk(cs), 3 * 8, 4096, REQ_OP_READ);
        submit_bio(r.bio);
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.status, BLK_STS_OK);
        std::vector<unsigned char> want = old;
        memset(want.data() + 1024, 0x42, 512);
        EXPECT_EQ(r.data(), want);
        // The original device is untouched by the snapshot's write.
        std::vector<unsigned char> now(4096);
        ASSERT_TRUE(host::read_data(disk_, (kP1 + 3 * 8) * 512, now.data(), now.size()));
        EXPECT_EQ(now, old);
        host::unlink_node(Ctl::kNode);
    }
    EXPECT_EQ(stop(id), 0);
    io.join();
}

// Writers whose session's queue is at its bound sleep, claiming nothing, until the I/O thread
// takes the queue below three quarters of it: started without a thread, they fill the queue
// to the bound (plus at most one claim in flight each) and wait; once the thread attaches
// every write passes, each block's old contents reach the backing file, and the snapshot
// reads them back.
TEST_F(LifecycleTest, WritersAtTheQueuesBoundAreWokenByTheIOThreadsTakes)
{
    struct restore_bound {
        ~restore_bound()
        {
            cow_queue_bound = COW_QUEUE_BOUND;
            cow_wake_all_waiters();
        }
    } restore;
    constexpr int kBound = 16, kWriters = 4, kEach = 24; // more than one writer can queue
    cow_queue_bound = kBound;
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    int id = cs->clone_id;
    struct io_thread *iot = cs->thread_info->io_threads[0];
    std::vector<unsigned char> old(kWriters * kEach * 4096);
    ASSERT_TRUE(host::read_data(disk_, kP1 * 512, old.data(), old.size()));
    std::atomic<int> finished{0}, failed{0};
    std::vector<host::Thread> ws;
    for (int w = 0; w < kWriters; w++)
        ws.push_back(host::spawn_kthread("writer", [&, w] {
            for (int i = 0; i < kEach; i++) {
                TBio t(orig_disk(), kP1 + (u64)(w * kEach + i) * 8, 4096, REQ_OP_WRITE, 0x61);
                submit_bio(t.bio);
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
            }
            finished++;
        }));
    bool at_bound = false;
    for (int i = 0; i < 5000 && !at_bound; i++) {
        at_bound = atomic_read(&iot->bio_list_count) >= kBound;
        msleep(1);
    }
    EXPECT_TRUE(at_bound);
    msleep(100);
    EXPECT_EQ(finished.load(), 0) << "writers passed a full queue";
    EXPECT_LE(atomic_read(&iot->bio_list_count), kBound + kWriters);

    {
        IoThread io(id, "/tmp/vsk-life-bound-" + std::to_string(getpid()));
        EXPECT_TRUE(io.attached());
        bool all = false;
        for (int i = 0; i < 20000 && !all; i++) {
            all = finished.load() == kWriters;
            msleep(1);
        }
        EXPECT_TRUE(all) << "writers at the bound were not woken by the thread's takes";
        if (!all) {
            cow_queue_bound = COW_QUEUE_BOUND;
            cow_wake_all_waiters();
        }
        for (auto &t : ws)
            t.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_LE(READ_ONCE(iot->bio_list_peak), kBound + kWriters);
        TBio r(vsk_disk(cs), 0, (unsigned int)old.size(), REQ_OP_READ);
        submit_bio(r.bio);
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(r.status, BLK_STS_OK);
        EXPECT_TRUE(r.data() == old) << "the snapshot does not read the old contents";
        EXPECT_EQ(stop(id), 0);
    }
}

// Stop wakes the session's I/O thread where it sleeps for work: left to its idle sleep of 1250
// jiffies, the thread would hold the stop until that sleep ends. Measured in jiffies at a
// tenth of the usual scale, so that a loaded machine's delays count for little.
TEST_F(LifecycleTest, StopWakesTheSleepingIOThreadAndTakesFarLessThanItsIdleSleep)
{
    host::ClockScale scale(10);
    struct cow_session *cs = start(1);
    ASSERT_NE(cs, nullptr);
    int id = cs->clone_id;
    IoThread io(id, "/tmp/vsk-life-wake-" + std::to_string(getpid()));
    ASSERT_TRUE(io.attached());
    bool asleep = false;
    for (int i = 0; i < 10000 && !asleep; i++) {
        asleep = __atomic_load_n(&io.t.task()->state, __ATOMIC_RELAXED) == TASK_INTERRUPTIBLE;
        if (!asleep)
            msleep(1);
    }
    EXPECT_TRUE(asleep) << "the I/O thread never went to sleep for work";

    {
        Ctl ctl;
        auto req = Ctl::request(0, 0, 0, "");
        req.id = id;
        unsigned long a = ctl.put(req);
        unsigned long j0 = jiffies;
        EXPECT_EQ(ctl.cmd(IOCTL_STOP_VS, a), std::make_pair(0, 0));
        unsigned long took = jiffies - j0;
        io.join();
        EXPECT_LT(took, 1250ul / 2) << "the stop waited for the I/O thread's idle sleep to end";
    }
    host::unlink_node(Ctl::kNode);
    EXPECT_EQ(session_count, 0);
}

TEST_F(LifecycleTest, UnloadStopsSessionsWhoseIOThreadsAreRunningAndTheThreadsLeave)
{
    struct cow_session *a = start(1, VSK_MODE_IO_THREAD | VSK_MODE_TRACK_CHANGES);
    ASSERT_NE(a, nullptr);
    IoThread io(a->clone_id, "/tmp/vsk-life-unload-" + std::to_string(getpid()));
    ASSERT_TRUE(io.attached());
    // Copies queued to the thread while it runs.
    for (u64 blk = 0; blk < 16; blk++) {
        TBio w(orig_disk(), kP1 + blk * 8, 4096, REQ_OP_WRITE, (unsigned char)blk);
        submit_bio(w.bio);
        ASSERT_TRUE(w.wait());
    }
    host::log_clear();
    EXPECT_EQ(vsk_unload(), 0);
    io.join(); // the thread's command returned
    EXPECT_TRUE(logged_in_order({"vsk: INFO: stopping vsk session vsk1.",
                                 "vsk: INFO: vsk session vsk1 stopped.",
                                 "vsk: INFO: vsk driver has been shutdown."}));
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(queue_fn(), original_fn_);
}

} // namespace
