// Requests to a snapshot device: cutting to blocks and routing each piece by its block's
// bits, row by row, with a stand-in for the I/O thread (the session's queue is inspected and
// served by the test) and the original disk's request log.
#include <algorithm>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/fault.h>

#include "life_fixture.h"

using namespace life;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace
{

// In 512-byte sectors: the partition starts at disk sector 2048 and runs for 16384 sectors, which
// is 8 MiB or 2048 blocks of 8 sectors. Requests to the snapshot device count from the partition's
// start, while the disk's request log counts from the start of the disk, so expected disk sectors
// have kStart added.
constexpr u64 kStart = 2048;
constexpr u64 kLen = 16384;

// The row tests branch on waits alone. Whether a request should be forwarded or queued they work
// out from the row's bits, so a row's route has to agree with its bits.
enum class Route { forwarded, queued, waits };

class RoutingTest : public LifeTest
{
  protected:
    // An ASSERT in a called function returns from that function only, hence the HasFatalFailure
    // checks before going on. Both logs are cleared last, so a test sees just the requests and
    // lines it causes itself.
    void SetUp() override
    {
        LifeTest::SetUp();
        if (HasFatalFailure())
            return;
        make_disk(4096, {{kStart, kLen}});
        if (HasFatalFailure())
            return;
        // Every byte of the partition carries its block number and position.
        std::vector<unsigned char> buf(kLen * 512);
        // 251 does not divide 4096, so the position part starts at a different value from block to
        // block. Byte 4096, for example, is 1 * 7 + 4096 % 251 = 7 + 80 = 87, while byte 0 is 0.
        for (size_t i = 0; i < buf.size(); i++)
            buf[i] = (unsigned char)((i / 4096) * 7 + (i % 251));
        ASSERT_TRUE(host::write_data(disk_, kStart * 512, buf.data(), buf.size()));
        original_ = buf;
        cs_ = start(1);
        ASSERT_NE(cs_, nullptr);
        host::clear_log(disk_);
        host::log_clear();
    }

    void TearDown() override
    {
        if (cs_)
            backing_.serve(cs_);
        LifeTest::TearDown();
    }

    std::vector<unsigned char> original(u64 byte, size_t len)
    {
        return {original_.begin() + byte, original_.begin() + byte + len};
    }

    // Submits b from a task of its own, which may wait inside the block layer.
    host::Thread submit_async(TBio &b)
    {
        // The bio is captured by reference, so it must outlive the task. Callers declare the TBio
        // first and join the thread before the test ends.
        return host::spawn_thread(current, "submitter", [&b] { submit_bio(b.bio); });
    }

    struct cow_session *cs_ = nullptr;
    FakeBacking backing_;
    std::vector<unsigned char> original_;
};

// ---- Reads ----------------------------------------------------------------------------------

TEST_F(RoutingTest, ReadOfAnUntouchedBlockIsForwardedToThePartitionAndReleasesItsBit)
{
    // Holding completions keeps the forwarded read in flight, so that the bit and the user count
    // can be looked at while they are taken.
    host::set_completion(disk_, host::completion::held);
    // Sector 8 is the first of block 1, hence bit 1 below and disk sector 2048 + 8 = 2056.
    TBio b(vsk_disk(cs_), 8, 4096, REQ_OP_READ);
    u64 users = get_users(cs_);
    submit_bio(b.bio);
    ASSERT_TRUE(host::wait_held(disk_, 1));
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + 8, 4096}));
    EXPECT_EQ(bit(cs_->reading, 1), 1);
    EXPECT_EQ(get_users(cs_), users + 1); // the forwarded read holds the session
    EXPECT_FALSE(b.done);

    EXPECT_EQ(host::complete_all_held(disk_), 1u);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    EXPECT_EQ(b.data(), original(4096, 4096));
    // By the time the request reports its end, both the block's bit and the count on the session
    // have been given back.
    EXPECT_EQ(bit(cs_->reading, 1), 0);
    EXPECT_EQ(get_users(cs_), users);
    EXPECT_THAT(queued(cs_), IsEmpty());
}

// The bits a block has when the read arrives, set by hand rather than reached through real copies
// and reads.
struct ReadRow {
    const char *name;
    bool copying, cowed, reading;
    Route route;
};

// gtest builds a new fixture for each row, with its own disk and session, so bits set by one row
// are not seen by the next.
class ReadRows : public RoutingTest, public ::testing::WithParamInterface<ReadRow>
{
};

