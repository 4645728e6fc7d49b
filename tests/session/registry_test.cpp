// The registry: region matching at both bounds of adjacent partitions and for a request that
// runs into a region, the extended-device-number case, the validity filters, node allocation
// failure, the tracking-record lookups and whole-list operations, and unload's order.
#include <atomic>

#include <sched.h>

#include <host/fault.h>
#include <host/task.h>

#include <linux/err.h>
#include <linux/blkdev.h>
#include <linux/slab.h>

#include "mrf.h"
#include "session_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace vsk_session_test
{
namespace
{

class RegistryTest : public SessionTest
{
  protected:
    // A listed session on [start, start + len) of the test disk, with its queue and, when
    // track, an unmapped tracking record of the same region.
    struct cow_session *session_on(dev_t dev, sector_t start, sector_t len, int id,
                                   bool track = false)
    {
        struct cow_session *cs = alloc_cow_session();
        EXPECT_NE(cs, nullptr);
        cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
        spin_lock_init(&cs->users_lock);
        cs->dev = dev;
        cs->major = gd_->major;
        cs->first_minor = gd_->first_minor;
        cs->part.start_sect = start;
        cs->part.nr_sects = len;
        if (track) {
            cs->cts = alloc_cts_session();
            populate_cts_cs(cs, cs->cts);
        }
        list_session(cs, id);
        return cs;
    }

    // Ids of the sessions get_cow_sessions picks for bio; the nodes are given back.
    std::vector<int> picked(struct bio *bio, u64 *counted = nullptr)
    {
        LIST_HEAD(lh);
        std::vector<int> ids;
        down(&session_list_lock);
        u64 n = get_cow_sessions(bio, &lh);
        if (counted)
            *counted = count_cow_sessions(bio);
        up(&session_list_lock);
        struct session_node *cn;
        list_for_each_entry(cn, &lh, list) {
            ids.push_back(cn->cs->clone_id);
            EXPECT_EQ(get_users(cn->cs), 1u);
        }
        EXPECT_EQ(n, ids.size());
        put_cow_sessions(&lh);
        EXPECT_TRUE(list_empty(&lh));
        return ids;
    }
};

TEST_F(RegistryTest, AdjacentPartitionsAreMatchedWithAnExclusiveEndBound)
{
    struct cow_session *p1 = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1);
    struct cow_session *p2 = session_on(host::devt(disk_, 2), kP2Start, kP2Len, 2);
    struct Case {
        sector_t sector;
        unsigned sectors;
        std::vector<int> ids;
    } cases[] = {
        {kP1Start - 1, 1, {}},     // just before the first partition
        {kP1Start, 1, {1}},        // its first sector
        {kP1Start - 4, 8, {1}},    // starts before it and runs into it
        {kP2Start - 1, 1, {1}},    // last sector of the first
        {kP2Start, 1, {2}},        // first of the second = end bound of the first: only the second
        {kP2Start - 4, 8, {1, 2}}, // across the boundary: both, in start order
        {kP2Start + kP2Len - 1, 1, {2}},
        {kP2Start + kP2Len, 1, {}}, // the end bound of the second
        {0, 16384, {1, 2}},         // a whole-disk request
        {kP2Start, 0, {2}},         // no data: its start sector decides
        {kP2Start + kP2Len, 0, {}},
    };
    for (const auto &c : cases) {
        struct bio bio = fake_bio(gd_, c.sector, c.sectors);
        u64 counted = 0;
        EXPECT_EQ(picked(&bio, &counted), c.ids) << c.sector << "+" << c.sectors;
        EXPECT_EQ(counted, c.ids.size());
        down(&session_list_lock);
        struct cow_session *first = get_cow_session(&bio);
        up(&session_list_lock);
        EXPECT_EQ(first ? first->clone_id : 0, c.ids.empty() ? 0 : c.ids[0]);
    }
    EXPECT_EQ(get_users(p1), 0u);
    EXPECT_EQ(get_users(p2), 0u);

    // Another disk with the same partition layout matches nothing.
    struct gendisk other = {};
    other.major = gd_->major;
    other.first_minor = gd_->first_minor + 16;
    struct bio bio = fake_bio(&other, kP2Start, 8);
    EXPECT_THAT(picked(&bio), IsEmpty());
}

TEST_F(RegistryTest, ClippingGivesThePartInsideTheRegion)
{
    struct Case {
        sector_t sector;
        unsigned sectors;
        int overlaps;
        sector_t first, count;
    } cases[] = {
        {kP2Start - 4, 8, 1, kP2Start, 4},
        {kP2Start + 8, 8, 1, kP2Start + 8, 8},
        {kP2Start + kP2Len - 2, 8, 1, kP2Start + kP2Len - 2, 2},
        {0, 16384, 1, kP2Start, kP2Len},
        {kP2Start + kP2Len, 8, 0, 0, 0},
        {kP2Start - 8, 8, 0, 0, 0},
    };
    for (const auto &c : cases) {
        struct bio bio = fake_bio(gd_, c.sector, c.sectors);
        sector_t first = 99, count = 99;
        EXPECT_EQ(region_clip_bio(&bio, kP2Start, kP2Len, &first, &count), c.overlaps);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(count, c.count);
    }
}

TEST_F(RegistryTest, ExtendedDeviceNumberPartitionIsMatchedThroughItsDisk)
{
    // A partition numbered under the extended major: its own number says nothing of its disk.
    session_on(MKDEV(259, 3), kP1Start, kP1Len, 5, true);
    struct bio bio = fake_bio(gd_, kP1Start + 8, 8);
    EXPECT_EQ(picked(&bio), std::vector<int>{5});
    down(&session_list_lock);
    EXPECT_NE(get_cow_session(&bio), nullptr);
    EXPECT_NE(get_cts_session_bio(&bio), nullptr);
    up(&session_list_lock);
}

TEST_F(RegistryTest, TrackingLookupFindsTheRightPartitionAndStopsAtAFailedFirstMatch)
{
    struct cow_session *p1 = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1, true);
    struct cow_session *p2 = session_on(host::devt(disk_, 2), kP2Start, kP2Len, 2, true);
    struct bio at_p2 = fake_bio(gd_, kP2Start, 8);
    struct bio end_p2 = fake_bio(gd_, kP2Start + kP2Len, 8);
    down(&session_list_lock);
    EXPECT_EQ(get_cts_session_bio(&at_p2), p2->cts) << "not the partition before it";
    EXPECT_EQ(get_cts_session_bio(&end_p2), nullptr);
    up(&session_list_lock);

    // Two records of the same region, the first failed: null, the search does not go on.
    struct ct_session *dup = alloc_cts_session();
    populate_cts_cs(p1, dup);
    session_list_write_lock();
    start_cts(dup);
    session_list_write_unlock();
    struct bio in_p1 = fake_bio(gd_, kP1Start + 8, 8);
    down(&session_list_lock);
    EXPECT_EQ(get_cts_session_bio(&in_p1), p1->cts);
    atomic_set(&p1->cts->missed_write, 1);
    EXPECT_EQ(get_cts_session_bio(&in_p1), nullptr);
    up(&session_list_lock);

    // By session: exact region, whatever the flags.
    EXPECT_EQ(get_cts_session_cs(p1), p1->cts);
    EXPECT_EQ(get_cts_session_cs(p2), p2->cts);
}

