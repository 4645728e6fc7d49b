// The agent's full backup against a plain sequential read of the same partition, in one run
// on one memory disk (synchronous completion: the software paths alone).
//
// BM_FullBackup, per iteration (manual time: the backup through a session):
//   raw_read_MiB_per_s        the partition read through its node with 1 MiB reads (the
//                             baseline: what any backup has to read)
//   device_backup_MiB_per_s   the partition, read the same way, written to a new qcow2 image
//                             through qemu-nbd (the cost of the image alone)
//   session_backup_MiB_per_s  a full backup through a snapshot session: vsk<N> read and
//                             written to a new qcow2 image, as the tool makes it
//   session_vs_raw, session_vs_device   the ratios
// The partition holds data in every 64 KiB piece, so every byte is written to the image.
//
// Build with the release preset: cmake --build --preset release --target bench_agent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <host/devnode.h>
#include <host/disk.h>
#include <host/mount.h>
#include <host/task.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>

#include "agent/backup.h"
#include "agent/driver.h"
#include "agent/session.h"
#include "agent/standin.h"
#include "bench_main.h"

namespace fs = std::filesystem;

namespace
{

constexpr std::uint64_t part_mib = 128;
constexpr std::uint64_t part_sectors = part_mib * 2048;

struct fixture {
    host::disk *disk = nullptr;
    dev_t devt = 0;
    std::string node;
    struct super_block *sb = nullptr;
    std::unique_ptr<agent::syscalls> sys;
    std::unique_ptr<agent::driver> drv;
    std::string dir;

    fixture()
    {
        host::disk_config config;
        config.sectors = part_sectors + 4096;
        config.mbr_partitions = {{2048, part_sectors}};
        disk = host::create_memory_disk(config);
        devt = host::devt(disk, 1);
        node = std::string("/dev/") + host::gendisk_of(disk)->disk_name + "1";
        host::mknod(node, host::node_type::blk, devt);
        std::vector<char> data(1 << 20);
        std::mt19937 rng(1);
        for (std::uint64_t mib = 0; mib < part_mib; mib++) {
            for (char &c : data)
                c = (char)(rng() | 1);
            host::write_data(disk, (2048 + mib * 2048) * 512, data.data(), data.size());
        }
        sb = host::mount(devt, 4096);
        sys = agent::standin_syscalls();
        drv = std::make_unique<agent::driver>(*sys);
        char tmpl[] = "/tmp/vsk-bench-agent.XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~fixture()
    {
        drv.reset();
        host::umount(sb);
        host::unlink_node(node);
        for (const std::string &n : host::node_paths())
            host::unlink_node(n);
        host::destroy_disk(disk);
        fs::remove_all(dir);
    }
};

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FullBackup(benchmark::State &state)
{
    fixture f;
    const double mib = (double)part_mib;
    double raw = 0, device = 0, sess = 0;
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        {
            agent::device_source src(*f.sys, f.node);
            for (std::uint64_t off = 0; off < src.size(); off += buf.size())
                src.read(off, buf.data(), buf.size());
        }
        raw += seconds(t0);

        std::string target = f.dir + "/device.qcow2";
        t0 = std::chrono::steady_clock::now();
        {
            agent::device_source src(*f.sys, f.node);
            agent::full_backup(src, target);
        }
        device += seconds(t0);
        fs::remove(target);

        agent::session_options opt;
        opt.device = {MAJOR(f.devt), MINOR(f.devt)};
        opt.device_name = "bench";
        opt.device_path = f.node;
        opt.backing_file = f.dir + "/backing.cow";
        agent::session s(*f.drv, opt);
        target = f.dir + "/session.qcow2";
        t0 = std::chrono::steady_clock::now();
        agent::session_source src(s);
        agent::full_backup(src, target);
        double t = seconds(t0);
        sess += t;
        state.SetIterationTime(t);
        s.stop();
        fs::remove(target);
    }
    double n = (double)state.iterations();
    state.counters["raw_read_MiB_per_s"] = mib * n / raw;
    state.counters["device_backup_MiB_per_s"] = mib * n / device;
    state.counters["session_backup_MiB_per_s"] = mib * n / sess;
    state.counters["session_vs_raw"] = raw / sess;
    state.counters["session_vs_device"] = device / sess;
    state.SetBytesProcessed((int64_t)(n * mib * (1 << 20)));
}
BENCHMARK(BM_FullBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    return vsk_bench::run(argc, argv, "tlm_bench", THIS_MODULE);
}