TEST_P(ReadRows, ReadIsRoutedByItsBlocksBits)
{
    const ReadRow &r = GetParam();
    const u64 blk = 3;
    if (r.copying)
        spbm_set_bit(cs_->copying, blk);
    if (r.cowed)
        spbm_set_bit(cs_->cowed, blk);
    if (r.reading)
        spbm_set_bit(cs_->reading, blk);

    TBio b(vsk_disk(cs_), blk * 8, 4096, REQ_OP_READ);
    host::Thread t = submit_async(b);
    // The submitter is expected to sleep inside submit_bio. The pause gives it time to go wrong: a
    // read routed too early would show up on the disk, in the queue or as done.
    if (r.route == Route::waits) {
        msleep(50);
        EXPECT_FALSE(b.done);
        EXPECT_THAT(disk_requests(), IsEmpty());
        EXPECT_THAT(queued(cs_), IsEmpty());
        // The transition ends: a copy completes (copying -> cowed), a forwarded read ends.
        if (r.copying) {
            // Set cowed before clearing copying. In the opposite order the block would for a
            // moment have neither bit, look untouched, and the waiting read could be forwarded to
            // the partition.
            spbm_set_bit(cs_->cowed, blk);
            spbm_unset_bit(cs_->copying, blk);
        }
        if (r.reading)
            spbm_unset_bit(cs_->reading, blk);
    }
    // Once submit_bio has returned the read has been routed, so the queue and the disk log can be
    // compared without a race.
    t.join();
    // A row with copying counts as well, because its copy has ended as cowed by now. The row
    // "reading" ends with no bit set and is forwarded, to disk sector 2048 + 24 = 2072.
    bool from_backing = r.cowed || r.copying;
    if (from_backing) {
        EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_READ, blk * 8, 4096}));
        EXPECT_THAT(disk_requests(), IsEmpty());
        EXPECT_EQ(backing_.serve(cs_), 1);
    } else {
        EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + blk * 8, 4096}));
        EXPECT_THAT(queued(cs_), IsEmpty());
    }
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    EXPECT_EQ(bit(cs_->reading, blk), 0);
}

// A set reading bit makes the read wait whatever the other bits are. Copying makes it wait only
// while cowed is clear; with both set, the read is queued at once.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRows,
    ::testing::Values(ReadRow{"none", false, false, false, Route::forwarded},
                      ReadRow{"cowed", false, true, false, Route::queued},
                      ReadRow{"copying_and_cowed", true, true, false, Route::queued},
                      ReadRow{"copying", true, false, false, Route::waits},
                      ReadRow{"reading", false, false, true, Route::waits},
                      ReadRow{"cowed_and_reading", false, true, true, Route::waits},
                      ReadRow{"all", true, true, true, Route::waits}),
    [](const ::testing::TestParamInfo<ReadRow> &info) { return info.param.name; });

// ---- Writes ---------------------------------------------------------------------------------

struct WriteRow {
    const char *name;
    bool copying, cowed, reading;
    // Both are multiples of 512 and their sum stays within 4096, since the test turns the offset
    // into a sector and expects one piece. The row "untouched_512" is the last sector of its
    // block: 3584 / 512 = 7.
    unsigned int offset, bytes; // within the block
    Route route;
};

class WriteRows : public RoutingTest, public ::testing::WithParamInterface<WriteRow>
{
};