TEST_F(RegistryTest, InvalidAndStoppingSessionsAreSkippedByTheWritePathLookups)
{
    struct cow_session *a = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1);
    struct cow_session *b = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 2);
    struct bio bio = fake_bio(gd_, kP1Start, 8);
    invalidate_session(a, "ERROR");
    EXPECT_EQ(picked(&bio), std::vector<int>{2});
    atomic_inc(&b->sd);
    EXPECT_THAT(picked(&bio), IsEmpty());
    down(&session_list_lock);
    EXPECT_EQ(get_cow_session(&bio), b) << "only error is tested here";
    up(&session_list_lock);

    // A node for a session that stop has begun on takes no count.
    int nomem = -1;
    EXPECT_EQ(get_valid_session_node(b, &nomem), nullptr);
    EXPECT_EQ(nomem, 0);
    EXPECT_EQ(get_users(b), 0u);
}

TEST_F(RegistryTest, NodeAllocationFailureIsLoggedTakesNoCountAndIsVisibleToTheCaller)
{
    struct cow_session *a = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1);
    struct cow_session *b = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 2);
    struct bio bio = fake_bio(gd_, kP1Start, 8);

    // One failure is retried.
    host::fault_fail_nth("kmalloc", 1);
    EXPECT_EQ(picked(&bio), (std::vector<int>{1, 2}));
    EXPECT_THAT(host::log_texts(), IsEmpty());
    host::fault_clear_all();

    // Both tries fail for every node: nothing appended, nothing counted, one line each; the
    // number of matching valid sessions tells the write path what it missed.
    LIST_HEAD(lh);
    host::fault_fail_always("kmalloc");
    down(&session_list_lock);
    u64 n = get_cow_sessions(&bio, &lh);
    u64 wanted = count_cow_sessions(&bio);
    up(&session_list_lock);
    host::fault_clear_all();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(wanted, 2u);
    EXPECT_TRUE(list_empty(&lh));
    EXPECT_EQ(get_users(a), 0u);
    EXPECT_EQ(get_users(b), 0u);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: ERROR: Could not allocate session node!",
                                               "vsk: ERROR: Could not allocate session node!"));
}

