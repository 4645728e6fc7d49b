// Write interception and block copy: the decision per block and per request, copies
// dispatched ahead of the held write, the copy's sector arithmetic and completion order,
// clipping to the partition, change records of passed writes, and every failure path.
#include <tuple>

#include <linux/sched/mm.h>

#include "write_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vskw::queued_records;
using vskw::saved_copy;
using vskw::wait_until;
using vskw::WriteTest;

namespace
{

using Req = std::tuple<unsigned, sector_t, unsigned>;
using R = std::tuple<u64, u64, u64, u64>;

// The old contents: every byte of the disk is a function of its offset.
u8 pattern(u64 offset)
{
    return (u8)((offset / 512) * 7 + offset % 251);
}

class CowWriteTest : public WriteTest
{
  protected:
    void SetUp() override
    {
        hook_ = cow_request;
        WriteTest::SetUp();
    }

    // sda: partition 1 at 2048, partition 2 at 6144, 4096 sectors each, filled with the
    // pattern; its request log cleared.
    host::disk *make_patterned_disk(host::completion mode = host::completion::sync,
                                    std::vector<std::pair<u64, u64>> parts = {{2048, 4096},
                                                                              {6144, 4096}})
    {
        host::disk *d = make_disk(16384, std::move(parts), mode);
        std::vector<u8> all(16384 * 512);
        for (size_t i = 0; i < all.size(); i++)
            all[i] = pattern(i);
        EXPECT_TRUE(host::write_data(d, 0, all.data(), all.size()));
        host::clear_log(d);
        return d;
    }

    static std::vector<u8> old_bytes(u64 offset, size_t len)
    {
        std::vector<u8> b(len);
        for (size_t i = 0; i < len; i++)
            b[i] = pattern(offset + i);
        return b;
    }

    // A writer task: its result once it has returned.
    struct writer {
        host::Thread thread;
        std::atomic<int> ret{1};
        std::atomic<bool> done{false};
    };
    void start_writer(writer &w, struct block_device *bdev, sector_t sector, unsigned len,
                      unsigned op = REQ_OP_WRITE)
    {
        w.thread = host::spawn_kthread("writer", [&w, bdev, sector, len, op] {
            w.ret = submit_wait(bdev, op, sector, len);
            w.done = true;
        });
    }
    // True when the writer, once seen yielding in the write path (how a held write's pass
    // ends), is still held after a while of stand-in time.
    static bool still_held(writer &w)
    {
        EXPECT_TRUE(wait_until(
            [&] { return host::io_schedule_count(w.thread.task()) > 0 || w.done.load(); }));
        msleep(100);
        return !w.done.load();
    }

    // The requests of op that reached the disk.
    static std::vector<Req> of_op(host::disk *d, unsigned op)
    {
        std::vector<Req> out;
        for (const auto &r : requests(d))
            if (std::get<0>(r) == op)
                out.push_back(r);
        return out;
    }

    static void set(struct sp_bitmap *bm, u64 blk)
    {
        ASSERT_EQ(spbm_set_bit(bm, blk), 1);
    }
    // As a completion clears copying or reading: the writes asleep on it are woken.
    static void clear(struct sp_bitmap *bm, u64 blk)
    {
        ASSERT_EQ(spbm_unset_bit(bm, blk), 1);
        cow_wake_all_waiters();
    }
    static bool is_set(struct sp_bitmap *bm, u64 blk)
    {
        return spbm_check_bit(bm, blk) != 0;
    }
};

TEST_F(CowWriteTest, AWriteOutsideEverySessionAndTrackingPassesAtOnceUnrecorded)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    struct block_device *p2 = bdev_of(d, 2);
    host::log_clear();
    EXPECT_EQ(write_at(p2, 8, 4096), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 6144 + 8, 4096)));
    EXPECT_THAT(queued_records(), IsEmpty());
    EXPECT_EQ(take_copies(cs), 0u);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(CowWriteTest, AReadPassesAtOnceEvenWhileItsBlockIsCopying)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    set(cs->copying, 0);
    set(cs->reading, 1);
    EXPECT_EQ(submit_wait(bdev_of(d, 1), REQ_OP_READ, 0, 8192), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_READ, 2048, 8192)));
    EXPECT_THAT(queued_records(), IsEmpty());
    clear(cs->copying, 0);
    clear(cs->reading, 1);
}

// Every row of the decision per block, for a one-block write to block 3 of partition 1.
struct decision_row {
    const char *name;
    bool cowed, reading, copying;
    enum { pass, wait, claim } outcome;
};

class DecisionTest : public CowWriteTest, public ::testing::WithParamInterface<decision_row>
{
};

TEST_P(DecisionTest, OneBlockWrite)
{
    const decision_row &row = GetParam();
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    if (row.cowed)
        set(cs->cowed, 3);
    if (row.reading)
        set(cs->reading, 3);
    if (row.copying)
        set(cs->copying, 3);

    writer w;
    start_writer(w, bdev_of(d, 1), 24, 4096);
    if (row.outcome == decision_row::wait) {
        EXPECT_TRUE(still_held(w));
        EXPECT_THAT(of_op(d, REQ_OP_WRITE), IsEmpty()) << "held";
        EXPECT_THAT(queued_records(), IsEmpty()) << "recorded only when passed";
        // What ends the wait: the forwarded read completes, or the copy in flight does.
        if (row.reading)
            clear(cs->reading, 3);
        if (row.copying) {
            set(cs->cowed, 3);
            clear(cs->copying, 3);
        }
    } else {
        bool passed = wait_until([&] { return w.done.load(); }, 5);
        EXPECT_TRUE(passed) << "no block to wait for: the write is not held";
        if (!passed) {
            clear(cs->reading, 3);
            clear(cs->copying, 3);
        }
    }
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);

    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    // A block that was only being read is claimed once the read is over.
    bool copied =
        row.outcome == decision_row::claim || (row.outcome == decision_row::wait && !row.copying);
    if (copied) {
        EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_READ, 2048 + 24, 4096),
                                             Req(REQ_OP_WRITE, 2048 + 24, 4096)));
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].sector, 24u);
        EXPECT_EQ(copies[0].data, old_bytes((2048 + 24) * 512, 4096));
        EXPECT_TRUE(is_set(cs->cowed, 3));
        EXPECT_FALSE(is_set(cs->copying, 3));
    } else {
        EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 24, 4096)));
        EXPECT_THAT(copies, IsEmpty());
    }
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 24, 8))) << "recorded once";
    EXPECT_TRUE(is_valid_session(cs));
    if (row.cowed && row.reading)
        clear(cs->reading, 3);
    if (row.cowed && row.copying)
        clear(cs->copying, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTest,
    ::testing::Values(decision_row{"cowed", true, false, false, decision_row::pass},
                      decision_row{"cowed_reading_copying", true, true, true, decision_row::pass},
                      decision_row{"reading", false, true, false, decision_row::wait},
                      decision_row{"reading_copying", false, true, true, decision_row::wait},
                      decision_row{"copying", false, false, true, decision_row::wait},
                      decision_row{"clear", false, false, false, decision_row::claim}),
    [](const ::testing::TestParamInfo<decision_row> &i) { return std::string(i.param.name); });

