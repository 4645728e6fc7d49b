// The stand-in block layer's own cost per bio, and the image disk against the file below it.
//
// First part: one bio, submit to completion, of 4 KiB, 64 KiB and 512 KiB on a sync memory
// disk and on image files (io_uring with its completion task, the portable path, the
// submitter mode), against plain pread/pwrite of the same sizes on a host file in the same
// run, and the submission path alone (a queue that completes at once).
//
// Second part, the goals: one fully written file, opened O_DIRECT by the image disk (in its
// default mode unless --image= says otherwise), by the bench's own pread/pwrite and by fio,
// all in the same run:
//  - 4 KiB at random offsets at depth 1: the image disk's per-bio time against O_DIRECT
//    pread/pwrite (<= 1.5x);
//  - 4 KiB at random offsets at depth 32: 32 submitting tasks with one bio each against fio's
//    io_uring engine with O_DIRECT, 32 jobs of depth 1 in threads of one process (the same
//    shape: 32 tasks, one request each); IOPS >= 0.9x. fio with one job at depth 32 is shown
//    beside it;
//  - 1 MiB in sequence at depth 1 (one buffer of 256 pages): throughput against fio's io_uring
//    engine, one job at depth 1 (>= 0.9x).
// Each goal figure is measured 3 times, a subject beside its baselines each time (some 0.4
// seconds each); the ratio printed is the median of the 3 paired ratios. fio runs as a
// subprocess with JSON output; without fio, its rows say "not measured: fio not installed"
// and the rest runs. --image=async measures the image disk's async mode instead.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <host/disk.h>
#include <host/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>

