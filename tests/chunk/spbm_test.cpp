// The sparse bitmap: sizing, bit addressing, the page life cycle with its spare page, the
// results and log lines of every failure, and page accounting.
#include "chunk_fixture.h"

#include <linux/mm.h>

#include <bit>
#include <random>

using namespace chunk_test;

namespace
{

constexpr u64 kDiv = 32768;

class SpbmTest : public ChunkTest
{
  protected:
    void TearDown() override
    {
        host::fault_clear_all();
        free_spbm(bm_);
        bm_ = nullptr;
        ChunkTest::TearDown();
    }

    void make(u64 bits)
    {
        ASSERT_EQ(init_spbm(&bm_, bits), 0);
        ASSERT_NE(bm_, nullptr);
    }

    // Set-bit count of the page holding bit, or -1 when the page is absent.
    long count_of(u64 bit) const
    {
        struct page *p = bm_->pt[bit / kDiv];
        return p ? (long)page_private(p) : -1;
    }
    const u8 *bytes_of(u64 bit) const
    {
        return (const u8 *)page_address(bm_->pt[bit / kDiv]);
    }

    struct sp_bitmap *bm_ = nullptr;
};

struct SizeCase {
    u64 bits;
    u32 pages;
};

class SpbmSizeTest : public SpbmTest, public ::testing::WithParamInterface<SizeCase>
{
};

TEST_P(SpbmSizeTest, TableIsQuotientPlusOneAndEmpty)
{
    const SizeCase c = GetParam();
    make(c.bits);
    EXPECT_EQ(bm_->pages, c.pages);
    EXPECT_EQ(bm_->div, 32768u);
    EXPECT_EQ(bm_->bits, c.bits);
    EXPECT_EQ(bm_->cache, nullptr);
    for (u32 i = 0; i < bm_->pages; i++)
        EXPECT_EQ(bm_->pt[i], nullptr) << i;
    // Record and table only; no page up front.
    EXPECT_EQ(kmalloc_alive(), 2);
    EXPECT_EQ(pages_alive(), 0);
    EXPECT_TRUE(host::log_records().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpbmSizeTest,
                         ::testing::Values(SizeCase{0, 1}, SizeCase{1, 1}, SizeCase{32767, 1},
                                           SizeCase{32768, 2}, SizeCase{32769, 2},
                                           SizeCase{65536, 3}, SizeCase{10 * kDiv + 5, 11}));

TEST_F(SpbmTest, ZeroBitsRejectsEveryBitNumber)
{
    make(0);
    EXPECT_EQ(spbm_check_bit(bm_, 0), -1);
    EXPECT_EQ(spbm_unset_bit(bm_, 0), -1);
    EXPECT_EQ(spbm_set_bit(bm_, 0), -1);
    EXPECT_EQ(spbm_check_bit(bm_, ~0ULL), -1);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            err_line("SET BIT OUT OF RANGE 0 >=  0"),
                            err_line("SET BIT OUT OF RANGE 0 >=  0"),
                            err_line("SET BIT OUT OF RANGE 0 >=  0"),
                            err_line("SET BIT OUT OF RANGE 18446744073709551615 >=  0"),
                        }));
    EXPECT_EQ(bm_->pt[0], nullptr);
}

TEST_F(SpbmTest, RangeEdgesOnAFreshBitmap)
{
    make(100000);
    EXPECT_EQ(spbm_check_bit(bm_, 99999), 0);
    EXPECT_EQ(pages_alive(), 0);
    EXPECT_TRUE(host::log_records().empty());

    EXPECT_EQ(spbm_check_bit(bm_, 100000), -1);
    EXPECT_EQ(spbm_unset_bit(bm_, 100000), -1);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            err_line("SET BIT OUT OF RANGE 100000 >=  100000"),
                            err_line("SET BIT OUT OF RANGE 100000 >=  100000"),
                        }));
    EXPECT_EQ(pages_alive(), 0);
}

