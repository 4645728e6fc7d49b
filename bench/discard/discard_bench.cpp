// A whole-partition discard during a session against the same discard without one, on
// partitions of 64 MiB, 256 MiB and 1 GiB of one memory disk, in one run:
//
//   Discard/<MiB>/no_session  the disk unhooked: the baseline
//   Discard/<MiB>/session     a session on the partition with nothing saved: the discard
//                             copies every block (4096 bytes) before it passes, in batches,
//                             at the pace of an I/O thread that completes each queued copy
//                             as it comes (a task of its own)
//
// Each is timed three times (--reps=N), from submission to completion, with the partition
// fully written again before each; the medians are printed as the session's time over the
// baseline's per size. The discard's cost per block should not grow with its size: the
// ratio is to stay flat from 64 MiB to 1 GiB.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <host/disk.h>
#include <host/module.h>
#include <host/task.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmstat.h>
#include <linux/wait.h>

#include "chunk.h"
#include "cow.h"
#include "cow_io.h"
#include "mrf.h"
#include "session.h"

namespace
{

constexpr unsigned kBlk = 4096;
// Partitions (MiB), in disk order, after the first MiB.
constexpr u64 kMiB[] = {64, 256, 1024};
constexpr int kParts = 3;

host::disk *disk;
struct block_device *part_bdev[kParts];
int reps = 3;
std::vector<u8> fill; // old contents, 1 MiB of them

u64 part_sectors(int p)
{
    return kMiB[p] << 11;
}

// Writes old contents over all of partition p (a discard leaves it zeroed).
void refill(int p)
{
    sector_t start = 0, nr = 0;

    host::partition_geometry(disk, p + 1, &start, &nr);
    for (u64 off = 0; off < nr << 9; off += fill.size())
        host::write_data(disk, (start << 9) + off, fill.data(), fill.size());
}

// A listed, hooked session on partition p (1-based partition p + 1) with 4096-byte blocks,
// as session start leaves it.
struct cow_session *start_session(int p)
{
    struct gendisk *gd = host::gendisk_of(disk);
    struct cow_session *cs = alloc_cow_session();
    u64 bits;

    cs->dev = host::devt(disk, p + 1);
    cs->major = gd->major;
    cs->first_minor = gd->first_minor;
    host::partition_geometry(disk, p + 1, &cs->part.start_sect, &cs->part.nr_sects);
    cs->blk_size = kBlk;
    cs->chunk_len = 131072 / kBlk;
    spin_lock_init(&cs->users_lock);
    sema_init(&cs->em_lock, 1);
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    new_io_threads(cs->thread_info->io_threads);
    bits = (u64)cs->part.nr_sects * 512 / kBlk + 1;
    init_spbm(&cs->copying, bits);
    init_spbm(&cs->cowed, bits);
    init_spbm(&cs->reading, bits);
    init_extent_map(&cs->em);
    cs->bdev = blkdev_get_by_dev(cs->dev, FMODE_READ, NULL); // held open, as creation does
    cs->smrf = get_smrf(gd);
    set_mrf(cs->smrf, cs->bdev, cow_request);
    down(&session_list_lock);
    down_write(&session_walk_lock);
    list_add_tail(&cs->list, &session_list_head);
    up_write(&session_walk_lock);
    up(&session_list_lock);
    return cs;
}

// Unlisted, shut down, unhooked and released.
void stop_session(struct cow_session *cs)
{
    down(&session_list_lock);
    atomic_inc(&cs->sd);
    down_write(&session_walk_lock);
    list_del_init(&cs->list);
    up_write(&session_walk_lock);
    up(&session_list_lock);
    unset_mrf(cs->smrf);
    while (get_users(cs))
        ;
    put_cow_session(cs);
}

// Takes every queued copy of cs and completes it; the number taken.
size_t complete_copies(struct cow_session *cs)
{
    struct io_thread *iot = cs->thread_info->io_threads[0];
    struct bio_list taken;
    unsigned long flags;
    struct bio *bio;
    size_t n = 0;

    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    taken = iot->bio_list;
    bio_list_init(&iot->bio_list);
    atomic_set(&iot->bio_list_count, 0);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    while ((bio = bio_list_pop(&taken))) {
        dec_bio_page_state(bio);
        bio_endio(bio);
        n++;
    }
    return n;
}

int discard(int p)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    int ret;

