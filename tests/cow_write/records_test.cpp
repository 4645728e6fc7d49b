// The change-record queue: what a record holds, the retrievals of both layouts driven as the
// agent drives them, waiting and unblocking, the tracking flag, the flushes, and the
// failures of allocation and of the copies to the agent.
#include <climits>

#include "write_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vskw::queued_records;
using vskw::retrieval;
using vskw::WriteTest;

namespace
{

// Expected both when a record cannot be allocated and when the session's tracking is already
// disabled, so a test needs missed_write or a neighbouring log line to tell the two apart.
const char *const kRecordError = "vsk: ERROR: record_change Error!";
// Also the answer to a size out of bounds, not only to a failed allocation.
const char *const kNoCru = "vsk: ERROR: Could not allocate cru.";

// Fixture with one partitioned disk. Tests queue records directly through record() and take them
// out through the control device, so no real write is submitted and queue contents are fully
// determined by the calls.
class RecordsTest : public WriteTest
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first, since the disk is created on top of it.
        WriteTest::SetUp();
        // sda: partition 1 at 2048 and partition 2 at 6144, 4096 sectors each.
        disk_ = make_disk(16384, {{2048, 4096}, {6144, 4096}});
    }

    // Records a write of size bytes at whole-disk sector for cts, as the write path does.
    void record(struct ct_session *cts, sector_t sector, unsigned int size)
    {
        struct bio *bio = bare_bio(disk_, sector, size);
        // session_list_lock is a semaphore and does not nest, so a test must not hold it when it
        // calls record().
        down(&session_list_lock);
        record_change(cts, bio);
        up(&session_list_lock);
        bio_put(bio);
    }

    // The retrieval in another thread of the agent's process, which sleeps until unblocked.
    struct waiter {
        host::Thread thread;
        // Atomic because the test polls it while the thread runs. The result r is a plain field
        // and may be read only after joining the thread.
        std::atomic<bool> done{false};
        retrieval r;
    };
    void start_waiter(waiter &w, int fd, int size)
    {
        // The thread writes into w by reference, so w has to outlive it: each test joins before w
        // goes out of scope.
        w.thread = host::spawn_thread(current, "tlm_reader", [this, &w, fd, size] {
            w.r = get_records(fd, size);
            w.done = true;
        });
    }
    // True when the waiter is still asleep after a while of stand-in time.
    static bool still_waiting(waiter &w)
    {
        // A fixed wait, so a true result shows that the retrieval had not returned by then, not
        // that it never will.
        msleep(200);
        return !w.done.load();
    }

    host::disk *disk_ = nullptr;
};

using R = std::tuple<u64, u64, u64, u64>;

TEST_F(RecordsTest, ARecordHoldsThePartitionRelativeRange)
{
    struct ct_session *cts = track(disk_, 1);
    host::log_clear();
    // Whole-disk sector 2128 less the partition start 2048 gives 80, and 4096 bytes are 8 sectors.
    record(cts, 2048 + 80, 4096);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 80, 8)));
    EXPECT_EQ(atomic_read(&record_list_lenght), 1);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());

    // Lengths round up to whole sectors; a write without data is recorded with length 0.
    record(cts, 2048, 0);
    EXPECT_THAT(queued_records(), ElementsAre(R(8, 1, 80, 8), R(8, 1, 0, 0)));
}

TEST_F(RecordsTest, ARecordIsClippedToItsRegion)
{
    struct ct_session *p1 = track(disk_, 1);
    struct ct_session *p2 = track(disk_, 2);

    // Partition 1 ends at 6143, partition 2 starts at 6144. A whole-disk write of 8 sectors
    // from 6140 is 4 sectors in each; one of 4 sectors from 6142, 2 in each.
    record(p1, 6140, 8 * 512);
    // For partition 2 the write begins 4 sectors before the region, so the start is clipped to 0
    // and the length drops from 8 to 4. For partition 1 the start stays at 6140 - 2048 = 4092 and
    // only the tail is cut.
    record(p2, 6140, 8 * 512);
    record(p1, 6142, 4 * 512);
    record(p2, 6142, 4 * 512);
    // Outside both regions: nothing.
    record(p1, 100, 4096);
    // 10240 is 6144 + 4096, the first sector past partition 2, so this pins the end of the region
    // as exclusive. Sector 100 above lies before partition 1.
    record(p2, 10240, 4096);
    EXPECT_THAT(queued_records(),
                ElementsAre(R(8, 1, 4092, 4), R(8, 2, 0, 4), R(8, 1, 4094, 2), R(8, 2, 0, 2)));
}