TEST_F(RegistryTest, LookupsByIdCountAndAllSessions)
{
    EXPECT_EQ(get_cow_session_count(), 0);
    LIST_HEAD(none);
    EXPECT_EQ(get_all_sessions(&none), 0);
    EXPECT_TRUE(list_empty(&none));

    struct cow_session *a = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 3);
    struct cow_session *b = session_on(host::devt(disk_, 2), kP2Start, kP2Len, 7);
    invalidate_session(a, "X");
    atomic_inc(&b->sd);
    down(&workLock);
    EXPECT_EQ(get_cow_session_by_id(0), nullptr);
    EXPECT_EQ(get_cow_session_by_id(3), a);
    EXPECT_EQ(get_cow_session_by_id(7), b);
    EXPECT_EQ(get_cow_session_by_id(4), nullptr);
    EXPECT_EQ(get_cow_session_count(), 2);
    LIST_HEAD(lh);
    EXPECT_EQ(get_all_sessions(&lh), 2) << "no filter";
    EXPECT_EQ(get_users(a), 1u);
    EXPECT_EQ(get_users(b), 1u);
    put_cow_sessions(&lh);
    up(&workLock);
    EXPECT_EQ(get_users(a), 0u);
    EXPECT_EQ(get_users(b), 0u);
}

TEST_F(RegistryTest, WholeListFlagOperations)
{
    // A started record of no listed session.
    struct cow_session *p1 = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1, true);
    struct ct_session *orphan = p1->cts;
    down(&session_list_lock);
    list_del(&p1->list);
    up(&session_list_lock);
    listed_.clear();
    p1->cts = nullptr;
    put_cow_session(p1);

    EXPECT_EQ(any_cts_has_error(), 0);
    clear_all_cts();
    EXPECT_EQ(atomic_read(&orphan->missed_write), 0) << "no listed session: nothing changes";

    struct cow_session *p2 = session_on(host::devt(disk_, 2), kP2Start, kP2Len, 2, true);
    host::log_clear();
    clear_all_cts();
    EXPECT_EQ(atomic_read(&p2->cts->missed_write), 1);
    EXPECT_EQ(atomic_read(&orphan->missed_write), 0);
    EXPECT_THAT(host::log_texts(), IsEmpty());
    EXPECT_EQ(any_cts_has_error(), 1);

    error_all_cts();
    EXPECT_EQ(atomic_read(&orphan->missed_write), 1);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: CTS has been disabled 8.0[2048+4096]",
                                               "vsk: INFO: CTS has been disabled 8.0[6144+4096]"));
}

// Walkers of the session list against stop's protocol (raise sd, then wait for the users):
// once stop has seen no user, no walker ever holds a count again.
TEST_F(RegistryTest, NoCountIsTakenAfterStopSawNoUsers)
{
    for (int round = 0; round < 30; round++) {
        struct cow_session *cs = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1);
        std::atomic<bool> stopped{false}, done{false};
        std::atomic<int> late{0}, walks{0};
        std::vector<host::Thread> walkers;
        for (int w = 0; w < 3; w++) {
            walkers.push_back(host::spawn_thread(current, "walker", [&] {
                struct bio bio = fake_bio(gd_, kP1Start, 8);
                while (!done.load()) {
                    LIST_HEAD(lh);
                    down(&session_list_lock);
                    get_cow_sessions(&bio, &lh);
                    up(&session_list_lock);
                    if (!list_empty(&lh)) {
                        walks++;
                        if (stopped.load())
                            late++;
                    }
                    put_cow_sessions(&lh);
                }
            }));
        }
        while (walks.load() < 20)
            sched_yield();
        atomic_inc(&cs->sd);
        while (get_users(cs))
            sched_yield();
        stopped = true;
        for (int i = 0; i < 200; i++)
            EXPECT_EQ(get_users(cs), 0u);
        done = true;
        for (auto &t : walkers)
            t.join();
        EXPECT_EQ(late.load(), 0);
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        listed_.clear();
        put_cow_session(cs);
    }
}