    bio_set_dev(bio, part_bdev[p]);
    bio->bi_iter.bi_sector = 0;
    bio->bi_iter.bi_size = (unsigned int)(part_sectors(p) << 9);
    bio->bi_opf = REQ_OP_DISCARD;
    ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

void Discard(benchmark::State &state, int p, bool session)
{
    for (auto _ : state) {
        refill(p);
        struct cow_session *cs = session ? start_session(p) : nullptr;
        std::atomic<bool> stop{false};
        std::atomic<size_t> copies{0};
        host::Thread io;
        if (cs)
            io = host::spawn_kthread("vsk_io_bench", [cs, &stop, &copies] {
                struct io_thread *iot = cs->thread_info->io_threads[0];
                while (!stop.load()) {
                    wait_event_timeout(iot->io_wait,
                                       atomic_read(&iot->bio_list_count) > 0 || stop.load(), 1);
                    copies += complete_copies(cs);
                }
            });
        auto t0 = std::chrono::steady_clock::now();
        int ret = discard(p);
        auto t1 = std::chrono::steady_clock::now();
        if (cs) {
            stop = true;
            wake_up(&cs->thread_info->io_threads[0]->io_wait);
            io.join();
            copies += complete_copies(cs);
            if (copies.load() != (part_sectors(p) << 9) / kBlk)
                state.SkipWithError("not every block was copied");
            stop_session(cs);
        }
        if (ret)
            state.SkipWithError("the discard failed");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["MiB"] = (double)kMiB[p];
}

class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // The median of the repetitions, or the one run when there is only one.
        for (const auto &r : runs)
            if (!r.error_occurred &&
                ((r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") ||
                 (r.run_type == Run::RT_Iteration && r.repetitions <= 1)))
                ms_[r.run_name.function_name] = r.GetAdjustedRealTime(); // kMillisecond
    }

    void PrintRatios() const
    {
        std::printf("\nWhole-partition discard, session (nothing saved) over no session, "
                    "medians:\n");
        std::printf("  %8s %14s %14s %10s %16s\n", "MiB", "no session", "session", "ratio",
                    "session per block");
        for (int p = 0; p < kParts; p++) {
            std::string m = std::to_string(kMiB[p]);
            auto base = ms_.find("Discard/" + m + "/no_session");
            auto sess = ms_.find("Discard/" + m + "/session");
            if (base == ms_.end() || sess == ms_.end() || base->second <= 0)
                continue;
            std::printf("  %8s %11.1f ms %11.1f ms %10.2f %13.3f us\n", m.c_str(), base->second,
                        sess->second, sess->second / base->second,
                        sess->second * 1e3 / (double)((kMiB[p] << 20) / kBlk));
        }
    }

  private:
    std::map<std::string, double> ms_;
};

} // namespace

int main(int argc, char **argv)
{
    host::platform_init();
    host::adopt_current_thread("bench");
    for (int i = 1; i < argc; i++) {
        if (std::string(argv[i]).rfind("--reps=", 0) == 0) {
            reps = std::max(1, std::atoi(argv[i] + 7));
            std::copy(argv + i + 1, argv + argc + 1, argv + i);
            argc--;
            break;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (host::module_load(THIS_MODULE) != 0) {
        std::fprintf(stderr, "cannot load the module\n");
        return 1;
    }
    host::disk_config cfg;
    u64 at = 2048;
    for (int p = 0; p < kParts; p++) {
        cfg.mbr_partitions.emplace_back(at, part_sectors(p));
        at += part_sectors(p);
    }
    cfg.sectors = at;
    disk = host::create_memory_disk(cfg);
    if (!disk) {
        std::fprintf(stderr, "cannot create the disk\n");
        return 1;
    }
    fill.resize(1 << 20);
    for (size_t i = 0; i < fill.size(); i++)
        fill[i] = (u8)(i * 7 + 3);
    for (int p = 0; p < kParts; p++) {
        // Held open, as a writer holds its device: a block device's disk is known only then.
        part_bdev[p] = blkdev_get_by_dev(host::devt(disk, p + 1), FMODE_READ | FMODE_WRITE, NULL);
        if (IS_ERR(part_bdev[p])) {
            std::fprintf(stderr, "cannot open partition %d\n", p + 1);
            return 1;
        }
    }
    for (int p = 0; p < kParts; p++)
        for (bool session : {false, true})
            benchmark::RegisterBenchmark(
                ("Discard/" + std::to_string(kMiB[p]) + "/" + (session ? "session" : "no_session"))
                    .c_str(),
                Discard, p, session)
                ->Iterations(1)
                ->Repetitions(reps)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->ReportAggregatesOnly(true);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();

    for (int p = 0; p < kParts; p++)
        blkdev_put(part_bdev[p], FMODE_READ | FMODE_WRITE);
    host::module_remove(THIS_MODULE);
    host::destroy_disk(disk);
    benchmark::Shutdown();
    host::release_current_thread();
    return 0;
}
