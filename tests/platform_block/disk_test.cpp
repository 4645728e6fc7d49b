// The stand-in's disks: completion modes and their contexts, held completion, faults,
// delays, the request log, and the same data round trip on memory and image disks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <host/checks.h>
#include <host/task.h>
#include <linux/delay.h>
#include <linux/mutex.h>
#include <linux/preempt.h>
#include <linux/sched.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

// The tests build a disk, send it bios, and judge the result twice: by what the bio reports and by
// what host::read_data finds on the disk or host::log recorded. Bios go out either through
// submit_bio_wait or through submit_bio with an end function that reports into a struct behind
// bi_private, which the test polls with msleep. That struct, the bio and its pages must stay alive
// until the end function has run, so bios are freed only after the wait. In the image tests the
// temporary directory is declared before the disk, so the disk is destroyed first and its file
// removed afterwards.
class DiskTest : public vsk::PlatformTest
{
};

// What seen_end learned about the completions of one test. The scalars are atomic because a
// completion may run on another task while the test polls calls.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> atomic_ctx{false};
    std::atomic<int> pid{-1};
    std::vector<u64> order; // sectors, in completion order (completions are serialised here)
    std::mutex m;
};

// The count goes up last: a test that sees calls change may read the other fields and free the bio
// at once, so nothing here may touch the bio or the struct after that.
void seen_end(struct bio *bio)
{
    Seen *s = static_cast<Seen *>(bio->bi_private);
    s->atomic_ctx = in_atomic() && in_interrupt();
    s->pid = current->pid;
    {
        std::lock_guard<std::mutex> lock(s->m);
        // This is the start sector only while nothing has advanced the bio's iterator; the tests
        // that use it send single-page bios.
        s->order.push_back(bio->bi_iter.bi_sector);
    }
    s->calls++;
}

TEST_F(DiskTest, EveryModeCompletesInAtomicContextOnTheDocumentedTask)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 1M " + img));
    // on_submitter tells whether the end function must run on the task that called submit_bio.
    struct {
        host::completion mode;
        bool image;
        bool on_submitter;
    } cases[] = {{host::completion::sync, false, true},
                 {host::completion::thread, false, false},
                 {host::completion::submitter, false, true},
                 {host::completion::async, true, false},
                 {host::completion::submitter, true, true},
                 // An image disk's default (config.mode left as it is) is the submitter mode.
                 {host::completion::sync, true, true}};
    for (auto &tc : cases) {
        host::disk_config c;
        c.mode = tc.mode;
        // release() takes the disk out of the temporary HostDisk, which would otherwise destroy it
        // at the end of this statement, leaving d with a dead pointer. The config c serves the
        // image cases only; memory_disk builds its own.
        HostDisk d(tc.image ? host::open_image_disk(img, c) : memory_disk(2048, tc.mode).release());
        Seen seen;
        struct bio *bio = page_bio(host::gendisk_of(d), 0, 8, 1, REQ_OP_READ);
        bio->bi_private = &seen;
        bio->bi_end_io = seen_end;
        submit_bio(bio);
        // In the modes that complete on the submitter the count may already be 1 here, and then
        // the loop does not sleep at all.
        while (!seen.calls)
            msleep(1);
        EXPECT_TRUE(seen.atomic_ctx.load());
        // Comparing the two truth values checks both directions: where on_submitter is false, a
        // completion on this very task is a failure too.
        EXPECT_EQ(seen.pid.load() == current->pid, tc.on_submitter);
        free_bio(bio);
    }
}

