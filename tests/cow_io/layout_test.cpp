// The backing-file layout and the processing of one bio: slots in order of first write,
// zeroing of a new slot, whole blocks and 512-byte pieces, and every failure's lines.
#include "cow_io_fixture.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace cow_io_test
{
namespace
{

constexpr u32 kBlk = 4096;

// Sector of block b with 4096-byte blocks.
constexpr sector_t sec(u64 b)
{
    return b * 8;
}

class LayoutTest : public CowIoTest
{
  protected:
    void SetUp() override
    {
        CowIoTest::SetUp();
        cs_ = make_session(kBlk, 3, false);
        make_em();
    }

    // The write buffer's window reaches the file (the thread never does this itself).
    void flush()
    {
        ASSERT_GE(flush_ub(file_, &ubwrite_, 1), 0);
    }

    struct cow_session *cs_ = nullptr;
};

TEST_F(LayoutTest, ChunksGetSlotsInTheOrderOfTheirFirstWriteAndSlotsStartZeroed)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    bytes a = pattern(kBlk, 1), b = pattern(kBlk, 2);
    auto w1 = write_bio(sec(229), a);
    process(cs_, *w1);
    EXPECT_EQ(w1->ends, 1);
    EXPECT_EQ(w1->status, BLK_STS_OK);
    ASSERT_NE(extent_search(em_, 7), nullptr);
    EXPECT_EQ(extent_search(em_, 7)->value, 0u);
    EXPECT_EQ(pos_, 1u);

    auto w2 = write_bio(sec(70), b);
    process(cs_, *w2);
    EXPECT_EQ(w2->status, BLK_STS_OK);
    ASSERT_NE(extent_search(em_, 2), nullptr);
    EXPECT_EQ(extent_search(em_, 2)->value, 1u);
    EXPECT_EQ(pos_, 2u);

    // A block of a slotted chunk that was never written reads as zeros.
    auto r = read_bio(sec(230), {kBlk});
    process(cs_, *r);
    EXPECT_EQ(r->status, BLK_STS_OK);
    EXPECT_EQ(r->data(), bytes(kBlk, 0));
    // And the written ones read back, from the buffers or the file.
    auto r1 = read_bio(sec(229), {kBlk});
    process(cs_, *r1);
    EXPECT_EQ(r1->data(), a);

    flush();
    bytes expect(2 * kSlot, 0);
    std::copy(a.begin(), a.end(), expect.begin() + 20480);
    std::copy(b.begin(), b.end(), expect.begin() + kSlot + 6 * kBlk);
    EXPECT_EQ(file_bytes(), expect);
    // One zeroing per slot, each through fallocate.
    std::vector<host::file_io> zeroing;
    for (const auto &io : host::file_trace(file_))
        if (io.op == host::file_io::fallocate)
            zeroing.push_back(io);
    EXPECT_THAT(zeroing,
                ElementsAre(host::file_io{host::file_io::fallocate, 0, kSlot, 0, 0x10},
                            host::file_io{host::file_io::fallocate, kSlot, kSlot, 0, 0x10}));
    EXPECT_EQ(is_valid_session(cs_), 1);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(LayoutTest, ReadOfAChunkWithoutSlotIsAnErrorNotZeros)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    auto w1 = write_bio(sec(229), pattern(kBlk, 1));
    auto w2 = write_bio(sec(70), pattern(kBlk, 2));
    process(cs_, *w1);
    process(cs_, *w2);
    host::log_clear();

    auto r = read_bio(sec(5000), {kBlk});
    process(cs_, *r);
    EXPECT_EQ(r->ends, 1);
    EXPECT_EQ(r->status, BLK_STS_IOERR);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("READ BEFORE WRITE: blk: 5000, RW: 0, POS: 2"),
                            err("Failed to do IO on block, return value -1 expected 4096"),
                            err("Failed to do file io!")));
    EXPECT_EQ(is_error(cs_), 1);
    EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");

    // From now on nothing touches the file.
    host::file_trace_clear(file_);
    auto w3 = write_bio(sec(229), pattern(kBlk, 3));
    process(cs_, *w3);
    EXPECT_EQ(w3->status, BLK_STS_IOERR);
    EXPECT_THAT(host::file_trace(file_), IsEmpty());
}