TEST_F(RecordsTest, SizeZeroReturnsAtOnceWithTheFlagAndTheCount)
{
    struct ct_session *cts = track(disk_, 1);
    for (int i = 0; i < 3; i++)
        record(cts, 2048 + 8 * i, 4096);
    int fd = open_ctl();
    retrieval r = get_records(fd, 0, false, 0x5a5a);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.crr.tracking, 1);
    EXPECT_EQ(r.crr.inqueue, 3);
    EXPECT_EQ(r.crr.padding, 0x5a5a) << "returned as received";
    // Size 0 only reports: the three records stay queued.
    EXPECT_EQ(queued_records().size(), 3u);
}

TEST_F(RecordsTest, TakesAtMostSizeInQueueOrder)
{
    struct ct_session *cts = track(disk_, 1);
    for (int i = 0; i < 10; i++)
        record(cts, 2048 + 8 * i, 4096);
    int fd = open_ctl();
    for (bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "v1" : "v2");
        // Both layouts drain the same queue. The v2 pass takes records 0 to 3, so the v1 pass
        // starts at record 4, whose start sector is 32.
        int base = v1 ? 4 : 0;
        retrieval r = get_records(fd, 4, v1);
        EXPECT_EQ(r.ret, 4);
        // inqueue counts what is left after the retrieval: 10 - 4 = 6, then 6 - 4 = 2.
        EXPECT_EQ(r.crr.inqueue, v1 ? 2 : 6);
        EXPECT_EQ(r.crr.tracking, 1);
        ASSERT_EQ(r.entries.size(), 4u);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r.entries[i].major, 8u);
            EXPECT_EQ(r.entries[i].minor, 1u);
            EXPECT_EQ(r.entries[i].start_sector, (u64)(8 * (base + i)));
            EXPECT_EQ(r.entries[i].num_sectors, 8u);
        }
    }
    // Entries past the filled ones are zero.
    EXPECT_EQ(cmd(fd, IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
    // Only 2 records remain for a size of 4, so without the unblock above this call would sleep
    // and the test would hang.
    retrieval r = get_records(fd, 4);
    EXPECT_EQ(r.ret, 2);
    EXPECT_EQ(r.crr.inqueue, 0);
    EXPECT_EQ(r.entries[2].major, 0u);
    EXPECT_EQ(r.entries[3].start_sector, 0u);
}

TEST_F(RecordsTest, VersionOneCutsDeviceNumbersToSixteenBits)
{
    struct ct_session *cts = track(disk_, 1);
    // The device number is replaced before recording, because records take it from the session.
    // 65537 is 0x10001, whose low 16 bits are 1, while 259 fits in 16 bits and survives both
    // layouts.
    cts->dev = MKDEV(259, 65537);
    record(cts, 2048, 512);
    // Two equal records, one for each layout, since a retrieval removes what it returns.
    record(cts, 2048, 512);
    int fd = open_ctl();
    retrieval v1 = get_records(fd, 1, true);
    ASSERT_EQ(v1.ret, 1);
    EXPECT_EQ(v1.entries[0].major, 259u);
    EXPECT_EQ(v1.entries[0].minor, 1u);
    retrieval v2 = get_records(fd, 1);
    ASSERT_EQ(v2.ret, 1);
    EXPECT_EQ(v2.entries[0].major, 259u);
    EXPECT_EQ(v2.entries[0].minor, 65537u);
}

TEST_F(RecordsTest, ARetrievalSleepsUntilUnblocked)
{
    struct ct_session *cts = track(disk_, 1);
    record(cts, 2048, 4096);
    record(cts, 2056, 4096);
    int fd = open_ctl();
    waiter w;
    start_waiter(w, fd, 4);
    EXPECT_TRUE(still_waiting(w)) << "2 records do not satisfy a size of 4";
    EXPECT_EQ(cmd(fd, IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
    w.thread.join();
    EXPECT_EQ(w.r.ret, 2);
    EXPECT_EQ(w.r.crr.inqueue, 0);
    // The retrieval that was woken used up the unblock, so the next one can sleep again.
    EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(RecordsTest, ARetrievalWakesWhenEnoughRecordsArrive)
{
    struct ct_session *cts = track(disk_, 1);
    int fd = open_ctl();
    waiter w;
    start_waiter(w, fd, 2);
    // It does not matter whether this record arrives before or after the thread goes to sleep: one
    // record is short of the size of 2 either way.
    record(cts, 2048, 4096);
    EXPECT_TRUE(still_waiting(w));
    // The second record reaches the requested size, which ends the sleep without any unblock.
    record(cts, 2056, 4096);
    w.thread.join();
    EXPECT_EQ(w.r.ret, 2);
}

TEST_F(RecordsTest, UnblocksBeforeARetrievalCountOnce)
{
    track(disk_, 1);
    int fd = open_ctl();
    EXPECT_EQ(cmd(fd, IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
    // Unblocking sets a state rather than adding to a count, so two in a row release one
    // retrieval.
    EXPECT_EQ(cmd(fd, IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
    retrieval r = get_records(fd, 4);
    EXPECT_EQ(r.ret, 0) << "does not sleep";

    waiter w;
    start_waiter(w, fd, 4);
    EXPECT_TRUE(still_waiting(w)) << "the second unblock was used up by the first retrieval";
    EXPECT_EQ(cmd(fd, IOCTL_UNBLOCK_CHANGE_RECORDS), 0);
    w.thread.join();
    EXPECT_EQ(w.r.ret, 0);
}

TEST_F(RecordsTest, ErrorAllStopsRecordingAndReportsTrackingLost)
{
    struct ct_session *p1 = track(disk_, 1);
    struct ct_session *p2 = track(disk_, 2);
    int fd = open_ctl();
    host::log_clear();
    EXPECT_EQ(cmd(fd, IOCTL_ERROR_CTS), 0);
    EXPECT_THAT(vsk::log_texts(), ElementsAre("vsk: INFO: CTS has been disabled 8.0[2048+4096]",
                                              "vsk: INFO: CTS has been disabled 8.0[6144+4096]"));
    host::log_clear();
    record(p1, 2048, 4096);
    record(p2, 6144, 4096);
    // One error line for each refused record, and nothing is queued.
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kRecordError, kRecordError));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    // Asked twice because reading the flag must not reset it: lost tracking stays lost.
    for (int i = 0; i < 2; i++) {
        retrieval r = get_records(fd, 0);
        EXPECT_EQ(r.crr.tracking, 0);
    }
}

TEST_F(RecordsTest, RecordAllocationFailureDisablesTheTracking)
{
    struct ct_session *cts = track(disk_, 1);
    host::log_clear();
    // Every allocation from the record cache fails, so the retry fails too and the session is
    // marked as having missed a write.
    host::fault_fail_always("cache:tlm_record_cache");
    record(cts, 2048, 4096);
    host::fault_clear_all();
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(kRecordError, "vsk: INFO: CTS has been disabled 8.0[2048+4096]"));
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    host::log_clear();
    // Allocation works again here, yet the record is refused because the session is already
    // disabled. The disabling itself is not logged a second time.
    record(cts, 2048, 4096);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(kRecordError));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    int fd = open_ctl();
    EXPECT_EQ(get_records(fd, 0).crr.tracking, 0);
}

// A write whose record cannot be had while a retrieval is past its look at the tracking
// records and before it takes the queue: the records it takes belong to the tracking that has
// just missed a write, and the answer must say so, or the agent builds an incremental backup
// from records that lack that write. The test holds record_list_lock to keep the retrieval
// between the two, and the write, which never reaches the queue, comes meanwhile.
TEST_F(RecordsTest, ARetrievalTakingRecordsOfATrackingThatMissedAWriteReportsItLost)
{
    struct ct_session *cts = track(disk_, 1);
    record(cts, 2048, 4096);
    record(cts, 2048 + 8, 4096);
    int fd = open_ctl();
    host::log_clear();
    std::atomic<bool> go_read{false}, go_write{false};
    retrieval r;
    host::Thread reader = host::spawn_thread(current, "tlm_reader", [&] {
        while (!go_read)
            msleep(1);
        r = get_records(fd, 2);
    });
    host::Thread writer = host::spawn_thread(current, "writer", [&] {
        while (!go_write)
            msleep(1);
        record(cts, 2048 + 16, 4096);
    });
    host::fault_set_task_filter(writer.pid());
    host::fault_fail_always("cache:tlm_record_cache");

    unsigned long flags;
    spin_lock_irqsave(&record_list_lock, flags);
    go_read = true;
    bool read_waits = vskw::wait_until(
        [] { return __atomic_load_n(&record_list_lock.raw.val, __ATOMIC_RELAXED) == 2; });
    go_write = read_waits;
    bool missed =
        read_waits && vskw::wait_until([&] { return atomic_read(&cts->missed_write) != 0; });
    spin_unlock_irqrestore(&record_list_lock, flags);
    go_write = true;
    reader.join();
    writer.join();
    host::fault_clear_all();
    ASSERT_TRUE(read_waits) << "the retrieval did not come to the queue";
    ASSERT_TRUE(missed) << "the write's record was had";

    EXPECT_EQ(r.ret, 2);
    EXPECT_EQ(r.crr.inqueue, 0);
    EXPECT_EQ(r.crr.tracking, 0) << "records of a tracking that missed a write, reported intact";
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(kRecordError, "vsk: INFO: CTS has been disabled 8.0[2048+4096]"));
}

TEST_F(RecordsTest, TheSecondAllocationAttemptIsEnough)
{
    struct ct_session *cts = track(disk_, 1);
    // Only the first allocation fails. The retry succeeds, so the record is queued and tracking
    // stays intact.
    host::fault_fail_nth("cache:tlm_record_cache", 1);
    record(cts, 2048, 4096);
    host::fault_clear_all();
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_EQ(queued_records().size(), 1u);
}

TEST_F(RecordsTest, TheLastCloseDropsRecordsAndTrackingReadsLost)
{
    struct ct_session *cts = track(disk_, 1);
    for (int i = 0; i < 3; i++)
        record(cts, 2048 + 8 * i, 4096);
    int fd = open_ctl();
    // This is the only open descriptor, so closing it is the last close. The session itself
    // survives, which is why cts can still be read below.
    close_ctl(fd);
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1) << "the owner of a dropped record";
    fd = open_ctl();
    // The queue is empty and the size is 4, so this would sleep if the flush had not left an
    // unblock behind.
    retrieval r = get_records(fd, 4);
    EXPECT_EQ(r.ret, 0) << "the flush left an unblock";
    EXPECT_EQ(r.crr.inqueue, 0);
    EXPECT_EQ(r.crr.tracking, 0);
}

TEST_F(RecordsTest, SizesOutOfBoundsAreRefusedAndLoseNothing)
{
    struct ct_session *cts = track(disk_, 1);
    record(cts, 2048, 4096);
    int fd = open_ctl();
    for (int size : {-1, INT_MIN, INT_MAX, 174763}) {
        for (bool v1 : {false, true}) {
            SCOPED_TRACE(size);
            host::log_clear();
            struct change_recrod_request crr = {};
            crr.size = size;
            unsigned long arg = map(sizeof(crr));
            host::user_write(arg, &crr, sizeof(crr));
            // Cleared so that a value left by an earlier call cannot satisfy the check below.
            sys::set_errno(0);
            EXPECT_EQ(
                sys::ioctl(fd, v1 ? IOCTL_GET_CHANGED_RECORDS : IOCTL_GET_CHANGED_RECORDS_V2, arg),
                -1);
            // A kernel handler's plain -1 reaches the caller as errno 1, which is EPERM.
            EXPECT_EQ(sys::get_errno(), 1);
            EXPECT_THAT(vsk::log_texts(), ElementsAre(kNoCru));
        }
    }
    EXPECT_EQ(queued_records().size(), 1u);
    // The record is still there after all eight refusals, four sizes in two layouts.
    retrieval r = get_records(fd, 1);
    EXPECT_EQ(r.ret, 1);
}

TEST_F(RecordsTest, CopyFailuresAreReportedAndMarkTheTrackingLost)
{
    struct ct_session *cts = track(disk_, 1);
    int fd = open_ctl();

    // The request cannot be read: nothing is taken.
    host::log_clear();
    record(cts, 2048, 4096);
    EXPECT_EQ(sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, 0x1000), -1);
    ASSERT_EQ(host::log_records().size(), 1u);
    EXPECT_EQ(host::log_records()[0].text, "vsk: ERROR: Could not copy request from user space.");
    // This message is logged without a trailing newline, unlike what its text alone would show.
    EXPECT_FALSE(host::log_records()[0].newline);
    EXPECT_EQ(queued_records().size(), 1u);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);

    // The entry array cannot be written: the record taken is lost and tracking says so.
    host::log_clear();
    struct change_recrod_request crr = {};
    crr.size = 1;
    // The request itself is readable and one record satisfies its size, so the call gets as far as
    // copying the entries out before it fails.
    crr.cru = 0x1000;
    unsigned long arg = map(sizeof(crr));
    host::user_write(arg, &crr, sizeof(crr));
    EXPECT_EQ(sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, arg), -1);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: failed to copy cru to user space, change tracking is now "
                            "being disabled.",
                            "vsk: INFO: CTS has been disabled 8.0[2048+4096]"));
    EXPECT_EQ(queued_records().size(), 0u);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);

    // The request cannot be written back.
    cts_clear_error(cts);
    // The previous failure disabled the session. Without clearing that first, this record would be
    // refused and the retrieval below would have nothing to take.
    record(cts, 2048, 4096);
    host::log_clear();
    crr.cru = map(sizeof(struct change_record_usr));
    unsigned long ro = map(sizeof(crr));
    host::user_write(ro, &crr, sizeof(crr));
    // Protected only after it is filled: the request can then be read in, and the entry array is
    // writable, so the copy of the request back out is the one step that fails.
    ASSERT_EQ(host::user_protect(ro, sizeof(crr), host::USER_PROT_READ), 0);
    EXPECT_EQ(sys::ioctl(fd, IOCTL_GET_CHANGED_RECORDS, ro), -1);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: Failed to copy crr to user space, change tracking is now "
                            "being disabled.",
                            "vsk: INFO: CTS has been disabled 8.0[2048+4096]"));
    EXPECT_EQ(queued_records().size(), 0u);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
}

TEST_F(RecordsTest, UnloadWithQueuedRecordsAndTrackedDevices)
{
    struct ct_session *p1 = track(disk_, 1);
    struct ct_session *p2 = track(disk_, 2);
    for (int i = 0; i < 4; i++) {
        record(p1, 2048 + 8 * i, 4096);
        record(p2, 6144 + 8 * i, 4096);
    }
    int fd = open_ctl();
    waiter w;
    // Eight records are queued, fewer than 100, so the retrieval is asleep when the unload begins.
    start_waiter(w, fd, 100);
    EXPECT_TRUE(still_waiting(w));
    // The unload command empties the queue after unhooking and before freeing the tracking;
    // the sleeping retrieval is woken and finds nothing.
    EXPECT_EQ(cmd(fd, IOCTL_UNLOAD), 0);
    w.thread.join();
    // Woken by the unload, it finds the queue either emptied or still whole.
    EXPECT_TRUE(w.r.ret == 0 || w.r.ret == 8) << w.r.ret;
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    // Both sessions are gone from the list, so p1 and p2 must not be used after the unload.
    EXPECT_TRUE(list_empty(&ct_list_head));
}

} // namespace