TEST_F(DiskTest, ADirectImageTakesUnalignedMemoryThroughTheCacheAndStaysCoherent)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 1M " + img));
    for (host::completion mode : {host::completion::submitter, host::completion::async}) {
        host::disk_config c;
        c.mode = mode;
        c.o_direct = true;
        HostDisk d(host::open_image_disk(img, c));
        ASSERT_NE(d.d, nullptr);
        struct gendisk *gd = host::gendisk_of(d);

        // 512 bytes at byte 100 of a page: O_DIRECT refuses such memory.
        struct page *page = alloc_page(GFP_KERNEL);
        memset(page_address(page), 0x6b, PAGE_SIZE);
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        ASSERT_EQ(bio_add_page(bio, page, 512, 100), 512);
        bio->bi_disk = gd;
        // Sector 3 is bytes 1536 to 2047 of the image, so the write is aligned in the file and
        // only its memory is not.
        bio->bi_iter.bi_sector = 3;
        bio->bi_opf = REQ_OP_WRITE;
        EXPECT_EQ(submit_bio_wait(bio), 0);
        // Drops the bio alone; the page was allocated by the test and is freed below.
        bio_put(bio);

        // Read back aligned, so through O_DIRECT: the cached write is seen.
        struct bio *rbio = page_bio(gd, 0, 0, 1, REQ_OP_READ, 0);
        EXPECT_EQ(submit_bio_wait(rbio), 0);
        const u8 *got = static_cast<const u8 *>(page_address(rbio->bi_io_vec[0].bv_page));
        // The first and last byte of sector 3, at 1536 and 2047, must hold the pattern, and byte
        // 2048, the first of sector 4, must still be zero.
        EXPECT_EQ(got[3 * 512], 0x6b);
        EXPECT_EQ(got[4 * 512 - 1], 0x6b);
        EXPECT_EQ(got[4 * 512], 0);
        free_bio(rbio);
        __free_page(page);
        // Both modes share one image. Without clearing the sector, the second pass would find the
        // first pass's 0x6b even if its own write were lost.
        std::vector<u8> zero(512, 0);
        ASSERT_TRUE(host::write_data(d, 3 * 512, zero.data(), zero.size()));
    }
}

// Segments that continue one another in memory go to the file as one vector: the data of
// each must still land at its own place, whatever the mode, cached or direct, and a segment
// that starts elsewhere must start a vector of its own.
TEST_F(DiskTest, SegmentsContiguousInMemoryMoveTheirOwnBytes)
{
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 1M " + img));
    struct {
        host::completion mode;
        bool direct;
    } cases[] = {{host::completion::submitter, false},
                 {host::completion::submitter, true},
                 {host::completion::async, false},
                 {host::completion::async, true}};
    for (auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.mode == host::completion::async ? "async" : "submitter") +
                     (tc.direct ? ", direct" : ""));
        host::disk_config c;
        c.mode = tc.mode;
        c.o_direct = tc.direct;
        HostDisk d(host::open_image_disk(img, c));
        ASSERT_NE(d.d, nullptr);
        struct gendisk *gd = host::gendisk_of(d);

        // Four pages of one allocation, from byte 512 of the first to byte 512 of the last,
        // then a page of its own: 3584 + 4096 + 4096 + 512 + 4096 bytes.
        struct page *run4 = alloc_pages(GFP_KERNEL, 2);
        struct page *alone = alloc_page(GFP_KERNEL);
        u8 *base = static_cast<u8 *>(page_address(run4));
        // The term i * 7 repeats every 256 bytes and so would make the four pages equal; adding
        // the page number tells them apart. Byte 0 of page 0 is 0, while byte 0 of page 1 is 28672
        // + 1, which is 1 in eight bits.
        for (unsigned i = 0; i < 4 * PAGE_SIZE; i++)
            base[i] = (u8)(i * 7 + i / 4096);
        memset(page_address(alone), 0x3c, PAGE_SIZE);
        // The expected disk content in segment order: 12288 bytes of the run and 4096 of the
        // single page, 16384 bytes or 32 sectors, which occupy sectors 24 to 55.
        std::vector<u8> want(base + 512, base + 3 * PAGE_SIZE + 512);
        want.insert(want.end(), PAGE_SIZE, 0x3c);
        // Builds the same five segments at the same sector for the write and for the read, and
        // leaves the operation to the caller.
        auto fill = [&](struct bio *bio) {
            EXPECT_EQ(bio_add_page(bio, run4, PAGE_SIZE - 512, 512), (int)PAGE_SIZE - 512);
            EXPECT_EQ(bio_add_page(bio, run4 + 1, PAGE_SIZE, 0), (int)PAGE_SIZE);
            EXPECT_EQ(bio_add_page(bio, run4 + 2, PAGE_SIZE, 0), (int)PAGE_SIZE);
            EXPECT_EQ(bio_add_page(bio, run4 + 3, 512, 0), 512);
            EXPECT_EQ(bio_add_page(bio, alone, PAGE_SIZE, 0), (int)PAGE_SIZE);
            bio->bi_disk = gd;
            bio->bi_iter.bi_sector = 24;
        };
        struct bio *wbio = bio_alloc(GFP_KERNEL, 5);
        fill(wbio);
        wbio->bi_opf = REQ_OP_WRITE;
        EXPECT_EQ(submit_bio_wait(wbio), 0);
        bio_put(wbio);
        // The host's own read checks the disk before any bio reads it back, so a write and a read
        // that misplace segments in the same way cannot cancel each other out.
        std::vector<u8> got(want.size());
        ASSERT_TRUE(host::read_data(d, 24 * 512, got.data(), got.size()));
        EXPECT_TRUE(got == want);

        // Read back into the same places, cleared first.
        memset(base, 0, 4 * PAGE_SIZE);
        memset(page_address(alone), 0, PAGE_SIZE);
        struct bio *rbio = bio_alloc(GFP_KERNEL, 5);
        fill(rbio);
        rbio->bi_opf = REQ_OP_READ;
        EXPECT_EQ(submit_bio_wait(rbio), 0);
        bio_put(rbio);
        got.assign(base + 512, base + 3 * PAGE_SIZE + 512);
        got.insert(got.end(), static_cast<u8 *>(page_address(alone)),
                   static_cast<u8 *>(page_address(alone)) + PAGE_SIZE);
        EXPECT_TRUE(got == want);
        EXPECT_EQ(base[511], 0);                 // nothing before the first segment
        EXPECT_EQ(base[3 * PAGE_SIZE + 512], 0); // nor after the run's last
        // The order must be the 2 that alloc_pages was given, as the four pages are one
        // allocation.
        __free_pages(run4, 2);
        __free_page(alone);
        // The next case writes identical data to the same image, so this range is cleared to keep
        // a lost write from passing on leftovers.
        std::vector<u8> zero(want.size(), 0);
        ASSERT_TRUE(host::write_data(d, 24 * 512, zero.data(), zero.size()));
    }
}

