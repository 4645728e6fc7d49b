// The snapshot device's read path against raw reads of the same partition, in one run on one
// memory disk (synchronous completion, so the figures are the software paths alone), and the
// time a start takes on an idle device.
//
// BM_SnapshotRead, per iteration (manual time: the vsk read of an unchanged device):
//   raw_1M_MiB_per_s     the partition read with 1 MiB requests (the raw read of the device)
//   raw_4K_MiB_per_s     the partition read with 4 KiB requests, the size every request to a
//                        snapshot device has (its queue takes one page per request)
//   vsk_MiB_per_s        vsk<N> read whole while the device is unchanged (every block
//                        forwarded to the partition)
//   vsk_copied_MiB_per_s vsk<N> read whole after every block of the partition was written
//                        (every block read from the backing file by the I/O thread)
//   vsk_vs_raw_1M, vsk_vs_raw_4K, vsk_copied_vs_raw_1M   the ratios (goal: vsk_vs_raw_1M >= 0.9)
// Every read submits its requests 256 at a time and waits for them, as a 1 MiB read of the
// device node does.
//
// BM_StartToReply: IOCTL_START_VS2 from the call to its reply on an idle, flushed device
// (manual time; goal <= 10 ms); each session is stopped outside the timing.
//
// Build with the release preset: cmake --build --preset release --target bench_life.
#include <benchmark/benchmark.h>

#include <host/devnode.h>
#include <host/disk.h>
#include <host/files.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>

#include "bench_main.h"
#include "clone.h"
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
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr u64 kPartStart = 2048;
constexpr u64 kPartSectors = 64 * 2048; // 64 MiB
constexpr unsigned kBlk = 4096;
constexpr unsigned kBatch = 256;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char *kCtl = "/dev/vskctl-bench";

using clock_type = std::chrono::steady_clock;

struct Batch {
    std::atomic<unsigned> left{0};
    struct completion done;
    std::atomic<bool> failed{false};
};

void batch_end_io(struct bio *bio)
{
    auto *b = (Batch *)bio->bi_private;
    if (bio->bi_status)
        b->failed = true;
    if (b->left.fetch_sub(1) == 1)
        complete(&b->done);
}

// Reads sectors [0, sectors) of disk (whole-disk sector offset `base`) with requests of `len`
// bytes, kBatch at a time; seconds, or -1 when a request failed. The pages are the caller's.
double read_all(struct gendisk *disk, sector_t base, u64 sectors, unsigned len,
                std::vector<struct page *> &pages)
{
    unsigned per = len / 4096;
    auto t0 = clock_type::now();
    bool failed = false;
    for (u64 s = 0; s < sectors;) {
        Batch b;
        init_completion(&b.done);
        std::vector<struct bio *> bios;
        for (unsigned i = 0; i < kBatch && s < sectors; i++, s += len / 512) {
            struct bio *bio = bio_kmalloc(GFP_KERNEL, per);
            for (unsigned p = 0; p < per; p++)
                bio_add_page(bio, pages[(i * per + p) % pages.size()], 4096, 0);
            bio->bi_disk = disk;
            bio->bi_iter.bi_sector = base + s;
            bio->bi_opf = REQ_OP_READ;
            bio->bi_end_io = batch_end_io;
            bio->bi_private = &b;
            bios.push_back(bio);
        }
        b.left = (unsigned)bios.size();
        for (struct bio *bio : bios)
            submit_bio(bio);
        wait_for_completion(&b.done);
        failed |= b.failed;
        for (struct bio *bio : bios)
            bio_put(bio);
    }
    double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    return failed ? -1 : secs;
}

// Writes every block of the partition once (each write copies its block first).
bool write_all(struct gendisk *disk, std::vector<struct page *> &pages)
{
    for (u64 s = 0; s < kPartSectors;) {
        Batch b;
        init_completion(&b.done);
        std::vector<struct bio *> bios;
        for (unsigned i = 0; i < kBatch && s < kPartSectors; i++, s += kBlk / 512) {
            struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
            bio_add_page(bio, pages[i % pages.size()], kBlk, 0);
            bio->bi_disk = disk;
            bio->bi_iter.bi_sector = kPartStart + s;
            bio->bi_opf = REQ_OP_WRITE;
            bio->bi_end_io = batch_end_io;
            bio->bi_private = &b;
            bios.push_back(bio);
        }
        b.left = (unsigned)bios.size();
        for (struct bio *bio : bios)
            submit_bio(bio);
        wait_for_completion(&b.done);
        for (struct bio *bio : bios)
            bio_put(bio);
        if (b.failed)
            return false;
    }
    return true;
}

struct World {
    host::disk *disk = nullptr;
    struct super_block *sb = nullptr;
    std::string dir;

    World()
    {
        host::disk_config c;
        c.sectors = kPartStart + kPartSectors + 2048;
        c.mbr_partitions = {{kPartStart, kPartSectors}};
        disk = host::create_memory_disk(c);
        if (disk)
            sb = host::mount(host::devt(disk, 1), kBlk);
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/vsk-life-bench-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            dir = buf.data();
        host::mknod(kCtl, host::node_type::chr, MKDEV(VSK_CTL_MAJOR, 0));
    }
    ~World()
    {
        host::unlink_node(kCtl);
        if (sb)
            host::umount(sb);
        if (disk)
            host::destroy_disk(disk);
        if (!dir.empty())
            rmdir(dir.c_str());
    }
    bool ok() const
    {
        return disk && sb && !dir.empty();
    }
};

