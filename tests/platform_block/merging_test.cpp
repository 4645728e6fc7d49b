// Merging of bios into requests on the task's plug: what merges and what does not, how a
// merged request completes its bios and meets a fault, what the plug's thresholds count, and
// the image disk transferring a merged request with one host call.
#include <atomic>
#include <string>
#include <vector>

#include <host/disk.h>
#include <host/task.h>
#include <linux/delay.h>
#include <linux/sched.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

class MergingTest : public vsk::PlatformTest
{
};

// One bio's completion: its status, and its place among the completions seen.
struct Seen {
    std::atomic<int> status{-1};
    std::atomic<int> order{-1};
    std::atomic<int> calls{0};
    std::atomic<bool> atomic_ctx{false};
};
std::atomic<int> g_order{0};

void seen_end(struct bio *bio)
{
    Seen *s = static_cast<Seen *>(bio->bi_private);
    s->status = bio->bi_status;
    s->order = g_order++;
    s->atomic_ctx = in_atomic() && in_interrupt();
    s->calls++;
}

// A bio to be submitted in a case: where, how big, with what.
struct B {
    sector_t sector;
    unsigned pages = 1;
    unsigned opf = REQ_OP_WRITE;
    int disk = 0;   // the case's first or second disk
    int partno = 0; // addressed to this partition (remapped on submission)
    unsigned short hint = 0;
    bool contiguous = false; // its pages are one piece of memory (one segment at 64 KiB)
};

struct MergeCase {
    const char *name;
    std::vector<B> bios;
    // For each bio, the bio whose request it went into (its own index: a request of its own).
    std::vector<int> request;
    unsigned max_hw_sectors = 0;
    unsigned max_segments = 0;
    unsigned max_segment_size = 0;
    bool nomerges = false; // QUEUE_FLAG_NOMERGES on the disks' queues
};

struct bio *case_bio(struct gendisk *gd, const B &b, int fill)
{
    struct bio *bio;

    if (b.opf == REQ_OP_DISCARD || b.opf == REQ_OP_WRITE_ZEROES) {
        bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_disk = gd;
        bio->bi_partno = (u8)b.partno;
        bio->bi_iter.bi_sector = b.sector;
        bio->bi_iter.bi_size = b.pages * PAGE_SIZE;
        bio->bi_opf = b.opf;
    } else if (b.contiguous) {
        unsigned order = b.pages == 1 ? 0 : b.pages == 2 ? 1 : 2;
        struct page *page = alloc_pages(GFP_KERNEL, order);
        bio = bio_alloc(GFP_KERNEL, b.pages);
        memset(page_address(page), fill, PAGE_SIZE << order);
        for (unsigned i = 0; i < b.pages; i++)
            EXPECT_EQ(bio_add_page(bio, page + i, PAGE_SIZE, 0), (int)PAGE_SIZE);
        bio->bi_disk = gd;
        bio->bi_partno = (u8)b.partno;
        bio->bi_iter.bi_sector = b.sector;
        bio->bi_opf = b.opf;
    } else {
        // Each page the first of a pair: no two of them adjacent, one segment each.
        bio = bio_alloc(GFP_KERNEL, b.pages);
        for (unsigned i = 0; i < b.pages; i++) {
            struct page *page = alloc_pages(GFP_KERNEL, 1);
            memset(page_address(page), fill, PAGE_SIZE);
            EXPECT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
        }
        bio->bi_disk = gd;
        bio->bi_partno = (u8)b.partno;
        bio->bi_iter.bi_sector = b.sector;
        bio->bi_opf = b.opf;
    }
    bio->bi_write_hint = b.hint;
    return bio;
}

void put_case_bio(struct bio *bio, const B &b)
{
    if (!bio->bi_vcnt) {
        bio_put(bio);
    } else if (b.contiguous) {
        __free_pages(bio->bi_io_vec[0].bv_page, b.pages == 1 ? 0 : b.pages == 2 ? 1 : 2);
        bio_put(bio);
    } else {
        for (unsigned i = 0; i < bio->bi_vcnt; i++)
            __free_pages(bio->bi_io_vec[i].bv_page, 1);
        bio_put(bio);
    }
}

void PrintTo(const MergeCase &c, std::ostream *os)
{
    *os << c.name;
}

class MergeTableTest : public vsk::PlatformTest, public ::testing::WithParamInterface<MergeCase>
{
};