// Sleeps first and counts afterwards, so by the time the test leaves its wait loop the sleep has
// already been checked.
void sleeping_end(struct bio *bio)
{
    msleep(1); // not allowed here
    static_cast<std::atomic<int> *>(bio->bi_private)->fetch_add(1);
}

TEST_F(DiskTest, ACompletionThatSleepsIsCaught)
{
#if !defined(VSK_CHECKED) || !VSK_CHECKED
    GTEST_SKIP() << "the context checks are in checked builds only";
#endif
    // Set before the bio is submitted, so that what the completion triggers is recorded for
    // take_bug_reports below.
    host::set_bug_mode(host::BugMode::record);
    HostDisk d = memory_disk(2048, host::completion::thread);
    std::atomic<int> done{0};
    struct bio *bio = page_bio(host::gendisk_of(d), 0, 0, 1, REQ_OP_WRITE);
    bio->bi_private = &done;
    bio->bi_end_io = sleeping_end;
    submit_bio(bio);
    while (!done)
        msleep(1);
    free_bio(bio);
    auto reports = host::take_bug_reports();
    ASSERT_FALSE(reports.empty());
    // One sleep may give more than one report, so the number is left open, but each must be of
    // this kind and come from this place.
    for (const auto &r : reports) {
        EXPECT_EQ(r.kind, "sleep in atomic");
        EXPECT_NE(r.text.find("bio completion"), std::string::npos);
        EXPECT_NE(r.text.find("vsk_disk/"), std::string::npos); // on the disk's completion task
    }
}

