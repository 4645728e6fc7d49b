// Per-task plugging, io_schedule, and splitting by queue limits on the stand-in's
// request-based disks.
#include <atomic>
#include <string>
#include <vector>

#include <host/disk.h>
#include <host/mount.h>
#include <host/task.h>
#include <linux/delay.h>
#include <linux/sched.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

// Each test puts bios on a disk while a plug may be open in the current task, then checks when
// they start, which task completes them and how they are cut up. Bios point at a completion record
// on the test's stack. Their end_io fills it, and the test compares it with the disk's log and
// contents. Some tests swap the queue's make_request_fn for a hook that finds its state through a
// global pointer, and put the lower function back before that state goes away. A plug has to be
// finished before waiting on what it holds, and a bio is freed only after it completes.
class PlugTest : public vsk::PlatformTest
{
};

// A bio's completion, as seen from its end_io: whether it ran, with what, in which task.
struct Done {
    std::atomic<bool> done{false};
    // Starts at -1 because BLK_STS_OK is 0: a bio that never completed can't pass for a successful
    // one.
    std::atomic<int> status{-1};
    std::atomic<int> pid{0};
    // A count rather than a flag, so that a second completion of the same bio shows up.
    std::atomic<int> calls{0};
};

void done_end(struct bio *bio)
{
    Done *d = static_cast<Done *>(bio->bi_private);
    d->status = bio->bi_status;
    d->pid = current->pid;
    d->calls++;
    // Stored last: a waiter on another task that sees done set can rely on status, pid and calls
    // being filled in already.
    d->done = true;
}

// The record behind d has to outlive the bio's completion, since done_end writes to it, possibly
// from the disk's task.
struct bio *tracked_bio(struct gendisk *gd, sector_t sector, unsigned pages, unsigned op, Done *d,
                        int fill = 0, gfp_t gfp = GFP_KERNEL)
{
    struct bio *bio = page_bio(gd, 0, sector, pages, op, fill, gfp);
    bio->bi_private = d;
    bio->bi_end_io = done_end;
    return bio;
}

// A max_hw_sectors of 0 leaves the disk's default limit in place, under which a request carries at
// most 255 sectors.
HostDisk disk_with(host::completion mode, unsigned max_hw_sectors = 0, bool request_based = true)
{
    host::disk_config c;
    c.sectors = 8192;
    c.mode = mode;
    c.max_hw_sectors = max_hw_sectors;
    c.request_based = request_based;
    host::disk *d = host::create_memory_disk(c);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // HostDisk can't do.
    EXPECT_NE(d, nullptr);
    return HostDisk(d);
}

// Waits (bounded, real time) for a completion started on another task.
bool wait_done(const Done &d)
{
    // The flag is tested before each sleep, so a finished bio returns at once. Otherwise msleep
    // puts the task to sleep, which itself flushes an open plug: check the plug's state before
    // calling this.
    for (int i = 0; i < 20000 && !d.done.load(); i++)
        msleep(1);
    return d.done.load();
}

// What flushes a plug and in which task the plugged bio then completes.
enum class Trigger { finish, flush_plug, io_schedule, sleep, cond_resched, running_schedule };
struct TriggerCase {
    const char *name;
    Trigger trigger;
    // When false, the bio has to stay on the plug through the trigger and start only at the
    // closing blk_finish_plug.
    bool flushes;
    bool in_task; // completed by the plugging task itself (else by the disk's task)
};

class PlugTriggerTest : public vsk::PlatformTest, public ::testing::WithParamInterface<TriggerCase>
{
};

