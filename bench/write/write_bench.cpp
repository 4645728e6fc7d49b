// Cost of the write interception on 4 KiB random writes to one memory disk, in one run:
//
//   Write/no_session      the disk unhooked: the baseline
//   Write/all_saved       a session on the disk, every block already saved: each write makes
//                         one decision pass and is passed down
//   Write/all_saved_tracked  the same with change tracking: each write is also recorded
//   Write/first_writes    a session with nothing saved: every write claims its block, reads
//                         the old contents, queues them for the I/O thread and is passed
//                         down on its next pass (the queued copies are completed inline, as
//                         a fast I/O thread would, so that memory stays flat)
//
// Each is run five times; the medians are printed as ratios to Write/no_session (goal for
// all_saved: at most 1/0.95 of the baseline's time per write), and the cost per recorded
// write of change tracking as all_saved_tracked minus all_saved (goal: at most 1 us).
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <host/disk.h>
#include <host/module.h>
#include <host/task.h>

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmstat.h>

#include "chunk.h"
#include "cow.h"
#include "cow_io.h"
#include "mrf.h"
#include "session.h"

namespace
{

constexpr u64 kSectors = 131072; // 64 MiB
constexpr u64 kBlocks = kSectors / 8;

host::disk *disk;
struct block_device *bdev;
struct page *wpage;
std::vector<u64> order; // random block numbers

// A listed, hooked session over the whole disk with 4096-byte blocks, as session start
// leaves it.
struct cow_session *start_session(bool tracked)
{
    struct gendisk *gd = host::gendisk_of(disk);
    struct cow_session *cs = alloc_cow_session();
    u64 bits = kBlocks + 1;

    cs->dev = host::devt(disk, 0);
    cs->major = gd->major;
    cs->first_minor = gd->first_minor;
    cs->part.start_sect = 0;
    cs->part.nr_sects = kSectors;
    cs->blk_size = 4096;
    cs->chunk_len = 32;
    spin_lock_init(&cs->users_lock);
    sema_init(&cs->em_lock, 1);
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(*cs->thread_info), GFP_KERNEL);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);
    new_io_threads(cs->thread_info->io_threads);
    init_spbm(&cs->copying, bits);
    init_spbm(&cs->cowed, bits);
    init_spbm(&cs->reading, bits);
    init_extent_map(&cs->em);
    cs->bdev = blkdev_get_by_dev(cs->dev, FMODE_READ, NULL); // held open, as creation does
    cs->smrf = get_smrf(gd);
    if (tracked) {
        struct ct_session *cts = alloc_cts_session();
        populate_cts_cs(cs, cts);
        cts->smrf = cs->smrf;
        grab_smrf(cts->smrf);
        cs->cts = cts;
    }
    set_mrf(cs->smrf, cs->bdev, cow_request);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    if (cs->cts)
        start_cts(cs->cts);
    up(&session_list_lock);
    return cs;
}

void drain_records();

// Unlisted, shut down, unhooked and released, with its tracking (after the records that
// point to it), so that the next run starts alone.
void stop_session(struct cow_session *cs)
{
    struct ct_session *cts = cs->cts;

    down(&session_list_lock);
    atomic_inc(&cs->sd);
    list_del_init(&cs->list);
    if (cts)
        list_del_init(&cts->list);
    up(&session_list_lock);
    unset_mrf(cs->smrf);
    while (get_users(cs))
        ;
    if (cts) {
        drain_records();
        put_smrf(cts->smrf);
        kfree(cts);
        cs->cts = nullptr;
    }
    put_cow_session(cs);
}

void save_all(struct cow_session *cs)
{
    for (u64 b = 0; b < kBlocks; b++)
        spbm_set_bit(cs->cowed, b);
}

// The I/O thread's part, inline: every queued copy is taken and completed.
void complete_copies(struct cow_session *cs)
{
    struct io_thread *iot = cs->thread_info->io_threads[0];
    struct bio_list taken;
    unsigned long flags;
    struct bio *bio;

    spin_lock_irqsave(&cs->thread_info->io_threads_lock, flags);
    taken = iot->bio_list;
    bio_list_init(&iot->bio_list);
    atomic_set(&iot->bio_list_count, 0);
    spin_unlock_irqrestore(&cs->thread_info->io_threads_lock, flags);
    while ((bio = bio_list_pop(&taken))) {
        dec_bio_page_state(bio);
        bio_endio(bio);
    }
}