TEST_F(RegistryTest, StopAllStopsEveryListedSessionAndPutAllReleasesThem)
{
    struct cow_session *a = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1);
    struct cow_session *b = session_on(host::devt(disk_, 2), kP2Start, kP2Len, 2);
    for (struct cow_session *cs : {a, b}) {
        cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
        ASSERT_EQ(new_io_threads(cs->thread_info->io_threads), 1);
    }
    down(&workLock);
    stop_all_cow_sessions();
    EXPECT_EQ(is_shutdown(a), 1);
    EXPECT_EQ(is_shutdown(b), 1);
    EXPECT_EQ(atomic_read(&a->thread_info->io_threads_stop), 1);
    EXPECT_EQ(get_cow_session_count(), 2) << "they stay listed";
    put_all_cow_sessions();
    EXPECT_TRUE(list_empty(&session_list_head));
    up(&workLock);
    listed_.clear();
    EXPECT_EQ(fixture_leaks(), "");
}

std::atomic<int> forwarded;

blk_qc_t forwarding_fn(struct request_queue *q, struct bio *bio)
{
    forwarded++;
    make_request_fn *fn = get_mrf_fn(bio->bi_disk);
    return fn ? fn(q, bio) : BLK_QC_T_NONE;
}

TEST_F(RegistryTest, UnloadUnhooksEmptiesTheRecordQueueThenFreesTheRecords)
{
    down(&workLock);
    stop_all_cts(); // empty: nothing
    up(&workLock);
    EXPECT_THAT(host::log_texts(), IsEmpty());

    struct request_queue *q = gd_->queue;
    make_request_fn *original = READ_ONCE(q->make_request_fn);
    // Open, as the session that hooked the disk held it.
    struct block_device *bdev = blkdev_get_by_dev(host::devt(disk_, 1), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(bdev));

    // The tracking of partition 1 holds its own mapping, as after a session's start and stop.
    struct cow_session *cs = session_on(host::devt(disk_, 1), kP1Start, kP1Len, 1, true);
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_NE(smrf, nullptr);
    cs->cts->smrf = smrf;
    grab_smrf(smrf);
    ASSERT_EQ(set_mrf(smrf, bdev, forwarding_fn), 0);
    atomic_set(&cs->cts->mapped, 1);
    ASSERT_EQ(READ_ONCE(q->make_request_fn), forwarding_fn);
    // A record that was never unhooked by anyone but holds no mapping.
    struct ct_session *unmapped = alloc_cts_session();
    unmapped->smrf = smrf;
    grab_smrf(smrf);
    session_list_write_lock();
    start_cts(unmapped);
    session_list_write_unlock();

    // Queued change records pointing at both.
    for (struct ct_session *t : {cs->cts, unmapped}) {
        struct change_record *rec = alloc_change_record();
        ASSERT_NE(rec, nullptr);
        rec->cts = t;
        unsigned long flags;
        spin_lock_irqsave(&record_list_lock, flags);
        list_add_tail(&rec->list, &record_list);
        atomic_inc(&record_list_lenght);
        spin_unlock_irqrestore(&record_list_lock, flags);
    }

    // The session goes first, as the unload sequence stops and releases every session.
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
    listed_.clear();
    cs->smrf = nullptr;
    put_cow_session(cs);
    put_smrf(smrf);
    // Its open goes with it: the hooked disk is held open by its request-function record.
    blkdev_put(bdev, FMODE_READ);

    down(&workLock);
    stop_all_cts();
    up(&workLock);
    EXPECT_EQ(host::log_count("is offline"), 0u);
    EXPECT_EQ(READ_ONCE(q->make_request_fn), original);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(fixture_leaks(), "");
}

} // namespace
} // namespace vsk_session_test