// A held write polls, and an all-saved write passes, on the first look, which shares
// session_walk_lock with the other writers: neither waits for session_list_lock, which a
// claiming pass (here: the test) holds.
TEST_F(CowWriteTest, AHeldWritePollsAndPassesWhileSessionListLockIsHeld)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    set(cs->copying, 3); // a copy in flight
    host::log_clear();
    down(&session_list_lock);
    writer w;
    start_writer(w, bdev_of(d, 1), 24, 4096);
    bool held = still_held(w);
    EXPECT_TRUE(held);
    EXPECT_THAT(of_op(d, REQ_OP_WRITE), IsEmpty());
    // The copy completes as copy_block_endIO completes it: cowed, then copying cleared. A
    // look between the two could read cowed still clear and copying already clear, and go to
    // the full pass (one more pass, as designed): the walk lock keeps looks out meanwhile.
    down_write(&session_walk_lock);
    set(cs->cowed, 3);
    clear(cs->copying, 3);
    up_write(&session_walk_lock);
    bool passed = wait_until([&] { return w.done.load(); }, 5);
    up(&session_list_lock);
    EXPECT_TRUE(passed) << "the held write waited for session_list_lock";
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 24, 4096)));
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 24, 8))) << "recorded once, as it passed";
    EXPECT_EQ(take_copies(cs), 0u);
    EXPECT_EQ(get_users(cs), 0u);
}

// The last row: cowed clear on the first look and set on the second (a copy completed in
// between) means nothing to do. The first look (the one made without counts) is made to see
// the bit clear by failing the one page address it needs; the next sees it set.
TEST_F(CowWriteTest, ABlockCowedByTheSecondLookIsNotClaimed)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    set(cs->cowed, 3);
    host::log_clear();
    EXPECT_EQ(submit_wait(
                  bdev_of(d, 1), REQ_OP_WRITE, 24, 4096, 0xab,
                  [] {
                      host::fault_set_task_filter(current->pid);
                      host::fault_fail_nth("page_address", 1);
                  },
                  [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: FAILED TO GET PAGE PTR!"))
        << "the first look saw the block clear";
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 24, 4096)));
    EXPECT_FALSE(is_set(cs->copying, 3));
    EXPECT_EQ(take_copies(cs), 0u);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 24, 8)));
}

// The same row inside the full decision pass. A write whose blocks are all cowed passes on
// a first look without counts, so the fault must reach the full pass: block 2 is unclaimed
// (the look without counts stops there), block 3 cowed. Page addresses the task asks for, in
// order: the look without counts at block 2 (1); the pass's two looks at block 2 (2, 3) and
// its claim, which installs the copying page (4); the pass's first look at block 3 (5, made
// to fail), its copying look (6) and its second look (7), which sees the block cowed.
TEST_F(CowWriteTest, ABlockCowedByTheSecondLookOfTheFullPassIsNotClaimed)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    set(cs->cowed, 3);
    host::log_clear();
    EXPECT_EQ(submit_wait(
                  bdev_of(d, 1), REQ_OP_WRITE, 16, 8192, 0xab,
                  [] {
                      host::fault_set_task_filter(current->pid);
                      host::fault_fail_nth("page_address", 5);
                  },
                  [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: FAILED TO GET PAGE PTR!"))
        << "the pass's first look saw block 3 clear";
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 16, 4096), Req(REQ_OP_WRITE, 2048 + 16, 8192)));
    EXPECT_FALSE(is_set(cs->copying, 3));
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 1u) << "only block 2 was claimed";
    EXPECT_EQ(copies[0].sector, 16u);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 16, 16)));
}

TEST_F(CowWriteTest, CopyReadsAreDispatchedBeforeTheResubmittedWrite)
{
    host::disk *d = make_patterned_disk(host::completion::held);
    struct cow_session *cs = start_session(d, 1, 4096, true);
    writer w;
    start_writer(w, bdev_of(d, 1), 16, 4096);
    ASSERT_TRUE(host::wait_held(d, 1));
    EXPECT_TRUE(still_held(w));
    // The read of the old contents went down; the write keeps coming back behind it.
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_READ, 2048 + 16, 4096)));
    EXPECT_TRUE(is_set(cs->copying, 2));
    EXPECT_GE(get_users(cs), 1u) << "the copy in flight holds the session";

    // Only the read: the write it lets through may arrive while the read completes.
    ASSERT_TRUE(host::complete_held(d, host::held(d).at(0).seq));
    ASSERT_TRUE(host::wait_held(d, 1));
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 16, 4096), Req(REQ_OP_WRITE, 2048 + 16, 4096)));
    ASSERT_EQ(host::complete_all_held(d), 1u);
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].data, old_bytes((2048 + 16) * 512, 4096));
    EXPECT_EQ(get_users(cs), 0u);
}

// The writes that enter the request function, whatever it lets through.
std::atomic<int> write_passes{0};
blk_qc_t counting_request(struct request_queue *q, struct bio *bio)
{
    if (op_is_write(bio_op(bio)))
        write_passes++;
    return cow_request(q, bio);
}

// A held write sleeps until its copy completes, however late, and is woken by the copy's
// completion: it enters the request function three times (claim, sleep, pass) and sleeps
// once, where a polling write would come round again and again while the read is held.
TEST_F(CowWriteTest, AWriteHeldOnALateCopySleepsUntilTheCopyCompletesAndPassesOnce)
{
    hook_ = counting_request;
    write_passes = 0;
    host::disk *d = make_patterned_disk(host::completion::held);
    struct cow_session *cs = start_session(d, 1, 4096, true);
    writer w;
    start_writer(w, bdev_of(d, 1), 16, 4096);
    ASSERT_TRUE(host::wait_held(d, 1));
    ASSERT_TRUE(wait_until([&] { return host::io_schedule_count(w.thread.task()) > 0; }));
    msleep(200);
    EXPECT_FALSE(w.done.load());
    EXPECT_EQ(write_passes.load(), 2) << "the held write came round while its copy was held";
    EXPECT_EQ(host::io_schedule_count(w.thread.task()), 1u);

    ASSERT_TRUE(host::complete_held(d, host::held(d).at(0).seq));
    ASSERT_TRUE(host::wait_held(d, 1)); // the write itself, let through
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 16, 4096), Req(REQ_OP_WRITE, 2048 + 16, 4096)));
    ASSERT_EQ(host::complete_all_held(d), 1u);
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    EXPECT_EQ(write_passes.load(), 3);
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].data, old_bytes((2048 + 16) * 512, 4096));
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 16, 8)));
    EXPECT_EQ(get_users(cs), 0u);
}

// A write asleep on a block whose copying bit nothing will clear (the copy could not be
// started, or the session is stopping) is woken when the session is invalidated, or stopped,
// and passes it over.
TEST_F(CowWriteTest, AWriteAsleepOnABlockIsWokenByTheSessionsInvalidationOrStop)
{
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "invalidation");
        hook_ = counting_request;
        write_passes = 0;
        host::disk *d = make_patterned_disk();
        struct cow_session *cs = start_session(d, 1, 4096, false);
        ASSERT_EQ(spbm_set_bit(cs->copying, 2), 1); // left set for good
        writer w;
        start_writer(w, bdev_of(d, 1), 16, 4096);
        ASSERT_TRUE(wait_until([&] { return host::io_schedule_count(w.thread.task()) > 0; }));
        msleep(100);
        EXPECT_FALSE(w.done.load());
        EXPECT_EQ(write_passes.load(), 1);
        if (stop)
            stop_session(cs);
        else
            invalidate_session(cs, "TEST");
        bool woken = wait_until([&] { return w.done.load(); }, 5);
        EXPECT_TRUE(woken) << "the write was not woken";
        if (!woken)
            cow_wake_all_waiters(); // the session no longer holds it: let it go
        w.thread.join();
        EXPECT_EQ(w.ret.load(), 0);
        // The stop wakes it before the queue carries the disk's own function again: its next
        // pass goes through either.
        if (stop)
            EXPECT_LE(write_passes.load(), 2);
        else
            EXPECT_EQ(write_passes.load(), 2);
        EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 16, 4096)));
    }
}