// IOCTL_START_VS2 on the partition from the calling (agent) task: the session id, or -1;
// *secs the call's time.
int start_session(int fd, const std::string &backing, double *secs)
{
    struct snap_shot_request r;
    memset(&r, 0, sizeof(r));
    r.major = 8;
    r.minor = 1;
    r.mode = VSK_MODE_IO_THREAD;
    strncpy(r.backing_file, backing.c_str(), sizeof(r.backing_file) - 1);
    unsigned long addr = host::user_map(sizeof(r));
    host::user_write(addr, &r, sizeof(r));
    auto t0 = clock_type::now();
    int ret = sys::ioctl(fd, IOCTL_START_VS2, addr);
    if (secs)
        *secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    host::user_read(addr, &r, sizeof(r));
    host::user_unmap(addr, sizeof(r));
    return ret == 0 ? r.id : -1;
}

void stop_session(int fd, int id)
{
    struct snap_shot_request r;
    memset(&r, 0, sizeof(r));
    r.id = id;
    unsigned long addr = host::user_map(sizeof(r));
    host::user_write(addr, &r, sizeof(r));
    sys::ioctl(fd, IOCTL_STOP_VS, addr);
    host::user_unmap(addr, sizeof(r));
}

int queued(int id)
{
    struct blkdev_replica *rep = get_blkdev_replica(id);
    if (!rep || !rep->cs)
        return 0;
    return atomic_read(&rep->cs->thread_info->io_threads[0]->bio_list_count);
}

void BM_SnapshotRead(benchmark::State &state)
{
    World w;
    std::vector<struct page *> pages;
    for (unsigned i = 0; i < kBatch; i++)
        pages.push_back(alloc_page(GFP_KERNEL));
    double raw1m = 0, raw4k = 0, vsk = 0, vsk_copied = 0;
    bool failed = !w.ok();
    struct gendisk *orig = w.ok() ? host::gendisk_of(w.disk) : nullptr;

    for (auto _ : state) {
        if (failed)
            break;
        // The agent: starts the session, runs its I/O thread, reads vsk<N>, stops.
        double t_raw1m = 0, t_raw4k = 0, t_vsk = 0, t_copied = 0;
        host::Thread agent = host::spawn_process("tlm_bench", [&] {
            int fd = sys::open(kCtl, O_RDWR);
            read_all(orig, kPartStart, kPartSectors, 1 << 20, pages); // warm-up, not counted
            t_raw1m = read_all(orig, kPartStart, kPartSectors, 1 << 20, pages);
            t_raw4k = read_all(orig, kPartStart, kPartSectors, 4096, pages);
            int id = start_session(fd, w.dir + "/backing", nullptr);
            if (id < 0) {
                failed = true;
                sys::close(fd);
                return;
            }
            std::string path = w.dir + "/backing.cow_vsk" + std::to_string(id);
            host::Thread io = host::spawn_thread(current, "tlm_io", [&, id, path] {
                struct j4_thread_info ti = {};
                ti.id = 1;
                ti.session_id = id;
                ti.file_fd = host::file_open(path, O_RDWR | O_CREAT | O_TRUNC);
                ti.buffer_size = 1 << 20;
                ti.user_addr = host::user_map(1 << 20);
                runIOThread(ti);
                sys::close(ti.file_fd);
                host::user_unmap(ti.user_addr, 1 << 20);
            });
            struct gendisk *snap = get_blkdev_replica(id)->disk;
            t_vsk = read_all(snap, 0, kPartSectors, 4096, pages);
            if (!write_all(orig, pages))
                failed = true;
            while (queued(id) > 0)
                schedule_timeout_uninterruptible(1);
            t_copied = read_all(snap, 0, kPartSectors, 4096, pages);
            stop_session(fd, id);
            io.join();
            unlink(path.c_str());
            sys::close(fd);
        });
        agent.join();
        if (failed || t_raw1m < 0 || t_raw4k < 0 || t_vsk < 0 || t_copied < 0) {
            state.SkipWithError("a read failed or no session started");
            break;
        }
        state.SetIterationTime(t_vsk);
        raw1m += t_raw1m;
        raw4k += t_raw4k;
        vsk += t_vsk;
        vsk_copied += t_copied;
    }
    if (vsk > 0) {
        double mib = kPartSectors * 512 / kMiB * (double)state.iterations();
        state.counters["raw_1M_MiB_per_s"] = mib / raw1m;
        state.counters["raw_4K_MiB_per_s"] = mib / raw4k;
        state.counters["vsk_MiB_per_s"] = mib / vsk;
        state.counters["vsk_copied_MiB_per_s"] = mib / vsk_copied;
        state.counters["vsk_vs_raw_1M"] = raw1m / vsk;
        state.counters["vsk_vs_raw_4K"] = raw4k / vsk;
        state.counters["vsk_copied_vs_raw_1M"] = raw1m / vsk_copied;
    }
    for (struct page *p : pages)
        __free_page(p);
}

BENCHMARK(BM_SnapshotRead)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartToReply(benchmark::State &state)
{
    World w;
    bool failed = !w.ok();
    std::vector<double> times;
    for (auto _ : state) {
        if (failed)
            break;
        double secs = 0;
        host::Thread agent = host::spawn_process("tlm_bench", [&] {
            int fd = sys::open(kCtl, O_RDWR);
            fsync_bdev(w.sb->s_bdev); // idle: nothing left to write back
            int id = start_session(fd, w.dir + "/backing", &secs);
            if (id < 0)
                failed = true;
            else
                stop_session(fd, id);
            sys::close(fd);
        });
        agent.join();
        if (failed) {
            state.SkipWithError("no session started");
            break;
        }
        state.SetIterationTime(secs);
        times.push_back(secs);
    }
    if (!times.empty()) {
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2] * 1000;
        state.counters["max_ms"] = times.back() * 1000;
    }
}

BENCHMARK(BM_StartToReply)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    return vsk_bench::run(argc, argv, "bench", THIS_MODULE);
}