// The write path counts any nonzero look as a set bit and asks either look about the same
// block: both answer alike for every bit number, a bit past the end (-1) included, with the
// same line, and neither changes the bitmap.
TEST_F(SpbmTest, LocklessAndLockedLooksAnswerAlike)
{
    make(kDiv + 100);
    ASSERT_EQ(spbm_set_bit(bm_, 7), 1);
    ASSERT_EQ(spbm_set_bit(bm_, kDiv + 99), 1);
    host::log_clear();
    struct look {
        u64 bit;
        int answer;
    };
    for (const look &l :
         {look{0, 0}, look{7, 1}, look{kDiv + 98, 0}, look{kDiv + 99, 1}, look{kDiv + 100, -1},
          look{kDiv + 101, -1}, look{2 * kDiv + 5, -1}, look{~0ULL, -1}}) {
        EXPECT_EQ(spbm_check_bit(bm_, l.bit), l.answer) << l.bit;
        EXPECT_EQ(spbm_bit_is_set_lockless(bm_, l.bit), l.answer) << l.bit;
        std::vector<std::string> lines;
        if (l.answer < 0)
            lines.assign(2, err_line("SET BIT OUT OF RANGE " + std::to_string(l.bit) +
                                     " >=  " + std::to_string(kDiv + 100)));
        EXPECT_EQ(logged(), lines) << l.bit;
        host::log_clear();
    }
    EXPECT_EQ(count_of(0), 1);
    EXPECT_EQ(count_of(kDiv), 1);
    EXPECT_EQ(bm_->pages, 2u);
}

// Runs of bits across a page boundary: found, set and cleared as bit by bit would, pages
// installed and given back, the range's end counted as a set bit.
TEST_F(SpbmTest, RunsAcrossAPageBoundaryAnswerAsBitByBit)
{
    make(2 * kDiv + 10);
    EXPECT_EQ(spbm_set_range(bm_, kDiv - 3, 7), 7u);
    for (u64 b = kDiv - 5; b < kDiv + 6; b++)
        EXPECT_EQ(spbm_check_bit(bm_, b), b >= kDiv - 3 && b < kDiv + 4 ? 1 : 0) << b;
    EXPECT_EQ(count_of(0), 3);
    EXPECT_EQ(count_of(kDiv), 4);

    struct find {
        u64 from, to, found;
    };
    for (const find &f : {find{0, kDiv, kDiv - 3}, find{kDiv - 100, kDiv - 3, kDiv - 3},
                          find{kDiv + 4, 2 * kDiv, 2 * kDiv}, find{kDiv + 3, kDiv + 9, kDiv + 3},
                          find{2 * kDiv, 3 * kDiv, 2 * kDiv + 10},
                          find{2 * kDiv + 10, 2 * kDiv + 20, 2 * kDiv + 10}, find{5, 5, 5}}) {
        EXPECT_EQ(spbm_find_set(bm_, f.from, f.to), f.found) << f.from << ".." << f.to;
        EXPECT_EQ(spbm_find_set_lockless(bm_, f.from, f.to), f.found) << f.from << ".." << f.to;
    }
    EXPECT_EQ(logged(), std::vector<std::string>{});

    spbm_unset_range(bm_, kDiv - 3, 5);
    EXPECT_EQ(count_of(0), -1) << "the first page's last bit went: the page is given back";
    EXPECT_EQ(count_of(kDiv), 2);
    EXPECT_EQ(spbm_find_set(bm_, 0, 2 * kDiv), kDiv + 2);
    spbm_unset_range(bm_, kDiv + 2, kDiv);
    EXPECT_EQ(count_of(kDiv), -1);
    EXPECT_EQ(spbm_find_set(bm_, 0, 2 * kDiv + 10), 2 * kDiv + 10);
}

TEST_F(SpbmTest, ARunWhoseSecondPageCannotBeHadStopsAtThatPage)
{
    make(2 * kDiv);
    host::fault_fail_nth("page", 2);
    EXPECT_EQ(spbm_set_range(bm_, kDiv - 2, 4), 2u);
    host::fault_clear_all();
    EXPECT_EQ(logged(), std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")});
    EXPECT_EQ(count_of(0), 2);
    EXPECT_EQ(count_of(kDiv), -1);
    spbm_unset_range(bm_, kDiv - 2, 2);
    EXPECT_EQ(count_of(0), -1);
}

TEST_F(SpbmTest, OutOfRangeSetChangesNoBit)
{
    make(40000);
    // The spare is secured before the range test: with no page to be had the set reports
    // the allocation failure.
    host::fault_fail_nth("page", 1);
    EXPECT_EQ(spbm_set_bit(bm_, 40000), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")}));
    host::log_clear();

    EXPECT_EQ(spbm_set_bit(bm_, 40000), -1);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{err_line("SET BIT OUT OF RANGE 40000 >=  40000")}));
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_EQ(bm_->pt[1], nullptr);
    // The spare it secured first is kept for the next set, which then allocates nothing.
    EXPECT_NE(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 1);
    EXPECT_EQ(spbm_set_bit(bm_, 39999), 1);
    EXPECT_EQ(pages_alive(), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 39999), 1);
}