// Writes claim nothing while the session's queue holds cow_queue_bound copies: they sleep,
// the queue (and the pages its copies hold) stays at the bound, and they pass once the I/O
// thread has taken the queue below three quarters of it, each with its own copy.
TEST_F(CowWriteTest, WritersSleepAtTheQueuesBoundAndPassWhenTheIOThreadDrainsIt)
{
    struct restore_bound {
        ~restore_bound()
        {
            cow_queue_bound = COW_QUEUE_BOUND;
            cow_wake_all_waiters();
        }
    } restore;
    constexpr int kBound = 8, kWrites = 12;
    cow_queue_bound = kBound;
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    struct io_thread *iot = cs->thread_info->io_threads[0];
    struct block_device *p1 = bdev_of(d, 1);
    std::vector<std::unique_ptr<writer>> ws;
    for (int i = 0; i < kWrites; i++) {
        ws.push_back(std::make_unique<writer>());
        writer &w = *ws.back();
        start_writer(w, p1, (sector_t)i * 8, 4096);
        // One at a time: each passes, or sleeps at the bound, before the next starts.
        ASSERT_TRUE(wait_until(
            [&] { return w.done.load() || host::io_schedule_count(w.thread.task()) > 0; }));
    }
    msleep(100);
    int asleep = 0;
    for (auto &w : ws)
        asleep += !w->done.load();
    EXPECT_EQ(asleep, kWrites - kBound);
    EXPECT_EQ(atomic_read(&iot->bio_list_count), kBound);
    EXPECT_EQ(READ_ONCE(iot->bio_list_peak), kBound);
    for (int i = kBound; i < kWrites; i++)
        EXPECT_FALSE(is_set(cs->copying, (u64)i)) << "a write at the bound claimed block " << i;

    // The I/O thread takes the queue: the sleepers pass, each after its copy.
    EXPECT_EQ(take_copies(cs), (size_t)kBound);
    bool passed = wait_until([&] {
        for (auto &w : ws)
            if (!w->done.load())
                return false;
        return true;
    });
    EXPECT_TRUE(passed) << "writes at the bound were not woken by the drain";
    if (!passed) {
        cow_queue_bound = COW_QUEUE_BOUND;
        cow_wake_all_waiters();
    }
    for (auto &w : ws) {
        w->thread.join();
        EXPECT_EQ(w->ret.load(), 0);
    }
    EXPECT_EQ(take_copies(cs), (size_t)(kWrites - kBound));
    std::vector<saved_copy> all = saved(cs);
    ASSERT_EQ(all.size(), (size_t)kWrites);
    for (int i = 0; i < kWrites; i++)
        EXPECT_EQ(all[i].data, old_bytes((2048 + all[i].sector) * 512, 4096));
    EXPECT_LE(READ_ONCE(iot->bio_list_peak), kBound);
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(CowWriteTest, APluggedWritersCopyReadWaitsOnItsPlugUntilTheHeldWriteYields)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    struct block_device *p1 = bdev_of(d, 1);
    std::atomic<int> ret{1};
    std::atomic<bool> done{false};
    // As file-system writeback does: the write is submitted under a plug. The copy read it
    // starts is kept on that plug by the disk; only the held write's yield sends it.
    host::Thread t = host::spawn_kthread("writeback", [&] {
        struct blk_plug plug;
        blk_start_plug(&plug);
        ret = submit_wait(p1, REQ_OP_WRITE, 16, 4096);
        blk_finish_plug(&plug);
        done = true;
    });
    EXPECT_TRUE(wait_until([&] { return done.load(); })) << "the held write livelocked";
    t.join();
    EXPECT_EQ(ret.load(), 0);
    std::vector<host::disk_request> log = host::log(d);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_READ);
    EXPECT_TRUE(log[0].plugged) << "the copy read waited on the writer's plug";
    EXPECT_EQ(log[1].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE);
    EXPECT_EQ(take_copies(cs), 1u);
}

TEST_F(CowWriteTest, ASplitRemainderComesBackAndIsRecordedAgain)
{
    // The disk takes at most 8 sectors at once: a 16 KiB write is split three times, and
    // each remainder re-enters the hook.
    host::disk_config cfg;
    cfg.sectors = 16384;
    cfg.max_hw_sectors = 8;
    cfg.mbr_partitions = {{2048, 4096}, {6144, 4096}};
    host::disk *d = host::create_memory_disk(cfg);
    ASSERT_NE(d, nullptr);
    disks_.push_back(d);
    struct cow_session *cs = start_session(d, 1, 4096, true);
    EXPECT_EQ(write_at(bdev_of(d, 1), 0, 16384), 0);
    EXPECT_EQ(take_copies(cs), 4u) << "each block copied once";
    EXPECT_EQ(of_op(d, REQ_OP_WRITE),
              (std::vector<Req>{Req(REQ_OP_WRITE, 2048, 4096), Req(REQ_OP_WRITE, 2056, 4096),
                                Req(REQ_OP_WRITE, 2064, 4096), Req(REQ_OP_WRITE, 2072, 4096)}));
    // The pass that lets the whole write down records it; each remainder passes again and
    // is recorded again, inside the first record.
    EXPECT_THAT(queued_records(),
                ElementsAre(R(8, 1, 0, 32), R(8, 1, 8, 24), R(8, 1, 16, 16), R(8, 1, 24, 8)));
}

TEST_F(CowWriteTest, TwoWritesToOneUncopiedBlockMakeOneCopy)
{
    host::disk *d = make_patterned_disk(host::completion::held);
    struct cow_session *cs = start_session(d, 1, 4096, true);
    struct block_device *p1 = bdev_of(d, 1);
    writer a, b;
    start_writer(a, p1, 16, 4096);
    ASSERT_TRUE(host::wait_held(d, 1));
    start_writer(b, p1, 18, 1024);
    // The copy in flight holds a count; the second write polls on its first look, without.
    EXPECT_TRUE(wait_until([&] { return get_users(cs) >= 1; }));
    EXPECT_TRUE(still_held(b));
    EXPECT_EQ(host::held(d).size(), 1u) << "the second write found the block copying";
    ASSERT_TRUE(host::complete_held(d, host::held(d).at(0).seq));
    ASSERT_TRUE(host::wait_held(d, 2)) << "both writes pass once the copy is done";
    host::complete_all_held(d);
    a.thread.join();
    b.thread.join();
    EXPECT_EQ(of_op(d, REQ_OP_READ).size(), 1u);
    EXPECT_EQ(of_op(d, REQ_OP_WRITE).size(), 2u);
    EXPECT_EQ(take_copies(cs), 1u);
}

// A block past the bitmaps' end reads as set in every look, the first look's (made without
// the bitmaps' locks) included, as it does in the full pass: the write passes instead of
// waiting for ever on a block that nobody copies. Blocks are clipped to the partition, so the
// bitmaps are made short here.
TEST_F(CowWriteTest, ABlockPastTheBitmapsReadsAsSavedInTheFirstLook)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    struct sp_bitmap **bms[3] = {&cs->cowed, &cs->copying, &cs->reading};
    struct sp_bitmap *full[3];
    for (int i = 0; i < 3; i++) {
        full[i] = *bms[i];
        ASSERT_EQ(init_spbm(bms[i], 4), 0);
    }
    host::log_clear();
    writer w;
    start_writer(w, bdev_of(d, 1), 56, 4096); // block 7
    // A held write logs its out-of-range look on every pass: the wait ends there too.
    EXPECT_TRUE(
        wait_until([&] { return w.done.load() || host::log_count("SET BIT OUT OF RANGE") > 64; }) &&
        w.done.load())
        << "held on a block past the end";
    // A held write gets its bitmaps back (no pass can be looking meanwhile), claims the
    // block and passes.
    down(&session_list_lock);
    down_write(&session_walk_lock);
    for (int i = 0; i < 3; i++)
        std::swap(*bms[i], full[i]);
    up_write(&session_walk_lock);
    up(&session_list_lock);
    for (auto *bm : full)
        free_spbm(bm);
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: SET BIT OUT OF RANGE 7 >=  4"));
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 56, 4096)));
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 56, 8)));
    EXPECT_EQ(take_copies(cs), 0u);
}