// Plugs one read, checks that nothing has started it, pulls the trigger and compares the outcome
// with the row. Whatever the trigger did, the bio must have completed exactly once by the end.
TEST_P(PlugTriggerTest, APluggedBioIsStartedOnlyByAFlush)
{
    const TriggerCase &p = GetParam();
    HostDisk d = disk_with(host::completion::sync);
    Done done;
    struct blk_plug plug;

    blk_start_plug(&plug);
    EXPECT_EQ(current->plug, &plug);
    struct bio *bio = tracked_bio(host::gendisk_of(d), 8, 1, REQ_OP_READ, &done);
    submit_bio(bio);
    // Without the plug this disk would have completed the read inside submit_bio, so done staying
    // false shows the plug at work.
    EXPECT_FALSE(done.done.load()) << "a sync disk completed a plugged bio at once";
    EXPECT_TRUE(blk_needs_flush_plug(current));
    // The log gains its entry at submission, not at transfer, so the waiting bio is already listed
    // as plugged and not completed.
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].plugged);
    EXPECT_FALSE(log[0].completed);

    switch (p.trigger) {
    case Trigger::finish:
        blk_finish_plug(&plug);
        break;
    case Trigger::flush_plug:
        blk_flush_plug(current);
        break;
    case Trigger::io_schedule:
        io_schedule();
        break;
    case Trigger::sleep:
        msleep(1);
        break;
    case Trigger::cond_resched:
        cond_resched();
        break;
    case Trigger::running_schedule:
        schedule(); // still TASK_RUNNING: the scheduler only lets others run
        break;
    }
    if (p.flushes) {
        // Checked before wait_done, whose sleep would empty the plug and hide a trigger that
        // failed to.
        EXPECT_FALSE(blk_needs_flush_plug(current));
        ASSERT_TRUE(wait_done(done));
        EXPECT_EQ(done.status.load(), BLK_STS_OK);
        // An explicit flush runs the requests in the caller, while a flush on the way to sleep
        // leaves them to another task. The pid recorded by done_end tells the two apart.
        if (p.in_task)
            EXPECT_EQ(done.pid.load(), current->pid);
        else
            EXPECT_NE(done.pid.load(), current->pid);
    } else {
        // No waiting here: a sleep would flush the plug and spoil the check.
        EXPECT_FALSE(done.done.load());
        EXPECT_TRUE(blk_needs_flush_plug(current));
    }
    // The plug lives on this stack frame, so it has to be taken off current->plug even when a
    // trigger has already emptied it. The finish row has done so above.
    if (p.trigger != Trigger::finish)
        blk_finish_plug(&plug);
    EXPECT_EQ(current->plug, nullptr);
    // For the rows that don't flush, the blk_finish_plug just above is what started the bio.
    ASSERT_TRUE(wait_done(done));
    EXPECT_EQ(done.calls.load(), 1);
    free_bio(bio);
}

// The last two rows give up the CPU while the task stays runnable, so the plug is kept;
// io_schedule and sleep really block, so it is sent.
INSTANTIATE_TEST_SUITE_P(
    Triggers, PlugTriggerTest,
    ::testing::Values(TriggerCase{"finish", Trigger::finish, true, true},
                      TriggerCase{"flush_plug", Trigger::flush_plug, true, true},
                      TriggerCase{"io_schedule", Trigger::io_schedule, true, false},
                      TriggerCase{"sleep", Trigger::sleep, true, false},
                      TriggerCase{"cond_resched", Trigger::cond_resched, false, false},
                      TriggerCase{"running_schedule", Trigger::running_schedule, false, false}),
    [](const ::testing::TestParamInfo<TriggerCase> &info) { return info.param.name; });

