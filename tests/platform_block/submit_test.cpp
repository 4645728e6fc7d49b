// Submission: recursion flattening and its order, partition remap, end-of-device and
// dying-queue checks, teardown waiting for dispatches, and swapping the request function
// while others submit.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <host/account.h>
#include <host/task.h>
#include <linux/delay.h>
#include <linux/sched.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

constexpr int kTestMajor = 240;

class SubmitTest : public vsk::PlatformTest
{
};

// The recursion scenario: every bio is named by its sector; what each request function
// submits when it sees a name is scripted.
struct Script {
    struct gendisk *q1 = nullptr, *q2 = nullptr;
    std::vector<std::string> dispatched;
    std::map<std::string, std::vector<std::pair<char, std::string>>> children; // queue, name
    std::map<sector_t, std::string> names;
    sector_t next = 1;
    bool child_ran_early = false;
};
Script *g_script;

void end_free(struct bio *bio)
{
    bio_put(bio);
}

blk_qc_t script_mrf(struct request_queue *q, struct bio *bio)
{
    Script *s = g_script;
    std::string name = s->names[bio->bi_iter.bi_sector];

    s->dispatched.push_back(std::string(q == s->q1->queue ? "1:" : "2:") + name);
    EXPECT_NE(current->bio_list, nullptr);
    for (auto &child : s->children[name]) {
        struct bio *c = bio_alloc(GFP_NOIO, 0);
        sector_t sector = s->next++;
        s->names[sector] = child.second;
        c->bi_disk = child.first == '1' ? s->q1 : s->q2;
        c->bi_iter.bi_sector = sector;
        c->bi_opf = REQ_OP_WRITE;
        c->bi_end_io = end_free;
        size_t before = s->dispatched.size();
        generic_make_request(c);
        // Submitted from inside a request function: only queued, not dispatched.
        if (s->dispatched.size() != before)
            s->child_ran_early = true;
    }
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

TEST_F(SubmitTest, BiosFromARequestFunctionRunAfterItLowerQueuesFirstAheadOfOlderPending)
{
    Script s;
    g_script = &s;
    FakeDisk d1(kTestMajor, 0, 1 << 20, script_mrf), d2(kTestMajor, 1, 1 << 20, script_mrf);
    s.q1 = d1.gd;
    s.q2 = d2.gd;
    // B (queue 1) submits X1 and X2 to queue 2 and S1, S2 to itself, interleaved; X1 then
    // submits Z to queue 1, S1 submits T to queue 1.
    s.children["B"] = {{'2', "X1"}, {'1', "S1"}, {'2', "X2"}, {'1', "S2"}};
    s.children["X1"] = {{'1', "Z"}};
    s.children["S1"] = {{'1', "T"}};
    s.names[0] = "B";

    struct bio *b = bio_alloc(GFP_KERNEL, 0);
    b->bi_disk = d1.gd;
    b->bi_opf = REQ_OP_WRITE;
    b->bi_end_io = end_free;
    generic_make_request(b);

    EXPECT_FALSE(s.child_ran_early);
    EXPECT_EQ(current->bio_list, nullptr);
    // After B: the other queue's bios first (X1, X2), then queue 1's (S1, S2). After X1: Z
    // (queue 1 is "other" for queue 2) ahead of the older X2, S1, S2. After S1: T (same
    // queue) ahead of S2.
    EXPECT_EQ(s.dispatched,
              (std::vector<std::string>{"1:B", "2:X1", "1:Z", "2:X2", "1:S1", "1:T", "1:S2"}));
}

// A stacking request function that resubmits each bio once before passing it down, as a
// driver that holds a write does.
make_request_fn *g_lower;
std::atomic<int> g_passes;

blk_qc_t resubmit_once(struct request_queue *q, struct bio *bio)
{
    if (g_passes.fetch_add(1) == 0) {
        generic_make_request(bio);
        return BLK_QC_T_NONE;
    }
    return g_lower(q, bio);
}

TEST_F(SubmitTest, PartitionBioIsRemappedOnceEvenWhenResubmitted)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 8M " + img));
    ASSERT_TRUE(
        run("printf 'label: dos\\nstart=2048, size=4096\\nstart=8192\\n' | sfdisk -q " + img));
    host::disk_config c;
    c.image = img;
    HostDisk d(host::create_memory_disk(c));
    ASSERT_EQ(host::partition_count(d), 2);
    sector_t start = 0, len = 0;
    ASSERT_TRUE(host::partition_geometry(d, 2, &start, &len));
    EXPECT_EQ(start, 8192u);
    EXPECT_EQ(len, 16384u - 8192u);

    struct request_queue *q = host::gendisk_of(d)->queue;
    g_lower = READ_ONCE(q->make_request_fn);
    g_passes = 0;
    WRITE_ONCE(q->make_request_fn, &resubmit_once);
    struct bio *bio = page_bio(host::gendisk_of(d), 2, 16, 1, REQ_OP_WRITE, 0x5a);
    EXPECT_EQ(submit_bio_wait(bio), 0);
    free_bio(bio);
    WRITE_ONCE(q->make_request_fn, g_lower);

    EXPECT_EQ(g_passes.load(), 2);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sector, 8192u + 16);
    EXPECT_EQ(log[0].partno, 0);
    u8 byte = 0;
    ASSERT_TRUE(host::read_data(d, (8192u + 16) * 512, &byte, 1));
    EXPECT_EQ(byte, 0x5a);
}