TEST_F(CowWriteTest, AWriteSpanningTwoBlocksClaimsBothAndCopiesThemWithOneRead)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    EXPECT_EQ(write_at(bdev_of(d, 1), 20, 4096), 0);
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 16, 8192), Req(REQ_OP_WRITE, 2048 + 20, 4096)));
    // Each block still reaches the I/O thread as a copy of its own.
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].sector, 16u);
    EXPECT_EQ(copies[0].size, 4096u);
    EXPECT_EQ(copies[0].data, old_bytes((2048 + 16) * 512, 4096));
    EXPECT_EQ(copies[1].sector, 24u);
    EXPECT_EQ(copies[1].size, 4096u);
    EXPECT_EQ(copies[1].data, old_bytes((2048 + 24) * 512, 4096));
    EXPECT_EQ(get_users(cs), 0u);
}

// A run's copy that cannot be set up is made block by block, silently; a run's read that
// fails saves none of its blocks and releases them all, with the one line.
TEST_F(CowWriteTest, ARunsCopyFallsBackToBlocksAndAFailedRunReadSavesNothing)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    host::log_clear();
    EXPECT_EQ(submit_wait(
                  bdev_of(d, 1), REQ_OP_WRITE, 16, 3 * 4096, 0xab,
                  [] { host::fault_fail_nth("kmalloc", 1); }, [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 16, 4096), Req(REQ_OP_READ, 2048 + 24, 4096),
                            Req(REQ_OP_READ, 2048 + 32, 4096),
                            Req(REQ_OP_WRITE, 2048 + 16, 3 * 4096)));
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(copies[i].data, old_bytes((2048 + 16 + 8 * i) * 512, 4096)) << i;

    host::disk_fault f;
    f.op = REQ_OP_READ;
    f.sector = 2048 + 72;
    f.nr_sects = 1;
    host::add_fault(d, f);
    host::clear_log(d);
    EXPECT_EQ(write_at(bdev_of(d, 1), 64, 4 * 4096), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Failed to read block for copy!"));
    EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ");
    EXPECT_EQ(take_copies(cs), 0u) << "nothing of the run goes to the backing file";
    for (u64 blk = 8; blk < 12; blk++) {
        EXPECT_FALSE(is_set(cs->copying, blk)) << blk;
        EXPECT_FALSE(is_set(cs->cowed, blk)) << blk;
    }
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(CowWriteTest, AReadingBlockHoldsTheWriteWhichFirstCopiesItsOtherBlock)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    set(cs->reading, 2);
    writer w;
    start_writer(w, bdev_of(d, 1), 16, 8192);
    EXPECT_TRUE(wait_until([&] { return is_set(cs->cowed, 3); }));
    EXPECT_TRUE(still_held(w));
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_READ, 2048 + 24, 4096)));
    EXPECT_TRUE(is_set(cs->cowed, 3));
    clear(cs->reading, 2);
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    // Block 2 was not claimed by this write: it came back once the read was over and
    // claimed it then.
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 24, 4096), Req(REQ_OP_READ, 2048 + 16, 4096),
                            Req(REQ_OP_WRITE, 2048 + 16, 8192)));
    EXPECT_EQ(take_copies(cs), 2u);
}

TEST_F(CowWriteTest, TwoSessionsOnOnePartitionEachCopy)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *a = start_session(d, 1, 4096, true);
    struct cow_session *b = start_session(d, 1, 4096, false);
    EXPECT_EQ(write_at(bdev_of(d, 1), 40, 4096), 0);
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 2048 + 40, 4096), Req(REQ_OP_READ, 2048 + 40, 4096),
                            Req(REQ_OP_WRITE, 2048 + 40, 4096)));
    std::vector<saved_copy> ca, cb;
    take_copies(a, &ca);
    take_copies(b, &cb);
    ASSERT_EQ(ca.size(), 1u);
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_EQ(ca[0].data, old_bytes((2048 + 40) * 512, 4096));
    EXPECT_EQ(cb[0].data, ca[0].data);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 40, 8)));
}

TEST_F(CowWriteTest, ARegisteredIoThreadsWritesPassUncopiedAndUnrecorded)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    struct block_device *p1 = bdev_of(d, 1);
    int ret = 1;
    host::Thread t = host::spawn_kthread("vsk_io/1/0", [&] {
        ASSERT_EQ(add_cow_thread(), 0);
        ret = write_at(p1, 0, 8192);
        remove_cow_thread();
    });
    t.join();
    EXPECT_EQ(ret, 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048, 8192)));
    EXPECT_THAT(queued_records(), IsEmpty());
    EXPECT_EQ(take_copies(cs), 0u);
    EXPECT_FALSE(is_set(cs->copying, 0));
}

TEST_F(CowWriteTest, AnEmptyFlushTouchesNoBlockAndIsRecordedWithLengthZero)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *whole = start_session(d, 0, 4096, true);
    struct cow_session *part = start_session(d, 1, 4096, true);
    // On the whole disk its sector 0 lies in the session's region: recorded, length 0.
    EXPECT_EQ(submit_wait(bdev_of(d, 0), REQ_OP_WRITE | REQ_PREFLUSH, 0, 0), 0);
    // On a partition an empty flush keeps sector 0 of the disk (it is not remapped): it lies
    // in the whole-disk region only.
    EXPECT_EQ(submit_wait(bdev_of(d, 1), REQ_OP_WRITE | REQ_PREFLUSH, 0, 0), 0);
    EXPECT_EQ(of_op(d, REQ_OP_WRITE).size(), 2u);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 0, 0, 0), R(8, 0, 0, 0)));
    EXPECT_EQ(take_copies(whole), 0u);
    EXPECT_EQ(take_copies(part), 0u);
    EXPECT_EQ(get_users(whole), 0u);
}

TEST_F(CowWriteTest, AWholeDiskWriteIntoAPartitionCopiesAndRecordsOnlyItsPartInside)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 2, 4096, true);
    // Sectors 6140..6155 of the disk: 6144..6155 are blocks 0 and 1 of partition 2.
    EXPECT_EQ(write_at(bdev_of(d, 0), 6140, 8192), 0);
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 6144, 8192), Req(REQ_OP_WRITE, 6140, 8192)));
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 2, 0, 12)));
    EXPECT_EQ(take_copies(cs), 2u);
}

TEST_F(CowWriteTest, AdjacentPartitionsGetTheirOwnRecords)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *a = start_session(d, 1, 4096, true);
    struct cow_session *b = start_session(d, 2, 4096, true);
    EXPECT_EQ(write_at(bdev_of(d, 2), 0, 4096), 0);
    EXPECT_EQ(write_at(bdev_of(d, 1), 4088, 4096), 0);
    // Over the boundary: each partition's part, in its own record.
    EXPECT_EQ(write_at(bdev_of(d, 0), 6140, 4096), 0);
    EXPECT_THAT(queued_records(),
                ElementsAre(R(8, 2, 0, 8), R(8, 1, 4088, 8), R(8, 1, 4092, 4), R(8, 2, 0, 4)));
    EXPECT_EQ(take_copies(a), 1u) << "block 511 of partition 1";
    EXPECT_EQ(take_copies(b), 1u) << "block 0 of partition 2, saved once";
}