namespace
{

constexpr u64 kDiskBytes = 64ULL << 20;
constexpr u64 kSpan = 16ULL << 20; // where the 4 KiB offsets fall

std::string g_dir;
host::disk *g_mem;
host::disk *g_image_uring;
host::disk *g_image_portable;
host::disk *g_image_submitter; // buffered
int g_host_fd = -1;

// The goals' file and its three users.
std::string g_goal_file;
host::disk *g_goal_disk; // O_DIRECT
int g_direct_fd = -1;    // O_DIRECT, for pread/pwrite
bool g_have_fio;
std::string g_goal_mode = "default (submitter)";

// Sizes in pages; the offset walks the first 16 MiB so that every request is a fresh one.
u64 next_offset(u64 *cursor, size_t bytes)
{
    u64 off = *cursor;
    *cursor = (*cursor + bytes) % kSpan;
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

std::atomic<long> g_run_left;
std::atomic<bool> g_run_error;

void run_end(struct bio *bio)
{
    if (bio->bi_status)
        g_run_error = true;
    g_run_left.fetch_sub(1);
}

// The same bytes as one-page bios at consecutive sectors, submitted under one plug, as the
// snapshot device forwards a large read: the disk merges them into requests on the plug.
void run_plugged_pages(benchmark::State &state, host::disk *d, bool write)
{
    const unsigned pages = (unsigned)state.range(0);
    struct gendisk *gd = host::gendisk_of(d);
    std::vector<struct page *> mem(pages);
    std::vector<struct bio *> bios(pages);
    for (auto &p : mem)
        p = alloc_page(GFP_KERNEL);
    u64 cursor = 0;

    for (auto _ : state) {
        sector_t sector = next_offset(&cursor, pages * PAGE_SIZE) >> 9;
        struct blk_plug plug;

        g_run_left = pages;
        blk_start_plug(&plug);
        for (unsigned i = 0; i < pages; i++) {
            struct bio *bio = bio_alloc(GFP_KERNEL, 1);
            bio_add_page(bio, mem[i], PAGE_SIZE, 0);
            bio->bi_disk = gd;
            bio->bi_iter.bi_sector = sector + i * (PAGE_SIZE >> 9);
            bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
            bio->bi_end_io = run_end;
            bios[i] = bio;
            submit_bio(bio);
        }
        blk_finish_plug(&plug);
        while (g_run_left.load())
            std::this_thread::yield();
        for (struct bio *bio : bios)
            bio_put(bio);
        if (g_run_error) {
            state.SkipWithError("I/O error");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * pages * PAGE_SIZE);
    for (auto p : mem)
        __free_page(p);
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

void BM_memdisk_pages_read(benchmark::State &s)
{
    run_plugged_pages(s, g_mem, false);
}
void BM_memdisk_pages_write(benchmark::State &s)
{
    run_plugged_pages(s, g_mem, true);
}
void BM_image_submitter_pages_read(benchmark::State &s)
{
    run_plugged_pages(s, g_image_submitter, false);
}
void BM_image_submitter_pages_write(benchmark::State &s)
{
    run_plugged_pages(s, g_image_submitter, true);
}

// 4 KiB, 64 KiB, 512 KiB; a twentieth of a second each keeps the whole run short.
#define SIZES Arg(1)->Arg(16)->Arg(128)->MinTime(0.05)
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
BENCHMARK(BM_memdisk_pages_read)->Arg(16)->Arg(128)->MinTime(0.05);
BENCHMARK(BM_memdisk_pages_write)->Arg(16)->Arg(128)->MinTime(0.05);
BENCHMARK(BM_image_submitter_pages_read)->Arg(16)->Arg(128)->MinTime(0.05);
BENCHMARK(BM_image_submitter_pages_write)->Arg(16)->Arg(128)->MinTime(0.05);

// --- The goals ---------------------------------------------------------------------------

constexpr size_t kSmall = PAGE_SIZE;
constexpr size_t kLarge = 1 << 20;
constexpr unsigned kLargeOrder = 8; // 1 MiB of pages
constexpr unsigned kDepth = 32;
constexpr unsigned long kPerBatch = 8192; // requests per measured iteration at depth 32

u64 random_offset(std::mt19937_64 &rng)
{
    return (rng() % (kSpan / kSmall)) * kSmall;
}

// 4 KiB at random offsets, or 1 MiB in sequence over the whole file.
struct Offsets {
    std::mt19937_64 rng{7};
    u64 cursor = 0;
    u64 next(size_t bytes)
    {
        if (bytes == kSmall)
            return random_offset(rng);
        u64 off = cursor;
        cursor = (cursor + bytes) % kDiskBytes;
        return off;
    }
};

void goal_plain(benchmark::State &state, bool write, size_t bytes)
{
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
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    state.SetItemsProcessed((int64_t)state.iterations());
    std::free(buf);
}

// One bio at a time over one buffer (one page, or 256 pages of one allocation).
void goal_image(benchmark::State &state, bool write, size_t bytes)
{
    const unsigned order = bytes == kSmall ? 0 : kLargeOrder;
    const unsigned pages = 1u << order;
    struct page *mem = alloc_pages(GFP_KERNEL, order);
    Offsets offs;

    memset(page_address(mem), 1, bytes);
    for (auto _ : state) {
        struct bio *bio = bio_alloc(GFP_KERNEL, pages);
        for (unsigned i = 0; i < pages; i++)
            bio_add_page(bio, mem + i, PAGE_SIZE, 0);
        bio->bi_disk = host::gendisk_of(g_goal_disk);
        bio->bi_iter.bi_sector = offs.next(bytes) >> 9;
        bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
        if (submit_bio_wait(bio)) {
            state.SkipWithError("I/O error");
            bio_put(bio);
            break;
        }
        bio_put(bio);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    state.SetItemsProcessed((int64_t)state.iterations());
    __free_pages(mem, order);
}

// 16 random 4 KiB bios under one plug, sent together by blk_finish_plug (one batch onto the
// task's own io_uring in the submitter mode) and waited for; the time per bio is read from
// the items per second.
void goal_image_plug(benchmark::State &state, bool write)
{
    constexpr unsigned kBatch = BLK_MAX_REQUEST_COUNT;
    struct page *mem[kBatch];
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
            bio->bi_disk = host::gendisk_of(g_goal_disk);
            bio->bi_iter.bi_sector = offs.next(kSmall) >> 9;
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
            std::this_thread::yield(); // the async mode completes them on its own task
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (done.failed) {
            state.SkipWithError("I/O error");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * kBatch));
    for (auto p : mem)
        __free_page(p);
}

// kDepth submitting tasks, each with one 4 KiB bio at a time at random offsets, until
// kPerBatch have completed; the time from the common start to the last completion.
void goal_image_qd(benchmark::State &state, bool write)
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
                memset(page_address(page), 1, PAGE_SIZE);
                ready++;
                while (!go.load())
                    std::this_thread::yield();
                while (left.fetch_sub(1) > 0) {
                    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
                    bio_add_page(bio, page, PAGE_SIZE, 0);
                    bio->bi_disk = host::gendisk_of(g_goal_disk);
                    bio->bi_iter.bi_sector = random_offset(rng) >> 9;
                    bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
                    if (submit_bio_wait(bio))
                        failed = true;
                    bio_put(bio);
                }
                __free_page(page);
            }));
        }
        while (ready.load() < kDepth)
            std::this_thread::yield();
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
    state.SetItemsProcessed((int64_t)(state.iterations() * kPerBatch));
    state.SetBytesProcessed((int64_t)(state.iterations() * kPerBatch * kSmall));
}