TEST_F(DiskTest, HeldRequestsWaitUntilTheTestCompletesTheOnesItPicks)
{
    HostDisk d = memory_disk(2048, host::completion::held);
    Seen seen;
    struct bio *bios[3];
    for (int i = 0; i < 3; i++) {
        // The fills 'a', 'b' and 'c' go to sectors 0, 8 and 16, so a byte read from the disk tells
        // which write landed.
        bios[i] = page_bio(host::gendisk_of(d), 0, (sector_t)i * 8, 1, REQ_OP_WRITE, 'a' + i);
        bios[i]->bi_private = &seen;
        bios[i]->bi_end_io = seen_end;
        submit_bio(bios[i]);
    }
    ASSERT_TRUE(host::wait_held(d, 3, 600000));
    auto held = host::held(d);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held[1].sector, 8u);
    EXPECT_EQ(seen.calls.load(), 0);

    // The third request is completed before the first, to show that the test's choice and not the
    // order of arrival decides.
    EXPECT_TRUE(host::complete_held(d, held[2].seq));
    EXPECT_TRUE(host::complete_held(d, held[0].seq, BLK_STS_IOERR));
    // The list in held is a copy taken earlier, so it still has this number; the request itself is
    // gone, and completing it again is refused.
    EXPECT_FALSE(host::complete_held(d, held[0].seq));
    EXPECT_EQ(seen.order, (std::vector<u64>{16, 0}));
    EXPECT_EQ(bios[0]->bi_status, BLK_STS_IOERR);
    // A failed write moved no data; a good one did.
    char c = 0;
    host::read_data(d, 0, &c, 1);
    EXPECT_EQ(c, 0);
    host::read_data(d, 16 * 512, &c, 1);
    EXPECT_EQ(c, 'c');
    auto log = host::log(d);
    // The log follows submission, not completion: entry 0 is the failed write although it finished
    // second, and entry 1 is still held.
    EXPECT_TRUE(log[0].completed);
    EXPECT_EQ(log[0].status, BLK_STS_IOERR);
    EXPECT_FALSE(log[1].completed);

    // Only the write at sector 8 is left. It must finish before the bios are freed.
    EXPECT_EQ(host::complete_all_held(d), 1u);
    EXPECT_EQ(seen.calls.load(), 3);
    for (auto *b : bios)
        free_bio(b);
}

TEST_F(DiskTest, DestroyingADiskFailsWhatItStillHolds)
{
    // The record and the bio live outside the inner scope because the completion comes from the
    // disk's destructor at its end.
    Seen seen;
    struct bio *bio;
    {
        HostDisk d = memory_disk(2048, host::completion::held);
        bio = page_bio(host::gendisk_of(d), 0, 0, 1, REQ_OP_READ);
        bio->bi_private = &seen;
        bio->bi_end_io = seen_end;
        submit_bio(bio);
        ASSERT_TRUE(host::wait_held(d, 1, 600000));
    }
    // No wait is needed: destroying the disk must have completed the request before it returned.
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(bio->bi_status, BLK_STS_IOERR);
    free_bio(bio);
}

TEST_F(DiskTest, FaultsMatchOperationAndSectorRangeAndCount)
{
    HostDisk d = memory_disk(4096);
    // The fault covers sectors 100 to 109, and each bio below covers eight sectors. A write at 96
    // reaches 103 and overlaps, one at 88 ends at 95 and does not.
    host::disk_fault f;
    f.op = REQ_OP_WRITE;
    f.sector = 100;
    f.nr_sects = 10;
    f.status = BLK_STS_MEDIUM;
    f.count = 2;
    host::add_fault(d, f);
    struct {
        unsigned op;
        sector_t sector;
        int expect;
    } cases[] = {
        {REQ_OP_READ, 100, 0},         // other operation
        {REQ_OP_WRITE, 88, 0},         // ends at 96, before the range
        {REQ_OP_WRITE, 96, -ENODATA},  // overlaps its start
        {REQ_OP_WRITE, 110, 0},        // starts at its end
        {REQ_OP_WRITE, 104, -ENODATA}, // second and last time
        {REQ_OP_WRITE, 104, 0},        // used up
    };
    // The order of the cases matters, since each match uses up one of the two counts. The third
    // and fifth match, so the sixth succeeds at the same sector where the fifth failed.
    for (auto &tc : cases) {
        struct bio *bio = page_bio(host::gendisk_of(d), 0, tc.sector, 1, tc.op, 1);
        EXPECT_EQ(submit_bio_wait(bio), tc.expect) << tc.op << "@" << tc.sector;
        free_bio(bio);
    }
    // Starts as 1, the fill of the writes, so the zero expected below has to come from the disk.
    // No other case writes sector 96.
    char c = 1;
    host::read_data(d, 96 * 512, &c, 1);
    EXPECT_EQ(c, 0); // the failed write moved nothing
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 6u);
    // One bio per case gives one entry per case, so index 2 is the write at 96 and index 3 the one
    // at 110.
    EXPECT_EQ(log[2].status, BLK_STS_MEDIUM);
    EXPECT_EQ(log[3].status, BLK_STS_OK);
}