TEST_P(MergeTableTest, ABioMergesIntoAPluggedRequestOnlyWhenItFits)
{
    const MergeCase &c = GetParam();
    host::disk_config cfg;
    cfg.sectors = 8192;
    cfg.max_hw_sectors = c.max_hw_sectors;
    cfg.max_segments = c.max_segments;
    cfg.max_segment_size = c.max_segment_size;
    cfg.mbr_partitions = {{2048, 2048}};
    HostDisk d0(host::create_memory_disk(cfg));
    HostDisk d1(host::create_memory_disk(cfg));
    ASSERT_NE(d0.d, nullptr);
    ASSERT_NE(d1.d, nullptr);
    host::disk *disks[2] = {d0, d1};
    host::clear_log(d0);
    host::clear_log(d1);
    if (c.nomerges) {
        queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, host::gendisk_of(d0)->queue);
        queue_flag_set_unlocked(QUEUE_FLAG_NOMERGES, host::gendisk_of(d1)->queue);
    }
    std::vector<Seen> seen(c.bios.size());
    std::vector<struct bio *> bios;
    struct blk_plug plug;

    blk_start_plug(&plug);
    for (size_t i = 0; i < c.bios.size(); i++) {
        struct bio *bio =
            case_bio(host::gendisk_of(disks[c.bios[i].disk]), c.bios[i], (int)(0x10 + i));
        bio->bi_private = &seen[i];
        bio->bi_end_io = seen_end;
        bios.push_back(bio);
        submit_bio(bio);
    }
    for (size_t i = 0; i < c.bios.size(); i++)
        EXPECT_EQ(seen[i].calls.load(), 0) << "started before the plug's end: " << i;
    blk_finish_plug(&plug);

    // Each bio's log entry, on its disk, in submission order.
    std::vector<host::disk_request> entry;
    size_t next[2] = {0, 0};
    std::vector<host::disk_request> logs[2] = {host::log(d0), host::log(d1)};
    for (const B &b : c.bios) {
        ASSERT_LT(next[b.disk], logs[b.disk].size());
        entry.push_back(logs[b.disk][next[b.disk]++]);
    }
    for (size_t i = 0; i < c.bios.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].calls.load(), 1);
        EXPECT_EQ(seen[i].status.load(), BLK_STS_OK);
        EXPECT_TRUE(entry[i].completed);
        const B &owner = c.bios[(size_t)c.request[i]];
        EXPECT_EQ(c.bios[i].disk, owner.disk);
        EXPECT_EQ(entry[i].request, entry[(size_t)c.request[i]].seq);
    }
    // The data of every write reached its place (the cases' writes do not overlap).
    for (size_t i = 0; i < c.bios.size(); i++) {
        const B &b = c.bios[i];
        if (b.opf != REQ_OP_WRITE)
            continue;
        std::vector<u8> got(b.pages * PAGE_SIZE);
        ASSERT_TRUE(host::read_data(disks[b.disk], entry[i].sector << 9, got.data(), got.size()));
        EXPECT_EQ(got, std::vector<u8>(got.size(), (u8)(0x10 + i))) << i;
    }
    for (size_t i = 0; i < bios.size(); i++)
        put_case_bio(bios[i], c.bios[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeTableTest,
    ::testing::Values(
        MergeCase{"back", {{0}, {8}, {16}}, {0, 0, 0}},
        MergeCase{"front", {{16}, {8}, {0}}, {0, 0, 0}},
        MergeCase{"back_and_front", {{8}, {16}, {0}}, {0, 0, 0}},
        MergeCase{"gap", {{0}, {16}}, {0, 1}},
        MergeCase{"same_sectors", {{0, 1, REQ_OP_READ}, {0, 1, REQ_OP_READ}}, {0, 1}},
        MergeCase{"read_after_write", {{0}, {8, 1, REQ_OP_READ}}, {0, 1}},
        MergeCase{"reads", {{0, 1, REQ_OP_READ}, {8, 2, REQ_OP_READ}}, {0, 0}},
        MergeCase{"fua", {{0}, {8, 1, REQ_OP_WRITE | REQ_FUA}}, {0, 1}},
        MergeCase{"after_fua", {{0, 1, REQ_OP_WRITE | REQ_FUA}, {8}}, {0, 1}},
        MergeCase{"preflush", {{0}, {8, 1, REQ_OP_WRITE | REQ_PREFLUSH}}, {0, 1}},
        MergeCase{"nomerge", {{0, 1, REQ_OP_WRITE | REQ_NOMERGE}, {8}}, {0, 1}},
        // The flags class only: a sync or meta write merges with a plain one, as in 4.15.
        MergeCase{"sync_and_plain", {{0}, {8, 1, REQ_OP_WRITE | REQ_SYNC | REQ_META}}, {0, 0}},
        MergeCase{"write_hint", {{0}, {8, 1, REQ_OP_WRITE, 0, 0, 2}}, {0, 1}},
        MergeCase{"discards", {{0, 1, REQ_OP_DISCARD}, {8, 2, REQ_OP_DISCARD}}, {0, 0}},
        MergeCase{
            "write_zeroes", {{0, 1, REQ_OP_WRITE_ZEROES}, {8, 1, REQ_OP_WRITE_ZEROES}}, {0, 1}},
        MergeCase{"discard_after_write", {{0}, {8, 1, REQ_OP_DISCARD}}, {0, 1}},
        MergeCase{
            "other_disk", {{0}, {8, 1, REQ_OP_WRITE, 1}, {16, 1, REQ_OP_WRITE, 1}}, {0, 1, 1}},
        // Remapped to the whole disk first: the partition's first block continues the disk's
        // block before it, and the partition's bios merge with the disk's.
        MergeCase{"across_partition_start", {{2040}, {0, 1, REQ_OP_WRITE, 0, 1}}, {0, 0}},
        MergeCase{"partition_then_disk", {{0, 1, REQ_OP_WRITE, 0, 1}, {2056}}, {0, 0}},
        MergeCase{"max_sectors_fit", {{0}, {8}}, {0, 0}, 16},
        MergeCase{"max_sectors_over", {{0}, {8, 2}}, {0, 1}, 16},
        // A bio that did not fit marks the request unmergeable: a later one that would fit
        // starts a request of its own.
        MergeCase{"no_merge_after_over", {{8}, {16, 2}, {0}}, {0, 1, 2}, 16},
        MergeCase{"max_segments_fit", {{0}, {8}}, {0, 0}, 0, 2},
        MergeCase{"max_segments_over", {{0, 2}, {16}}, {0, 1}, 0, 2},
        MergeCase{"one_segment_of_8k", {{0, 2, REQ_OP_WRITE, 0, 0, 0, true}, {16}}, {0, 0}, 0, 2},
        MergeCase{
            "max_segment_size_4k", {{0, 2, REQ_OP_WRITE, 0, 0, 0, true}, {16}}, {0, 1}, 0, 2, 4096},
        MergeCase{"queue_nomerges", {{0}, {8}}, {0, 1}, 0, 0, 0, true}),
    [](const ::testing::TestParamInfo<MergeCase> &info) { return info.param.name; });

// Three bios merged into one request, the middle one meeting a fault: the disk transfers the
// first and fails the request from the faulty bio to its end; every bio completes once, in
// sector order, in atomic context.
TEST_F(MergingTest, AFaultFailsAMergedRequestFromItsBioToTheEnd)
{
    for (host::completion mode : {host::completion::sync, host::completion::thread}) {
        SCOPED_TRACE((int)mode);
        HostDisk d = memory_disk(8192, mode);
        struct gendisk *gd = host::gendisk_of(d);
        host::disk_fault f;
        f.sector = 9;
        f.nr_sects = 1;
        f.status = BLK_STS_MEDIUM;
        f.count = 1;
        host::add_fault(d, f);
        Seen seen[3];
        // Submitted middle, last, first: a back and a front merge.
        const sector_t at[3] = {0, 8, 16};
        struct bio *bios[3];
        for (int i = 0; i < 3; i++) {
            bios[i] = page_bio(gd, 0, at[i], 1, REQ_OP_WRITE, 0x40 + i);
            bios[i]->bi_private = &seen[i];
            bios[i]->bi_end_io = seen_end;
        }
        g_order = 0;
        struct blk_plug plug;
        blk_start_plug(&plug);
        submit_bio(bios[1]);
        submit_bio(bios[2]);
        submit_bio(bios[0]);
        blk_finish_plug(&plug);
        for (int n = 0; n < 20000 && seen[2].calls.load() == 0; n++)
            msleep(1);

        auto log = host::log(d);
        ASSERT_EQ(log.size(), 3u);
        for (const auto &r : log)
            EXPECT_EQ(r.request, log[0].seq);
        const blk_status_t want[3] = {BLK_STS_OK, BLK_STS_MEDIUM, BLK_STS_MEDIUM};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[i].calls.load(), 1);
            EXPECT_EQ(seen[i].status.load(), want[i]);
            EXPECT_EQ(seen[i].order.load(), i) << "completed in sector order";
            EXPECT_TRUE(seen[i].atomic_ctx.load());
            std::vector<u8> got(PAGE_SIZE);
            ASSERT_TRUE(host::read_data(d, at[i] << 9, got.data(), got.size()));
            EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, i == 0 ? 0x40 : 0)) << "transferred";
        }
        // In the log, by arrival: middle, last, first.
        EXPECT_EQ(log[0].status, BLK_STS_MEDIUM);
        EXPECT_EQ(log[1].status, BLK_STS_MEDIUM);
        EXPECT_EQ(log[2].status, BLK_STS_OK);

        // The fault was used up by its one bio.
        Seen again;
        struct bio *bio = page_bio(gd, 0, 8, 1, REQ_OP_WRITE, 0x41);
        bio->bi_private = &again;
        bio->bi_end_io = seen_end;
        submit_bio(bio);
        for (int n = 0; n < 20000 && again.calls.load() == 0; n++)
            msleep(1);
        EXPECT_EQ(again.status.load(), BLK_STS_OK);
        free_bio(bio);
        for (struct bio *bio : bios)
            free_bio(bio);
    }
}