TEST_F(PlugTest, AQueueWithSixteenPluggedOrABigOneFlushesBeforeTheNext)
{
    // The large bio below is 128 KiB, or 256 sectors, one more than the default limit of 255. The
    // limit is raised so that it stays one request instead of being split.
    HostDisk d = disk_with(host::completion::sync, 1024);
    struct gendisk *gd = host::gendisk_of(d);
    struct blk_plug plug;
    Done small[BLK_MAX_REQUEST_COUNT + 1];
    std::vector<struct bio *> bios;

    // A gap after each: none continues a request on the plug (merging_test.cpp merges them).
    blk_start_plug(&plug);
    // Seventeen writes of 8 sectors at 0, 16, 32 and so on. The seventeenth finds sixteen requests
    // waiting, sends those and then goes on the plug alone. The disk is synchronous, so the
    // sixteen are complete when submit_bio returns.
    for (int i = 0; i <= BLK_MAX_REQUEST_COUNT; i++) {
        bios.push_back(tracked_bio(gd, 16 * i, 1, REQ_OP_WRITE, &small[i]));
        submit_bio(bios.back());
    }
    for (int i = 0; i < BLK_MAX_REQUEST_COUNT; i++)
        EXPECT_TRUE(small[i].done.load()) << i;
    EXPECT_FALSE(small[BLK_MAX_REQUEST_COUNT].done.load());
    blk_finish_plug(&plug);
    EXPECT_TRUE(small[BLK_MAX_REQUEST_COUNT].done.load());
    for (const auto &r : host::log(d))
        EXPECT_EQ(r.request, r.seq) << "merged";

    // A plugged bio of BLK_PLUG_FLUSH_SIZE bytes goes at the next submission.
    Done big, next;
    blk_start_plug(&plug);
    // It covers sectors 512 to 767 and the next write starts at 2048, so the two can't merge. The
    // size is looked at when the following request arrives, which is why the big bio is still
    // waiting after its own submission.
    bios.push_back(tracked_bio(gd, 512, BLK_PLUG_FLUSH_SIZE / PAGE_SIZE, REQ_OP_WRITE, &big));
    submit_bio(bios.back());
    EXPECT_FALSE(big.done.load());
    bios.push_back(tracked_bio(gd, 2048, 1, REQ_OP_WRITE, &next));
    submit_bio(bios.back());
    EXPECT_TRUE(big.done.load());
    EXPECT_FALSE(next.done.load());
    blk_finish_plug(&plug);
    EXPECT_TRUE(next.done.load());
    for (struct bio *bio : bios)
        free_bio(bio);
}

// Starting a plug while one is open leaves current->plug alone, so the bio lands on the outer
// plug. Finishing the inner one then sends nothing, and only the outer's end completes the write.
TEST_F(PlugTest, ANestedPlugLeavesTheOuterInCharge)
{
    HostDisk d = disk_with(host::completion::sync);
    struct blk_plug outer, inner;
    Done done;

    blk_start_plug(&outer);
    blk_start_plug(&inner);
    EXPECT_EQ(current->plug, &outer);
    struct bio *bio = tracked_bio(host::gendisk_of(d), 0, 1, REQ_OP_WRITE, &done);
    submit_bio(bio);
    blk_finish_plug(&inner);
    EXPECT_FALSE(done.done.load());
    EXPECT_EQ(current->plug, &outer);
    blk_finish_plug(&outer);
    EXPECT_TRUE(done.done.load());
    free_bio(bio);
}

// The plug holds requests, and this disk takes bios directly, so the write completes inside
// submit_bio although a plug is open.
TEST_F(PlugTest, ABioBasedDiskTakesEveryBioAsItComes)
{
    HostDisk d = disk_with(host::completion::sync, 0, false);
    struct blk_plug plug;
    Done done;

    blk_start_plug(&plug);
    struct bio *bio = tracked_bio(host::gendisk_of(d), 0, 64, REQ_OP_WRITE, &done);
    submit_bio(bio);
    EXPECT_TRUE(done.done.load());
    blk_finish_plug(&plug);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 1u); // not split either, though over max_sectors (255)
    EXPECT_EQ(log[0].size, 64u * PAGE_SIZE);
    EXPECT_FALSE(log[0].plugged);
    free_bio(bio);
}

TEST_F(PlugTest, BlockDeviceWritesArePluggedAndSentBeforeTheirWait)
{
    // Eight sectors are one 4 KiB block, so no request can hold two of the blocks written below.
    HostDisk d = disk_with(host::completion::sync, 8);
    struct block_device *bdev = blkdev_get_by_dev(host::devt(d), FMODE_READ | FMODE_WRITE, NULL);
    ASSERT_FALSE(IS_ERR(bdev));
    std::vector<u8> data(8 * PAGE_SIZE, 0x3c), got(data.size());
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    // Drops whatever the mount itself sent, so that the count below starts with the eight blocks.
    host::clear_log(d);
    for (u64 b = 0; b < 8; b++)
        ASSERT_EQ(host::fs_write(sb, b, data.data() + b * PAGE_SIZE, host::FS_WRITE_BUFFERED), 0);
    // The buffered writes reach the disk here. The call waits for them in the task that plugged
    // them, so its return shows that the plug was sent before the wait.
    EXPECT_EQ(fsync_bdev(bdev), 0);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 9u); // eight blocks, then the flush
    for (size_t i = 0; i < 8; i++)
        EXPECT_TRUE(log[i].plugged) << i;
    ASSERT_TRUE(host::read_data(d, 0, got.data(), got.size()));
    EXPECT_EQ(got, data);
    EXPECT_EQ(host::umount(sb), 0);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
}

