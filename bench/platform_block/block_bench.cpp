// The stand-in block layer's own cost per bio, submit to completion, on a memory disk and on
// an image file, against plain pread/pwrite of the same sizes on a host file in the same
// run, and the submission path alone (a queue that completes at once). The ratios printed at
// the end are what later driver figures are read against.
//
// The fast image disk (completion "submitter": the submitting task transfers and completes)
// is measured with O_DIRECT against O_DIRECT pread/pwrite on a file of its own: 4 KiB at
// random offsets at depth 1, 1 MiB sequential, and 4 KiB random at depth 32 (32 submitting
// tasks) against one thread keeping 32 requests in flight through io_uring (fio's io_uring
// engine in miniature; the ratio there is IOPS against IOPS).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <host/disk.h>
#include <host/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>

#include "uring_baseline.h"

namespace
{

constexpr u64 kDiskBytes = 64ULL << 20;

std::string g_dir;
host::disk *g_mem;
host::disk *g_image_uring;
host::disk *g_image_portable;
host::disk *g_image_submitter;        // buffered
host::disk *g_image_direct_submitter; // O_DIRECT, on a file of its own
int g_host_fd = -1;
int g_direct_fd = -1; // O_DIRECT, on a file of its own (the baseline of the direct disk)

constexpr u64 kSpan = 16ULL << 20; // where the offsets fall

// Sizes in pages; the offset walks the first 16 MiB so that every request is a fresh one.
u64 next_offset(u64 *cursor, size_t bytes)
{
    u64 off = *cursor;
    *cursor = (*cursor + bytes) % (16ULL << 20);
    return off;
}

void run_bios_on(benchmark::State &state, struct gendisk *gd, bool write)
{
    const unsigned pages = (unsigned)state.range(0);
    std::vector<struct page *> mem(pages);
    for (auto &p : mem)
        p = alloc_page(GFP_KERNEL);
    u64 cursor = 0;

    for (auto _ : state) {
        struct bio *bio = bio_alloc(GFP_KERNEL, pages);
        for (struct page *p : mem)
            bio_add_page(bio, p, PAGE_SIZE, 0);
        bio->bi_disk = gd;
        bio->bi_iter.bi_sector = next_offset(&cursor, pages * PAGE_SIZE) >> 9;
        bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
        if (submit_bio_wait(bio)) {
            state.SkipWithError("I/O error");
            bio_put(bio);
            break;
        }
        bio_put(bio);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * pages * PAGE_SIZE);
    for (auto p : mem)
        __free_page(p);
}

void run_bios(benchmark::State &state, host::disk *d, bool write)
{
    run_bios_on(state, host::gendisk_of(d), write);
}

void run_plain(benchmark::State &state, bool write)
{
    const size_t bytes = (size_t)state.range(0) * PAGE_SIZE;
    std::vector<char> buf(bytes, 1);
    u64 cursor = 0;

    for (auto _ : state) {
        u64 off = next_offset(&cursor, bytes);
        ssize_t n = write ? pwrite(g_host_fd, buf.data(), bytes, (off_t)off)
                          : pread(g_host_fd, buf.data(), bytes, (off_t)off);
        if (n != (ssize_t)bytes) {
            state.SkipWithError("host I/O failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
}

// Offsets for the direct figures: 4 KiB requests at random, larger ones in sequence.
struct Offsets {
    std::mt19937_64 rng{7};
    u64 cursor = 0;
    u64 next(size_t bytes)
    {
        if (bytes == PAGE_SIZE)
            return (rng() % (kSpan / PAGE_SIZE)) * PAGE_SIZE;
        return next_offset(&cursor, bytes);
    }
};

void run_direct_bios(benchmark::State &state, host::disk *d, bool write)
{
    const unsigned pages = (unsigned)state.range(0);
    std::vector<struct page *> mem(pages);
    for (auto &p : mem)
        p = alloc_page(GFP_KERNEL);
    Offsets offs;

    for (auto _ : state) {
        struct bio *bio = bio_alloc(GFP_KERNEL, pages);
        for (struct page *p : mem)
            bio_add_page(bio, p, PAGE_SIZE, 0);
        bio->bi_disk = host::gendisk_of(d);
        bio->bi_iter.bi_sector = offs.next(pages * PAGE_SIZE) >> 9;
        bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
        if (submit_bio_wait(bio)) {
            state.SkipWithError("I/O error");
            bio_put(bio);
            break;
        }
        bio_put(bio);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * pages * PAGE_SIZE);
    for (auto p : mem)
        __free_page(p);
}

void run_direct_plain(benchmark::State &state, bool write)
{
    const size_t bytes = (size_t)state.range(0) * PAGE_SIZE;
    void *buf = std::aligned_alloc(PAGE_SIZE, bytes);
    std::memset(buf, 1, bytes);
    Offsets offs;

    for (auto _ : state) {
        u64 off = offs.next(bytes);
        ssize_t n = write ? pwrite(g_direct_fd, buf, bytes, (off_t)off)
                          : pread(g_direct_fd, buf, bytes, (off_t)off);
        if (n != (ssize_t)bytes) {
            state.SkipWithError("host I/O failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bytes);
    std::free(buf);
}

// 16 random 4 KiB bios under one plug, sent together by blk_finish_plug and waited for;
// the time reported is per bio.
void run_direct_batch(benchmark::State &state, host::disk *d, bool write)
{
    constexpr unsigned kBatch = BLK_MAX_REQUEST_COUNT;
    std::vector<struct page *> mem(kBatch);
    for (auto &p : mem)
        p = alloc_page(GFP_KERNEL);
    Offsets offs;
    struct done_count {
        std::atomic<unsigned> n{0};
        std::atomic<bool> failed{false};
    } done;

    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        struct blk_plug plug;
        done.n = 0;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < kBatch; i++) {
            struct bio *bio = bio_alloc(GFP_KERNEL, 1);
            bio_add_page(bio, mem[i], PAGE_SIZE, 0);
            bio->bi_disk = host::gendisk_of(d);
            bio->bi_iter.bi_sector = offs.next(PAGE_SIZE) >> 9;
            bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
            bio->bi_private = &done;
            bio->bi_end_io = [](struct bio *b) {
                auto *dc = static_cast<done_count *>(b->bi_private);
                if (b->bi_status)
                    dc->failed = true;
                bio_put(b);
                dc->n++;
            };
            submit_bio(bio);
        }
        blk_finish_plug(&plug);
        while (done.n.load() < kBatch)
            ; // a sync or submitter disk has completed them all by now
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            kBatch);
        if (done.failed) {
            state.SkipWithError("I/O error");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
    for (auto p : mem)
        __free_page(p);
}

constexpr unsigned kDepth = 32;
constexpr unsigned long kPerBatch = 4096; // requests per measured iteration at depth 32

// kDepth submitting tasks, each with one 4 KiB bio at a time at random offsets, until
// kPerBatch have completed; the time from the common start to the last completion.
void run_direct_qd(benchmark::State &state, bool write)
{
    for (auto _ : state) {
        std::atomic<unsigned> ready{0};
        std::atomic<bool> go{false}, failed{false};
        std::atomic<long> left{(long)kPerBatch};
        std::vector<host::Thread> tasks;
        for (unsigned t = 0; t < kDepth; t++) {
            tasks.push_back(host::spawn_kthread("qd", [&, t] {
                struct page *page = alloc_page(GFP_KERNEL);
                std::mt19937_64 rng(100 + t);
                ready++;
                while (!go.load())
                    ;
                while (left.fetch_sub(1) > 0) {
                    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
                    bio_add_page(bio, page, PAGE_SIZE, 0);
                    bio->bi_disk = host::gendisk_of(g_image_direct_submitter);
                    bio->bi_iter.bi_sector = ((rng() % (kSpan / PAGE_SIZE)) * PAGE_SIZE) >> 9;
                    bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
                    if (submit_bio_wait(bio))
                        failed = true;
                    bio_put(bio);
                }
                __free_page(page);
            }));
        }
        while (ready.load() < kDepth)
            ;
        auto start = std::chrono::steady_clock::now();
        go = true;
        for (auto &t : tasks)
            t.join();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (failed) {
            state.SkipWithError("I/O error");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kPerBatch);
}

void run_uring_qd(benchmark::State &state, bool write)
{
    for (auto _ : state) {
        double secs =
            vsk_bench::uring_random_io(g_direct_fd, write, PAGE_SIZE, kDepth, kSpan, kPerBatch);
        if (secs < 0) {
            state.SkipWithError("io_uring is not available or failed");
            break;
        }
        state.SetIterationTime(secs);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kPerBatch);
}

// The submission path alone: a queue whose request function completes at once, no data.
blk_qc_t complete_at_once(struct request_queue *, struct bio *bio)
{
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

struct gendisk *g_null_disk;

void BM_null_queue_read(benchmark::State &state)
{
    run_bios_on(state, g_null_disk, false);
}

void BM_plain_pread(benchmark::State &s)
{
    run_plain(s, false);
}
void BM_plain_pwrite(benchmark::State &s)
{
    run_plain(s, true);
}
void BM_memdisk_read(benchmark::State &s)
{
    run_bios(s, g_mem, false);
}
void BM_memdisk_write(benchmark::State &s)
{
    run_bios(s, g_mem, true);
}
void BM_image_uring_read(benchmark::State &s)
{
    if (!host::uses_uring(g_image_uring)) {
        s.SkipWithError("io_uring is not available");
        return;
    }
    run_bios(s, g_image_uring, false);
}
void BM_image_uring_write(benchmark::State &s)
{
    if (!host::uses_uring(g_image_uring)) {
        s.SkipWithError("io_uring is not available");
        return;
    }
    run_bios(s, g_image_uring, true);
}
void BM_image_portable_read(benchmark::State &s)
{
    run_bios(s, g_image_portable, false);
}
void BM_image_portable_write(benchmark::State &s)
{
    run_bios(s, g_image_portable, true);
}

void BM_image_submitter_read(benchmark::State &s)
{
    run_bios(s, g_image_submitter, false);
}
void BM_image_submitter_write(benchmark::State &s)
{
    run_bios(s, g_image_submitter, true);
}
void BM_plain_direct_pread(benchmark::State &s)
{
    run_direct_plain(s, false);
}
void BM_plain_direct_pwrite(benchmark::State &s)
{
    run_direct_plain(s, true);
}
void BM_image_direct_submitter_read(benchmark::State &s)
{
    run_direct_bios(s, g_image_direct_submitter, false);
}
void BM_image_direct_submitter_write(benchmark::State &s)
{
    run_direct_bios(s, g_image_direct_submitter, true);
}
void BM_image_direct_submitter_plug16_read(benchmark::State &s)
{
    run_direct_batch(s, g_image_direct_submitter, false);
}
void BM_image_direct_submitter_plug16_write(benchmark::State &s)
{
    run_direct_batch(s, g_image_direct_submitter, true);
}
void BM_uring_direct_read_qd32(benchmark::State &s)
{
    run_uring_qd(s, false);
}
void BM_uring_direct_write_qd32(benchmark::State &s)
{
    run_uring_qd(s, true);
}
void BM_image_direct_submitter_read_qd32(benchmark::State &s)
{
    run_direct_qd(s, false);
}
void BM_image_direct_submitter_write_qd32(benchmark::State &s)
{
    run_direct_qd(s, true);
}

// 4 KiB, 64 KiB, 512 KiB.
#define SIZES Arg(1)->Arg(16)->Arg(128)
// 4 KiB at random offsets, 1 MiB in sequence.
#define DIRECT_SIZES Arg(1)->Arg(256)
BENCHMARK(BM_null_queue_read)->SIZES;
BENCHMARK(BM_plain_pread)->SIZES;
BENCHMARK(BM_plain_pwrite)->SIZES;
BENCHMARK(BM_memdisk_read)->SIZES;
BENCHMARK(BM_memdisk_write)->SIZES;
BENCHMARK(BM_image_uring_read)->SIZES;
BENCHMARK(BM_image_uring_write)->SIZES;
BENCHMARK(BM_image_portable_read)->SIZES;
BENCHMARK(BM_image_portable_write)->SIZES;
BENCHMARK(BM_image_submitter_read)->SIZES;
BENCHMARK(BM_image_submitter_write)->SIZES;
BENCHMARK(BM_plain_direct_pread)->DIRECT_SIZES;
BENCHMARK(BM_plain_direct_pwrite)->DIRECT_SIZES;
BENCHMARK(BM_image_direct_submitter_read)->DIRECT_SIZES;
BENCHMARK(BM_image_direct_submitter_write)->DIRECT_SIZES;
// Per bio of 16 sent by one plug; against one O_DIRECT call at a time.
BENCHMARK(BM_image_direct_submitter_plug16_read)->Arg(1)->UseManualTime();
BENCHMARK(BM_image_direct_submitter_plug16_write)->Arg(1)->UseManualTime();
// Depth 32: a second of batches each, so that a busy machine averages out.
#define QD32 UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)
BENCHMARK(BM_uring_direct_read_qd32)->QD32;
BENCHMARK(BM_uring_direct_write_qd32)->QD32;
BENCHMARK(BM_image_direct_submitter_read_qd32)->QD32;
BENCHMARK(BM_image_direct_submitter_write_qd32)->QD32;

// Prints the usual table, then each stand-in figure as a ratio to the plain call of the
// same direction and size.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred)
                times_[r.benchmark_name()] =
                    r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nper-bio cost against plain pread/pwrite of the same size (same run;\n"
                    "direct figures against O_DIRECT pread/pwrite, depth 32 against io_uring):\n");
        for (const auto &[name, t] : times_) {
            std::string base;
            bool direct = name.find("_direct_") != std::string::npos;
            if (name.find("_qd32") != std::string::npos)
                base = std::string(name.find("_read") != std::string::npos
                                       ? "BM_uring_direct_read_qd32"
                                       : "BM_uring_direct_write_qd32") +
                       name.substr(name.find('/'));
            else if (name.find("_read/") != std::string::npos)
                base = std::string(direct ? "BM_plain_direct_pread" : "BM_plain_pread") +
                       name.substr(name.find('/'));
            else if (name.find("_write/") != std::string::npos)
                base = std::string(direct ? "BM_plain_direct_pwrite" : "BM_plain_pwrite") +
                       name.substr(name.find('/'));
            // A manual-time figure is read against the plain call of its first argument.
            if (!base.empty() && !times_.count(base) &&
                base.find('/', base.find('/') + 1) != base.npos)
                base = base.substr(0, base.find('/', base.find('/') + 1));
            if (base.empty() || base == name || name.rfind("BM_plain", 0) == 0 ||
                !times_.count(base))
                continue;
            std::printf("  %-40s %8.2fx  (%.0f ns vs %.0f ns)\n", name.c_str(), t / times_[base], t,
                        times_[base]);
        }
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    host::platform_init();
    host::adopt_current_thread("bench");
    char tmpl[] = "/tmp/vsk-block-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    std::string host_file = g_dir + "/plain.img", image = g_dir + "/disk.img";
    std::string direct_file = g_dir + "/plain-direct.img", direct_image = g_dir + "/direct.img";
    for (const std::string &f : {host_file, image, direct_file, direct_image}) {
        int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
        std::vector<char> chunk(1 << 20, 0x5a); // written out, so reads hit real data
        for (u64 off = 0; off < kDiskBytes; off += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), (off_t)off) != (ssize_t)chunk.size())
                return 1;
        close(fd);
    }
    g_host_fd = open(host_file.c_str(), O_RDWR);
    g_direct_fd = open(direct_file.c_str(), O_RDWR | O_DIRECT);
    if (g_direct_fd < 0)
        return 1;

    host::disk_config mem;
    mem.sectors = kDiskBytes >> 9;
    mem.max_hw_sectors = 2048; // whole bios up to 1 MiB
    g_mem = host::create_memory_disk(mem);
    host::disk_config img;
    img.max_hw_sectors = 2048;
    g_image_uring = host::open_image_disk(image, img);
    img.use_uring = false;
    g_image_portable = host::open_image_disk(image, img);
    img.mode = host::completion::submitter;
    img.use_uring = true; // for the batches a plug sends
    g_image_submitter = host::open_image_disk(image, img);
    img.o_direct = true;
    g_image_direct_submitter = host::open_image_disk(direct_image, img);
    if (!g_mem || !g_image_uring || !g_image_portable || !g_image_submitter ||
        !g_image_direct_submitter)
        return 1;
    struct request_queue *nq = blk_alloc_queue(GFP_KERNEL);
    g_null_disk = alloc_disk(1);
    blk_queue_make_request(nq, complete_at_once);
    g_null_disk->major = 240;
    g_null_disk->queue = nq;
    g_null_disk->flags |= GENHD_FL_NO_PART_SCAN;
    set_capacity(g_null_disk, kDiskBytes >> 9);
    add_disk(g_null_disk);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    del_gendisk(g_null_disk);
    blk_cleanup_queue(nq);
    put_disk(g_null_disk);
    host::destroy_disk(g_mem);
    host::destroy_disk(g_image_uring);
    host::destroy_disk(g_image_portable);
    host::destroy_disk(g_image_submitter);
    host::destroy_disk(g_image_direct_submitter);
    close(g_host_fd);
    close(g_direct_fd);
    std::string rm = "rm -rf " + g_dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