// A merged request on a held disk is held as one: its bios are listed, and releasing any of
// them releases all, with the status given.
TEST_F(MergingTest, AHeldMergedRequestIsReleasedWhole)
{
    HostDisk d = memory_disk(8192, host::completion::held);
    struct gendisk *gd = host::gendisk_of(d);
    Seen seen[4];
    struct bio *bios[4];
    const sector_t at[4] = {0, 8, 16, 64};
    struct blk_plug plug;

    blk_start_plug(&plug);
    for (int i = 0; i < 4; i++) {
        bios[i] = page_bio(gd, 0, at[i], 1, REQ_OP_WRITE, 0x50 + i);
        bios[i]->bi_private = &seen[i];
        bios[i]->bi_end_io = seen_end;
        submit_bio(bios[i]);
    }
    blk_finish_plug(&plug);
    ASSERT_TRUE(host::wait_held(d, 4, 1000));
    auto held = host::held(d);
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[2].request, held[0].seq);
    EXPECT_EQ(held[3].request, held[3].seq);
    ASSERT_TRUE(host::complete_held(d, held[1].seq, BLK_STS_IOERR));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(seen[i].status.load(), BLK_STS_IOERR) << i;
    EXPECT_EQ(seen[3].calls.load(), 0);
    EXPECT_EQ(host::held(d).size(), 1u);
    EXPECT_EQ(host::complete_all_held(d), 1u);
    EXPECT_EQ(seen[3].status.load(), BLK_STS_OK);
    std::vector<u8> got(PAGE_SIZE);
    ASSERT_TRUE(host::read_data(d, 0, got.data(), got.size()));
    EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, 0)) << "a failed request moves nothing";
    ASSERT_TRUE(host::read_data(d, 64 << 9, got.data(), got.size()));
    EXPECT_EQ(got, std::vector<u8>(PAGE_SIZE, 0x53));
    for (struct bio *bio : bios)
        free_bio(bio);
}

