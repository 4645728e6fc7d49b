// The I/O thread's throughput against plain pwrite/pread of the same bytes to the same file.
//
// Each pass queues kBlocks bios of one 4096-byte block to a session's queue, as the
// producers do (inc_bio_page_state, submit), and times from the first submit to the last
// completion, while an agent thread inside the command serves them: writes of blocks never
// written before (each new chunk gets its slot zeroed, as a session's first copies do), then
// reads of the same blocks. The baseline writes and reads the same bytes at the same file
// offsets with one pwrite or pread per block, on the same file, in the same run.
// Reported per run:
//   MiB_per_s, plain_MiB_per_s   throughput of the I/O thread and of the baseline
//   vs_plain                     the I/O thread's time over the baseline's
// Arguments: direction (0 write, 1 read), order (0 sequential, 1 random: a fixed shuffle),
// staging buffer in KiB. Build with the release preset.
#include <benchmark/benchmark.h>

#include <host/files.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>

#include "bench_main.h"
#include "cow.h"
#include "cow_io.h"
#include "session.h"
#include <vsk/vskdriver.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr u32 kBlk = 4096;
constexpr unsigned kBlocks = 2048; // 8 MiB per pass, 64 chunks
constexpr u32 kSlot = 131072;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kSessionId = 1;

using clock_type = std::chrono::steady_clock;

std::string temp_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-iothread-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

// A session reduced to what the I/O thread reads, listed so that the thread finds it.
struct cow_session *make_session()
{
    struct cow_session *cs = alloc_cow_session();
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    new_io_threads(cs->thread_info->io_threads);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    spin_lock_init(&cs->users_lock);
    cs->blk_size = kBlk;
    cs->chunk_len = kSlot / kBlk;
    cs->clone_id = kSessionId;
    down(&workLock);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
    up(&workLock);
    return cs;
}

void stop_and_release(struct cow_session *cs)
{
    atomic_inc(&cs->sd);
    atomic_inc(&cs->thread_info->io_threads_stop);
    wake_up(&cs->thread_info->io_threads[0]->io_wait);
    while (get_users(cs))
        schedule_timeout_uninterruptible(1);
    down(&workLock);
    down(&session_list_lock);
    list_del_init(&cs->list);
    up(&session_list_lock);
    up(&workLock);
    put_cow_session(cs);
}

struct Pass {
    std::atomic<unsigned> left{0};
    struct completion done;
};

void end_io(struct bio *bio)
{
    auto *pass = (Pass *)bio->bi_private;
    if (pass->left.fetch_sub(1) == 1)
        complete(&pass->done);
}

// Queues one bio per block (allocated before the clock starts) and waits for them all.
double run_pass(struct cow_session *cs, unsigned op, const std::vector<unsigned> &order,
                struct page *page, bool *failed)
{
    std::vector<struct bio *> bios;
    Pass pass;
    init_completion(&pass.done);
    pass.left = (unsigned)order.size();
    for (unsigned b : order) {
        struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
        bio->bi_opf = op;
        bio->bi_iter.bi_sector = (sector_t)b * (kBlk / 512);
        bio->bi_end_io = end_io;
        bio->bi_private = &pass;
        bio_add_page(bio, page, kBlk, 0);
        bios.push_back(bio);
    }
    struct io_thread *iot = cs->thread_info->io_threads[calc_thread_id(cs, 0)];
    auto t0 = clock_type::now();
    for (struct bio *bio : bios) {
        inc_bio_page_state(bio);
        submit(cs, iot, bio);
    }
    wait_for_completion(&pass.done);
    double s = std::chrono::duration<double>(clock_type::now() - t0).count();
    for (struct bio *bio : bios) {
        if (bio->bi_status != BLK_STS_OK)
            *failed = true;
        bio_put(bio);
    }
    return s;
}