TEST_P(WriteRows, WriteIsRoutedByItsBlocksBits)
{
    const WriteRow &r = GetParam();
    const u64 blk = 5;
    if (r.copying)
        spbm_set_bit(cs_->copying, blk);
    if (r.cowed)
        spbm_set_bit(cs_->cowed, blk);
    if (r.reading)
        spbm_set_bit(cs_->reading, blk);

    // Block 5 starts at sector 40, so the row "cowed_part" with offset 2048 writes at sector 40 +
    // 4 = 44.
    TBio b(vsk_disk(cs_), blk * 8 + r.offset / 512, r.bytes, REQ_OP_WRITE, 0x5A);
    host::Thread t = submit_async(b);
    if (r.route == Route::waits) {
        msleep(50);
        EXPECT_FALSE(b.done);
        EXPECT_THAT(disk_requests(), IsEmpty());
        EXPECT_THAT(queued(cs_), IsEmpty());
        // Unlike a read, a write waits for copying to clear even when cowed is already set.
        if (r.copying) {
            spbm_set_bit(cs_->cowed, blk);
            spbm_unset_bit(cs_->copying, blk);
        }
        if (r.reading)
            spbm_unset_bit(cs_->reading, blk);
    }
    t.join();
    // Only a write to part of an unsaved block needs the old contents, to fill in the rest; a
    // whole-block write replaces all of them. "reading_part" copies too, once the reading bit is
    // gone, since the block is still unsaved then.
    bool copies = !r.copying && !r.cowed && r.bytes < 4096;
    if (copies) {
        // The block's old contents are read from the partition and queued first.
        EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + blk * 8, 4096}));
        // The order matters: the queue is served oldest first, so a copy queued behind the small
        // write would put the old contents back over the new data.
        EXPECT_THAT(queued(cs_),
                    ElementsAre(Queued{REQ_OP_WRITE, blk * 8, 4096},
                                Queued{REQ_OP_WRITE, blk * 8 + r.offset / 512, r.bytes}));
        EXPECT_EQ(backing_.serve(cs_), 2);
    } else {
        EXPECT_THAT(disk_requests(), IsEmpty());
        EXPECT_THAT(queued(cs_),
                    ElementsAre(Queued{REQ_OP_WRITE, blk * 8 + r.offset / 512, r.bytes}));
        EXPECT_EQ(backing_.serve(cs_), 1);
    }
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    // Whichever way the write went, the block now belongs to the snapshot and no copy is left
    // under way.
    EXPECT_EQ(bit(cs_->cowed, blk), 1);
    EXPECT_EQ(bit(cs_->copying, blk), 0);

    // The snapshot's version of the block: the write over the old contents.
    std::vector<unsigned char> want = original(blk * 4096, 4096);
    if (r.copying || r.cowed) {
        // The test's backing model held nothing for the block before this write.
        for (auto &c : want)
            c = 0xEE;
    }
    // For "cowed_part" this gives 2048 bytes of 0xEE, 1024 of 0x5A and 1024 of 0xEE; for
    // "untouched_512", 3584 original bytes and then 512 of 0x5A.
    memset(want.data() + r.offset, 0x5A, r.bytes);
    // The block is cowed by now, so this read neither waits nor goes to the partition, and the
    // test can submit it from its own task.
    TBio rd(vsk_disk(cs_), blk * 8, 4096, REQ_OP_READ);
    submit_bio(rd.bio);
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(rd.wait());
    EXPECT_EQ(rd.data(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteRows,
    ::testing::Values(WriteRow{"copying", true, false, false, 0, 4096, Route::waits},
                      WriteRow{"copying_and_cowed", true, true, false, 1024, 512, Route::waits},
                      WriteRow{"reading_whole", false, false, true, 0, 4096, Route::waits},
                      WriteRow{"reading_part", false, false, true, 512, 512, Route::waits},
                      WriteRow{"cowed_whole", false, true, false, 0, 4096, Route::queued},
                      WriteRow{"cowed_part", false, true, false, 2048, 1024, Route::queued},
                      WriteRow{"untouched_whole", false, false, false, 0, 4096, Route::queued},
                      WriteRow{"untouched_512", false, false, false, 3584, 512, Route::queued},
                      // From the block's start but not to its end: the rest is still copied.
                      WriteRow{"untouched_head", false, false, false, 0, 1024, Route::queued}),
    [](const ::testing::TestParamInfo<WriteRow> &info) { return info.param.name; });

// The snapshot's write has replaced the whole block, so the old contents are no longer needed. The
// original write must reach the disk with no read before it and with nothing queued for the
// backing file.
TEST_F(RoutingTest, AWholeBlockSnapshotWriteLetsTheOriginalWritePassWithoutACopy)
{
    TBio w(vsk_disk(cs_), 6 * 8, 4096, REQ_OP_WRITE, 0x11);
    submit_bio(w.bio);
    EXPECT_THAT(disk_requests(), IsEmpty());
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(w.wait());

    TBio o(orig_disk(), kStart + 6 * 8, 4096, REQ_OP_WRITE, 0x22);
    submit_bio(o.bio);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.status, BLK_STS_OK);
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_WRITE, kStart + 6 * 8, 4096}));
    EXPECT_THAT(queued(cs_), IsEmpty());
}

// The order of a snapshot write's hand-over to the I/O thread: queued, then cowed, then no
// longer copying. A read or write of the block in between finds one of the two bits; with
// copying cleared first it would find neither, and a read would go to the original device.
// The I/O thread's wake-up runs between queuing and marking: there the probe looks at the
// bits and makes the copying bitmap the cowed one for the rest of the hand-over, so that
// which of the two updates came last shows in the one bit left.
struct HandOverProbe {
    struct wait_queue_entry wq;
    struct cow_session *cs;
    struct sp_bitmap *copying;
    u64 blk;
    int woken;
    int cowed_at_queue, copying_at_queue, queued_at_queue;
};

int hand_over_probe_wake(struct wait_queue_entry *wq, unsigned, int, void *)
{
    HandOverProbe *p = container_of(wq, HandOverProbe, wq);
    if (p->woken++)
        return 0;
    p->cowed_at_queue = spbm_check_bit(p->cs->cowed, p->blk);
    p->copying_at_queue = spbm_check_bit(p->cs->copying, p->blk);
    p->queued_at_queue = atomic_read(&p->cs->thread_info->io_threads[0]->bio_list_count);
    p->copying = p->cs->copying;
    p->cs->copying = p->cs->cowed;
    return 0;
}

TEST_F(RoutingTest, ASnapshotWriteIsQueuedThenCowedThenNoLongerCopying)
{
    const u64 blk = 7;
    struct io_thread *iot = cs_->thread_info->io_threads[0];
    HandOverProbe p = {};
    p.cs = cs_;
    p.blk = blk;
    p.wq.func = hand_over_probe_wake;
    INIT_LIST_HEAD(&p.wq.entry);
    add_wait_queue(&iot->io_wait, &p.wq);

    TBio w(vsk_disk(cs_), blk * 8, 4096, REQ_OP_WRITE, 0x3C);
    submit_bio(w.bio); // a whole untouched block: claimed and queued, no copy
    remove_wait_queue(&iot->io_wait, &p.wq);
    cs_->copying = p.copying;
    ASSERT_EQ(p.woken, 1);
    EXPECT_EQ(p.queued_at_queue, 1) << "queued";
    EXPECT_EQ(p.copying_at_queue, 1) << "still copying when queued";
    EXPECT_EQ(p.cowed_at_queue, 0) << "not yet cowed when queued";
    EXPECT_EQ(bit(cs_->cowed, blk), 0)
        << "copying was cleared before cowed was set: a read in between goes to the device";
    // The bits where the hand-over would have left them.
    spbm_set_bit(cs_->cowed, blk);
    spbm_unset_bit(cs_->copying, blk);

    EXPECT_THAT(disk_requests(), IsEmpty());
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, BLK_STS_OK);
    TBio r(vsk_disk(cs_), blk * 8, 4096, REQ_OP_READ);
    submit_bio(r.bio);
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.data(), std::vector<unsigned char>(4096, 0x3C));
}