// One fio run on the goals' file: the seconds it ran, the I/Os and bytes it did; false with
// a reason when it could not be run or its output not read.
struct fio_result {
    double secs = 0;
    double ios = 0;
    double bytes = 0;
};

bool run_fio(const std::string &args, bool write, fio_result *out, std::string *why)
{
    // Every part of the command is the bench's own: the file is in the bench's own new
    // directory.
    std::string cmd = "fio --name=goal --filename=" + g_goal_file +
                      " --ioengine=io_uring --direct=1 --thread --group_reporting"
                      " --time_based --runtime=400ms --norandommap --randrepeat=0"
                      " --output-format=json " +
                      args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        *why = "could not start fio";
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        text.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) {
        *why = "fio failed";
        return false;
    }
    // fio may print notes before the JSON document.
    size_t at = text.find('{');
    nlohmann::json j =
        nlohmann::json::parse(at == std::string::npos ? "" : text.substr(at), nullptr, false);
    if (j.is_discarded() || !j.contains("jobs") || j["jobs"].empty()) {
        *why = "fio's output not understood";
        return false;
    }
    const nlohmann::json &dir = j["jobs"][0][write ? "write" : "read"];
    out->secs = dir.value("runtime", 0.0) / 1000.0; // milliseconds
    out->ios = dir.value("total_ios", 0.0);
    out->bytes = dir.value("io_bytes", 0.0);
    if (out->secs <= 0 || out->ios <= 0) {
        *why = "fio did no I/O";
        return false;
    }
    return true;
}

// One fio run per iteration (the benchmark runs one iteration).
void goal_fio(benchmark::State &state, const std::string &args, bool write)
{
    if (!g_have_fio) {
        state.SkipWithError("not measured: fio not installed");
        return;
    }
    fio_result total;
    for (auto _ : state) {
        fio_result r;
        std::string why;
        if (!run_fio(args, write, &r, &why)) {
            state.SkipWithError(("not measured: " + why).c_str());
            return;
        }
        state.SetIterationTime(r.secs);
        total.ios += r.ios;
        total.bytes += r.bytes;
    }
    state.SetItemsProcessed((int64_t)total.ios);
    state.SetBytesProcessed((int64_t)total.bytes);
}

const char *const kFioQd32Jobs = "--bs=4k --size=16M --numjobs=32 --iodepth=1";
const char *const kFioQd32Depth = "--bs=4k --size=16M --numjobs=1 --iodepth=32";
const char *const kFioSeq = "--bs=1m --numjobs=1 --iodepth=1";

constexpr int kReps = 3;

// The goals' figures, in groups of a subject and its baselines. Every repetition runs every
// group, and a group's members run one after another, in turn forwards and backwards, so
// that a change in the machine's load falls on both sides of a ratio.
enum class kind { local, batch, tasks, fio };
struct goal_bench {
    const char *name;
    kind how;
    std::function<void(benchmark::State &)> fn;
};