TEST_F(CowWriteTest, TrackingAloneRecordsWithoutCopying)
{
    host::disk *d = make_patterned_disk();
    track(d, 2);
    EXPECT_EQ(write_at(bdev_of(d, 2), 80, 4096), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 6144 + 80, 4096)));
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 2, 80, 8)));
}

TEST_F(CowWriteTest, CopySectorArithmetic)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *big = start_session(d, 1, 4096, false);
    // Block 10 at partition start 2048: read from disk sector 2128, queued as sector 80.
    EXPECT_EQ(write_at(bdev_of(d, 1), 80, 4096), 0);
    EXPECT_THAT(of_op(d, REQ_OP_READ), ElementsAre(Req(REQ_OP_READ, 2128, 4096)));
    std::vector<saved_copy> copies;
    take_copies(big, &copies);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].sector, 80u);
    EXPECT_EQ(copies[0].size, 4096u);
    EXPECT_EQ(copies[0].opf, (unsigned)REQ_OP_WRITE);
    stop_session(big);

    // 1024-byte blocks: block 10 is 2 sectors from partition sector 20.
    struct cow_session *small = start_session(d, 2, 1024, false);
    host::clear_log(d);
    EXPECT_EQ(write_at(bdev_of(d, 2), 20, 1024), 0);
    EXPECT_THAT(requests(d),
                ElementsAre(Req(REQ_OP_READ, 6144 + 20, 1024), Req(REQ_OP_WRITE, 6144 + 20, 1024)));
    copies.clear();
    take_copies(small, &copies);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].sector, 20u);
    EXPECT_EQ(copies[0].size, 1024u);
    EXPECT_EQ(copies[0].data, old_bytes((6144 + 20) * 512, 1024));
    EXPECT_TRUE(is_set(small->cowed, 10));
}

TEST_F(CowWriteTest, AFailedCopyReadInvalidatesTheSessionAndSavesNothing)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    host::disk_fault f;
    f.op = REQ_OP_READ;
    f.sector = 2048 + 16;
    f.nr_sects = 8;
    host::add_fault(d, f);
    host::log_clear();
    EXPECT_EQ(write_at(bdev_of(d, 1), 16, 4096), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Failed to read block for copy!"));
    EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ");
    EXPECT_EQ(take_copies(cs), 0u) << "nothing unread goes to the backing file";
    EXPECT_FALSE(is_set(cs->copying, 2));
    EXPECT_FALSE(is_set(cs->cowed, 2));
    EXPECT_EQ(get_users(cs), 0u);
    // The invalid session is skipped: the write passed and was recorded.
    EXPECT_EQ(of_op(d, REQ_OP_WRITE).size(), 1u);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 16, 8)));
}

// A failed read of a run's copy fails exactly that run, as a single block's failure does: one
// line, the session in error, nothing queued, none of the run cowed or copying any more; the
// run beside it, read apart, is saved.
TEST_F(CowWriteTest, AFailedRunCopyReadFailsThatRunAsASingleBlockDoes)
{
    for (unsigned int n : {1u, 8u}) {
        SCOPED_TRACE(n);
        host::disk *d = make_patterned_disk();
        struct cow_session *cs = start_session(d, 1, 4096, true);
        host::disk_fault f;
        f.op = REQ_OP_READ;
        f.sector = 2048 + 16;
        f.nr_sects = 8 * n;
        host::add_fault(d, f);
        host::log_clear();
        EXPECT_EQ(write_at(bdev_of(d, 1), 16, 4096 * n), 0);
        EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Failed to read block for copy!"));
        EXPECT_STREQ(cs->errorMsg, "COPY BLOCK ENDIO READ");
        EXPECT_EQ(take_copies(cs), 0u);
        for (u64 blk = 2; blk < 2 + n; blk++) {
            EXPECT_FALSE(is_set(cs->copying, blk)) << blk;
            EXPECT_FALSE(is_set(cs->cowed, blk)) << blk;
        }
        EXPECT_EQ(get_users(cs), 0u);
        EXPECT_EQ(of_op(d, REQ_OP_READ).size(), 1u) << "the run is read with one read";
        stop_session(cs);
        host::clear_faults(d);
    }
}

TEST_F(CowWriteTest, TheLastPartialBlockIsReadOnlyToThePartitionsEnd)
{
    // Partition 1 has 4093 sectors: its block 511 holds 5 of them; partition 2 follows at
    // once.
    host::disk *d = make_patterned_disk(host::completion::sync, {{2048, 4093}, {6141, 4096}});
    struct cow_session *cs = start_session(d, 1, 4096, false);
    EXPECT_EQ(write_at(bdev_of(d, 1), 4088, 2560), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_READ, 2048 + 4088, 2560),
                                         Req(REQ_OP_WRITE, 2048 + 4088, 2560)));
    std::vector<saved_copy> copies;
    take_copies(cs, &copies);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].size, 4096u) << "the whole block, zero past the end";
    std::vector<u8> expect = old_bytes((2048 + 4088) * 512, 2560);
    expect.resize(4096, 0);
    EXPECT_EQ(copies[0].data, expect);
}

// cow_block's four set-up failures, called as the write path calls it (copying set first).
struct setup_failure {
    const char *name;
    const char *kind; // fault kind failed always; null: the block lies past the partition
    const char *line;
};

class CowBlockFailureTest : public CowWriteTest, public ::testing::WithParamInterface<setup_failure>
{
};

TEST_P(CowBlockFailureTest, LeavesNothingHeld)
{
    const setup_failure &f = GetParam();
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    // 4096 sectors of 4096-byte blocks: block 512 is the bitmap's extra bit, wholly past the
    // partition's end.
    u64 blk = f.kind ? 7 : 512;
    set(cs->copying, blk);
    host::log_clear();
    if (f.kind)
        host::fault_fail_always(f.kind);
    EXPECT_EQ(cow_block(cs, blk, host::gendisk_of(d)), 0);
    host::fault_clear_all();
    EXPECT_THAT(vsk::log_texts(), ElementsAre(f.line));
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_THAT(requests(d), IsEmpty());
    EXPECT_TRUE(is_set(cs->copying, blk)) << "the caller invalidates; the bit stays";
    clear(cs->copying, blk);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, CowBlockFailureTest,
    ::testing::Values(
        setup_failure{"bio", "bio", "vsk: ERROR: COPY_BIO: Failed to allocate bio"},
        setup_failure{"cbi", "kmalloc", "vsk: ERROR: COPY_BIO: Failed to allocate cbi."},
        setup_failure{"page", "page", "vsk: ERROR: COPY_BIO: Failed to allocate page!"},
        setup_failure{"add_page", nullptr, "vsk: ERROR: COPY_BIO: Failed to add page!"}),
    [](const ::testing::TestParamInfo<setup_failure> &i) { return std::string(i.param.name); });

// A run's copy set-up failing at its read, at its info, or at its pages (its queued writes
// are had by then): nothing is sent, no count is taken, and what was had before the failure
// is given back (the fixture's leak check).
TEST_F(CowWriteTest, ARunCopySetUpThatFailsGivesBackWhatItHad)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    host::log_clear();
    for (const char *kind : {"bio", "kmalloc", "page"}) {
        host::fault_fail_always(kind);
        EXPECT_EQ(cow_block_run(cs, 4, 4, host::gendisk_of(d)), 0) << kind;
        EXPECT_GE(host::fault_injected(kind), 1u) << kind;
        host::fault_clear_all();
        EXPECT_EQ(get_users(cs), 0u) << kind;
        EXPECT_THAT(requests(d), IsEmpty()) << kind;
    }
    EXPECT_THAT(vsk::log_texts(), IsEmpty()) << "a run's caller copies block by block and logs";
}