// ---- Cutting --------------------------------------------------------------------------------

TEST_F(RoutingTest, A16KiBReadIsCutWhereItsRoutingChanges)
{
    spbm_set_bit(cs_->cowed, 1);
    backing_.bytes.clear();
    for (unsigned int i = 0; i < 4096; i++)
        backing_.bytes[4096 + i] = 0x77;

    TBio b(vsk_disk(cs_), 0, 16384, REQ_OP_READ);
    submit_bio(b.bio);
    // Block 0 alone, block 1 from the backing file, blocks 2 and 3 as one run.
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + 0, 4096},
                                             Queued{REQ_OP_READ, kStart + 16, 8192}));
    EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_READ, 8, 4096}));
    EXPECT_FALSE(b.done); // the request completes after its last piece
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    std::vector<unsigned char> want = original(0, 16384);
    memset(want.data() + 4096, 0x77, 4096);
    EXPECT_EQ(b.data(), want);
    for (u64 blk = 0; blk < 4; blk++)
        EXPECT_EQ(bit(cs_->reading, blk), 0) << blk;
}

TEST_F(RoutingTest, AnUnalignedReadOfIntactBlocksIsForwardedWhole)
{
    host::set_completion(disk_, host::completion::held);
    TBio b(vsk_disk(cs_), 6, 8192 + 1024, REQ_OP_READ);
    submit_bio(b.bio);
    ASSERT_TRUE(host::wait_held(disk_, 1));
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + 6, 9216}));
    // Every block the run touches, the partial first and last ones too, is held reading.
    for (u64 blk = 0; blk < 4; blk++)
        EXPECT_EQ(bit(cs_->reading, blk), blk < 3 ? 1 : 0) << blk;
    EXPECT_EQ(host::complete_all_held(disk_), 1u);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    EXPECT_EQ(b.data(), original(3072, 9216));
    for (u64 blk = 0; blk < 3; blk++)
        EXPECT_EQ(bit(cs_->reading, blk), 0) << blk;
}

TEST_F(RoutingTest, AnUnalignedLongReadIsCutAtTheBoundariesOfASavedBlock)
{
    spbm_set_bit(cs_->cowed, 1);
    backing_.bytes.clear();
    for (unsigned int i = 0; i < 4096; i++)
        backing_.bytes[4096 + i] = 0x66;

    TBio b(vsk_disk(cs_), 6, 8192 + 1024, REQ_OP_READ);
    submit_bio(b.bio);
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + 6, 1024},
                                             Queued{REQ_OP_READ, kStart + 16, 4096}));
    EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_READ, 8, 4096}));
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    std::vector<unsigned char> want = original(3072, 9216);
    memset(want.data() + 1024, 0x66, 4096);
    EXPECT_EQ(b.data(), want);
}

TEST_F(RoutingTest, AReadFromSector4OfAnIntactBlockIsOnePiece)
{
    TBio b(vsk_disk(cs_), 4, 4096, REQ_OP_READ);
    submit_bio(b.bio);
    ASSERT_TRUE(b.wait());
    EXPECT_EQ(b.status, BLK_STS_OK);
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + 4, 4096}));
    EXPECT_EQ(b.data(), original(2048, 4096));
}

// A run's read holds every block of it: a write to a block in its middle waits until the
// run's data is read, then copies the block as it was.
TEST_F(RoutingTest, AWriteRacingARunsReadKeepsTheSnapshotExact)
{
    host::set_completion(disk_, host::completion::held);
    TBio r(vsk_disk(cs_), 0, 16 * 4096, REQ_OP_READ);
    submit_bio(r.bio);
    ASSERT_TRUE(host::wait_held(disk_, 1));
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart, 16 * 4096}));

    const u64 blk = 7;
    TBio w(orig_disk(), kStart + blk * 8, 4096, REQ_OP_WRITE, 0x44);
    host::Thread writer = submit_async(w);
    msleep(50);
    EXPECT_FALSE(w.done);
    EXPECT_EQ(host::held(disk_).size(), 1u) << "the write copied or passed under the run's read";
    EXPECT_EQ(bit(cs_->copying, blk), 0);

    // From here on the disk completes at once: the run's read, then the write's copy read and
    // the write itself.
    host::set_completion(disk_, host::completion::sync);
    EXPECT_EQ(host::complete_all_held(disk_), 1u);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.status, BLK_STS_OK);
    EXPECT_EQ(r.data(), original(0, 16 * 4096));
    ASSERT_TRUE(w.wait());
    writer.join();
    EXPECT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(backing_.serve(cs_), 1);
    EXPECT_EQ(bit(cs_->cowed, blk), 1);

    TBio again(vsk_disk(cs_), 0, 16 * 4096, REQ_OP_READ);
    submit_bio(again.bio);
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.data(), original(0, 16 * 4096));
}