// The agent's part: every queued change record taken and freed.
void drain_records()
{
    struct change_record *rec, *tmp;
    unsigned long flags;

    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        list_del(&rec->list);
        put_change_record(rec);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}

int write_block(u64 blk)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    int ret;

    bio_set_dev(bio, bdev);
    bio->bi_iter.bi_sector = blk * 8;
    bio->bi_opf = REQ_OP_WRITE;
    bio_add_page(bio, wpage, 4096, 0);
    ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

enum mode { no_session, all_saved, all_saved_tracked, first_writes };

void Write(benchmark::State &state, mode m)
{
    struct cow_session *cs = nullptr;

    if (m != no_session) {
        cs = start_session(m == all_saved_tracked);
        if (m != first_writes)
            save_all(cs);
    }
    size_t i = 0;
    for (auto _ : state) {
        if (write_block(order[i]))
            state.SkipWithError("write failed");
        if (m == first_writes)
            complete_copies(cs);
        if (++i == order.size()) {
            i = 0;
            if (m == first_writes) {
                // Every block is saved now: start over with none saved.
                state.PauseTiming();
                stop_session(cs);
                cs = start_session(false);
                state.ResumeTiming();
            }
        }
        if (m == all_saved_tracked && (i & 4095) == 0)
            drain_records();
    }
    if (cs) {
        complete_copies(cs);
        stop_session(cs);
    }
    drain_records();
}

BENCHMARK_CAPTURE(Write, no_session, no_session)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Write, all_saved, all_saved)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Write, all_saved_tracked, all_saved_tracked)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Write, first_writes, first_writes)->Repetitions(5)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Aggregate &&
                r.aggregate_name == "median")
                ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }

    void PrintRatios() const
    {
        auto base = ns_.find("Write/no_session");
        if (base == ns_.end() || base->second <= 0)
            return;
        std::printf("\nTime per 4 KiB random write relative to no session (%.1f ns):\n",
                    base->second);
        for (const auto &[name, ns] : ns_)
            std::printf("  %-28s %10.1f ns  %6.3fx time  %6.3fx throughput\n", name.c_str(), ns,
                        ns / base->second, base->second / ns);
        auto saved = ns_.find("Write/all_saved"), tracked = ns_.find("Write/all_saved_tracked");
        if (saved != ns_.end() && tracked != ns_.end())
            std::printf("  change tracking per recorded write: %.1f ns\n",
                        tracked->second - saved->second);
    }

  private:
    std::map<std::string, double> ns_;
};

} // namespace

int main(int argc, char **argv)
{
    host::platform_init();
    host::adopt_current_thread("bench");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (host::module_load(THIS_MODULE) != 0) {
        std::fprintf(stderr, "cannot load the module\n");
        return 1;
    }
    host::disk_config cfg;
    cfg.sectors = kSectors;
    disk = host::create_memory_disk(cfg);
    if (!disk) {
        std::fprintf(stderr, "cannot create the disk\n");
        return 1;
    }
    // Held open, as a writer holds its device: a block device's disk is known only then.
    bdev = blkdev_get_by_dev(host::devt(disk, 0), FMODE_READ | FMODE_WRITE, NULL);
    if (IS_ERR(bdev)) {
        std::fprintf(stderr, "cannot open the disk\n");
        return 1;
    }
    wpage = alloc_page(GFP_KERNEL);
    std::mt19937_64 rng(42);
    order.resize(kBlocks);
    for (u64 b = 0; b < kBlocks; b++)
        order[b] = b;
    std::shuffle(order.begin(), order.end(), rng);

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();

    __free_page(wpage);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    host::module_remove(THIS_MODULE);
    host::destroy_disk(disk);
    benchmark::Shutdown();
    host::release_current_thread();
    return 0;
}