TEST_F(CowWriteTest, AFailedCopySetUpInvalidatesAndTheWritePassesNext)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    host::log_clear();
    EXPECT_EQ(submit_wait(
                  bdev_of(d, 1), REQ_OP_WRITE, 16, 4096, 0xab,
                  [] { host::fault_fail_always("bio"); }, [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: COPY_BIO: Failed to allocate bio"));
    EXPECT_STREQ(cs->errorMsg, "COW_REQ COWED SET BIT");
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 16, 4096)));
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 16, 8)));
    clear(cs->copying, 2);
}

TEST_F(CowWriteTest, AFailedClaimInvalidatesWithItsLine)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    host::log_clear();
    // No bitmap page can be had: the claim of block 2 fails.
    EXPECT_EQ(submit_wait(
                  bdev_of(d, 1), REQ_OP_WRITE, 16, 4096, 0xab,
                  [] { host::fault_fail_always("page"); }, [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), Contains("vsk: ERROR: Failed to set cow bit!"));
    EXPECT_STREQ(cs->errorMsg, "COW_REQ COPYING SET BIT");
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048 + 16, 4096)));
}

TEST_F(CowWriteTest, ASessionBeyondTheCarriedCountsHoldsTheWrite)
{
    host::disk *d = make_patterned_disk();
    std::vector<struct cow_session *> all;
    for (int i = 0; i <= COW_MAX_REFS; i++)
        all.push_back(start_session(d, 1, 4096, false));
    struct cow_session *beyond = all.back();
    writer w;
    start_writer(w, bdev_of(d, 1), 16, 4096);
    EXPECT_TRUE(wait_until([&] { return is_set(all[COW_MAX_REFS - 1]->cowed, 2); }));
    EXPECT_TRUE(still_held(w)) << "the session no count was carried for is not skipped";
    EXPECT_THAT(of_op(d, REQ_OP_WRITE), IsEmpty());
    stop_session(beyond);
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    EXPECT_EQ(of_op(d, REQ_OP_READ).size(), (size_t)COW_MAX_REFS);
    for (int i = 0; i < COW_MAX_REFS; i++)
        EXPECT_EQ(take_copies(all[i]), 1u);
}

TEST_F(CowWriteTest, TheRequestPathAllocatesNothingButItsCopies)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    struct block_device *p1 = bdev_of(d, 1);
    EXPECT_EQ(write_at(p1, 16, 4096), 0); // block 2 saved
    take_copies(cs);
    host::log_clear();
    // With every general allocation failing in the writer, a write to a saved block passes.
    EXPECT_EQ(submit_wait(
                  p1, REQ_OP_WRITE, 16, 4096, 0xab,
                  [] {
                      host::fault_set_task_filter(current->pid);
                      host::fault_fail_always("kmalloc");
                  },
                  [] { host::fault_clear_all(); }),
              0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_EQ(of_op(d, REQ_OP_WRITE).size(), 2u);
}

TEST_F(CowWriteTest, AHugeDiscardIsCopiedInBoundedBatches)
{
    host::disk *d = make_patterned_disk(host::completion::held);
    struct cow_session *cs = start_session(d, 1, 4096, true);
    writer w;
    start_writer(w, bdev_of(d, 1), 0, 4096 * 512, REQ_OP_DISCARD);
    // Short looks, so the loop sees the writer finish; no look may end the loop while the
    // writer still sends batches (a slow writer would then wait for ever on held copies).
    int idle = 0;
    while (!w.done.load()) {
        if (!host::wait_held(d, 1, 50)) {
            if (++idle < 100000)
                continue;
            ADD_FAILURE() << "the discard stopped sending copies";
            host::set_completion(d, host::completion::sync);
            host::complete_all_held(d);
            break;
        }
        idle = 0;
        msleep(20);
        std::vector<host::disk_request> h = host::held(d);
        EXPECT_LE(h.size(), (size_t)2 * COW_CLAIM_BATCH) << "copies in flight stay bounded";
        host::complete_all_held(d);
        take_copies(cs);
    }
    w.thread.join();
    EXPECT_EQ(w.ret.load(), 0);
    // Every block read once, in runs of consecutive claims.
    size_t read_bytes = 0;
    for (const Req &r : of_op(d, REQ_OP_READ))
        read_bytes += std::get<2>(r);
    EXPECT_EQ(read_bytes, 512u * 4096);
    EXPECT_EQ(saved(cs).size(), 512u);
    EXPECT_TRUE(is_valid_session(cs));
    // The saved front went down on its own once it held COW_BULK_LOOKS blocks (or a batch
    // more, as the copies came back); the rest after it, and the records are the same two.
    std::vector<Req> pieces = of_op(d, REQ_OP_DISCARD);
    ASSERT_EQ(pieces.size(), 2u);
    unsigned front = std::get<2>(pieces[0]);
    EXPECT_GE(front, COW_BULK_LOOKS * 4096u);
    EXPECT_EQ(front % 4096, 0u);
    EXPECT_EQ(pieces,
              (std::vector<Req>{Req(REQ_OP_DISCARD, 2048, front),
                                Req(REQ_OP_DISCARD, 2048 + front / 512, 4096 * 512 - front)}));
    EXPECT_THAT(queued_records(),
                ElementsAre(R(8, 1, 0, front / 512), R(8, 1, front / 512, 4096 - front / 512)));
}

// The data-less writes: a range, no data (write-same one logical block of it).
struct bulk_op {
    const char *name;
    unsigned op;
};

void PrintTo(const bulk_op &b, std::ostream *os)
{
    *os << b.name;
}

class BulkBase : public CowWriteTest
{
  protected:
    // The disk takes the operation (the memory disk zeroes discards and write-zeroes and
    // refuses the others once they reach it).
    void accept(host::disk *d, unsigned op)
    {
        struct request_queue *q = host::gendisk_of(d)->queue;
        if (op == REQ_OP_WRITE_SAME)
            blk_queue_max_write_same_sectors(q, UINT_MAX >> 9);
        if (op == REQ_OP_SECURE_ERASE)
            queue_flag_set_unlocked(QUEUE_FLAG_SECERASE, q);
    }
    // What the disk answers once the write reaches it.
    static int reached(unsigned op)
    {
        return op == REQ_OP_DISCARD || op == REQ_OP_WRITE_ZEROES ? 0 : -EOPNOTSUPP;
    }
    // A data-less write of len bytes at sector of bdev, submitted and waited for.
    static int submit_bulk(struct block_device *bdev, unsigned op, sector_t sector,
                           unsigned int len, const std::function<void()> &before = nullptr,
                           const std::function<void()> &after = nullptr)
    {
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        struct page *p = nullptr;
        int ret;

        bio_set_dev(bio, bdev);
        bio->bi_iter.bi_sector = sector;
        bio->bi_opf = op;
        if (op == REQ_OP_WRITE_SAME) {
            p = alloc_page(GFP_KERNEL);
            memset(page_address(p), 0x5a, PAGE_SIZE);
            EXPECT_EQ(bio_add_page(bio, p, 512, 0), 512);
        }
        bio->bi_iter.bi_size = len;
        if (before)
            before();
        ret = submit_bio_wait(bio);
        if (after)
            after();
        bio_put(bio);
        if (p)
            __free_page(p);
        return ret;
    }
    void start_bulk(writer &w, struct block_device *bdev, unsigned op, sector_t sector,
                    unsigned len)
    {
        w.thread = host::spawn_kthread("writer", [&w, bdev, op, sector, len] {
            w.ret = submit_bulk(bdev, op, sector, len);
            w.done = true;
        });
    }
};