// A hook over a disk's request function that holds a write until a copy read of its first
// block has completed, as a snapshot driver holds a first write: the first pass submits the
// read and resubmits the write; later passes wait (how, as the case says) and resubmit, up
// to a bound, after which the hook gives up and fails the write.
enum class Wait { none, io_schedule, sleep, cond_resched };
// State kept between passes of hold_hook. It serves a single held write: a non-null copy marks the
// first pass as over, so each test run needs a fresh one.
struct Hold {
    make_request_fn *lower = nullptr;
    Wait wait = Wait::none;
    long bound = 0;
    struct bio *copy = nullptr;
    Done copy_done;
    long passes = 0;
    bool read_done_at_first_wait = false;
    bool gave_up = false;
};
// A request function receives only the queue and the bio, so the hook finds its state here. It has
// to be set before the hook is installed.
Hold *g_hold;

// Holds the write by submitting it again on each pass. Inside a request function
// generic_make_request only queues the bio for the submitting task, so the hook is entered again
// after it returns and the stack doesn't grow with the number of passes.
blk_qc_t hold_hook(struct request_queue *q, struct bio *bio)
{
    Hold *h = g_hold;

    // The hook's own copy read comes through here too. It has to go straight down, or it would be
    // held waiting for itself.
    if (!op_is_write(bio_op(bio)))
        return h->lower(q, bio);
    if (!h->copy) {
        // GFP_NOIO because this allocation happens while I/O is being submitted: reclaim that
        // started more I/O could end up waiting on this same path.
        h->copy = tracked_bio(bio->bi_disk, bio->bi_iter.bi_sector, 1, REQ_OP_READ, &h->copy_done,
                              0, GFP_NOIO);
        // The read is queued ahead of the write, so it is handed to the lower function before the
        // write's second pass.
        generic_make_request(h->copy);
        generic_make_request(bio);
        return BLK_QC_T_NONE;
    }
    if (h->copy_done.done.load())
        return h->lower(q, bio);
    if (h->passes++ == 0)
        h->read_done_at_first_wait = h->copy_done.done.load();
    // With a bound of 2000, passes 1 to 2000 wait and resubmit, and pass 2001 fails the write.
    // This ends the loop when the copy read is stuck on the plug of the very task that is looping.
    if (h->passes > h->bound) {
        h->gave_up = true;
        bio_io_error(bio);
        return BLK_QC_T_NONE;
    }
    switch (h->wait) {
    case Wait::none:
        break;
    case Wait::io_schedule:
        // Blocking sends the plug, which carries the copy read to the disk; a later pass then
        // finds it done.
        io_schedule();
        break;
    case Wait::sleep:
        msleep(1);
        break;
    case Wait::cond_resched:
        cond_resched();
        break;
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

struct HoldCase {
    const char *name;
    host::completion mode;
    bool plug;
    Wait wait;
    // Picks both the bound and the expected outcome: the write lands after the copy, or is failed
    // with the old data untouched.
    bool progresses;
};

class HeldWriteTest : public vsk::PlatformTest, public ::testing::WithParamInterface<HoldCase>
{
};

// Fills the block with 0xaa, hooks the queue and writes 0x55 over it. The copy must read 0xaa in
// every row, and whether 0x55 arrives depends on the wait letting the plug go.
TEST_P(HeldWriteTest, ACopyReadFromAHookWaitsOnTheWritersPlug)
{
    const HoldCase &p = GetParam();
    HostDisk d = disk_with(p.mode);
    struct gendisk *gd = host::gendisk_of(d);
    struct request_queue *q = gd->queue;
    std::vector<u8> old(PAGE_SIZE, 0xaa), got(PAGE_SIZE);
    ASSERT_TRUE(host::write_data(d, 16 * 512, old.data(), old.size()));

    Hold hold;
    hold.wait = p.wait;
    // Bounded: a write that makes no progress gives up after this many passes; one that
    // waits properly is done long before the (much larger) bound.
    hold.bound = p.progresses ? 100000 : 2000;
    g_hold = &hold;
    // The lower function is stored before the hook goes in, because the hook calls through it from
    // the first bio on.
    hold.lower = READ_ONCE(q->make_request_fn);
    WRITE_ONCE(q->make_request_fn, &hold_hook);

    Done wdone;
    struct blk_plug plug;
    if (p.plug)
        blk_start_plug(&plug);
    struct bio *write = tracked_bio(gd, 16, 1, REQ_OP_WRITE, &wdone, 0x55);
    // Returns only once the hook has stopped resubmitting, by passing the write down or by failing
    // it. A write passed down may still be sitting on the plug.
    submit_bio(write);
    if (p.plug) {
        EXPECT_FALSE(hold.read_done_at_first_wait)
            << "the copy read reached the disk before the writer's plug was flushed";
    }
    if (!p.progresses) {
        EXPECT_TRUE(hold.gave_up);
        EXPECT_FALSE(hold.copy_done.done.load()) << "the plugged copy read made progress";
        auto log = host::log(d);
        ASSERT_EQ(log.size(), 1u); // the copy read alone, still waiting on the plug
        EXPECT_EQ(log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_READ);
        EXPECT_TRUE(log[0].plugged);
        EXPECT_FALSE(log[0].completed);
    } else {
        EXPECT_FALSE(hold.gave_up) << hold.passes;
    }
    // In the rows without progress this is what finally sends the copy read, so it has to come
    // before the waits.
    if (p.plug)
        blk_finish_plug(&plug);
    ASSERT_TRUE(wait_done(hold.copy_done));
    ASSERT_TRUE(wait_done(wdone));
    // Restored after both completions and before hold leaves the stack, so no bio can reach the
    // hook with a stale g_hold.
    WRITE_ONCE(q->make_request_fn, hold.lower);

    // The copy read saw the old data; the write landed only when it was passed down.
    EXPECT_EQ(memcmp(page_address(hold.copy->bi_io_vec[0].bv_page), old.data(), PAGE_SIZE), 0);
    ASSERT_TRUE(host::read_data(d, 16 * 512, got.data(), got.size()));
    if (p.progresses) {
        EXPECT_EQ(wdone.status.load(), BLK_STS_OK);
        EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, 0x55));
        auto log = host::log(d);
        // Two entries however many passes were made: the hook sits above the disk, so
        // resubmissions leave no trace in its log.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_READ);
        EXPECT_EQ(log[1].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE);
    } else {
        EXPECT_EQ(wdone.status.load(), BLK_STS_IOERR);
        EXPECT_EQ(got, old);
    }
    free_bio(hold.copy);
    free_bio(write);
}