// ---- A copy in flight -----------------------------------------------------------------------

TEST_F(RoutingTest, AReadOfABlockBeingCopiedWaitsAndIsServedBehindTheCopy)
{
    host::set_completion(disk_, host::completion::held);
    const u64 blk = 2;
    TBio w(orig_disk(), kStart + blk * 8, 4096, REQ_OP_WRITE, 0x33);
    host::Thread writer = submit_async(w);
    ASSERT_TRUE(host::wait_held(disk_, 1)); // the copy's read
    EXPECT_EQ(bit(cs_->copying, blk), 1);

    TBio r(vsk_disk(cs_), blk * 8, 4096, REQ_OP_READ);
    host::Thread reader = submit_async(r);
    msleep(50);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(host::held(disk_).size(), 1u); // not forwarded

    // The copy read completes (only it: the write passes at once behind it and is held).
    EXPECT_TRUE(host::complete_held(disk_, host::held(disk_)[0].seq));
    // The reader returns once its bio is queued. It must stand behind the copy's write: served the
    // other way round, the model would have nothing for the block and fill the read with 0xEE.
    reader.join();
    EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_WRITE, blk * 8, 4096},
                                         Queued{REQ_OP_READ, blk * 8, 4096}));
    EXPECT_EQ(backing_.serve(cs_), 2);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.data(), original(blk * 4096, 4096));

    ASSERT_TRUE(host::wait_held(disk_, 1)); // the held write passes now
    host::complete_all_held(disk_);
    writer.join();
    ASSERT_TRUE(w.wait());
    EXPECT_EQ(w.status, BLK_STS_OK);
}

TEST_F(RoutingTest, AReadWaitingForAReadItsOwnTaskHoldsPluggedLetsThePlugGo)
{
    // The first read of block 5 is forwarded and waits on the task's plug, holding the
    // block's reading bit; the second read of the block must let the plug go while it waits.
    TBio r1(vsk_disk(cs_), 5 * 8, 4096, REQ_OP_READ);
    TBio r2(vsk_disk(cs_), 5 * 8, 4096, REQ_OP_READ);
    host::Thread t = host::spawn_thread(current, "plugged", [&] {
        struct blk_plug plug;
        // From here the task's requests gather on its plug until it is finished or the task
        // sleeps. If the second read waited without letting the plug go, the first would never be
        // sent, its bit would stay set, and blk_finish_plug would not be reached.
        blk_start_plug(&plug);
        submit_bio(r1.bio);
        EXPECT_EQ(bit(cs_->reading, 5), 1);
        // The disk completes requests synchronously in this test, so the plug is what keeps this
        // read from being done.
        EXPECT_FALSE(r1.done);
        submit_bio(r2.bio);
        blk_finish_plug(&plug);
    });
    t.join();
    ASSERT_TRUE(r1.wait());
    ASSERT_TRUE(r2.wait());
    EXPECT_EQ(r1.status, BLK_STS_OK);
    EXPECT_EQ(r2.status, BLK_STS_OK);
    EXPECT_EQ(r2.data(), original(5 * 4096, 4096));
    EXPECT_EQ(bit(cs_->reading, 5), 0);
}

// ---- Failures -------------------------------------------------------------------------------

TEST_F(RoutingTest, RequestsOfASessionInErrorFailAtOnce)
{
    invalidate_session(cs_, "TEST");
    // The requests span four blocks, yet each fails as a whole inside submit_bio, which is why
    // done is checked without waiting. Neither the invalidation nor the failed requests log a
    // line.
    for (unsigned int op : {REQ_OP_READ, REQ_OP_WRITE}) {
        TBio b(vsk_disk(cs_), 0, 16384, op);
        submit_bio(b.bio);
        ASSERT_TRUE(b.done);
        EXPECT_EQ(b.status, BLK_STS_IOERR);
    }
    EXPECT_THAT(disk_requests(), IsEmpty());
    EXPECT_THAT(queued(cs_), IsEmpty());
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(RoutingTest, ForwardInfoThatCannotBeHadReleasesTheBlock)
{
    // The bio is built before the fault is armed, so that its own allocations succeed. The task
    // filter limits the fault to allocations made by this submitting task.
    TBio b(vsk_disk(cs_), 8, 4096, REQ_OP_READ);
    host::fault_set_task_filter(current->pid);
    host::fault_fail_nth("kmalloc", 1);
    submit_bio(b.bio);
    host::fault_clear_all();
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.status, BLK_STS_IOERR);
    EXPECT_EQ(bit(cs_->reading, 1), 0);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre("vsk: ERROR: VIRT_REQUEST_READ: Failed to allocate fi."));
    // This failure costs just the one request; the two tests below expect the whole session to be
    // invalidated.
    EXPECT_TRUE(is_valid_session(cs_));
}