TEST_F(SpbmTest, LastBitOfTheRangeIsUsable)
{
    make(65537); // table of 3: bit 65536 is alone in the last page
    EXPECT_EQ(spbm_set_bit(bm_, 65536), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 65536), 1);
    EXPECT_NE(bm_->pt[2], nullptr);
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_EQ(bm_->pt[1], nullptr);
    EXPECT_EQ(count_of(65536), 1);
}

// Bit b: page b / 32768, byte (b % 32768) / 8, bit (b % 32768) % 8 from the least significant.
TEST_F(SpbmTest, BitAddressingInsideThePage)
{
    make(3 * kDiv);
    ASSERT_EQ(spbm_set_bit(bm_, 9), 1);
    ASSERT_EQ(spbm_set_bit(bm_, kDiv + 7), 1);
    ASSERT_EQ(spbm_set_bit(bm_, kDiv + 32767), 1);
    ASSERT_EQ(spbm_set_bit(bm_, 2 * kDiv), 1);

    const u8 *p0 = bytes_of(0);
    EXPECT_EQ(p0[1], 0x02);
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        if (i != 1) {
            ASSERT_EQ(p0[i], 0) << i;
        }
    }
    const u8 *p1 = bytes_of(kDiv);
    EXPECT_EQ(p1[0], 0x80);
    EXPECT_EQ(p1[4095], 0x80);
    EXPECT_EQ(bytes_of(2 * kDiv)[0], 0x01);
    EXPECT_EQ(count_of(0), 1);
    EXPECT_EQ(count_of(kDiv), 2);
    EXPECT_EQ(count_of(2 * kDiv), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 8), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 10), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 9), 1);
}

TEST_F(SpbmTest, RepeatedSetAndClearDoNotMoveTheCount)
{
    make(kDiv);
    EXPECT_EQ(spbm_set_bit(bm_, 100), 1);
    EXPECT_EQ(spbm_set_bit(bm_, 100), 1);
    EXPECT_EQ(count_of(100), 1);
    EXPECT_EQ(spbm_set_bit(bm_, 101), 1);
    EXPECT_EQ(count_of(100), 2);

    // Clearing a clear bit of a present page leaves page and count alone.
    struct page *page = bm_->pt[0];
    EXPECT_EQ(spbm_unset_bit(bm_, 5), 1);
    EXPECT_EQ(spbm_unset_bit(bm_, 5), 1);
    EXPECT_EQ(bm_->pt[0], page);
    EXPECT_EQ(count_of(100), 2);

    EXPECT_EQ(spbm_unset_bit(bm_, 101), 1);
    EXPECT_EQ(spbm_unset_bit(bm_, 101), 1);
    EXPECT_EQ(count_of(100), 1);
    EXPECT_EQ(bm_->pt[0], page);

    // One clear of the twice-set bit releases the page.
    EXPECT_EQ(spbm_unset_bit(bm_, 100), 1);
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_EQ(spbm_check_bit(bm_, 100), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 0), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 32767), 0);
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(SpbmTest, ClearOfAnAbsentPageAllocatesNothing)
{
    make(4 * kDiv);
    host::fault_reset_counts();
    EXPECT_EQ(spbm_unset_bit(bm_, 3 * kDiv + 1), 1);
    EXPECT_EQ(host::fault_count("page"), 0u);
    EXPECT_EQ(pages_alive(), 0);
    EXPECT_EQ(bm_->cache, nullptr);
}