// The plug's thresholds count requests: sixteen requests of four merged bios each stay on the
// plug (64 bios), the seventeenth request sends them. A request grown by merging to 128 KiB
// sends the plug at the next request.
TEST_F(MergingTest, ThePlugsThresholdsCountRequestsNotBios)
{
    host::disk_config cfg;
    cfg.sectors = 8192;
    cfg.max_hw_sectors = 1024;
    HostDisk d(host::create_memory_disk(cfg));
    ASSERT_NE(d.d, nullptr);
    struct gendisk *gd = host::gendisk_of(d);
    constexpr int kRuns = BLK_MAX_REQUEST_COUNT, kPer = 4;
    std::vector<Seen> seen(kRuns * kPer + 1);
    std::vector<struct bio *> bios;
    struct blk_plug plug;

    blk_start_plug(&plug);
    for (int r = 0; r <= kRuns; r++)
        for (int b = 0; b < (r < kRuns ? kPer : 1); b++) {
            // Runs of four blocks, a block's gap between runs.
            struct bio *bio =
                page_bio(gd, 0, (sector_t)(8 * ((kPer + 1) * r + b)), 1, REQ_OP_WRITE, 0x60);
            bio->bi_private = &seen[bios.size()];
            bio->bi_end_io = seen_end;
            bios.push_back(bio);
            submit_bio(bio);
            if (r < kRuns) {
                EXPECT_EQ(seen[0].calls.load(), 0) << "sent at bio " << bios.size();
            }
        }
    for (int i = 0; i < kRuns * kPer; i++)
        EXPECT_EQ(seen[i].calls.load(), 1) << i;
    EXPECT_EQ(seen[kRuns * kPer].calls.load(), 0);
    blk_finish_plug(&plug);
    EXPECT_EQ(seen[kRuns * kPer].calls.load(), 1);

    // 32 blocks in one request reach BLK_PLUG_FLUSH_SIZE.
    static_assert(BLK_PLUG_FLUSH_SIZE == 32 * PAGE_SIZE);
    std::vector<Seen> big(33);
    size_t first = bios.size();
    blk_start_plug(&plug);
    for (int i = 0; i < 33; i++) {
        struct bio *bio =
            page_bio(gd, 0, (sector_t)(4096 + 8 * i + (i == 32 ? 8 : 0)), 1, REQ_OP_WRITE, 0x61);
        bio->bi_private = &big[i];
        bio->bi_end_io = seen_end;
        bios.push_back(bio);
        submit_bio(bio);
        if (i < 32) {
            EXPECT_EQ(big[0].calls.load(), 0) << i;
        }
    }
    EXPECT_EQ(big[31].calls.load(), 1);
    EXPECT_EQ(big[32].calls.load(), 0);
    blk_finish_plug(&plug);
    EXPECT_EQ(big[32].calls.load(), 1);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), bios.size());
    EXPECT_EQ(log[first + 31].request, log[first].seq);
    EXPECT_EQ(log[first + 32].request, log[first + 32].seq);
    for (struct bio *bio : bios)
        free_bio(bio);
}