TEST_F(RoutingTest, ASplitThatFailsInvalidatesTheSession)
{
    // The saved second block ends the run of the first: the read must be cut there.
    spbm_set_bit(cs_->cowed, 1);
    TBio b(vsk_disk(cs_), 0, 8192, REQ_OP_READ);
    host::fault_set_task_filter(current->pid);
    host::fault_fail_nth("bio", 1);
    submit_bio(b.bio);
    host::fault_clear_all();
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.status, BLK_STS_IOERR);
    EXPECT_STREQ(cs_->errorMsg, "VIRT FILE SPLIT");
    EXPECT_THAT(disk_requests(), IsEmpty());
    EXPECT_EQ(bit(cs_->reading, 0), 0);
}

TEST_F(RoutingTest, AReadingBitThatCannotBeSetInvalidatesTheSession)
{
    // No earlier request has touched block 9. Its reading bit needs a page that cannot be had, and
    // without the bit the read must not be forwarded, so the request and the session both fail.
    TBio b(vsk_disk(cs_), 9 * 8, 4096, REQ_OP_READ);
    host::fault_set_task_filter(current->pid);
    host::fault_fail_always("page");
    submit_bio(b.bio);
    host::fault_clear_all();
    ASSERT_TRUE(b.done);
    EXPECT_EQ(b.status, BLK_STS_IOERR);
    EXPECT_STREQ(cs_->errorMsg, "VIRT READ BIT");
    EXPECT_THAT(vsk::log_texts(),
                ::testing::Contains("vsk: ERROR: Read failed to set reading bit 9"));
}

// ---- Claims ---------------------------------------------------------------------------------

// Waits (real time, bounded) until cond holds.
template <typename Cond> bool wait_real(Cond cond, int seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        msleep(1);
    }
    return true;
}

// The claims of the write path and of the snapshot device are made in the session's
// claim_lock with session_walk_lock shared: with session_list_lock held throughout (as a
// start, stop or query holds it), writers of the original device and readers of vsk<N> race
// on the same blocks, completions on the disk's own task, and all of them complete; every
// read sees the block as it was, and every block is saved with its old contents (a second
// claim after a write passed would save the writer's bytes over them).
TEST_F(RoutingTest, ClaimsAndSnapshotReadsRaceOnTheSameBlocksWithoutTheListLock)
{
    constexpr int kBlocks = 32, kWriters = 4, kReaders = 2;
    std::atomic<int> finished{0}, failed{0}, bad_reads{0};
    std::atomic<bool> serving{true};
    std::vector<host::Thread> tasks;

    host::set_completion(disk_, host::completion::thread);
    host::Thread server = host::spawn_kthread("backing", [&] {
        while (serving.load()) {
            backing_.serve(cs_);
            msleep(1);
        }
    });
    down(&session_list_lock);
    for (int w = 0; w < kWriters; w++)
        tasks.push_back(host::spawn_kthread("writer", [&, w] {
            for (int i = 0; i < kBlocks; i++) {
                u64 b = (u64)((i * (2 * w + 1) + w) % kBlocks);
                TBio t(orig_disk(), kStart + b * 8, 4096, REQ_OP_WRITE, (unsigned char)(0x10 + w));
                submit_bio(t.bio);
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
            }
            finished++;
        }));
    for (int r = 0; r < kReaders; r++)
        tasks.push_back(host::spawn_kthread("reader", [&, r] {
            for (int i = 0; i < kBlocks; i++) {
                u64 b = (u64)(r ? kBlocks - 1 - i : i);
                TBio t(vsk_disk(cs_), b * 8, 4096, REQ_OP_READ);
                submit_bio(t.bio);
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
                else if (t.data() != original(b * 4096, 4096))
                    bad_reads++;
            }
            finished++;
        }));
    bool all = wait_real([&] { return finished.load() == kWriters + kReaders; });
    up(&session_list_lock);
    for (auto &t : tasks)
        t.join();
    serving = false;
    server.join();
    EXPECT_TRUE(all) << "a request function waited for session_list_lock";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    backing_.serve(cs_);
    for (u64 b = 0; b < kBlocks; b++) {
        EXPECT_EQ(bit(cs_->cowed, b), 1) << b;
        EXPECT_EQ(bit(cs_->copying, b), 0) << b;
        EXPECT_EQ(bit(cs_->reading, b), 0) << b;
        std::vector<unsigned char> saved(4096);
        for (u64 i = 0; i < 4096; i++)
            saved[i] = backing_.bytes.count(b * 4096 + i) ? backing_.bytes[b * 4096 + i] : 0xEE;
        EXPECT_EQ(saved, original(b * 4096, 4096)) << "block " << b;
    }
    EXPECT_EQ(get_users(cs_), 0u);
}