TEST_F(SpbmTest, SpareLifeCycle)
{
    make(2 * kDiv);
    // First set: a page is allocated and installed; nothing is left as spare.
    EXPECT_EQ(spbm_set_bit(bm_, 0), 1);
    struct page *first = bm_->pt[0];
    EXPECT_EQ(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 1);
    EXPECT_EQ(spbm_set_bit(bm_, kDiv), 1);
    struct page *second = bm_->pt[1];
    EXPECT_EQ(pages_alive(), 2);

    // Emptying the first page keeps it as the spare; emptying the second frees it.
    EXPECT_EQ(spbm_unset_bit(bm_, 0), 1);
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_EQ(bm_->cache, first);
    EXPECT_EQ(pages_alive(), 2);
    EXPECT_EQ(spbm_unset_bit(bm_, kDiv), 1);
    EXPECT_EQ(bm_->pt[1], nullptr);
    EXPECT_EQ(bm_->cache, first);
    EXPECT_EQ(pages_alive(), 1);
    (void)second;

    // The next set that opens a page takes the spare without allocating, and zeroes it.
    host::fault_reset_counts();
    EXPECT_EQ(spbm_set_bit(bm_, kDiv + 3), 1);
    EXPECT_EQ(host::fault_count("page"), 0u);
    EXPECT_EQ(bm_->pt[1], first);
    EXPECT_EQ(bm_->cache, nullptr);
    EXPECT_EQ(count_of(kDiv), 1);
    EXPECT_EQ(bytes_of(kDiv)[0], 0x08);

    // A set into a present page with no spare held still secures one, and keeps it.
    EXPECT_EQ(spbm_set_bit(bm_, kDiv + 4), 1);
    EXPECT_EQ(host::fault_count("page"), 1u);
    EXPECT_NE(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 2);
    // ... and the following sets reuse it.
    EXPECT_EQ(spbm_set_bit(bm_, kDiv + 5), 1);
    EXPECT_EQ(host::fault_count("page"), 1u);
    EXPECT_EQ(pages_alive(), 2);
}

// A page emptied and refilled must read clear everywhere except the new bit.
TEST_F(SpbmTest, ReusedSpareIsZeroed)
{
    make(2 * kDiv);
    for (u64 b = 0; b < 64; b++)
        ASSERT_EQ(spbm_set_bit(bm_, b), 1);
    // Dirty the spare's bytes the way a stale page would be.
    ASSERT_EQ(spbm_set_bit(bm_, kDiv + 1), 1);
    for (u64 b = 0; b < 64; b++)
        ASSERT_EQ(spbm_unset_bit(bm_, b), 1);
    ASSERT_NE(bm_->cache, nullptr);
    memset(page_address(bm_->cache), 0xff, PAGE_SIZE);
    ASSERT_EQ(spbm_unset_bit(bm_, kDiv + 1), 1);
    ASSERT_EQ(spbm_set_bit(bm_, 40), 1);
    for (u64 b = 0; b < kDiv; b++)
        ASSERT_EQ(spbm_check_bit(bm_, b), b == 40 ? 1 : 0) << b;
    EXPECT_EQ(count_of(0), 1);
}

// The read without the lock: set bits read 1; clear bits and absent pages read 0; a page
// that cannot be addressed reads 0 with its line; a dirty spare installed by a set shows only
// the bit that was set. (Out of range: LocklessAndLockedLooksAnswerAlike.)
TEST_F(SpbmTest, LocklessReadOfSetBits)
{
    make(2 * kDiv);
    EXPECT_EQ(spbm_bit_is_set_lockless(bm_, 5), 0) << "absent page";
    ASSERT_EQ(spbm_set_bit(bm_, 5), 1);
    EXPECT_EQ(spbm_bit_is_set_lockless(bm_, 5), 1);
    EXPECT_EQ(spbm_bit_is_set_lockless(bm_, 4), 0);
    EXPECT_EQ(spbm_bit_is_set_lockless(bm_, 2 * kDiv - 1), 0);
    EXPECT_TRUE(logged().empty());

    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(spbm_bit_is_set_lockless(bm_, 5), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("FAILED TO GET PAGE PTR!")}));
    host::fault_clear_all();

    ASSERT_EQ(spbm_set_bit(bm_, 6), 1) << "its page exists: the spare it secured is kept";
    ASSERT_NE(bm_->cache, nullptr);
    memset(page_address(bm_->cache), 0xff, PAGE_SIZE);
    ASSERT_EQ(spbm_set_bit(bm_, kDiv + 9), 1);
    for (u64 b = kDiv; b < 2 * kDiv; b++)
        ASSERT_EQ(spbm_bit_is_set_lockless(bm_, b), b == kDiv + 9 ? 1 : 0) << b;
}