TEST_F(LayoutTest, PiecesOfABlockGoToTheirSectorsOffsets)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    bytes whole = pattern(kBlk, 1);
    process(cs_, *write_bio(sec(229), whole));

    // The second sector of block 229.
    bytes s = pattern(512, 2);
    auto w = write_bio(1833, s);
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_OK);
    std::copy(s.begin(), s.end(), whole.begin() + 512);

    // One block in two 2048-byte segments: two runs of four pieces.
    bytes split = pattern(kBlk, 3);
    auto w2 = write_bio(sec(231), split, {2048, 2048});
    process(cs_, *w2);
    EXPECT_EQ(w2->status, BLK_STS_OK);
    auto r = read_bio(sec(231), {2048, 2048});
    process(cs_, *r);
    EXPECT_EQ(r->data(), split);

    flush();
    EXPECT_EQ(file_range(20480, kBlk), whole);
    EXPECT_EQ(file_range(20480 + 2 * kBlk, kBlk), split);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(LayoutTest, SegmentAtSector1836IsFourPiecesAtTheBlocksSecondHalf)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    process(cs_, *write_bio(sec(229), bytes(kBlk, 0x11)));
    auto tb = write_bio(1836, pattern(2048, 4));
    struct bio_vec bv = tb->bio->bi_io_vec[0];
    EXPECT_EQ(processBVEC(cs_, &pos_, &ubread_, &ubwrite_, em_, file_, 1, 1836, &bv), 2048u);
    flush();
    EXPECT_EQ(file_range(20480 + 2048, 2048), pattern(2048, 4));
    EXPECT_EQ(file_range(20480, 2048), bytes(2048, 0x11));
    // The bio was driven segment by segment here, not completed.
    tb->bio->bi_status = BLK_STS_OK;
    bio_endio(tb->bio);
}

// The write buffer in blocks: 1 makes every zero block its own file write, 2 pairs them.
class NoFallocateTest : public LayoutTest, public ::testing::WithParamInterface<u32>
{
};

TEST_P(NoFallocateTest, ASlotIsZeroedBy32BlockWritesThroughTheWriteBufferBeforeTheBlock)
{
    const u32 wblocks = GetParam();
    open_file(false);
    stage((int)((1 + wblocks) * kBlk), kBlk);
    // Stale bytes where the slot goes: they must read as zeros afterwards.
    {
        int fd = ::open(path_.c_str(), O_WRONLY);
        bytes junk(kSlot, 0xee);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), (ssize_t)junk.size());
        ::close(fd);
    }
    bytes a = pattern(kBlk, 5);
    auto w = write_bio(sec(229), a);
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_OK);
    // 32 zero blocks reach the file a write-buffer-full at a time, in order.
    std::vector<host::file_io> expect;
    const u32 n = wblocks * kBlk;
    for (u32 off = 0; off < kSlot; off += n)
        expect.push_back(host::file_io{host::file_io::write, off, n, (long)n, 0});
    EXPECT_EQ(expect.size() * wblocks, 32u);
    // Then the block: a one-block write buffer is full with it and writes it out at once.
    if (wblocks == 1)
        expect.push_back(host::file_io{host::file_io::write, 20480, kBlk, (long)kBlk, 0});
    EXPECT_EQ(host::file_trace(file_), expect);
    // The block is in the write buffer's window, after the zeros.
    EXPECT_EQ(ubwrite_.file_pos, 20480 + kBlk);
    flush();
    bytes slot(kSlot, 0);
    std::copy(a.begin(), a.end(), slot.begin() + 20480);
    EXPECT_EQ(file_bytes(), slot);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WriteBuffer, NoFallocateTest, ::testing::Values(1u, 2u));

TEST_F(LayoutTest, FailingFallocateFallsBackToWrites)
{
    host::file_faults faults;
    faults.fallocate_error = -EIO;
    open_file(true, host::file_ops::rw, faults);
    stage(3 * kBlk, kBlk);
    auto w = write_bio(sec(229), pattern(kBlk, 6));
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_OK);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("FALLOCATE FAILED!")));
    size_t writes = 0;
    for (const auto &io : host::file_trace(file_))
        writes += io.op == host::file_io::write;
    EXPECT_EQ(writes, 16u);
    EXPECT_EQ(is_valid_session(cs_), 1);
}

TEST_F(LayoutTest, ZeroingWithFallocateDropsAStaleReadWindow)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    {
        int fd = ::open(path_.c_str(), O_WRONLY);
        bytes junk(2 * kSlot, 0xee);
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), (ssize_t)junk.size());
        ::close(fd);
    }
    process(cs_, *write_bio(sec(229), pattern(kBlk, 7))); // chunk 7 -> slot 0, zeroed
    // The last sector of chunk 7: the read window reaches 3584 bytes into slot 1's range,
    // still holding the stale bytes there.
    auto r1 = read_bio(sec(255) + 7, {512});
    process(cs_, *r1);
    EXPECT_EQ(r1->data(), bytes(512, 0));
    ASSERT_GT(ubread_.file_pos, (loff_t)kSlot);

    process(cs_, *write_bio(sec(70), pattern(kBlk, 8))); // chunk 2 -> slot 1, zeroed
    auto r2 = read_bio(sec(64), {512});                  // first sector of slot 1
    process(cs_, *r2);
    EXPECT_EQ(r2->status, BLK_STS_OK);
    EXPECT_EQ(r2->data(), bytes(512, 0));
}