// Under a plug, a cond_resched ends like not yielding at all, since neither sends the plug.
// Without a plug the synchronous disk completes the copy read as it is passed down, so the write
// goes through on its second pass with no waiting.
INSTANTIATE_TEST_SUITE_P(
    Holds, HeldWriteTest,
    ::testing::Values(
        HoldCase{"plugged_never_yields", host::completion::sync, true, Wait::none, false},
        HoldCase{"plugged_cond_resched", host::completion::sync, true, Wait::cond_resched, false},
        HoldCase{"plugged_io_schedule", host::completion::sync, true, Wait::io_schedule, true},
        HoldCase{"plugged_io_schedule_thread", host::completion::thread, true, Wait::io_schedule,
                 true},
        HoldCase{"plugged_sleeps", host::completion::sync, true, Wait::sleep, true},
        HoldCase{"unplugged_never_yields", host::completion::sync, false, Wait::none, true}),
    [](const ::testing::TestParamInfo<HoldCase> &info) { return info.param.name; });

// Splitting.

struct SplitCase {
    const char *name;
    // Here and in the other limits below, 0 means that the row doesn't set the limit.
    unsigned max_hw_sectors;
    unsigned max_segments; // with it, segments of a page at most: pages that happen to lie
                           // side by side in memory would merge into one segment
    unsigned logical_block_size;
    unsigned chunk_sectors;
    sector_t sector;
    unsigned pages;
    std::vector<std::pair<sector_t, unsigned>> pieces; // (sector, sectors) reaching the disk
};