TEST_F(SpbmTest, PageAllocationFailure)
{
    make(2 * kDiv);
    // Absent page, no spare: the set fails and leaves nothing behind.
    host::fault_fail_always("page");
    EXPECT_EQ(spbm_set_bit(bm_, 7), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 7), 0);
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_EQ(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")}));
    host::fault_clear_all();

    // Page present, no spare: the set still fails and the bit stays as it was.
    ASSERT_EQ(spbm_set_bit(bm_, 1), 1);
    ASSERT_EQ(bm_->cache, nullptr);
    host::log_clear();
    host::fault_fail_nth("page", 1);
    EXPECT_EQ(spbm_set_bit(bm_, 2), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")}));
    EXPECT_EQ(spbm_check_bit(bm_, 2), 0);
    EXPECT_EQ(count_of(1), 1);
    EXPECT_EQ(pages_alive(), 1);

    // With a spare held no allocation is needed, so a failing allocator does not matter.
    ASSERT_EQ(spbm_set_bit(bm_, 3), 1); // refills the spare
    ASSERT_NE(bm_->cache, nullptr);
    host::fault_fail_always("page");
    host::log_clear();
    EXPECT_EQ(spbm_set_bit(bm_, kDiv), 1);
    EXPECT_EQ(spbm_set_bit(bm_, 4), 0); // the spare went into page 1
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")}));
    EXPECT_EQ(spbm_check_bit(bm_, kDiv), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 4), 0);
}

// The page allocation of a set never sleeps and never logs the allocator's warning, so a set
// works in completion context and its failure is reported only by its own line.
TEST_F(SpbmTest, SetAndClearInCompletionContext)
{
    make(2 * kDiv);
    {
        host::AtomicSection irq("bio completion");
        EXPECT_EQ(spbm_set_bit(bm_, 5), 1);
        EXPECT_EQ(spbm_check_bit(bm_, 5), 1);
        host::fault_fail_always("page");
        EXPECT_EQ(spbm_set_bit(bm_, kDiv), 0);
        host::fault_clear_all();
        EXPECT_EQ(spbm_unset_bit(bm_, 5), 1);
    }
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("SET BIT ALLOC PAGE FAILURE")}));
    EXPECT_EQ(host::bug_report_count(), 0u);
}

TEST_F(SpbmTest, UnaddressablePageOnSetLeavesTheBitmapAsBefore)
{
    make(2 * kDiv);
    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(spbm_set_bit(bm_, 10), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("page_address has failed us!"),
                                                  err_line("SET BIT HAD ERROR!")}));
    // The freshly installed page goes back: no page in the table with a count of 0.
    EXPECT_EQ(bm_->pt[0], nullptr);
    EXPECT_NE(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 1);

    // Its bytes were never zeroed, yet the next set zeroes it on install: no stale bit
    // shows through.
    memset(page_address(bm_->cache), 0xff, PAGE_SIZE);
    EXPECT_EQ(spbm_set_bit(bm_, 11), 1);
    EXPECT_EQ(count_of(11), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 10), 0);
    EXPECT_EQ(spbm_check_bit(bm_, 12), 0);
    EXPECT_EQ(spbm_unset_bit(bm_, 11), 1);
    EXPECT_EQ(bm_->pt[0], nullptr);
}

TEST_F(SpbmTest, UnaddressablePageOnSetOfAPresentPage)
{
    make(kDiv);
    ASSERT_EQ(spbm_set_bit(bm_, 1), 1);
    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(spbm_set_bit(bm_, 2), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("page_address has failed us!"),
                                                  err_line("SET BIT HAD ERROR!")}));
    EXPECT_EQ(count_of(1), 1);
    EXPECT_EQ(spbm_check_bit(bm_, 2), 0);
}

TEST_F(SpbmTest, UnaddressablePageOnClearAndCheck)
{
    make(kDiv);
    ASSERT_EQ(spbm_set_bit(bm_, 1), 1);
    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(spbm_unset_bit(bm_, 1), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("page_address has failed us!"),
                                                  err_line("SET BIT HAD ERROR!")}));
    EXPECT_EQ(count_of(1), 1);

    host::log_clear();
    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(spbm_check_bit(bm_, 1), 0);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("FAILED TO GET PAGE PTR!")}));
    EXPECT_EQ(spbm_check_bit(bm_, 1), 1);

    // A check of an absent page addresses nothing.
    host::log_clear();
    host::fault_fail_always("page_address");
    EXPECT_EQ(spbm_unset_bit(bm_, 1), 0);
    host::fault_clear_all();
    EXPECT_EQ(spbm_unset_bit(bm_, 1), 1);
    host::log_clear();
    host::fault_fail_always("page_address");
    EXPECT_EQ(spbm_check_bit(bm_, 1), 0);
    EXPECT_EQ(spbm_unset_bit(bm_, 1), 1);
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(SpbmTest, InitOutOfMemoryLeavesNothing)
{
    struct sp_bitmap *const sentinel = reinterpret_cast<struct sp_bitmap *>(0x10);
    struct sp_bitmap *out = sentinel;
    int rc = 0;
    unsigned long n = host::fault_sweep(
        "kmalloc",
        [&] {
            out = sentinel;
            rc = init_spbm(&out, 5 * kDiv);
            if (rc == 0)
                free_spbm(out);
        },
        [&](unsigned long i) {
            EXPECT_EQ(rc, 1) << i;
            EXPECT_EQ(out, sentinel) << i;
            EXPECT_EQ(kmalloc_alive(), 0) << i;
        });
    EXPECT_EQ(n, 2u); // the record, then the table
    EXPECT_TRUE(host::log_records().empty());
}