void register_goals()
{
    const std::string qd32_jobs = kFioQd32Jobs, qd32_depth = kFioQd32Depth, seq = kFioSeq;
    const std::vector<std::vector<goal_bench>> groups = {
        {{"BM_goal_qd1_read_pread", kind::local, [](auto &s) { goal_plain(s, false, kSmall); }},
         {"BM_goal_qd1_read_image", kind::local, [](auto &s) { goal_image(s, false, kSmall); }},
         {"BM_goal_plug16_read_image", kind::batch, [](auto &s) { goal_image_plug(s, false); }}},
        {{"BM_goal_qd1_write_pwrite", kind::local, [](auto &s) { goal_plain(s, true, kSmall); }},
         {"BM_goal_qd1_write_image", kind::local, [](auto &s) { goal_image(s, true, kSmall); }},
         {"BM_goal_plug16_write_image", kind::batch, [](auto &s) { goal_image_plug(s, true); }}},
        {{"BM_goal_qd32_read_fio_jobs", kind::fio,
          [=](auto &s) { goal_fio(s, qd32_jobs + " --rw=randread", false); }},
         {"BM_goal_qd32_read_image", kind::tasks, [](auto &s) { goal_image_qd(s, false); }},
         {"BM_goal_qd32_read_fio_depth", kind::fio,
          [=](auto &s) { goal_fio(s, qd32_depth + " --rw=randread", false); }}},
        {{"BM_goal_qd32_write_fio_jobs", kind::fio,
          [=](auto &s) { goal_fio(s, qd32_jobs + " --rw=randwrite", true); }},
         {"BM_goal_qd32_write_image", kind::tasks, [](auto &s) { goal_image_qd(s, true); }},
         {"BM_goal_qd32_write_fio_depth", kind::fio,
          [=](auto &s) { goal_fio(s, qd32_depth + " --rw=randwrite", true); }}},
        {{"BM_goal_seq_read_fio", kind::fio,
          [=](auto &s) { goal_fio(s, seq + " --rw=read", false); }},
         {"BM_goal_seq_read_image", kind::local, [](auto &s) { goal_image(s, false, kLarge); }}},
        {{"BM_goal_seq_write_fio", kind::fio,
          [=](auto &s) { goal_fio(s, seq + " --rw=write", true); }},
         {"BM_goal_seq_write_image", kind::local, [](auto &s) { goal_image(s, true, kLarge); }}},
    };
    for (int rep = 0; rep < kReps; rep++) {
        for (const auto &group : groups) {
            for (size_t i = 0; i < group.size(); i++) {
                const goal_bench &g = group[rep % 2 ? group.size() - 1 - i : i];
                std::string name = std::string(g.name) + "@" + std::to_string(rep + 1);
                auto *b = benchmark::RegisterBenchmark(name.c_str(), g.fn);
                // A little less than a fio run (0.4 s) takes with its start.
                if (g.how == kind::local)
                    b->UseRealTime()->MinTime(0.3);
                else if (g.how == kind::batch)
                    b->UseManualTime()->MinTime(0.3);
                else if (g.how == kind::tasks)
                    b->UseManualTime()->MinTime(0.3)->Unit(benchmark::kMillisecond);
                else
                    b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
            }
        }
    }
}