// Reads of vsk<N> in runs race writers of the same blocks, completions on the disk's own task:
// every run read sees the blocks as they were, and every block is saved with its old contents.
TEST_F(RoutingTest, RunReadsRaceClaimsOnTheSameBlocks)
{
    constexpr int kBlocks = 64, kWriters = 4, kReaders = 3, kRun = 8;
    std::atomic<int> finished{0}, failed{0}, bad_reads{0};
    std::atomic<bool> serving{true};
    std::vector<host::Thread> tasks;

    host::set_completion(disk_, host::completion::thread);
    host::Thread server = host::spawn_kthread("backing", [&] {
        while (serving.load()) {
            backing_.serve(cs_);
            msleep(1);
        }
    });
    for (int w = 0; w < kWriters; w++)
        tasks.push_back(host::spawn_kthread("writer", [&, w] {
            for (int i = 0; i < kBlocks; i++) {
                u64 b = (u64)((i * (2 * w + 1) + w) % kBlocks);
                TBio t(orig_disk(), kStart + b * 8, 4096, REQ_OP_WRITE, (unsigned char)(0x10 + w));
                submit_bio(t.bio);
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
            }
            finished++;
        }));
    for (int r = 0; r < kReaders; r++)
        tasks.push_back(host::spawn_kthread("reader", [&, r] {
            for (int i = 0; i < kBlocks; i++) {
                // Runs at every offset, unaligned to the run length.
                u64 b = (u64)((i * 5 + r * 3) % (kBlocks - kRun));
                TBio t(vsk_disk(cs_), b * 8, kRun * 4096, REQ_OP_READ);
                submit_bio(t.bio);
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
                else if (t.data() != original(b * 4096, kRun * 4096))
                    bad_reads++;
            }
            finished++;
        }));
    bool all = wait_real([&] { return finished.load() == kWriters + kReaders; });
    for (auto &t : tasks)
        t.join();
    serving = false;
    server.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    backing_.serve(cs_);
    for (u64 b = 0; b < kBlocks; b++) {
        EXPECT_EQ(bit(cs_->cowed, b), 1) << b;
        EXPECT_EQ(bit(cs_->reading, b), 0) << b;
        std::vector<unsigned char> saved(4096);
        for (u64 i = 0; i < 4096; i++)
            saved[i] = backing_.bytes.count(b * 4096 + i) ? backing_.bytes[b * 4096 + i] : 0xEE;
        EXPECT_EQ(saved, original(b * 4096, 4096)) << "block " << b;
    }
    EXPECT_EQ(get_users(cs_), 0u);
}

// A stop races writers that claim blocks and copy them, completions on the disk's own task:
// the stop waits for the copies in flight, every write completes and reaches the disk, and
// the session goes with everything it held (copies still queued are completed by its
// release).
TEST_F(RoutingTest, AStopRacingClaimsWaitsForTheirCopiesAndEveryWritePasses)
{
    constexpr int kBlocks = 64, kWriters = 4;
    std::atomic<int> finished{0}, failed{0}, started{0};
    std::vector<host::Thread> tasks;

    host::set_completion(disk_, host::completion::thread);
    for (int w = 0; w < kWriters; w++)
        tasks.push_back(host::spawn_kthread("writer", [&, w] {
            for (int i = 0; i < kBlocks; i++) {
                u64 b = (u64)((i * (2 * w + 1) + w) % kBlocks);
                TBio t(orig_disk(), kStart + b * 8, 4096, REQ_OP_WRITE, (unsigned char)(0x10 + w));
                submit_bio(t.bio);
                started++;
                if (!t.wait() || t.status != BLK_STS_OK)
                    failed++;
            }
            finished++;
        }));
    EXPECT_TRUE(wait_real([&] { return started.load() >= 8; }));
    EXPECT_EQ(stop(cs_->clone_id), 0);
    cs_ = nullptr;
    bool all = wait_real([&] { return finished.load() == kWriters; });
    for (auto &t : tasks)
        t.join();
    EXPECT_TRUE(all);
    // A write that loaded the hook just before the stop restored the queue and looked its
    // target up after the record was gone fails (the hook's remaining window, docs/driver.md),
    // with its line; no other write fails.
    auto lines = vsk::log_texts();
    EXPECT_EQ(failed.load(), std::count(lines.begin(), lines.end(), "vsk: ERROR: MRF not found!"))
        << ::testing::PrintToString(lines);
    EXPECT_EQ(get_cow_session_count(), 0);
    std::vector<unsigned char> now(4096);
    for (u64 b = 0; b < kBlocks; b++) {
        ASSERT_TRUE(host::read_data(disk_, (kStart + b * 8) * 512, now.data(), now.size()));
        if (!failed.load()) {
            EXPECT_GE(now[0], 0x10) << "block " << b << " was not written";
            EXPECT_LT(now[0], 0x10 + kWriters) << "block " << b << " was not written";
        }
    }
}

// ---- Runs across bitmap pages ------------------------------------------------------------------

// 512-byte blocks, so that a partition of 16 MiB and a little more crosses the bitmaps' first
// page (32768 blocks).
class RunTest : public LifeTest
{
  protected:
    static constexpr u64 kPage = SPBM_BITS_PER_PAGE; // the first block of the second page
    static constexpr u64 kLen = kPage + 256;