class BulkTest : public BulkBase, public ::testing::WithParamInterface<bulk_op>
{
};

TEST_P(BulkTest, GoesAtTheIoThreadsPace)
{
    const bulk_op &b = GetParam();
    host::disk *d = make_patterned_disk();
    accept(d, b.op);
    // 1024-byte blocks: partition 2 has 2048 of them, more than the queue bound.
    struct cow_session *cs = start_session(d, 2, 1024, false);
    writer w;
    start_bulk(w, bdev_of(d, 2), b.op, 0, 4096 * 512);
    struct io_thread *iot = cs->thread_info->io_threads[0];
    EXPECT_TRUE(
        wait_until([&] { return atomic_read(&iot->bio_list_count) >= COW_BULK_QUEUE_BOUND; }));
    EXPECT_TRUE(still_held(w));
    EXPECT_LE(atomic_read(&iot->bio_list_count), COW_BULK_QUEUE_BOUND + COW_CLAIM_BATCH)
        << "no more copies while the I/O thread is behind";
    // A plain write to another block is not held by the queue's length.
    EXPECT_EQ(write_at(bdev_of(d, 2), 4000, 1024), 0);
    run_io_thread(cs);
    EXPECT_TRUE(wait_until([&] { return w.done.load(); }));
    w.thread.join();
    stop_io_threads();
    EXPECT_EQ(w.ret.load(), reached(b.op));
    EXPECT_EQ(saved(cs).size(), 2048u);
    EXPECT_TRUE(is_valid_session(cs));
}

INSTANTIATE_TEST_SUITE_P(Ops, BulkTest,
                         ::testing::Values(bulk_op{"discard", REQ_OP_DISCARD},
                                           bulk_op{"write_zeroes", REQ_OP_WRITE_ZEROES},
                                           bulk_op{"write_same", REQ_OP_WRITE_SAME},
                                           bulk_op{"secure_erase", REQ_OP_SECURE_ERASE}),
                         [](const ::testing::TestParamInfo<bulk_op> &i) {
                             return std::string(i.param.name);
                         });

// The I/O thread's part done in the copy's completion, as soon as it is queued: the write
// never meets a full queue, so that it makes exactly the passes its blocks need.
struct inline_drain {
    struct wait_queue_entry wq;
    struct cow_session *cs;
    size_t taken;
};

int inline_drain_wake(struct wait_queue_entry *wq, unsigned, int, void *)
{
    struct inline_drain *dr = container_of(wq, struct inline_drain, wq);
    struct io_thread *iot = dr->cs->thread_info->io_threads[0];
    unsigned long flags;
    struct bio_list taken;
    struct bio *bio;

    spin_lock_irqsave(&dr->cs->thread_info->io_threads_lock, flags);
    taken = iot->bio_list;
    bio_list_init(&iot->bio_list);
    atomic_set(&iot->bio_list_count, 0);
    spin_unlock_irqrestore(&dr->cs->thread_info->io_threads_lock, flags);
    while ((bio = bio_list_pop(&taken))) {
        dec_bio_page_state(bio);
        bio_endio(bio);
        dr->taken++;
    }
    return 0;
}

// How often a data-less write over a whole region meets each block: every bitmap look, and
// every bit update, addresses a bitmap page once, so the writer's page addresses count them
// (with the copy reads' few). A pass that started over at the first block would meet the
// blocks already saved again on every pass: some 32 times per block per 1024 blocks of the
// write.
struct walk_case {
    const char *name;
    unsigned op;
    bool whole_disk; // the write runs over both partitions, each with one fresh session
    int saved;       // sessions on partition 1 with every block saved before the write
    bool half_saved; // the fresh session on partition 1 has its first half saved
    // The first request the writer allocates fails: with half saved, the split of that half
    // (a pass without it walks the front again; the next splits it).
    bool no_first_split = false;
};

void PrintTo(const walk_case &c, std::ostream *os)
{
    *os << c.name;
}

class BulkWalkTest : public BulkBase, public ::testing::WithParamInterface<walk_case>
{
};