// Prints the usual table; then each first-part figure as a ratio to the plain call of the
// same direction and size, and the goals, each with the median of its paired ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            std::string name = r.run_name.function_name;
            if (name.rfind("BM_goal_", 0) != 0) {
                if (!r.error_occurred)
                    by_arg_[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e9 /
                                                  benchmark::GetTimeUnitMultiplier(r.time_unit);
                continue;
            }
            figure &f = figures_[name.substr(0, name.find('@'))];
            if (r.error_occurred) {
                f.error = r.error_message;
                continue;
            }
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end() || !(double)it->second) {
                f.error = "no I/O counted";
                continue;
            }
            f.rate.push_back((double)it->second);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        print_first_part();
        print_goals();
    }

  private:
    struct figure {
        std::vector<double> rate; // I/Os per second, one entry per repetition
        std::string error;
    };
    std::map<std::string, figure> figures_;
    // The first part: nanoseconds per bio, by name and argument.
    std::map<std::string, double> by_arg_;

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }

    void print_first_part()
    {
        std::printf("\nper-bio cost against plain pread/pwrite of the same size (same run):\n");
        for (const auto &[name, t] : by_arg_) {
            size_t slash = name.find('/');
            std::string base;
            if (name.rfind("BM_plain", 0) == 0 || slash == std::string::npos)
                continue;
            if (name.find("_read/") != std::string::npos)
                base = "BM_plain_pread" + name.substr(slash);
            else if (name.find("_write/") != std::string::npos)
                base = "BM_plain_pwrite" + name.substr(slash);
            if (!by_arg_.count(base))
                continue;
            std::printf("  %-40s %8.2fx  (%.0f ns vs %.0f ns)\n", name.c_str(), t / by_arg_[base],
                        t, by_arg_[base]);
        }
    }

    // The ratio of subject to baseline, paired by repetition, the median of them; false with
    // a reason when either is missing.
    bool ratio(const std::string &subject, const std::string &base, bool by_rate, double *out,
               std::string *why)
    {
        const figure &s = figures_[subject], &b = figures_[base];
        if (!s.error.empty() || !b.error.empty()) {
            *why = !b.error.empty() ? b.error : s.error;
            return false;
        }
        size_t n = std::min(s.rate.size(), b.rate.size());
        if (!n) {
            *why = "not measured";
            return false;
        }
        std::vector<double> r;
        for (size_t i = 0; i < n; i++)
            r.push_back(by_rate ? s.rate[i] / b.rate[i] : b.rate[i] / s.rate[i]);
        *out = median(r);
        return true;
    }

    void print_goals()
    {
        struct goal {
            const char *what;
            const char *subject;
            const char *base;
            const char *base_text;
            bool by_rate;  // items per second, else time per item
            double limit;  // the goal: at most (time) or at least (rate)
            bool has_goal; // false: shown for information
        } goals[] = {
            {"4 KiB random read, depth 1: time per bio", "BM_goal_qd1_read_image",
             "BM_goal_qd1_read_pread", "O_DIRECT pread", false, 1.5, true},
            {"4 KiB random write, depth 1: time per bio", "BM_goal_qd1_write_image",
             "BM_goal_qd1_write_pwrite", "O_DIRECT pwrite", false, 1.5, true},
            {"4 KiB random read, 16 under a plug: per bio", "BM_goal_plug16_read_image",
             "BM_goal_qd1_read_pread", "O_DIRECT pread", false, 1.5, false},
            {"4 KiB random write, 16 under a plug: per bio", "BM_goal_plug16_write_image",
             "BM_goal_qd1_write_pwrite", "O_DIRECT pwrite", false, 1.5, false},
            {"4 KiB random read, depth 32: IOPS", "BM_goal_qd32_read_image",
             "BM_goal_qd32_read_fio_jobs", "fio 32 jobs x depth 1", true, 0.9, true},
            {"4 KiB random write, depth 32: IOPS", "BM_goal_qd32_write_image",
             "BM_goal_qd32_write_fio_jobs", "fio 32 jobs x depth 1", true, 0.9, true},
            {"4 KiB random read, depth 32: IOPS", "BM_goal_qd32_read_image",
             "BM_goal_qd32_read_fio_depth", "fio 1 job x depth 32", true, 0.9, false},
            {"4 KiB random write, depth 32: IOPS", "BM_goal_qd32_write_image",
             "BM_goal_qd32_write_fio_depth", "fio 1 job x depth 32", true, 0.9, false},
            {"1 MiB sequential read: throughput", "BM_goal_seq_read_image", "BM_goal_seq_read_fio",
             "fio 1 job x depth 1", true, 0.9, true},
            {"1 MiB sequential write: throughput", "BM_goal_seq_write_image",
             "BM_goal_seq_write_fio", "fio 1 job x depth 1", true, 0.9, true},
        };
        std::printf("\nThe image disk, mode %s, O_DIRECT, against the file below it (same file, "
                    "same run);\nratio: image disk / baseline, median of %d paired runs\n\n",
                    g_goal_mode.c_str(), kReps);
        std::printf("%-46s %-22s %14s %14s %7s %6s %s\n", "figure", "baseline", "image disk",
                    "baseline", "ratio", "goal", "met");
        for (const goal &g : goals) {
            double r = 0;
            std::string why;
            bool ok = ratio(g.subject, g.base, g.by_rate, &r, &why);
            const figure &s = figures_[g.subject], &b = figures_[g.base];
            auto value = [&](const figure &f) {
                char buf[32];
                if (!f.error.empty() || f.rate.empty())
                    return std::string("-");
                if (g.by_rate && std::string(g.what).find("IOPS") != std::string::npos)
                    std::snprintf(buf, sizeof(buf), "%.0f IOPS", median(f.rate));
                else if (g.by_rate)
                    std::snprintf(buf, sizeof(buf), "%.0f MiB/s", median(f.rate));
                else
                    std::snprintf(buf, sizeof(buf), "%.1f us", 1e6 / median(f.rate));
                return std::string(buf);
            };
            char limit[16];
            std::snprintf(limit, sizeof(limit), "%s%.1f", g.by_rate ? ">=" : "<=", g.limit);
            if (!ok) {
                std::printf("%-46s %-22s %14s %14s %7s %6s %s\n", g.what, g.base_text,
                            value(s).c_str(), value(b).c_str(), "-", g.has_goal ? limit : "-",
                            why.c_str());
                continue;
            }
            bool met = g.by_rate ? r >= g.limit : r <= g.limit;
            std::printf("%-46s %-22s %14s %14s %6.2fx %6s %s\n", g.what, g.base_text,
                        value(s).c_str(), value(b).c_str(), r, g.has_goal ? limit : "-",
                        g.has_goal ? (met ? "yes" : "NO") : "(information)");
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    host::platform_init();
    host::adopt_current_thread("bench");
    std::vector<char *> args;
    host::completion goal_mode = host::completion::sync; // the image disk's default
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--image=submitter") {
            goal_mode = host::completion::submitter;
            g_goal_mode = "submitter";
        } else if (a == "--image=async") {
            goal_mode = host::completion::async;
            g_goal_mode = "async";
        } else {
            args.push_back(argv[i]);
        }
    }
    char tmpl[] = "/tmp/vsk-block-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    g_dir = tmpl;
    std::string host_file = g_dir + "/plain.img", image = g_dir + "/disk.img";
    g_goal_file = g_dir + "/goal.img";
    for (const std::string &f : {host_file, image, g_goal_file}) {
        int fd = open(f.c_str(), O_RDWR | O_CREAT, 0600);
        std::vector<char> chunk(1 << 20, 0x5a); // written out, so reads hit real data
        for (u64 off = 0; off < kDiskBytes; off += chunk.size())
            if (pwrite(fd, chunk.data(), chunk.size(), (off_t)off) != (ssize_t)chunk.size())
                return 1;
        fsync(fd);
        close(fd);
    }
    g_host_fd = open(host_file.c_str(), O_RDWR);
    g_direct_fd = open(g_goal_file.c_str(), O_RDWR | O_DIRECT);
    if (g_direct_fd < 0)
        return 1;
    g_have_fio = std::system("command -v fio >/dev/null 2>&1") == 0;

    host::disk_config mem;
    mem.sectors = kDiskBytes >> 9;
    mem.max_hw_sectors = 2048; // whole bios up to 1 MiB
    g_mem = host::create_memory_disk(mem);
    host::disk_config img;
    img.max_hw_sectors = 2048;
    img.mode = host::completion::async;
    g_image_uring = host::open_image_disk(image, img);
    img.use_uring = false;
    g_image_portable = host::open_image_disk(image, img);
    img.mode = host::completion::submitter;
    img.use_uring = true; // for the batches a plug sends
    g_image_submitter = host::open_image_disk(image, img);
    img.mode = goal_mode;
    img.o_direct = true;
    g_goal_disk = host::open_image_disk(g_goal_file, img);
    if (!g_mem || !g_image_uring || !g_image_portable || !g_image_submitter || !g_goal_disk)
        return 1;
    struct request_queue *nq = blk_alloc_queue(GFP_KERNEL);
    g_null_disk = alloc_disk(1);
    blk_queue_make_request(nq, complete_at_once);
    g_null_disk->major = 240;
    g_null_disk->queue = nq;
    g_null_disk->flags |= GENHD_FL_NO_PART_SCAN;
    set_capacity(g_null_disk, kDiskBytes >> 9);
    add_disk(g_null_disk);

    register_goals();
    int nargs = (int)args.size();
    benchmark::Initialize(&nargs, args.data());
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
    host::destroy_disk(g_goal_disk);
    close(g_host_fd);
    close(g_direct_fd);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return ec ? 1 : 0;
}
