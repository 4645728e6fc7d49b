// Bios: data, iteration, chaining, splitting, allocation faults and accounting.
#include <string>
#include <vector>

#include <host/fault.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

class BioTest : public vsk::PlatformTest
{
};

// Completions have no other way to the test's list. It points to a local vector, so set it before
// any bio that uses record_end can complete.
std::vector<std::string> *g_order;

// Writes "name:status", with the name taken from bi_private. It does not put the bio, so the test
// still owns it afterwards.
void record_end(struct bio *bio)
{
    g_order->push_back(static_cast<const char *>(bio->bi_private) + std::string(":") +
                       std::to_string(bio->bi_status));
}

TEST_F(BioTest, AddPageReturnsBytesMergesContiguousAndStopsWhenFull)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 2);
    struct page *a = alloc_page(GFP_KERNEL), *b = alloc_page(GFP_KERNEL),
                *c = alloc_page(GFP_KERNEL);

    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bio->bi_max_vecs, 2);
    EXPECT_EQ(bio_add_page(bio, a, 1024, 0), 1024);
    EXPECT_EQ(bio_add_page(bio, a, 1024, 1024), 1024); // contiguous: same segment
    EXPECT_EQ(bio->bi_vcnt, 1);
    // The page differs from the last one, so this takes the second and last slot. In all 1024 +
    // 1024 + 512 = 2560 bytes, or 5 sectors, in 2 segments.
    EXPECT_EQ(bio_add_page(bio, b, 512, 512), 512);
    EXPECT_EQ(bio_add_page(bio, c, 512, 0), 0); // full
    EXPECT_EQ(bio->bi_vcnt, 2);
    EXPECT_EQ(bio->bi_iter.bi_size, 2560u);
    EXPECT_EQ(bio_sectors(bio), 5u);
    EXPECT_EQ(bio_segments(bio), 2u);
    // Releases the bio but not its pages, which the test frees itself.
    bio_put(bio);
    __free_page(a);
    __free_page(b);
    __free_page(c);
}

TEST_F(BioTest, AdvanceAndSegmentIterationFollowPartialSegments)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 3);
    struct page *pages[3];

    for (int i = 0; i < 3; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        // The middle page gives only 2048 bytes, so a segment does not always end where its page
        // does.
        bio_add_page(bio, pages[i], i == 1 ? 2048 : 4096, 0);
    }
    bio->bi_iter.bi_sector = 100;
    // 5120 bytes are 10 sectors, hence 110. They use up the first page and 1024 bytes of the
    // second, leaving 1024 bytes at offset 1024 there and then the whole third page.
    bio_advance(bio, 4096 + 1024);
    EXPECT_EQ(bio->bi_iter.bi_sector, 110u);
    EXPECT_EQ(bio->bi_iter.bi_idx, 1u);
    EXPECT_EQ(bio->bi_iter.bi_bvec_done, 1024u);

    std::vector<std::pair<unsigned, unsigned>> segs; // (len, offset)
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) segs.push_back({bv.bv_len, bv.bv_offset});
    EXPECT_EQ(segs, (std::vector<std::pair<unsigned, unsigned>>{{1024, 1024}, {4096, 0}}));
    EXPECT_EQ(bio_segments(bio), 2u);
    EXPECT_EQ(bio->bi_iter.bi_sector, 110u); // iteration does not move the bio
    free_bio(bio);
}

TEST_F(BioTest, ChainedParentCompletesOnceAfterEveryPieceWithTheFirstError)
{
    std::vector<std::string> order;
    g_order = &order;
    struct bio *parent = bio_alloc(GFP_KERNEL, 0);
    struct bio *a = bio_alloc(GFP_KERNEL, 0);
    struct bio *b = bio_alloc(GFP_KERNEL, 0);

    parent->bi_end_io = record_end;
    parent->bi_private = (void *)"parent";
    // Each bio_chain adds one to the parent's count, which starts at 1 for its own completion, so
    // two children make 3.
    bio_chain(a, parent);
    bio_chain(b, parent);
    EXPECT_EQ(atomic_read(&parent->__bi_remaining), 3);

    bio_endio(parent); // the parent's own completion comes first
    EXPECT_TRUE(order.empty());
    // First means first to complete, not first chained: b ends before a, so its error, printed as
    // 10, is the one kept.
    b->bi_status = BLK_STS_IOERR;
    bio_endio(b);
    EXPECT_TRUE(order.empty());
    a->bi_status = BLK_STS_NOSPC; // a later error does not replace the first
    bio_endio(a);
    EXPECT_EQ(order, std::vector<std::string>{"parent:10"});
    // Only the parent is put here; a chained child is released by its own completion.
    bio_put(parent);
}