void BM_IoThread(benchmark::State &state)
{
    const bool reading = state.range(0) != 0;
    const bool random = state.range(1) != 0;
    const int staging_size = (int)state.range(2) * 1024;
    const std::string dir = temp_dir();
    const std::string path = dir + "/backing";

    std::vector<unsigned> order(kBlocks);
    std::iota(order.begin(), order.end(), 0u);
    if (random)
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    // Where each block lands: chunks get slots in the order of their first write.
    std::map<unsigned, unsigned> slot_of;
    std::vector<off_t> file_off;
    for (unsigned b : order) {
        unsigned chunk = b / (kSlot / kBlk);
        if (!slot_of.count(chunk)) {
            unsigned next = (unsigned)slot_of.size();
            slot_of[chunk] = next;
        }
        file_off.push_back((off_t)slot_of[chunk] * kSlot + (off_t)(b % (kSlot / kBlk)) * kBlk);
    }

    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 'k', kBlk);
    std::vector<char> plain_buf(kBlk, 'p');
    double unit_s = 0, plain_s = 0, moved = 0;
    bool failed = dir.empty() || !page;

    for (auto _ : state) {
        if (failed)
            break;
        state.PauseTiming();
        int fd0 = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::close(fd0);
        struct cow_session *cs = make_session();
        host::Thread agent = host::spawn_process("tlm_agent", [&] {
            struct j4_thread_info ti = {};
            ti.id = 1;
            ti.session_id = kSessionId;
            ti.file_fd = host::file_open(path, O_RDWR);
            ti.buffer_size = staging_size;
            ti.user_addr = host::user_map((size_t)staging_size);
            runIOThread(ti);
        });
        wait_for_completion(&cs->thread_info->io_thread_done);

        double w = run_pass(cs, REQ_OP_WRITE, order, page, &failed);
        double r = run_pass(cs, REQ_OP_READ, order, page, &failed);
        double pass_s = reading ? r : w;
        stop_and_release(cs);
        agent.join();
        unit_s += pass_s;
        moved += (double)kBlocks * kBlk;

        // The baseline on the same file: the same bytes at the same offsets.
        int fd = ::open(path.c_str(), O_RDWR | O_TRUNC);
        auto t1 = clock_type::now();
        for (off_t off : file_off)
            if (::pwrite(fd, plain_buf.data(), kBlk, off) != (ssize_t)kBlk)
                failed = true;
        double pw = std::chrono::duration<double>(clock_type::now() - t1).count();
        auto t2 = clock_type::now();
        for (off_t off : file_off)
            if (::pread(fd, plain_buf.data(), kBlk, off) != (ssize_t)kBlk)
                failed = true;
        double pr = std::chrono::duration<double>(clock_type::now() - t2).count();
        ::close(fd);
        plain_s += reading ? pr : pw;
        state.ResumeTiming();
        state.SetIterationTime(pass_s);
        if (failed)
            state.SkipWithError("a transfer failed");
    }

    if (moved > 0) {
        state.counters["MiB_per_s"] = unit_s > 0 ? moved / kMiB / unit_s : 0;
        state.counters["plain_MiB_per_s"] = plain_s > 0 ? moved / kMiB / plain_s : 0;
        state.counters["vs_plain"] = plain_s > 0 ? unit_s / plain_s : 0;
    }
    if (page)
        __free_page(page);
    unlink(path.c_str());
    rmdir(dir.c_str());
}

void patterns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"read", "random", "staging_KiB"});
    for (int read : {0, 1})
        for (int random : {0, 1})
            b->Args({read, random, 132});
    // The agent's 1 MiB: after the writes the write buffer's window leaves room for runs of
    // reads (with 132 KiB the last sequential writes fill it, clean, and reads go one by one).
    for (int read : {0, 1})
        for (int random : {0, 1})
            b->Args({read, random, 1024});
    // A staging buffer of two blocks: every write is its own file write.
    b->Args({0, 0, 8});
    b->Args({1, 0, 8});
}

BENCHMARK(BM_IoThread)
    ->Apply(patterns)
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return vsk_bench::run(argc, argv, "bench", THIS_MODULE);
}