    void SetUp() override
    {
        LifeTest::SetUp();
        if (HasFatalFailure())
            return;
        make_disk(512, {{kStart, kLen}});
        if (HasFatalFailure())
            return;
        original_.resize(kLen * 512);
        for (size_t i = 0; i < original_.size(); i++)
            original_[i] = (unsigned char)((i / 512) * 7 + (i % 251));
        ASSERT_TRUE(host::write_data(disk_, kStart * 512, original_.data(), original_.size()));
        cs_ = start(1);
        ASSERT_NE(cs_, nullptr);
        ASSERT_EQ(cs_->blk_size, 512u);
        host::clear_log(disk_);
        host::log_clear();
    }

    void TearDown() override
    {
        if (cs_)
            backing_.serve(cs_);
        LifeTest::TearDown();
    }

    std::vector<unsigned char> original(u64 byte, size_t len)
    {
        return {original_.begin() + byte, original_.begin() + byte + len};
    }

    struct cow_session *cs_ = nullptr;
    FakeBacking backing_;
    std::vector<unsigned char> original_;
};

TEST_F(RunTest, AReadAcrossSavedBlocksAndABitmapPageEqualsTheFreeze)
{
    // Two blocks saved by writes to the original device: one before the page boundary, one
    // after it.
    for (u64 blk : {kPage - 2, kPage + 1}) {
        TBio w(orig_disk(), kStart + blk, 512, REQ_OP_WRITE, 0x5A);
        submit_bio(w.bio);
        ASSERT_TRUE(w.wait());
        ASSERT_EQ(w.status, BLK_STS_OK);
    }
    EXPECT_EQ(backing_.serve(cs_), 2);
    host::clear_log(disk_);

    const u64 from = kPage - 64;
    TBio r(vsk_disk(cs_), from, 128 * 512, REQ_OP_READ);
    submit_bio(r.bio);
    // Intact, saved, intact across the page boundary, saved, intact.
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + from, 62 * 512},
                                             Queued{REQ_OP_READ, kStart + kPage - 1, 2 * 512},
                                             Queued{REQ_OP_READ, kStart + kPage + 2, 62 * 512}));
    EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_READ, kPage - 2, 512},
                                         Queued{REQ_OP_READ, kPage + 1, 512}));
    EXPECT_EQ(backing_.serve(cs_), 2);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.status, BLK_STS_OK);
    EXPECT_EQ(r.data(), original(from * 512, 128 * 512));
    // Every reading bit is clear again, and the pages that held them are gone.
    EXPECT_EQ(cs_->reading->pt[0], nullptr);
    EXPECT_EQ(cs_->reading->pt[1], nullptr);
}

// A run of saved blocks across the page boundary goes to the I/O thread as one request,
// between the runs of intact blocks on either side.
TEST_F(RunTest, ARunOfSavedBlocksAcrossABitmapPageIsQueuedAsOneRequest)
{
    TBio w(orig_disk(), kStart + kPage - 3, 6 * 512, REQ_OP_WRITE, 0x5A);
    submit_bio(w.bio);
    ASSERT_TRUE(w.wait());
    ASSERT_EQ(w.status, BLK_STS_OK);
    EXPECT_EQ(backing_.serve(cs_), 6);
    host::clear_log(disk_);

    const u64 from = kPage - 8;
    TBio r(vsk_disk(cs_), from, 16 * 512, REQ_OP_READ);
    submit_bio(r.bio);
    EXPECT_THAT(disk_requests(), ElementsAre(Queued{REQ_OP_READ, kStart + from, 5 * 512},
                                             Queued{REQ_OP_READ, kStart + kPage + 3, 5 * 512}));
    EXPECT_THAT(queued(cs_), ElementsAre(Queued{REQ_OP_READ, kPage - 3, 6 * 512}));
    EXPECT_EQ(backing_.serve(cs_), 1);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(r.status, BLK_STS_OK);
    EXPECT_EQ(r.data(), original(from * 512, 16 * 512));
    EXPECT_EQ(cs_->reading->pt[0], nullptr);
    EXPECT_EQ(cs_->reading->pt[1], nullptr);
}

TEST_F(RunTest, AReadingBitThatCannotBeSetPastAPageBoundaryReleasesTheRun)
{
    // The run's first page gets its page; the second page's cannot be had.
    TBio r(vsk_disk(cs_), kPage - 4, 8 * 512, REQ_OP_READ);
    host::fault_set_task_filter(current->pid);
    host::fault_fail_nth("page", 2);
    submit_bio(r.bio);
    host::fault_clear_all();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, BLK_STS_IOERR);
    EXPECT_STREQ(cs_->errorMsg, "VIRT READ BIT");
    EXPECT_THAT(vsk::log_texts(),
                ::testing::Contains("vsk: ERROR: Read failed to set reading bit 32768"));
    for (u64 blk = kPage - 4; blk < kPage + 4; blk++)
        EXPECT_EQ(bit(cs_->reading, blk), 0) << blk;
    EXPECT_EQ(cs_->reading->pt[0], nullptr);
    EXPECT_THAT(disk_requests(), IsEmpty());
}

} // namespace