// A read and a write of the same sectors in flight at once, from two tasks, as the block layer
// allows: the read's data is either version, but each sector of it is one version whole, also
// across the 4 KiB pieces of the memory disk's locking and for the host's own reads.
// (Under the thread sanitizer this is also the check that the memory itself does not race.)
TEST_F(DiskTest, AReadOfSectorsBeingWrittenSeesEachSectorWhole)
{
    HostDisk d = memory_disk(512);
    // With eight sectors to a piece, the range 125 to 140 takes the last three sectors of one
    // piece, a whole second one and the first five of a third.
    constexpr sector_t kAt = 125; // 16 sectors, not aligned to the 4 KiB pieces
    constexpr unsigned kLen = 2 * PAGE_SIZE;
    std::atomic<bool> done{false};
    host::Thread writer = host::spawn_kthread("writer", [&] {
        // Each version fills its pages with a single byte value, so a sector is whole exactly when
        // its 512 bytes are equal. Version 256 wraps to 0, which does no harm to that test.
        for (int v = 1; v <= 1000; v++) {
            struct bio *bio = page_bio(host::gendisk_of(d), 0, kAt, 2, REQ_OP_WRITE, v & 0xff);
            EXPECT_EQ(submit_bio_wait(bio), 0);
            free_bio(bio);
        }
        done = true;
    });
    int torn = 0;
    std::vector<unsigned char> buf(kLen);
    // Odd rounds read through the host's call and even ones through a bio, both into buf, so one
    // check serves the two paths.
    for (int i = 0; !done; i++) {
        if (i % 2) {
            EXPECT_TRUE(host::read_data(d, kAt * 512, buf.data(), kLen));
        } else {
            struct bio *bio = page_bio(host::gendisk_of(d), 0, kAt, 2, REQ_OP_READ);
            EXPECT_EQ(submit_bio_wait(bio), 0);
            for (unsigned p = 0; p < 2; p++)
                memcpy(buf.data() + p * PAGE_SIZE, page_address(bio->bi_io_vec[p].bv_page),
                       PAGE_SIZE);
            free_bio(bio);
        }
        // Each of the 16 sectors is compared with its own first byte only; neighbouring sectors
        // may come from different versions.
        for (unsigned s = 0; s < kLen; s += 512)
            torn += std::count(buf.begin() + s, buf.begin() + s + 512, buf[s]) != 512;
    }
    // The writer uses the disk and the flag by reference, so it has to end before they go out of
    // scope.
    writer.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(DiskTest, DelayHoldsCompletionOnTheScaledClock)
{
    HostDisk d = memory_disk(2048, host::completion::thread);
    host::set_delay(d, 500); // stand-in milliseconds
    Seen seen;
    // Taken before the submission, so the measured time includes the whole delay. Polling can only
    // lengthen it, which is why just a lower bound is checked.
    u64 start = host::clock_now_ns();
    struct bio *bio = page_bio(host::gendisk_of(d), 0, 0, 1, REQ_OP_READ);
    bio->bi_private = &seen;
    bio->bi_end_io = seen_end;
    submit_bio(bio);
    while (!seen.calls)
        msleep(10);
    EXPECT_GE(host::clock_now_ns() - start, 500ULL * 1000000);
    free_bio(bio);
}

TEST_F(DiskTest, FlushReachesADiskWithAWriteCacheOnly)
{
    for (bool wc : {true, false}) {
        host::disk_config c;
        c.sectors = 2048;
        c.write_cache = wc;
        HostDisk d(host::create_memory_disk(c));
        // No pages and a size of zero: the bio carries nothing but the flush.
        struct bio *bio = bio_alloc(GFP_KERNEL, 0);
        bio->bi_disk = host::gendisk_of(d);
        bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
        EXPECT_EQ(submit_bio_wait(bio), 0);
        bio_put(bio);
        // Without a write cache the bio still succeeds, but it is completed without a request to
        // the disk, so the log stays empty.
        EXPECT_EQ(host::log(d).size(), wc ? 1u : 0u);
    }
}

TEST_F(DiskTest, AReadOnlyImageReadsButRefusesWrites)
{
    TempDir dir;
    std::string img = dir.file("ro.img");
    // The truncate extends the file to 1 MiB behind the five bytes already written; it does not
    // clear them.
    ASSERT_TRUE(run("printf 'hello' > " + img + " && truncate -s 1M " + img));
    for (bool uring : {true, false}) {
        host::disk_config c;
        c.read_only = true;
        c.use_uring = uring;
        HostDisk d(host::open_image_disk(img, c));
        ASSERT_NE(d.d, nullptr);
        struct bio *r = page_bio(host::gendisk_of(d), 0, 0, 1, REQ_OP_READ);
        EXPECT_EQ(submit_bio_wait(r), 0);
        EXPECT_EQ(memcmp(page_address(r->bi_io_vec[0].bv_page), "hello", 5), 0);
        free_bio(r);
        struct bio *w = page_bio(host::gendisk_of(d), 0, 0, 1, REQ_OP_WRITE);
        EXPECT_EQ(submit_bio_wait(w), -EIO);
        free_bio(w);
    }
}

// The same data round trip through every kind of disk, with bios of several sizes.
struct RoundTrip {
    // Becomes part of the test's name, so it must be unique in the list and made of letters,
    // digits and underscores.
    const char *name;
    bool image;
    host::completion mode;
    bool uring;
    bool direct = false;
};

class RoundTripTest : public vsk::PlatformTest, public ::testing::WithParamInterface<RoundTrip>
{
};

// Shared by the writes in flight: pending is those submitted and not yet completed, errors those
// that failed.
struct Waiter {
    std::atomic<int> pending{0};
    std::atomic<int> errors{0};
};

// An error is counted before pending drops, so once the test reads zero the error count is final.
void waiter_end(struct bio *bio)
{
    Waiter *w = static_cast<Waiter *>(bio->bi_private);
    if (bio->bi_status)
        w->errors++;
    w->pending--;
}

TEST_P(RoundTripTest, WrittenDataReadsBackAndLandsOnTheDisk)
{
    const RoundTrip &p = GetParam();
    TempDir dir;
    std::string img = dir.file("disk.img");
    // 8192 sectors are 4 MiB, the size the image file is given below, so both kinds of disk hold
    // the same range.
    constexpr u64 kSectors = 8192;
    host::disk_config c;
    c.mode = p.mode;
    c.use_uring = p.uring;
    c.o_direct = p.direct;
    host::disk *raw;
    if (p.image) {
        ASSERT_TRUE(run("truncate -s 4M " + img));
        raw = host::open_image_disk(img, c);
    } else {
        c.sectors = kSectors;
        raw = host::create_memory_disk(c);
    }
    ASSERT_NE(raw, nullptr);
    HostDisk d(raw);
    // A disk asked for io_uring may do without it where the system lacks it; such a run is
    // skipped, since it would only repeat the portable case.
    if (p.image && p.uring && !host::uses_uring(d))
        GTEST_SKIP() << "io_uring is not available here";
    if (p.image) {
        EXPECT_EQ(host::uses_uring(d), p.uring);
    }
    struct gendisk *gd = host::gendisk_of(d);

    // The fixed seed makes the data the same on each run.
    std::mt19937 rng(7);
    std::vector<struct bio *> writes;
    std::vector<sector_t> starts; // a split bio's iterator ends past its first piece
    Waiter w;
    sector_t sector = 0;
    // The writes start at sectors 0, 16, 48, 184 and 208; the last, of 64 pages, ends before
    // sector 720, well inside the disk.
    for (unsigned pages : {1u, 3u, 16u, 2u, 64u}) {
        struct bio *bio = page_bio(gd, 0, sector, pages, REQ_OP_WRITE);
        struct bio_vec *bv;
        int i;
        bio_for_each_segment_all(bv, bio, i)
        {
            u8 *data = static_cast<u8 *>(page_address(bv->bv_page));
            for (unsigned k = 0; k < PAGE_SIZE; k++)
                data[k] = (u8)rng();
        }
        bio->bi_private = &w;
        bio->bi_end_io = waiter_end;
        // Counted before the submission, because a synchronous disk completes the bio inside
        // submit_bio and would otherwise take pending below zero.
        w.pending++;
        submit_bio(bio);
        writes.push_back(bio);
        starts.push_back(sector);
        sector += pages * 8 + 8; // a gap between them
    }
    while (w.pending)
        msleep(1);
    EXPECT_EQ(w.errors.load(), 0);

    for (size_t n = 0; n < writes.size(); n++) {
        struct bio *wbio = writes[n];
        // The vector count still gives the bio's full length here, while its iterator may have
        // moved.
        unsigned pages = wbio->bi_vcnt;
        sector_t start = starts[n];
        // Filled with 0xee, so a read that reports success without moving data does not match the
        // random bytes.
        struct bio *rbio = page_bio(gd, 0, start, pages, REQ_OP_READ, 0xee);
        EXPECT_EQ(submit_bio_wait(rbio), 0);
        std::vector<u8> direct(PAGE_SIZE);
        for (unsigned i = 0; i < pages; i++) {
            const void *want = page_address(wbio->bi_io_vec[i].bv_page);
            EXPECT_EQ(memcmp(page_address(rbio->bi_io_vec[i].bv_page), want, PAGE_SIZE), 0);
            // Checks the same page by the host's read at a byte offset: sector 16 shifted by 9 is
            // byte 8192.
            ASSERT_TRUE(host::read_data(d, (start << 9) + i * PAGE_SIZE, direct.data(), PAGE_SIZE));
            EXPECT_EQ(memcmp(direct.data(), want, PAGE_SIZE), 0);
        }
        free_bio(rbio);
        // Freed only now, since its pages are the expected data of both comparisons.
        free_bio(wbio);
    }
    // A flush and a discard, then the discarded range reads as zeros.
    struct bio *flush = bio_alloc(GFP_KERNEL, 0);
    flush->bi_disk = gd;
    flush->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
    EXPECT_EQ(submit_bio_wait(flush), 0);
    bio_put(flush);
    struct bio *discard = bio_alloc(GFP_KERNEL, 0);
    discard->bi_disk = gd;
    discard->bi_opf = REQ_OP_DISCARD;
    // A discard has no pages, so its length is set by hand: 4096 bytes from sector 0, exactly the
    // first write.
    discard->bi_iter.bi_size = 8 * 512;
    EXPECT_EQ(submit_bio_wait(discard), 0);
    bio_put(discard);
    // The buffer starts as ones and the range held random data, so zeros can only mean that the
    // discard took effect and the read happened.
    std::vector<u8> zero(4096), got(4096, 1);
    ASSERT_TRUE(host::read_data(d, 0, got.data(), got.size()));
    EXPECT_EQ(got, zero);
}

// Memory disks run in two modes; image disks run with io_uring, with the portable asynchronous
// path and on the submitter, each both cached and direct.
INSTANTIATE_TEST_SUITE_P(
    Disks, RoundTripTest,
    ::testing::Values(
        RoundTrip{"memory_sync", false, host::completion::sync, false},
        RoundTrip{"memory_thread", false, host::completion::thread, false},
        RoundTrip{"image_uring", true, host::completion::async, true},
        RoundTrip{"image_portable", true, host::completion::async, false},
        RoundTrip{"image_submitter", true, host::completion::submitter, false},
        RoundTrip{"image_direct_uring", true, host::completion::async, true, true},
        RoundTrip{"image_direct_portable", true, host::completion::async, false, true},
        RoundTrip{"image_direct_submitter", true, host::completion::submitter, false, true}),
    [](const ::testing::TestParamInfo<RoundTrip> &info) { return info.param.name; });

} // namespace