// A plugged run of one-block reads on an image disk, as the snapshot device forwards a large
// read, is one host read in every completion mode; each bio gets its own data and completion.
TEST_F(MergingTest, APluggedRunOfBlockReadsIsOneHostReadOnAnImageDisk)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 4M " + img));
    struct ModeCase {
        host::completion mode;
        bool uring;
        bool direct;
    };
    const ModeCase modes[] = {{host::completion::submitter, true, false},
                              {host::completion::submitter, false, true},
                              {host::completion::async, true, true},
                              {host::completion::thread, false, false}};
    for (const ModeCase &m : modes) {
        SCOPED_TRACE(std::to_string((int)m.mode) + (m.uring ? " uring" : "") +
                     (m.direct ? " direct" : ""));
        host::disk_config c;
        c.mode = m.mode;
        c.use_uring = m.uring;
        c.o_direct = m.direct;
        HostDisk d(host::open_image_disk(img, c));
        ASSERT_NE(d.d, nullptr);
        struct gendisk *gd = host::gendisk_of(d);
        constexpr int kBlocks = 31; // 248 sectors: within max_sectors (255)
        std::vector<u8> data(kBlocks * PAGE_SIZE);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (u8)(i / PAGE_SIZE + 1);
        ASSERT_TRUE(host::write_data(d, 1 << 20, data.data(), data.size()));
        std::vector<Seen> seen(kBlocks);
        std::vector<struct bio *> bios;
        u64 before = host::host_transfers(d);
        g_order = 0;
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (int i = 0; i < kBlocks; i++) {
            struct bio *bio = page_bio(gd, 0, (sector_t)((1 << 11) + 8 * i), 1, REQ_OP_READ, 0xee);
            bio->bi_private = &seen[(size_t)i];
            bio->bi_end_io = seen_end;
            bios.push_back(bio);
            submit_bio(bio);
        }
        blk_finish_plug(&plug);
        for (int n = 0; n < 20000 && seen[kBlocks - 1].calls.load() == 0; n++)
            msleep(1);
        EXPECT_EQ(host::host_transfers(d) - before, 1u);
        for (int i = 0; i < kBlocks; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(seen[(size_t)i].calls.load(), 1);
            EXPECT_EQ(seen[(size_t)i].status.load(), BLK_STS_OK);
            EXPECT_EQ(seen[(size_t)i].order.load(), i);
            EXPECT_TRUE(seen[(size_t)i].atomic_ctx.load());
            const u8 *got =
                static_cast<const u8 *>(page_address(bios[(size_t)i]->bi_io_vec[0].bv_page));
            EXPECT_EQ(std::vector<u8>(got, got + PAGE_SIZE),
                      std::vector<u8>(PAGE_SIZE, (u8)(i + 1)));
        }
        // Without a plug each bio is its own request.
        before = host::host_transfers(d);
        Seen alone[4];
        for (int i = 0; i < 4; i++) {
            struct bio *bio = page_bio(gd, 0, (sector_t)((1 << 11) + 8 * i), 1, REQ_OP_READ);
            bio->bi_private = &alone[i];
            bio->bi_end_io = seen_end;
            bios.push_back(bio);
            submit_bio(bio);
        }
        for (int n = 0; n < 20000 && alone[3].calls.load() == 0; n++)
            msleep(1);
        EXPECT_EQ(host::host_transfers(d) - before, 4u);
        for (struct bio *bio : bios)
            free_bio(bio);
    }
}

} // namespace