class SplitTest : public vsk::PlatformTest, public ::testing::WithParamInterface<SplitCase>
{
};

TEST_P(SplitTest, ABioOverTheLimitsReachesTheDiskInPiecesAndCompletesOnce)
{
    const SplitCase &p = GetParam();
    host::disk_config c;
    c.sectors = 8192;
    c.max_hw_sectors = p.max_hw_sectors;
    c.max_segments = p.max_segments;
    if (p.max_segments)
        c.max_segment_size = PAGE_SIZE;
    c.logical_block_size = p.logical_block_size;
    HostDisk d(host::create_memory_disk(c));
    ASSERT_NE(d.d, nullptr);
    struct gendisk *gd = host::gendisk_of(d);
    // The block layer accepts only a power of two as chunk size, so the call is skipped for the
    // rows that have 0.
    if (p.chunk_sectors)
        blk_queue_chunk_sectors(gd->queue, p.chunk_sectors);

    Done done;
    struct bio *bio = tracked_bio(gd, p.sector, p.pages, REQ_OP_WRITE, &done);
    struct bio_vec *bv;
    int i;
    // Each page gets a fill of its own, 0x10 for the first, 0x11 for the next, so that a piece
    // written to the wrong place shows in the read-back.
    bio_for_each_segment_all(bv, bio, i) memset(page_address(bv->bv_page), 0x10 + i, PAGE_SIZE);
    submit_bio(bio);
    // No wait is needed: there is no plug, and a disk in the default mode completes the pieces
    // inside submit_bio.
    ASSERT_TRUE(done.done.load());
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status.load(), BLK_STS_OK);
    std::vector<std::pair<sector_t, unsigned>> pieces;
    for (const auto &r : host::log(d))
        pieces.push_back({r.sector, r.size >> 9});
    EXPECT_EQ(pieces, p.pieces);
    std::vector<u8> got(PAGE_SIZE);
    for (unsigned n = 0; n < p.pages; n++) {
        ASSERT_TRUE(host::read_data(d, (p.sector << 9) + n * PAGE_SIZE, got.data(), got.size()));
        EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, (u8)(0x10 + n))) << n;
    }
    free_bio(bio);
}