TEST_P(BulkWalkTest, MeetsEachBlockABoundedNumberOfTimes)
{
    const walk_case &c = GetParam();
    constexpr u64 kPart = 16384;  // sectors of each partition
    constexpr u64 kBlocks = 8192; // its blocks of 1024 bytes
    host::disk *d = make_disk(2048 + 2 * kPart, {{2048, kPart}, {2048 + kPart, kPart}});
    accept(d, c.op);
    std::vector<struct cow_session *> fresh, all;
    for (int i = 0; i < c.saved; i++) {
        struct cow_session *cs = start_session(d, 1, 1024, false);
        for (u64 b = 0; b < kBlocks; b++)
            set(cs->cowed, b);
        all.push_back(cs);
    }
    fresh.push_back(start_session(d, 1, 1024, true));
    if (c.half_saved)
        for (u64 b = 0; b < kBlocks / 2; b++)
            set(fresh[0]->cowed, b);
    if (c.whole_disk)
        fresh.push_back(start_session(d, 2, 1024, true));
    all.insert(all.end(), fresh.begin(), fresh.end());
    std::vector<std::unique_ptr<inline_drain>> drains;
    for (auto *cs : fresh) {
        drains.push_back(std::make_unique<inline_drain>());
        drains.back()->cs = cs;
        drains.back()->wq.func = inline_drain_wake;
        INIT_LIST_HEAD(&drains.back()->wq.entry);
        add_wait_queue(&cs->thread_info->io_threads[0]->io_wait, &drains.back()->wq);
    }
    u64 blocks = all.size() * kBlocks; // (session, block) pairs the write touches

    sector_t first = c.whole_disk ? 2048 : 0;
    unsigned len = (unsigned)((c.whole_disk ? 2 * kPart : kPart) * 512);
    unsigned long addressed = 0;
    int ret = submit_bulk(
        c.whole_disk ? bdev_of(d, 0) : bdev_of(d, 1), c.op, first, len,
        [&] {
            host::fault_reset_counts();
            host::fault_set_task_filter(current->pid);
            if (c.no_first_split)
                host::fault_fail_nth("bio", 1);
        },
        [&] {
            addressed = host::fault_count("page_address");
            EXPECT_EQ(host::fault_injected("bio"), c.no_first_split ? 1u : 0u);
            host::fault_clear_all();
        });
    for (auto &dr : drains)
        remove_wait_queue(&dr->cs->thread_info->io_threads[0]->io_wait, &dr->wq);
    EXPECT_EQ(ret, reached(c.op));

    EXPECT_LE(addressed, 32 * blocks) << blocks << " (session, block) pairs";
    for (auto &dr : drains)
        EXPECT_EQ(dr->taken, dr->cs == fresh[0] && c.half_saved ? kBlocks / 2 : kBlocks)
            << "each block copied once";
    for (auto *cs : all) {
        EXPECT_TRUE(is_valid_session(cs));
        for (u64 b = 0; b < kBlocks; b++)
            ASSERT_TRUE(is_set(cs->cowed, b)) << b;
    }
    // The saved half went down first, alone, or with the first batch behind it when it could
    // not be split off at once.
    if (c.half_saved) {
        ASSERT_FALSE(of_op(d, c.op).empty());
        EXPECT_EQ(std::get<2>(of_op(d, c.op)[0]),
                  (kBlocks / 2 + (c.no_first_split ? COW_CLAIM_BATCH : 0)) * 1024);
    }
    // The pieces that reached the disk cover the write once, in order.
    sector_t at = 2048;
    for (const Req &r : of_op(d, c.op)) {
        EXPECT_EQ(std::get<1>(r), at);
        at += std::get<2>(r) / 512;
    }
    EXPECT_EQ(at, 2048 + len / 512);
    // So do the records of each partition.
    std::map<u64, u64> recorded; // minor -> sectors covered so far
    for (const R &r : queued_records()) {
        EXPECT_EQ(std::get<2>(r), recorded[std::get<1>(r)]) << std::get<1>(r);
        recorded[std::get<1>(r)] += std::get<3>(r);
    }
    EXPECT_EQ(recorded[1], kPart);
    EXPECT_EQ(recorded[2], c.whole_disk ? kPart : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkWalkTest,
    ::testing::Values(walk_case{"discard", REQ_OP_DISCARD, false, 0, false},
                      walk_case{"write_zeroes", REQ_OP_WRITE_ZEROES, false, 0, false},
                      walk_case{"write_same", REQ_OP_WRITE_SAME, false, 0, false},
                      walk_case{"half_saved", REQ_OP_DISCARD, false, 0, true},
                      walk_case{"half_saved_first_split_failing", REQ_OP_DISCARD, false, 0, true,
                                true},
                      walk_case{"beside_a_saved_session", REQ_OP_DISCARD, false, 1, false},
                      walk_case{"over_two_partitions", REQ_OP_DISCARD, true, 0, false}),
    [](const ::testing::TestParamInfo<walk_case> &i) { return std::string(i.param.name); });

// The order of the copy's completion: the old contents are queued before the block is
// marked cowed, and cowed is set before copying is cleared. The I/O thread's wake-up runs
// between queuing and marking; there the test looks at the bits, and it makes the copying
// bitmap the cowed one for the rest of the completion, so that which of the two updates
// came last shows in the one bit left.
struct order_probe {
    struct wait_queue_entry wq;
    struct cow_session *cs;
    struct sp_bitmap *copying;
    u64 blk;
    int woken;
    int cowed_at_queue;
    int copying_at_queue;
    int queued_at_queue;
};

int order_probe_wake(struct wait_queue_entry *wq, unsigned, int, void *)
{
    struct order_probe *p = container_of(wq, struct order_probe, wq);
    if (p->woken++)
        return 0;
    p->cowed_at_queue = spbm_check_bit(p->cs->cowed, p->blk);
    p->copying_at_queue = spbm_check_bit(p->cs->copying, p->blk);
    p->queued_at_queue = atomic_read(&p->cs->thread_info->io_threads[0]->bio_list_count);
    p->copying = p->cs->copying;
    p->cs->copying = p->cs->cowed;
    return 0;
}

TEST_F(CowWriteTest, TheCopyIsQueuedThenCowedThenNoLongerCopying)
{
    host::disk *d = make_patterned_disk(host::completion::held);
    struct cow_session *cs = start_session(d, 1, 4096, false);
    struct io_thread *iot = cs->thread_info->io_threads[0];
    struct order_probe p = {};
    p.cs = cs;
    p.blk = 2;
    p.wq.func = order_probe_wake;
    INIT_LIST_HEAD(&p.wq.entry);
    add_wait_queue(&iot->io_wait, &p.wq);

    writer w;
    start_writer(w, bdev_of(d, 1), 16, 4096);
    ASSERT_TRUE(host::wait_held(d, 1));
    // The held write is kept out of its first look and its decision pass while the bitmaps
    // are aliased.
    down(&session_list_lock);
    down_write(&session_walk_lock);
    host::complete_all_held(d); // the copy read: copy_block_endIO runs here
    remove_wait_queue(&iot->io_wait, &p.wq);
    cs->copying = p.copying;
    ASSERT_EQ(p.woken, 1);
    EXPECT_EQ(p.queued_at_queue, 1) << "queued";
    EXPECT_EQ(p.cowed_at_queue, 0) << "not yet cowed when queued";
    EXPECT_EQ(p.copying_at_queue, 1) << "still copying when queued";
    EXPECT_FALSE(is_set(cs->cowed, 2)) << "copying was cleared after cowed was set";
    // Put the bits where the completion would have left them and let the write go.
    set(cs->cowed, 2);
    clear(cs->copying, 2);
    up_write(&session_walk_lock);
    up(&session_list_lock);
    ASSERT_TRUE(host::wait_held(d, 1));
    host::complete_all_held(d);
    w.thread.join();
    EXPECT_EQ(take_copies(cs), 1u);
}

TEST_F(CowWriteTest, ACopyMeetingAClosedQueueIsReleasedAtOnce)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, false);
    unsigned long flags;
    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    cs->thread_info->io_threads[0]->closed = 1; // the I/O thread made its final check
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    EXPECT_EQ(write_at(bdev_of(d, 1), 16, 4096), 0);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads[0]->bio_list_count), 0);
    EXPECT_EQ(account_delta("vmstat:NR_FILE_DIRTY"), 0) << "its page counts given back";
    EXPECT_EQ(account_delta("bio"), 0) << "its request freed";
    EXPECT_FALSE(is_set(cs->copying, 2));
    EXPECT_EQ(get_users(cs), 0u);
}

TEST_F(CowWriteTest, AHookedDiskWithoutASavedFunctionFailsItsRequests)
{
    host::disk *d = make_patterned_disk();
    struct request_queue *q = host::gendisk_of(d)->queue;
    make_request_fn *own = READ_ONCE(q->make_request_fn);
    WRITE_ONCE(q->make_request_fn, &cow_request);
    host::log_clear();
    int ret = write_at(bdev_of(d, 1), 16, 4096);
    WRITE_ONCE(q->make_request_fn, own);
    EXPECT_EQ(ret, -EIO);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: ERROR: Could not find mrf for device (8,0)",
                                              "vsk: ERROR: MRF not found!"));
    EXPECT_THAT(requests(d), IsEmpty());
    EXPECT_THAT(queued_records(), IsEmpty());
}

TEST_F(CowWriteTest, CurrentOutstandingWritesCountsTheRunningRequestFunctionsWrites)
{
    EXPECT_EQ(current_outstanding_writes(), 0) << "outside a request function";
    struct bio_list lists[2];
    bio_list_init(&lists[0]);
    bio_list_init(&lists[1]);
    host::disk *d = make_patterned_disk();
    struct bio *w1 = bare_bio(d, 0, 512), *r = bare_bio(d, 8, 512, REQ_OP_READ);
    struct bio *w2 = bare_bio(d, 16, 512, REQ_OP_DISCARD), *older = bare_bio(d, 24, 512);
    bio_list_add(&lists[0], w1);
    bio_list_add(&lists[0], r);
    bio_list_add(&lists[0], w2);
    bio_list_add(&lists[1], older);
    current->bio_list = lists;
    int n = current_outstanding_writes();
    current->bio_list = nullptr;
    EXPECT_EQ(n, 2) << "writes and discards of the first list only";
    for (struct bio *b : {w1, r, w2, older}) {
        b->bi_next = nullptr;
        bio_put(b);
    }
}

TEST_F(CowWriteTest, UnloadWithQueuedRecordsAndTrackedDevices)
{
    host::disk *d = make_patterned_disk();
    struct cow_session *cs = start_session(d, 1, 4096, true);
    track(d, 2);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(write_at(bdev_of(d, 1), 8 * i, 4096), 0);
        EXPECT_EQ(write_at(bdev_of(d, 2), 8 * i, 4096), 0);
    }
    EXPECT_EQ(atomic_read(&record_list_lenght), 16);
    stop_session(cs);
    ASSERT_EQ(host::module_remove(THIS_MODULE), 0);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    // Unhooked: writes reach the disk's own function.
    host::clear_log(d);
    EXPECT_EQ(write_at(bdev_of(d, 1), 0, 4096), 0);
    EXPECT_THAT(requests(d), ElementsAre(Req(REQ_OP_WRITE, 2048, 4096)));
}

} // namespace
