// Block transfers through the staging buffer against plain pwrite/pread of the same blocks
// in the same order, on host files of the same kind.
//
// Each benchmark moves kBlocks blocks of 4096 bytes, in sequential or random (a fixed
// shuffle of the same blocks) order, either as writes through the write buffer (the
// copies of the copy-on-write path, followed by the flush of the last window) or as reads
// through the buffer the I/O thread would pick. Reported per run:
//   file_ops_per_MiB, file_bytes_per_MiB   the backing file's operations for each MiB moved
//   MiB_per_s, plain_MiB_per_s             throughput of this unit and of the baseline
//   vs_plain                               this unit's time over the baseline's
// Arguments: pattern (0 sequential, 1 random), direction (0 write, 1 read), operations of
// the file (0 read/write, 1 iter only), write buffer in KiB. Build with the release preset.
#include <benchmark/benchmark.h>

#include <host/files.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/err.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>

#include "bench_main.h"
#include "kfc.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kBlk = 4096;
constexpr unsigned kBlocks = 2048; // 8 MiB per pass
constexpr double kMiB = 1024.0 * 1024.0;

using clock_type = std::chrono::steady_clock;

std::string temp_dir()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-kfc-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

std::vector<unsigned> block_order(bool random)
{
    std::vector<unsigned> order(kBlocks);
    std::iota(order.begin(), order.end(), 0u);
    if (random) {
        std::mt19937 rng(42);
        std::shuffle(order.begin(), order.end(), rng);
    }
    return order;
}

void fill_file(const std::string &path)
{
    std::vector<char> blk(kBlk, 'x');
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    for (unsigned b = 0; b < kBlocks; b++)
        if (::pwrite(fd, blk.data(), blk.size(), (off_t)b * kBlk) != kBlk)
            break;
    ::close(fd);
}

struct user_buffer *pick(struct user_buffer *ubread, struct user_buffer *ubwrite, loff_t pos,
                         unsigned len)
{
    if (ubwrite->pos != 0 && pos >= ubwrite->file_pos - ubwrite->pos &&
        pos + len <= ubwrite->file_pos)
        return ubwrite;
    return ubread;
}

void BM_Blocks(benchmark::State &state)
{
    const bool random = state.range(0) != 0;
    const bool reading = state.range(1) != 0;
    const host::file_ops kind = state.range(2) ? host::file_ops::iter : host::file_ops::rw;
    const int wbuf = (int)state.range(3) * 1024;
    const std::string dir = temp_dir();
    const std::string path = dir + "/backing", plain_path = dir + "/plain";
    const std::vector<unsigned> order = block_order(random);

    struct page *page = alloc_page(GFP_KERNEL);
    unsigned long staging = host::user_map((size_t)kBlk + (size_t)wbuf);
    std::vector<char> plain_buf(kBlk, 'p');
    memset(page_address(page), 'k', kBlk);

    double unit_s = 0, plain_s = 0, moved = 0, file_ops = 0, file_bytes = 0;
    bool failed = !page || !staging || dir.empty();
    for (auto _ : state) {
        if (failed)
            break;
        // The unit's pass, on a fresh backing file and empty buffers.
        state.PauseTiming();
        fill_file(path);
        host::file_options opts;
        opts.ops = kind;
        struct file *file = host::file_open_file(path, O_RDWR, opts);
        if (IS_ERR_OR_NULL(file)) {
            state.SkipWithError("cannot open the backing file");
            failed = true;
            break;
        }
        struct user_buffer ubread, ubwrite;
        init_user_buffers(&ubread, &ubwrite, staging, kBlk + wbuf, kBlk);
        host::file_trace_clear(file);
        state.ResumeTiming();

        auto t0 = clock_type::now();
        for (unsigned b : order) {
            struct bio_vec bv = {page, (unsigned)kBlk, 0};
            loff_t pos = (loff_t)b * kBlk;
            struct user_buffer *ub = reading ? pick(&ubread, &ubwrite, pos, kBlk) : &ubwrite;
            if (bvec_to_file_f_op(reading ? 0 : 1, file, ub, &bv, pos) != kBlk)
                failed = true;
        }
        if (flush_ub(file, &ubwrite, 1) < 0)
            failed = true;
        double pass_s = std::chrono::duration<double>(clock_type::now() - t0).count();
        unit_s += pass_s;
        state.SetIterationTime(pass_s);

        state.PauseTiming();
        for (const host::file_io &io : host::file_trace(file)) {
            if (io.op != host::file_io::read && io.op != host::file_io::write)
                continue;
            file_ops += 1;
            file_bytes += io.result > 0 ? (double)io.result : 0;
        }
        kernel_close_file(file);
        moved += (double)kBlocks * kBlk;

        // The baseline: one pwrite or pread per block, same order, same kind of file.
        fill_file(plain_path);
        int fd = ::open(plain_path.c_str(), O_RDWR);
        auto t1 = clock_type::now();
        for (unsigned b : order) {
            ssize_t r = reading ? ::pread(fd, plain_buf.data(), kBlk, (off_t)b * kBlk)
                                : ::pwrite(fd, plain_buf.data(), kBlk, (off_t)b * kBlk);
            if (r != kBlk)
                failed = true;
        }
        plain_s += std::chrono::duration<double>(clock_type::now() - t1).count();
        ::close(fd);
        state.ResumeTiming();
        if (failed)
            state.SkipWithError("a transfer failed");
    }

    if (moved > 0) {
        state.counters["file_ops_per_MiB"] = file_ops / (moved / kMiB);
        state.counters["file_bytes_per_MiB"] = file_bytes / (moved / kMiB);
        state.counters["MiB_per_s"] = unit_s > 0 ? moved / kMiB / unit_s : 0;
        state.counters["plain_MiB_per_s"] = plain_s > 0 ? moved / kMiB / plain_s : 0;
        state.counters["vs_plain"] = plain_s > 0 ? unit_s / plain_s : 0;
    }
    if (staging)
        host::user_unmap(staging, (size_t)kBlk + (size_t)wbuf);
    if (page)
        __free_page(page);
    unlink(path.c_str());
    unlink(plain_path.c_str());
    rmdir(dir.c_str());
}

void patterns(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"random", "read", "iter", "wbuf_KiB"});
    for (int random : {0, 1})
        for (int read : {0, 1})
            b->Args({random, read, 0, 128});
    // The other kind of file operation and a small write buffer, sequential writes only.
    b->Args({0, 0, 1, 128});
    b->Args({0, 0, 0, 8});
}

BENCHMARK(BM_Blocks)->Apply(patterns)->UseManualTime()->Iterations(4)->Unit(
    benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return vsk_bench::run(argc, argv, "tlm-bench");
}