// Four pages are 32 sectors. A limit of 12 cuts them 12, 12, 8, in the middle of a page; with
// 4096-byte logical blocks the 12 rounds down to 8. With chunks of 16 and a start at sector 8, the
// first piece stops at the boundary at 16 and is 8 long, then come 16 and 8.
INSTANTIATE_TEST_SUITE_P(
    Limits, SplitTest,
    ::testing::Values(
        SplitCase{"fits", 0, 0, 512, 0, 8, 8, {{8, 64}}},
        SplitCase{
            "max_sectors", 128, 0, 512, 0, 0, 64, {{0, 128}, {128, 128}, {256, 128}, {384, 128}}},
        SplitCase{"inside_a_segment", 12, 0, 512, 0, 0, 4, {{0, 12}, {12, 12}, {24, 8}}},
        SplitCase{"whole_logical_blocks", 12, 0, 4096, 0, 0, 4, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}},
        SplitCase{"max_segments", 0, 4, 512, 0, 0, 16, {{0, 32}, {32, 32}, {64, 32}, {96, 32}}},
        SplitCase{"chunk_boundary", 0, 0, 512, 16, 8, 4, {{8, 8}, {16, 16}, {32, 8}}}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

// Records every write that enters, then passes it down.
struct Recorder {
    make_request_fn *lower = nullptr;
    std::vector<std::pair<sector_t, unsigned>> entered;
};
Recorder *g_rec;

blk_qc_t record_hook(struct request_queue *q, struct bio *bio)
{
    // Recorded before the call down, because the lower function shortens the bio when it splits
    // it.
    if (op_is_write(bio_op(bio)))
        g_rec->entered.push_back({bio->bi_iter.bi_sector, bio_sectors(bio)});
    return g_rec->lower(q, bio);
}

TEST_F(PlugTest, TheRemainderOfASplitWriteReentersAHookedRequestFunction)
{
    HostDisk d = disk_with(host::completion::sync, 128);
    struct gendisk *gd = host::gendisk_of(d);
    Recorder rec;
    g_rec = &rec;
    rec.lower = READ_ONCE(gd->queue->make_request_fn);
    WRITE_ONCE(gd->queue->make_request_fn, &record_hook);

    Done done;
    struct bio *bio = tracked_bio(gd, 0, 64, REQ_OP_WRITE, &done, 0x77);
    submit_bio(bio);
    WRITE_ONCE(gd->queue->make_request_fn, rec.lower);
    ASSERT_TRUE(done.done.load());
    EXPECT_EQ(done.status.load(), BLK_STS_OK);
    // The disk takes 128 sectors at a time and the rest is submitted afresh, entering the hook
    // again: 512 sectors at 0, then 384 at 128, 256 at 256 and 128 at 384. A hook therefore sees
    // overlapping ranges for a single write.
    EXPECT_EQ(rec.entered, (std::vector<std::pair<sector_t, unsigned>>{
                               {0, 512}, {128, 384}, {256, 256}, {384, 128}}));
    free_bio(bio);
}

TEST_F(PlugTest, APieceThatFailsFailsTheWholeBioOnce)
{
    HostDisk d = disk_with(host::completion::sync, 128);
    struct gendisk *gd = host::gendisk_of(d);
    host::disk_fault f;
    // The pieces start at 0, 128, 256 and 384, so this one bad sector fails the whole third piece.
    // The fourth is still transferred, and its success must not hide the error in the parent bio.
    f.sector = 256;
    f.nr_sects = 1;
    host::add_fault(d, f);

    Done done;
    struct bio *bio = tracked_bio(gd, 0, 64, REQ_OP_WRITE, &done, 0x77);
    submit_bio(bio);
    ASSERT_TRUE(done.done.load());
    EXPECT_EQ(done.calls.load(), 1);
    EXPECT_EQ(done.status.load(), BLK_STS_IOERR);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].status, BLK_STS_IOERR);
    EXPECT_EQ(log[3].status, BLK_STS_OK);
    free_bio(bio);
}

TEST_F(PlugTest, SplittingIsNotFailedByBioFaults)
{
    HostDisk d = disk_with(host::completion::sync, 128);
    Done done;
    // Built before the fault is switched on, so that only the work done inside submit_bio runs
    // under it.
    struct bio *bio = tracked_bio(host::gendisk_of(d), 0, 64, REQ_OP_WRITE, &done);
    host::fault_fail_always("bio");
    submit_bio(bio);
    host::fault_clear("bio");
    ASSERT_TRUE(done.done.load());
    EXPECT_EQ(done.status.load(), BLK_STS_OK);
    EXPECT_EQ(host::log(d).size(), 4u);
    free_bio(bio);
}

// A completion that checks its context and the data a read brought.
struct BatchSeen {
    std::atomic<int> done{0}, errors{0}, atomic_ctx{0}, foreign{0};
    int pid = 0;
};

void batch_end(struct bio *bio)
{
    BatchSeen *s = static_cast<BatchSeen *>(bio->bi_private);
    if (bio->bi_status)
        s->errors++;
    if (in_atomic() && in_interrupt())
        s->atomic_ctx++;
    if (current->pid != s->pid)
        s->foreign++;
    s->done++;
}

