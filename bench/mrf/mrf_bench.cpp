// Cost of the forwarding lookup that every intercepted request makes, with 1 and with 64
// hooked disks, against an unhooked submission measured in the same run.
//
//   Submit/unhooked    a 4 KiB read submitted to a disk whose queue carries its own function
//   Submit/hooked_N    the same read through a hook that looks its target up (get_mrf_fn)
//                      and forwards, with N disks hooked (requests rotate over all N)
//   Lookup/hooked_N    the lookup alone
//
// After the runs the ratios to Submit/unhooked are printed, so the figures read the same on
// any machine.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <host/disk.h>
#include <host/task.h>

#include <linux/bio.h>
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

struct Rig {
    std::vector<host::disk *> disks;
    std::vector<struct block_device *> bdevs;
    std::vector<struct saved_mrf *> smrfs;
    struct page *page = nullptr;

    void build(size_t n)
    {
        host::disk_config cfg;
        cfg.sectors = 256;
        cfg.partition_scan = false;
        for (size_t i = 0; i < n; i++) {
            host::disk *d = host::create_memory_disk(cfg);
            if (!d)
                break;
            disks.push_back(d);
            bdevs.push_back(bdget(host::devt(d, 0)));
        }
        page = alloc_page(GFP_KERNEL);
    }

    void hook(size_t n)
    {
        for (size_t i = 0; i < n && i < disks.size(); i++) {
            struct saved_mrf *smrf = get_smrf(host::gendisk_of(disks[i]));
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
            bdput(b);
        for (auto *d : disks)
            host::destroy_disk(d);
        disks.clear();
        bdevs.clear();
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

void Submit(benchmark::State &state, size_t hooked)
{
    rig.hook(hooked);
    size_t n = hooked ? hooked : 1;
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
        disks.push_back(host::gendisk_of(rig.disks[i]));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_mrf_fn(disks[i]));
        if (++i == hooked)
            i = 0;
    }
    rig.unhook();
}

BENCHMARK_CAPTURE(Submit, unhooked, 0);
BENCHMARK_CAPTURE(Submit, hooked_1, 1);
BENCHMARK_CAPTURE(Submit, hooked_64, 64);
BENCHMARK_CAPTURE(Lookup, hooked_1, 1);
BENCHMARK_CAPTURE(Lookup, hooked_64, 64);

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs)
            if (!r.error_occurred)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }

    void PrintRatios() const
    {
        auto base = ns_.find("Submit/unhooked");
        if (base == ns_.end() || base->second <= 0)
            return;
        std::printf("\nPer-request cost relative to an unhooked submission (%.1f ns):\n",
                    base->second);
        for (const auto &[name, ns] : ns_)
            std::printf("  %-22s %10.1f ns  %6.3fx\n", name.c_str(), ns, ns / base->second);
        auto h1 = ns_.find("Submit/hooked_1"), h64 = ns_.find("Submit/hooked_64");
        if (h1 != ns_.end() && h64 != ns_.end())
            std::printf("  hook overhead per request: %.1f ns (1 disk), %.1f ns (64 disks)\n",
                        h1->second - base->second, h64->second - base->second);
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