TEST_F(LayoutTest, ASegmentOf1000BytesDoesOnePieceAndFails)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    bytes data = pattern(1000, 9);
    auto w = write_bio(sec(229), data);
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("Failed to do file io!")));
    EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
    // The one 512-byte piece was done.
    flush();
    EXPECT_EQ(file_range(20480, 512), bytes(data.begin(), data.begin() + 512));
}

TEST_F(LayoutTest, ABioAfterTheSessionFailedLeavesTheFileAlone)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    invalidate_session(cs_, "SOMETHING ELSE");
    auto w = write_bio(sec(229), pattern(kBlk, 1));
    process(cs_, *w);
    EXPECT_EQ(w->ends, 1);
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_THAT(host::file_trace(file_), IsEmpty());
    EXPECT_EQ(pos_, 0u);
    EXPECT_STREQ(cs_->errorMsg, "SOMETHING ELSE");
    // A stopping session alike.
    struct cow_session *other = make_session(kBlk, 4, false);
    atomic_inc(&other->sd);
    auto w2 = write_bio(sec(229), pattern(kBlk, 1));
    process(other, *w2);
    EXPECT_EQ(w2->status, BLK_STS_IOERR);
    EXPECT_THAT(host::file_trace(file_), IsEmpty());
    EXPECT_EQ(is_error(other), 0);
}

TEST_F(LayoutTest, RequestsWithoutDataAreNotSupportedAndChangeNothing)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    for (unsigned op : {REQ_OP_DISCARD, REQ_OP_SECURE_ERASE, REQ_OP_WRITE_ZEROES}) {
        auto tb = TestBio::sized(op, sec(229), 8 * kBlk);
        process(cs_, *tb);
        EXPECT_EQ(tb->ends, 1) << op;
        EXPECT_EQ(tb->status, BLK_STS_NOTSUPP) << op;
    }
    auto same = std::make_unique<TestBio>(REQ_OP_WRITE_SAME, sec(229), std::vector<unsigned>{kBlk});
    process(cs_, *same);
    EXPECT_EQ(same->status, BLK_STS_NOTSUPP);
    // An empty write (a flush) is done at once.
    auto flush_bio = TestBio::sized(REQ_OP_WRITE, 0, 0);
    flush_bio->bio->bi_opf |= REQ_PREFLUSH;
    process(cs_, *flush_bio);
    EXPECT_EQ(flush_bio->status, BLK_STS_OK);
    EXPECT_THAT(host::file_trace(file_), IsEmpty());
    EXPECT_EQ(pos_, 0u);
    EXPECT_EQ(is_valid_session(cs_), 1);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

TEST_F(LayoutTest, AnUnmappedPageOfTheStagingBufferFailsTheTransfer)
{
    open_file(true);
    stage(3 * kBlk, kBlk);
    // The write buffer's second page goes away.
    ASSERT_EQ(host::user_unmap(staging_ + 2 * kBlk, kBlk), 0);
    process(cs_, *write_bio(sec(229), pattern(kBlk, 1))); // first page of ubwrite: fine
    auto w = write_bio(sec(230), pattern(kBlk, 2));       // second page: unmapped
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
    EXPECT_THAT(vsk::log_texts(), ::testing::Contains(err("Failed to do file io!")));
    staging_len_ = 2 * kBlk; // what is still mapped
}

TEST_F(LayoutTest, MapAndZeroFailuresHaveTheirLines)
{
    open_file(false);
    stage(3 * kBlk, kBlk);
    // No extent node: the block path and the sector path.
    host::fault_fail_nth("cache:j4_extent_node", 1);
    auto w = write_bio(sec(229), pattern(kBlk, 1));
    process(cs_, *w);
    EXPECT_EQ(w->status, BLK_STS_IOERR);
    EXPECT_EQ(pos_, 0u);
    auto texts = vsk::log_texts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[texts.size() - 3], err("processBlocks: Failed to add extent 7 -> 0 "));
    EXPECT_EQ(texts[texts.size() - 2],
              err("Failed to do IO on block, return value -1 expected 4096"));
    EXPECT_EQ(texts.back(), err("Failed to do file io!"));

    struct cow_session *cs2 = make_session(kBlk, 4, false);
    host::log_clear();
    // The zero fill's page cannot be had (both tries): the slot stays taken.
    auto w2 = write_bio(1833, pattern(512, 1));
    host::fault_fail_always("page");
    process(cs2, *w2);
    host::fault_clear_all();
    EXPECT_EQ(w2->status, BLK_STS_IOERR);
    EXPECT_EQ(pos_, 1u);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("zeroBlock: Failed to allocate page!"),
                            err("processSectors: Failed to zero out extent 7 -> 0"),
                            err("Failed to do file io!")));
}

} // namespace
} // namespace cow_io_test