// bits / 32768 + 1 must fit the 32-bit entry count; otherwise the table would be smaller
// than the range and in-range bits would land outside it.
TEST_F(SpbmTest, RangeTooLargeForTheTableIsRefused)
{
    for (u64 bits :
         {~0ULL, (u64)U32_MAX * kDiv, ((u64)U32_MAX + 1) * kDiv, (u64)U32_MAX * kDiv + kDiv - 1}) {
        struct sp_bitmap *out = nullptr;
        EXPECT_EQ(init_spbm(&out, bits), 1) << bits;
        EXPECT_EQ(out, nullptr) << bits;
    }
    EXPECT_EQ(kmalloc_alive(), 0);
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(SpbmTest, FreeReleasesEveryPageAndTheSpare)
{
    make(64 * kDiv);
    for (u64 p = 0; p < 64; p += 3)
        ASSERT_EQ(spbm_set_bit(bm_, p * kDiv + p), 1);
    ASSERT_EQ(spbm_set_bit(bm_, 5), 1); // leaves a spare
    ASSERT_NE(bm_->cache, nullptr);
    EXPECT_EQ(pages_alive(), 23);
    free_spbm(bm_);
    bm_ = nullptr;
    EXPECT_EQ(pages_alive(), 0);
    EXPECT_EQ(kmalloc_alive(), 0);
    free_spbm(nullptr);
}

// Random single-threaded walk against std::vector<bool>, checking the page invariants.
TEST_F(SpbmTest, MatchesAReferenceModel)
{
    const u64 bits = 6 * kDiv + 123;
    make(bits);
    std::vector<bool> model(bits);
    std::vector<long> counts(bm_->pages);
    std::mt19937_64 rng(12345);
    // Bits concentrated in a few spots per page so that pages fill and empty often.
    auto pick = [&] { return (rng() % bm_->pages) * kDiv + rng() % 16; };
    for (int i = 0; i < 20000; i++) {
        u64 b = pick();
        int r;
        switch (rng() % 3) {
        case 0:
            r = spbm_set_bit(bm_, b);
            if (b >= bits) {
                ASSERT_EQ(r, -1);
                break;
            }
            ASSERT_EQ(r, 1);
            counts[b / kDiv] += !model[b];
            model[b] = true;
            break;
        case 1:
            r = spbm_unset_bit(bm_, b);
            if (b >= bits) {
                ASSERT_EQ(r, -1);
                break;
            }
            ASSERT_EQ(r, 1);
            counts[b / kDiv] -= model[b];
            model[b] = false;
            break;
        default:
            ASSERT_EQ(spbm_check_bit(bm_, b), b >= bits ? -1 : (int)model[b]) << b;
        }
        ASSERT_EQ(count_of(b), counts[b / kDiv] ? counts[b / kDiv] : -1) << i;
    }
    long present = 0;
    for (u32 p = 0; p < bm_->pages; p++) {
        present += counts[p] != 0;
        ASSERT_EQ(bm_->pt[p] != nullptr, counts[p] != 0) << p;
        if (bm_->pt[p]) {
            const u8 *bytes = (const u8 *)page_address(bm_->pt[p]);
            long pop = 0;
            for (unsigned i = 0; i < PAGE_SIZE; i++)
                pop += std::popcount(bytes[i]);
            ASSERT_EQ(pop, counts[p]) << p;
        }
    }
    EXPECT_EQ(pages_alive(), present + (bm_->cache ? 1 : 0));
}

} // namespace
