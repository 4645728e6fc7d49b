// Cost of the forwarding lookup that every intercepted request makes, with 1 and with 64
// hooked disks, against an unhooked submission measured in the same run.
//
//   Submit/unhooked    a 4 KiB read submitted to a disk whose queue carries its own function
//                      (the disks complete every bio at once, so the hook is not hidden)
//   Submit/unhooked_spread_64  the same, rotating over 64 unhooked disks (the baseline of
//                      hooked_64, which pays the same cache cost of touching 64 disks)
//   Submit/hooked_N    the same read through a hook that looks its target up (get_mrf_fn)
//                      and forwards, with N disks hooked (requests rotate over all N)
//   Lookup/hooked_N    the lookup alone
//
// Each is run five times; after the runs the medians' ratios to Submit/unhooked are printed,
// so the figures read the same on any machine.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <host/task.h>

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>

#include "mrf.h"

namespace
{

blk_qc_t forwarding_hook(struct request_queue *q, struct bio *bio)
{
    make_request_fn *fn = get_mrf_fn(bio->bi_disk);

    if (!fn) {
        bio_io_error(bio);
        return BLK_QC_T_NONE;
    }
    return fn(q, bio);
}

// Disks whose request function completes every bio at once (as null_blk does), so that the
// hook's lookup is not hidden behind a data copy. One major, one minor per disk.
blk_qc_t null_mrf(struct request_queue *q, struct bio *bio)
{
    (void)q;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

const struct block_device_operations null_fops = {};

struct Rig {
    int major = 0;
    std::vector<struct gendisk *> disks;
    std::vector<struct block_device *> bdevs;
    std::vector<struct saved_mrf *> smrfs;
    struct page *page = nullptr;

    void build(size_t n)
    {
        major = register_blkdev(0, "vskbench");
        if (major <= 0)
            return;
        for (size_t i = 0; i < n; i++) {
            struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
            struct gendisk *d = alloc_disk(1);
            if (!q || !d)
                break;
            blk_queue_make_request(q, null_mrf);
            d->major = major;
            d->first_minor = (int)i;
            d->fops = &null_fops;
            d->queue = q;
            snprintf(d->disk_name, sizeof(d->disk_name), "vskbench%zu", i);
            set_capacity(d, 2048);
            add_disk(d);
            disks.push_back(d);
            // Held open: a block device's disk is known only while it is open.
            bdevs.push_back(blkdev_get_by_dev(disk_devt(d), FMODE_READ, NULL));
        }
        page = alloc_page(GFP_KERNEL);
    }

    void hook(size_t n)
    {
        for (size_t i = 0; i < n && i < disks.size(); i++) {
            struct saved_mrf *smrf = get_smrf(disks[i]);
            set_mrf(smrf, bdevs[i], forwarding_hook);
            smrfs.push_back(smrf);
        }
    }

    void unhook()
    {
        for (auto *smrf : smrfs) {
            unset_mrf(smrf);
            put_smrf(smrf);
        }
        smrfs.clear();
    }

    void teardown()
    {
        unhook();
        for (auto *b : bdevs)
            if (!IS_ERR(b))
                blkdev_put(b, FMODE_READ);
        for (auto *d : disks) {
            struct request_queue *q = d->queue;
            del_gendisk(d);
            blk_cleanup_queue(q);
            put_disk(d);
        }
        disks.clear();
        bdevs.clear();
        if (major > 0)
            unregister_blkdev(major, "vskbench");
        if (page)
            __free_page(page);
        page = nullptr;
    }

    int read(size_t i)
    {
        struct bio *bio = bio_alloc(GFP_KERNEL, 1);
        int ret;

        bio_set_dev(bio, bdevs[i]);
        bio->bi_iter.bi_sector = 0;
        bio->bi_opf = REQ_OP_READ;
        bio_add_page(bio, page, 4096, 0);
        ret = submit_bio_wait(bio);
        bio_put(bio);
        return ret;
    }
};

Rig rig;

// Requests rotate over `spread` disks, of which the first `hooked` are hooked.
void Submit(benchmark::State &state, size_t hooked, size_t spread)
{
    rig.hook(hooked);
    size_t n = spread;
    size_t i = 0;
    for (auto _ : state) {
        if (rig.read(i))
            state.SkipWithError("read failed");
        if (++i == n)
            i = 0;
    }
    rig.unhook();
}

void Lookup(benchmark::State &state, size_t hooked)
{
    rig.hook(hooked);
    std::vector<struct gendisk *> disks;
    for (size_t i = 0; i < hooked; i++)
        disks.push_back(rig.disks[i]);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_mrf_fn(disks[i]));
        if (++i == hooked)
            i = 0;
    }
    rig.unhook();
}

BENCHMARK_CAPTURE(Submit, unhooked, 0, 1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Submit, unhooked_spread_64, 0, 64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Submit, hooked_1, 1, 1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Submit, hooked_64, 64, 64)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Lookup, hooked_1, 1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(Lookup, hooked_64, 64)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps each run's time per iteration for the ratio table.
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
        auto base = ns_.find("Submit/unhooked");
        if (base == ns_.end() || base->second <= 0)
            return;
        std::printf("\nPer-request cost relative to an unhooked submission (%.1f ns):\n",
                    base->second);
        for (const auto &[name, ns] : ns_)
            std::printf("  %-28s %10.1f ns  %6.3fx\n", name.c_str(), ns, ns / base->second);
        auto h1 = ns_.find("Submit/hooked_1"), h64 = ns_.find("Submit/hooked_64");
        auto s64 = ns_.find("Submit/unhooked_spread_64");
        if (h1 != ns_.end())
            std::printf("  hook overhead per request, 1 hooked disk:   %7.1f ns (%.3fx)\n",
                        h1->second - base->second, h1->second / base->second);
        if (h64 != ns_.end() && s64 != ns_.end())
            std::printf("  hook overhead per request, 64 hooked disks: %7.1f ns (%.3fx against "
                        "unhooked requests spread over 64 disks)\n",
                        h64->second - s64->second, h64->second / s64->second);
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
    if (!init_mrf_hash()) {
        std::fprintf(stderr, "cannot set up the table\n");
        return 1;
    }
    rig.build(64);
    if (rig.disks.size() < 64) {
        std::fprintf(stderr, "only %zu disks\n", rig.disks.size());
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    rig.teardown();
    free_mrf_hash();
    benchmark::Shutdown();
    host::release_current_thread();
    return 0;
}