TEST_F(SubmitTest, BiosPastTheEndOfTheirDeviceFailWithoutReachingIt)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 4M " + img));
    ASSERT_TRUE(run("printf 'label: dos\\nstart=2048, size=2048\\n' | sfdisk -q " + img));
    host::disk_config c;
    c.image = img;
    HostDisk d(host::create_memory_disk(c));
    struct gendisk *gd = host::gendisk_of(d);
    struct {
        int partno;
        sector_t sector;
        int expect;
    } cases[] = {
        {1, 2040, 0},                        // the partition's last page
        {1, 2044, -EIO},                     // crosses the partition's end (inside the disk)
        {0, 8184, 0},                        // the disk's last page
        {0, 8188, -EIO},                     // crosses the disk's end
        {0, 1ULL << 40, -EIO}, {3, 0, -EIO}, // no such partition
    };
    for (auto &tc : cases) {
        struct bio *bio = page_bio(gd, tc.partno, tc.sector, 1, REQ_OP_READ);
        EXPECT_EQ(submit_bio_wait(bio), tc.expect) << tc.partno << "/" << tc.sector;
        free_bio(bio);
    }
    EXPECT_EQ(host::log(d).size(), 2u);
}

struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
};
Gate *g_gate;

blk_qc_t gated_mrf(struct request_queue *, struct bio *bio)
{
    g_gate->entered = true;
    while (!g_gate->release)
        msleep(1);
    g_gate->left = true;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

TEST_F(SubmitTest, TeardownWaitsForDispatchInProgressAndDyingQueueFailsNewBios)
{
    Gate gate;
    g_gate = &gate;
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    struct gendisk *gd = alloc_disk(1);
    blk_queue_make_request(q, gated_mrf);
    gd->major = kTestMajor;
    gd->first_minor = 2;
    gd->queue = q;
    set_capacity(gd, 1024);
    add_disk(gd);
    std::atomic<int> status{-1};
    host::Thread submitter = host::spawn_kthread("submitter", [&] {
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_disk = gd;
        bio->bi_opf = REQ_OP_WRITE;
        status = submit_bio_wait(bio);
        bio_put(bio);
    });
    while (!gate.entered)
        msleep(1);
    std::atomic<bool> cleaned{false};
    host::Thread cleaner = host::spawn_kthread("cleaner", [&] {
        blk_cleanup_queue(q);
        cleaned = true;
    });
    while (!blk_queue_dying(q))
        msleep(1);
    // New bios fail at once while the one inside the request function keeps teardown
    // waiting.
    struct bio *late = bio_alloc(GFP_KERNEL, 0);
    late->bi_disk = gd;
    late->bi_opf = REQ_OP_WRITE;
    EXPECT_EQ(submit_bio_wait(late), -EIO);
    bio_put(late);
    msleep(2000); // 20 ms at the tests' clock scale
    EXPECT_FALSE(cleaned.load());
    gate.release = true;
    cleaner.join();
    submitter.join();
    EXPECT_TRUE(gate.left.load());
    EXPECT_EQ(status.load(), 0);
    del_gendisk(gd);
    put_disk(gd);
}

std::atomic<long> g_count_a, g_count_b;

blk_qc_t count_a(struct request_queue *, struct bio *bio)
{
    g_count_a++;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

blk_qc_t count_b(struct request_queue *, struct bio *bio)
{
    g_count_b++;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

TEST_F(SubmitTest, SwappingTheRequestFunctionWhileOthersSubmitCallsOldOrNew)
{
    FakeDisk d(kTestMajor, 3, 1024, count_a);
    g_count_a = g_count_b = 0;
    constexpr int kSubmitters = 3, kBios = 2000;
    std::vector<host::Thread> threads;
    for (int t = 0; t < kSubmitters; t++) {
        threads.push_back(host::spawn_kthread("submit", [&] {
            for (int i = 0; i < kBios; i++) {
                struct bio *bio = bio_alloc(GFP_KERNEL, 0);
                bio->bi_disk = d.gd;
                bio->bi_opf = REQ_OP_WRITE;
                bio->bi_end_io = end_free;
                generic_make_request(bio);
            }
        }));
    }
    for (int i = 0; i < 500; i++) {
        unsigned long flags;
        spin_lock_irqsave(d.q->queue_lock, flags);
        WRITE_ONCE(d.q->make_request_fn, (i & 1) ? &count_a : &count_b);
        spin_unlock_irqrestore(d.q->queue_lock, flags);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(g_count_a + g_count_b, (long)kSubmitters * kBios);
}

// A stacking request function that cuts every bio into one-page pieces for a lower disk, as
// a driver does: each piece is split off, chained to the rest and submitted.
struct gendisk *g_lower_disk;

blk_qc_t split_to_lower(struct request_queue *, struct bio *bio)
{
    while (bio_sectors(bio) > 8) {
        struct bio *piece = bio_split(bio, 8, GFP_NOIO, NULL);
        if (!piece) {
            bio_io_error(bio);
            return BLK_QC_T_NONE;
        }
        bio_chain(piece, bio);
        piece->bi_disk = g_lower_disk;
        generic_make_request(piece);
    }
    bio->bi_disk = g_lower_disk;
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

std::atomic<int> g_parent_done;

void parent_end(struct bio *bio)
{
    g_parent_done++;
    *static_cast<blk_status_t *>(bio->bi_private) = bio->bi_status;
}

TEST_F(SubmitTest, SplitPiecesAndTheirParentCompleteInOrderAndOnce)
{
    HostDisk lower = memory_disk(4096, host::completion::held);
    g_lower_disk = host::gendisk_of(lower);
    FakeDisk upper(kTestMajor, 4, 4096, split_to_lower);
    g_parent_done = 0;
    blk_status_t status = BLK_STS_OK;
    struct bio *bio = page_bio(upper.gd, 0, 64, 4, REQ_OP_READ);
    bio->bi_end_io = parent_end;
    bio->bi_private = &status;
    submit_bio(bio);

    auto held = host::held(lower);
    ASSERT_EQ(held.size(), 4u);
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(held[i].sector, 64 + 8 * i); // dispatched in submission order
        EXPECT_EQ(held[i].size, 4096u);
    }
    // Complete the rest first, then the pieces backwards, one of them failing.
    EXPECT_TRUE(host::complete_held(lower, held[3].seq));
    EXPECT_TRUE(host::complete_held(lower, held[2].seq));
    EXPECT_TRUE(host::complete_held(lower, held[1].seq, BLK_STS_IOERR));
    EXPECT_EQ(g_parent_done.load(), 0);
    EXPECT_TRUE(host::complete_held(lower, held[0].seq));
    EXPECT_EQ(g_parent_done.load(), 1);
    EXPECT_EQ(status, BLK_STS_IOERR);
    free_bio(bio);
}

// A stacking request function that holds each write until a read it started has completed,
// resubmitting the write meanwhile and yielding when the task has no writes pending, as a
// copy-before-write driver does.
struct Hold {
    struct gendisk *lower = nullptr;
    std::atomic<bool> started{false};
    std::atomic<bool> copied{false};
    std::atomic<int> passes{0};
};
Hold *g_hold;

void copy_done(struct bio *bio)
{
    g_hold->copied = true;
    free_bio(bio);
}

int pending_writes()
{
    int n = 0;
    struct bio *b;
    bio_list_for_each(b, &current->bio_list[0]) n += op_is_write(bio_op(b));
    return n;
}

blk_qc_t hold_writes(struct request_queue *, struct bio *bio)
{
    Hold *h = g_hold;
    if (op_is_write(bio_op(bio)) && !h->copied) {
        h->passes++;
        if (!h->started.exchange(true)) {
            struct bio *read =
                page_bio(h->lower, 0, bio->bi_iter.bi_sector, 1, REQ_OP_READ, 0, GFP_NOIO);
            read->bi_end_io = copy_done;
            generic_make_request(read);
        } else if (!pending_writes()) {
            io_schedule();
        }
        generic_make_request(bio);
        return BLK_QC_T_NONE;
    }
    bio->bi_disk = h->lower;
    return generic_make_request(bio);
}

TEST_F(SubmitTest, AHeldWriteComesBackAfterTheReadItStartedUntilThatCompletes)
{
    HostDisk lower = memory_disk(4096, host::completion::thread);
    // Long enough that the write comes round again before the read completes, even when its
    // task is preempted on a loaded machine.
    host::set_delay(lower, 5000);
    Hold hold;
    hold.lower = host::gendisk_of(lower);
    g_hold = &hold;
    FakeDisk upper(kTestMajor, 5, 4096, hold_writes);
    struct bio *bio = page_bio(upper.gd, 0, 80, 1, REQ_OP_WRITE, 0x77);
    EXPECT_EQ(submit_bio_wait(bio), 0);
    free_bio(bio);
    EXPECT_TRUE(hold.copied.load());
    EXPECT_GE(hold.passes.load(), 2); // held at least once more after starting the copy
    auto log = host::log(lower);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_READ);
    EXPECT_EQ(log[1].opf & REQ_OP_MASK, (unsigned)REQ_OP_WRITE);
    EXPECT_EQ(log[1].sector, 80u);
}

std::atomic<long> g_done_ok, g_done_err, g_after_dying;

void count_end(struct bio *bio)
{
    (bio->bi_status ? g_done_err : g_done_ok)++;
    bio_put(bio);
}

blk_qc_t watch_dying(struct request_queue *q, struct bio *bio)
{
    // Entered after teardown began would be a bug: dispatch checks after entering.
    if (blk_queue_dead(q))
        g_after_dying++;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

TEST_F(SubmitTest, TeardownDuringSubmissionsCompletesEveryBioOnceAndEntersNoDeadQueue)
{
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    struct gendisk *gd = alloc_disk(1);
    blk_queue_make_request(q, watch_dying);
    gd->major = kTestMajor;
    gd->first_minor = 6;
    gd->queue = q;
    set_capacity(gd, 1024);
    add_disk(gd);
    g_done_ok = g_done_err = g_after_dying = 0;
    constexpr int kSubmitters = 3, kAfter = 100;
    std::atomic<long> submitted{0};
    std::vector<host::Thread> threads;
    for (int t = 0; t < kSubmitters; t++) {
        threads.push_back(host::spawn_kthread("submit", [&] {
            // Until teardown is seen, and a few more after: those must all fail.
            for (int after = 0; after < kAfter; after += blk_queue_dying(q)) {
                struct bio *bio = bio_alloc(GFP_KERNEL, 0);
                bio->bi_disk = gd;
                bio->bi_opf = REQ_OP_WRITE;
                bio->bi_end_io = count_end;
                submitted++;
                generic_make_request(bio);
            }
        }));
    }
    while (g_done_ok < 100)
        msleep(1);
    blk_cleanup_queue(q);
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(g_done_ok + g_done_err, submitted.load());
    EXPECT_GE(g_done_err.load(), (long)kSubmitters * (kAfter - 1));
    EXPECT_EQ(g_after_dying.load(), 0);
    del_gendisk(gd);
    put_disk(gd);
}

} // namespace