TEST_F(PlugTest, AnImageDiskInTheSubmitterModeRunsAPlugsBatchInTheFlushingTask)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 4M " + img));
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct);
        host::disk_config c;
        c.mode = host::completion::submitter;
        c.o_direct = direct;
        HostDisk d(host::open_image_disk(img, c));
        ASSERT_NE(d.d, nullptr);
        struct gendisk *gd = host::gendisk_of(d);
        host::disk_fault f;
        f.op = REQ_OP_WRITE;
        // Sector 112 is where write number 7 starts. With a count of 1 the fault is spent on that
        // write, so the batch sees exactly one error.
        f.sector = 16 * 7;
        f.nr_sects = 8;
        f.count = 1;
        host::add_fault(d, f);

        // Many writes under one plug, a flush among them, each with a gap after it: one request
        // each (merging_test.cpp batches merged ones).
        constexpr unsigned kWrites = 150;
        BatchSeen seen;
        seen.pid = current->pid;
        std::vector<struct bio *> bios;
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < kWrites; i++) {
            bios.push_back(page_bio(gd, 0, 16 * i, 1, REQ_OP_WRITE, (int)(i & 0xff)));
            if (i == 70) {
                // An empty flush: it has no pages, which the cleanup below recognises by bi_vcnt
                // being 0. It takes a place on the plug like a write.
                struct bio *flush = bio_alloc(GFP_KERNEL, 0);
                flush->bi_disk = gd;
                flush->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
                bios.push_back(flush);
            }
        }
        for (struct bio *bio : bios) {
            bio->bi_private = &seen;
            bio->bi_end_io = batch_end;
            submit_bio(bio);
        }
        // Each 16 plugged sent the batch before them, in this task; the last ones wait.
        EXPECT_EQ(seen.done.load(),
                  (int)(bios.size() / BLK_MAX_REQUEST_COUNT) * BLK_MAX_REQUEST_COUNT);
        blk_finish_plug(&plug);
        EXPECT_EQ(seen.done.load(), (int)bios.size());
        EXPECT_EQ(seen.errors.load(), 1); // the fault's
        EXPECT_EQ(seen.atomic_ctx.load(), (int)bios.size());
        EXPECT_EQ(seen.foreign.load(), 0);
        auto log = host::log(d);
        ASSERT_EQ(log.size(), bios.size());
        for (const auto &r : log) {
            EXPECT_TRUE(r.completed);
            EXPECT_EQ(r.request, r.seq) << "merged";
        }
        std::vector<u8> got(PAGE_SIZE);
        for (unsigned i = 0; i < kWrites; i++) {
            ASSERT_TRUE(host::read_data(d, (u64)i * 2 * PAGE_SIZE, got.data(), got.size()));
            // The failed write moved nothing, so its block still reads as zeros.
            u8 want = i == 7 ? 0 : (u8)i;
            EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, want)) << i;
        }
        for (struct bio *bio : bios)
            if (bio->bi_vcnt)
                free_bio(bio);
            else
                bio_put(bio);

        // Clears the image for the second round: data left by the buffered round would otherwise
        // satisfy the direct round's read-back even if its writes went nowhere.
        std::vector<u8> zeros(kWrites * 2 * PAGE_SIZE, 0);
        ASSERT_TRUE(host::write_data(d, 0, zeros.data(), zeros.size()));
    }
}

TEST_F(PlugTest, TeardownWaitsForAPluggedRequest)
{
    host::disk_config c;
    c.sectors = 8192;
    // Kept as a raw pointer because the thread below destroys the disk, so no HostDisk may own it
    // as well.
    host::disk *raw = host::create_memory_disk(c);
    ASSERT_NE(raw, nullptr);
    Done done;
    struct blk_plug plug;
    blk_start_plug(&plug);
    struct bio *bio = tracked_bio(host::gendisk_of(raw), 0, 1, REQ_OP_WRITE, &done);
    submit_bio(bio);
    std::atomic<bool> destroyed{false};
    host::Thread t = host::spawn_kthread("destroy", [&] {
        host::destroy_disk(raw);
        destroyed = true;
    });
    mdelay(2000); // 20 ms at the tests' clock scale, without sleeping: the plug stays
    EXPECT_FALSE(destroyed.load());
    // Has to come before the join: the destroying thread is waiting for the request on this task's
    // plug.
    blk_finish_plug(&plug);
    t.join();
    EXPECT_TRUE(destroyed.load());
    // The write was completed and not dropped by the teardown. The bio and its pages belong to the
    // test, so they are still freed here after the disk is gone.
    EXPECT_TRUE(done.done.load());
    free_bio(bio);
}

} // namespace