TEST_F(BioTest, SplitSharesTheDataAdvancesTheOriginalAndCompletesInOrder)
{
    std::vector<std::string> order;
    g_order = &order;
    struct bio *bio = page_bio(nullptr, 0, 64, 4, REQ_OP_WRITE);
    struct bio_vec *vec = bio->bi_io_vec;

    bio->bi_end_io = record_end;
    bio->bi_private = (void *)"rest";
    // Eight sectors are one page: front takes sectors 64 to 71, and bio keeps the other three
    // pages from sector 72.
    struct bio *front = bio_split(bio, 8, GFP_NOIO, NULL);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->bi_io_vec, vec);
    EXPECT_TRUE(bio_flagged(front, BIO_CLONED));
    // The clone borrows the original's table and counts no entries of its own, so its extent must
    // be read from bi_iter and the original must outlive it.
    EXPECT_EQ(front->bi_vcnt, 0);
    EXPECT_EQ(front->bi_iter.bi_sector, 64u);
    EXPECT_EQ(front->bi_iter.bi_size, 4096u);
    EXPECT_EQ(bio->bi_iter.bi_sector, 72u);
    EXPECT_EQ(bio->bi_iter.bi_size, 3u * 4096);
    EXPECT_EQ(bio->bi_iter.bi_idx, 1u);

    // A cut in the middle of a segment.
    struct bio *front2 = bio_split(bio, 4, GFP_NOIO, fs_bio_set);
    ASSERT_NE(front2, nullptr);
    // Four sectors are half a page, so the rest stays on entry 1 with 2048 bytes done. front2 sees
    // only 2048 bytes of that entry, cut by its iterator and not in the shared table.
    EXPECT_EQ(bio->bi_iter.bi_bvec_done, 2048u);
    EXPECT_EQ(bio_iovec(front2).bv_len, 2048u);

    // Both pieces must be chained before anything completes, or the first bio_endio(bio) would
    // report at once.
    bio_chain(front, bio);
    bio_chain(front2, bio);
    bio_endio(bio); // the rest is done first ...
    bio_endio(front2);
    EXPECT_TRUE(order.empty());
    bio_endio(front); // ... and reported only after both pieces
    EXPECT_EQ(order, std::vector<std::string>{"rest:0"});
    bio->bi_iter.bi_idx = 0; // free every page the original held
    free_bio(bio);
}

TEST_F(BioTest, LongChainCompletesWithoutRecursion)
{
    std::vector<std::string> order;
    g_order = &order;
    struct bio *top = bio_alloc(GFP_KERNEL, 0);
    top->bi_end_io = record_end;
    top->bi_private = (void *)"top";
    struct bio *cur = top;
    // Every bio is the parent of the next, and its own completion leaves it waiting for that child
    // alone. The single bio_endio after the loop then finishes all 100000 levels; one stack frame
    // per level could exhaust the stack.
    for (int i = 0; i < 100000; i++) {
        struct bio *child = bio_alloc(GFP_KERNEL, 0);
        bio_chain(child, cur);
        bio_endio(cur); // each level's own completion
        cur = child;
    }
    bio_endio(cur);
    EXPECT_EQ(order, std::vector<std::string>{"top:0"});
    bio_put(top);
}

TEST_F(BioTest, AllocationFaultsAndAccounting)
{
    long before = host::account_value("bio");
    // The fault hits the second allocation only, so a and c succeed around the failed b.
    host::fault_fail_nth("bio", 2);
    struct bio *a = bio_alloc(GFP_NOIO, 1);
    struct bio *b = bio_alloc(GFP_NOIO, 1);
    struct bio *c = bio_alloc(GFP_NOIO, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // One page above the limit is refused, and the refusal leaves the account unchanged.
    EXPECT_EQ(bio_alloc(GFP_NOIO, BIO_MAX_PAGES + 1), nullptr);
    EXPECT_EQ(host::account_value("bio"), before + 2);
    // An extra reference and its put do not move the account, which counts bios and not
    // references.
    bio_get(a);
    bio_put(a);
    EXPECT_EQ(host::account_value("bio"), before + 2);
    bio_put(a);
    bio_put(c);
    EXPECT_EQ(host::account_value("bio"), before);
}

// A stacking driver that forwards a bio to a lower device borrows its completion: it saves
// bi_end_io and bi_private, installs its own, and in it puts them back, raises
// __bi_remaining and completes the bio again. The owner's completion must run once, after
// the chained pieces, whichever finishes first.
struct Forward {
    bio_end_io_t *end_io;
    void *priv;
};

// The saved fields go back first, or the second bio_endio would call this function again without
// end.
void forward_end(struct bio *bio)
{
    Forward *f = static_cast<Forward *>(bio->bi_private);
    bio->bi_end_io = f->end_io;
    bio->bi_private = f->priv;
    // This function runs only when the count has been used up, so one is added for the second
    // bio_endio to take.
    atomic_inc(&bio->__bi_remaining);
    bio_endio(bio);
}

TEST_F(BioTest, ABorrowedCompletionCompletesTheOwnerOnceAfterItsPieces)
{
    for (bool piece_first : {true, false}) {
        std::vector<std::string> order;
        g_order = &order;
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        struct bio *piece = bio_alloc(GFP_KERNEL, 0);
        bio->bi_end_io = record_end;
        bio->bi_private = (void *)"owner";
        // The count is now 2: one for the lower device's completion and one for the piece.
        // Whichever comes second runs forward_end, which hands over to record_end.
        bio_chain(piece, bio);
        Forward f{bio->bi_end_io, bio->bi_private};
        bio->bi_end_io = forward_end;
        bio->bi_private = &f;
        if (piece_first)
            bio_endio(piece);
        EXPECT_TRUE(order.empty());
        bio_endio(bio); // the lower device is done with the forwarded bio
        if (!piece_first) {
            EXPECT_TRUE(order.empty());
            bio_endio(piece);
        }
        EXPECT_EQ(order, std::vector<std::string>{"owner:0"}) << piece_first;
        bio_put(bio);
    }
}

} // namespace
