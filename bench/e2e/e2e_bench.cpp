// bench_e2e: what the driver costs a workload, end to end. Every figure is a ratio against a
// baseline measured in the same run on the same disk (an image disk over a real host file,
// and a memory disk), or an absolute figure where the goal is one (times, memory). The
// program prints a table with each goal and whether it is met, and writes it as JSON.
//
// The driver is driven as the agent drives it: the main task is the agent's process
// ("tlm_e2e"), which opens the control device, starts sessions with IOCTL_START_VS2, runs
// each session's I/O thread (a thread of its own process, inside IOCTL_RUN_IO_THREAD, with a
// 1 MiB staging buffer and a real host backing file), reads vsk<N> and stops the session.
// The workload's writers are processes of their own writing the disk's node, several at
// once for depth. Two things are looked at inside the driver, never changed: the I/O
// queue's length (to wait until the copies are in the file) and the bitmaps' page tables.
//
// Figures of no disk come from the driver's units directly: the cost of one change record
// as the write path makes it, the retrieval of 1 M records through the control device, and
// the memory of the bitmaps and the extent map for 1 GiB of 4 KiB blocks.
//
// Each measurement group is a Google Benchmark (one iteration, manual time: its wall time),
// so --benchmark_filter picks groups; the table follows the benchmarks' own output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

#include <linux/bio.h>
#include <linux/delay.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/mm.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <host/account.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/task.h>
#include <host/usermem.h>

#include "agent/error.h"
#include "agent/standin.h"
#include "chunk.h"
#include "cow.h"
#include "e2e.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace e2e
{
namespace
{

constexpr u64 kBlk = 4096;
constexpr u64 kMiB = 1 << 20;
constexpr double kGiB = 1024.0 * 1024 * 1024;

options opt;
world *w = nullptr;
std::unique_ptr<agent::syscalls> sysc;
agent::driver *drv = nullptr;
int backing_seq = 0;

std::string backing_path(const target &t)
{
    return w->dir + "/" + t.name + "-" + std::to_string(++backing_seq) + ".cow";
}

// The last ERROR line of the kernel log, for a refusal's reason.
std::string last_error_line()
{
    std::vector<std::string> texts = host::log_texts();
    for (auto it = texts.rbegin(); it != texts.rend(); ++it)
        if (it->find("ERROR") != std::string::npos)
            return *it;
    return "";
}

std::vector<u64> permuted_blocks(u64 bytes, unsigned seed)
{
    std::vector<u64> v(bytes / kBlk);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (u64)i * kBlk;
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

std::vector<u64> sequential(u64 bytes, u64 len)
{
    std::vector<u64> v;
    for (u64 off = 0; off + len <= bytes; off += len)
        v.push_back(off);
    return v;
}

double mib_s(const load_result &r)
{
    return r.seconds > 0 ? (double)r.bytes / kMiB / r.seconds : nan;
}

double iops(const load_result &r)
{
    return r.seconds > 0 ? (double)r.ops / r.seconds : nan;
}

// A ratio row from paired throughputs (subject[i] against base[i], the same repetition).
void ratio_row(const std::string &name, const target &t, const std::vector<double> &subject,
               const std::vector<double> &base, const std::string &rate_unit,
               const std::string &goal_op, double goal, const std::string &why_missing,
               const std::string &note = "")
{
    if (subject.empty()) {
        add_missing(name, t.label, "x", goal_op, goal, why_missing);
        return;
    }
    row r;
    r.name = name;
    r.disk = t.label;
    r.unit = "x";
    for (size_t i = 0; i < subject.size() && i < base.size(); i++)
        r.runs.push_back(subject[i] / base[i]);
    r.value = median(r.runs);
    r.subject = median(subject);
    r.baseline = median(base);
    r.rate_unit = rate_unit;
    r.goal_op = goal_op;
    r.goal = goal;
    r.note = note;
    add_row(std::move(r));
}

void value_row(const std::string &name, const std::string &disk, const std::vector<double> &runs,
               const std::string &unit, const std::string &goal_op, double goal,
               const std::string &why_missing, const std::string &note = "")
{
    if (runs.empty()) {
        add_missing(name, disk, unit, goal_op, goal, why_missing);
        return;
    }
    row r;
    r.name = name;
    r.disk = disk;
    r.runs = runs;
    r.value = median(runs);
    r.unit = unit;
    r.goal_op = goal_op;
    r.goal = goal;
    r.note = note;
    add_row(std::move(r));
}

void check(const load_result &r, const char *what)
{
    if (r.failed)
        throw std::runtime_error(std::string(what) + ": a transfer failed");
}

// ---- Per disk: writes, reads, start and stop, memory, tracking ------------------------------

void disk_rows(const target &t)
{
    const int depth = opt.depth;
    const std::string rnd = "4 KiB random writes, depth " + std::to_string(depth);
    std::vector<double> raw_rand, first_rand, saved_rand, raw_seq, first_seq;
    std::vector<double> raw_read, raw_read2, vsk_unchanged, vsk_copied;
    std::vector<double> starts, attaches, stops_idle, stops_full, stops_asleep;
    std::vector<double> mem_full, mem_idle, track_cost;
    std::string mem_full_note, mem_idle_note;
    std::string why; // why the session rows were not measured
    bool image_checked = false, image_ok = false;

    const std::vector<u64> seq = sequential(t.bytes, kMiB);
    const double per_gib = kGiB / (double)t.bytes;
    std::vector<double> raw_rand1, first_rand1, saved_rand1;
    std::vector<double> sustained_rand, queue_peaks;
    // Depth sweep of 4 KiB first writes, each depth on a session of its own over a quarter of
    // the blocks: first writes and the same writes without a session, per depth.
    const std::vector<int> sweep = {1, 4, 16, 64};
    std::vector<std::vector<double>> sweep_raw(sweep.size()), sweep_first(sweep.size());

    // Every block written once before anything is timed (the memory disk's pages are made on
    // first touch).
    check(run_writes(t.node, seq, kMiB, 1), "warm-up writes");

    for (int rep = 0; rep < opt.reps; rep++) {
        const std::vector<u64> perm = permuted_blocks(t.bytes, 1000u + (unsigned)rep);
        load_result raw = run_writes(t.node, perm, kBlk, depth);
        check(raw, "raw random writes");
        load_result rs = run_writes(t.node, seq, kMiB, 1);
        check(rs, "raw sequential writes");
        load_result rr = run_read(t.node, t.bytes, kMiB);
        check(rr, "raw read");
        // Depth 1 on an eighth of the blocks, in the same random order.
        const std::vector<u64> perm1(perm.begin(), perm.begin() + (long)(perm.size() / 8));
        load_result raw1 = run_writes(t.node, perm1, kBlk, 1);
        check(raw1, "raw random writes, depth 1");
        if (!why.empty()) {
            raw_rand.push_back(iops(raw));
            raw_seq.push_back(mib_s(rs));
            raw_read.push_back(mib_s(rr));
            continue;
        }
        try {
            // Every write of the first pass copies; the second finds every block saved.
            flush_device(t.node);
            // Some blocks as they are at the start, to check the image against afterwards.
            const std::vector<u64> probe(perm.end() - 64, perm.end());
            const std::vector<char> before = read_blocks(t.node, probe);
            session a(*drv, t, backing_path(t), false);
            starts.push_back(a.start_ms());
            attaches.push_back(a.attach_ms());
            // Other contents than the writes before, so that the image can be told apart.
            const int fill = 0x20 + 0x10 * (rep % 4);
            load_result first = run_writes(t.node, perm, kBlk, depth, fill);
            check(first, "first writes");
            // Sustained: until the copies are in the backing file.
            const double idle_t0 = now_s();
            a.wait_idle();
            const double drain_s = now_s() - idle_t0;
            sustained_rand.push_back((double)first.ops / (first.seconds + drain_s));
            queue_peaks.push_back((double)a.queue_peak());
            if (rep == 0) {
                session_memory m = a.memory();
                mem_full.push_back((double)(m.bitmap_bytes + m.extent_bytes) * per_gib / 1024);
                mem_full_note = "bitmaps " + std::to_string(m.bitmap_pages) + " pages (" +
                                std::to_string(m.bitmap_bytes) + " B), extent nodes " +
                                std::to_string(m.extent_nodes) + " (" +
                                std::to_string(m.extent_bytes) + " B) for " +
                                std::to_string(t.bytes >> 20) + " MiB";
            }
            load_result saved = run_writes(t.node, perm, kBlk, depth, fill + 1);
            check(saved, "writes with every block saved");
            load_result vc = run_read(a.snapshot_node(), t.bytes, kMiB);
            check(vc, "read of vsk, fully copied");
            if (rep == 0) {
                std::vector<char> image = read_blocks(a.snapshot_node(), probe);
                std::vector<char> now = read_blocks(t.node, probe);
                image_ok = !before.empty() && image == before && !now.empty() && now != before;
                image_checked = true;
            }
            flush_device(t.node);
            stops_full.push_back(a.stop());

            flush_device(t.node);
            session b(*drv, t, backing_path(t), false);
            starts.push_back(b.start_ms());
            attaches.push_back(b.attach_ms());
            if (rep == 0) {
                session_memory m = b.memory();
                mem_idle.push_back((double)(m.bitmap_bytes + m.extent_bytes) * per_gib / 1024);
                mem_idle_note = "bitmaps " + std::to_string(m.bitmap_pages) + " pages, " +
                                std::to_string(m.bitmap_bytes) + " B with tables, extent nodes " +
                                std::to_string(m.extent_nodes);
            }
            load_result vu = run_read(b.snapshot_node(), t.bytes, kMiB);
            check(vu, "read of vsk, unchanged");
            load_result rr2 = run_read(t.node, t.bytes, kMiB);
            check(rr2, "raw read");
            load_result first1 = run_writes(t.node, perm1, kBlk, 1);
            check(first1, "first writes, depth 1");
            b.wait_idle();
            load_result saved1 = run_writes(t.node, perm1, kBlk, 1);
            check(saved1, "writes with every block saved, depth 1");
            flush_device(t.node);
            stops_idle.push_back(b.stop());

            flush_device(t.node);
            session c(*drv, t, backing_path(t), false);
            starts.push_back(c.start_ms());
            attaches.push_back(c.attach_ms());
            load_result fs = run_writes(t.node, seq, kMiB, 1);
            check(fs, "first sequential writes");
            c.wait_idle();
            flush_device(t.node);
            stops_full.push_back(c.stop());

            // Nothing written: the I/O thread sleeps in its wait for work when the stop
            // comes, which must wake it rather than wait for the sleep's end.
            flush_device(t.node);
            session e(*drv, t, backing_path(t), false);
            msleep(50);
            e.stop();
            stops_asleep.push_back(e.stop_standin_ms());

            raw_rand.push_back(iops(raw));
            first_rand.push_back(iops(first));
            raw_rand1.push_back(iops(raw1));
            first_rand1.push_back(iops(first1));
            saved_rand1.push_back(iops(saved1));
            saved_rand.push_back(iops(saved));
            raw_seq.push_back(mib_s(rs));
            first_seq.push_back(mib_s(fs));
            raw_read.push_back(mib_s(rr));
            raw_read2.push_back(mib_s(rr2));
            vsk_copied.push_back(mib_s(vc));
            vsk_unchanged.push_back(mib_s(vu));
        } catch (const std::exception &e) {
            why = e.what();
            std::string line = last_error_line();
            if (!line.empty())
                why += " (log: \"" + line + "\")";
            raw_rand.push_back(iops(raw));
            raw_seq.push_back(mib_s(rs));
            raw_read.push_back(mib_s(rr));
        }
    }

    // Change tracking on the whole path: the all-saved writes at depth 1 again, with tracking
    // on, against the untracked ones above (the same blocks in the same order). Last, because
    // the tracking keeps the disk hooked until the unload.
    std::vector<double> retrieval;
    if (why.empty() && !saved_rand1.empty()) {
        try {
            const std::vector<u64> perm = permuted_blocks(t.bytes, 1000u);
            const std::vector<u64> perm1(perm.begin(), perm.begin() + (long)(perm.size() / 8));
            flush_device(t.node);
            session d(*drv, t, backing_path(t), true);
            check(run_writes(t.node, perm, kBlk, depth), "first writes, tracked");
            d.wait_idle();
            drv->drain_changes();
            const double untracked_us = 1e6 / median(saved_rand1);
            for (int rep = 0; rep < opt.reps; rep++) {
                load_result tracked = run_writes(t.node, perm1, kBlk, 1);
                check(tracked, "tracked writes");
                track_cost.push_back(tracked.seconds / (double)tracked.ops * 1e6 - untracked_us);
                double t0 = now_s();
                agent::change_batch batch = drv->drain_changes();
                double drained = now_s() - t0;
                if (!batch.records.empty())
                    retrieval.push_back(drained / (double)batch.records.size() * 1e9);
            }
            d.stop();
        } catch (const std::exception &e) {
            why = e.what();
        }
    }

    // The depth sweep, after the rest: its sessions write a quarter of the blocks each.
    for (int rep = 0; rep < opt.reps && why.empty(); rep++) {
        const std::vector<u64> perm = permuted_blocks(t.bytes, 2000u + (unsigned)rep);
        const std::vector<u64> part(perm.begin(), perm.begin() + (long)(perm.size() / 4));
        try {
            for (size_t i = 0; i < sweep.size(); i++) {
                load_result raw = run_writes(t.node, part, kBlk, sweep[i]);
                check(raw, "raw random writes, sweep");
                flush_device(t.node);
                session s(*drv, t, backing_path(t), false);
                load_result first = run_writes(t.node, part, kBlk, sweep[i], 0x70);
                check(first, "first writes, sweep");
                s.wait_idle();
                flush_device(t.node);
                s.stop();
                sweep_raw[i].push_back(iops(raw));
                sweep_first[i].push_back(iops(first));
            }
        } catch (const std::exception &e) {
            why = e.what();
        }
    }

    const std::string no = why.empty() ? "no session ran" : why;
    if (image_checked) {
        row r;
        r.name = "vsk<N> reads the device as it was at the start (64 blocks)";
        r.disk = t.label;
        r.value = image_ok ? 1 : 0;
        r.runs = {r.value};
        r.unit = "ok";
        r.goal_op = ">=";
        r.goal = 1;
        r.note = image_ok ? "" : "the figures of this disk measured a snapshot that is wrong";
        add_row(r);
    } else {
        add_missing("vsk<N> reads the device as it was at the start (64 blocks)", t.label, "ok",
                    ">=", 1, no);
    }
    ratio_row(rnd + ", all blocks saved / no session", t, saved_rand, raw_rand, "IOPS", ">=", 0.95,
              no);
    ratio_row(rnd + ", first writes (each copies) / no session", t, first_rand, raw_rand, "IOPS",
              ">=", 0.9, no);
    ratio_row(rnd + ", first writes until the copies are in the file / no session", t,
              sustained_rand, raw_rand, "IOPS", "", nan, no,
              "sustained: the run's writes over its time plus the I/O thread's drain after it");
    value_row(rnd + ", first writes: I/O queue at its peak", t.label, queue_peaks, "bios",
              "<=", (double)COW_QUEUE_BOUND + 64 * COW_CLAIM_BATCH, no,
              "one page each; the bound is " + std::to_string(COW_QUEUE_BOUND) +
                  " bios, plus the claims in flight");
    for (size_t i = 0; i < sweep.size(); i++)
        ratio_row("4 KiB random first writes, depth " + std::to_string(sweep[i]) +
                      ", a quarter of the blocks / no session",
                  t, sweep_first[i], sweep_raw[i], "IOPS", "", nan, no);
    ratio_row("4 KiB random writes, depth 1, all blocks saved / no session", t, saved_rand1,
              raw_rand1, "IOPS", "", nan, no);
    ratio_row("4 KiB random writes, depth 1, first writes (each copies) / no session", t,
              first_rand1, raw_rand1, "IOPS", "", nan, no);
    ratio_row("1 MiB sequential writes, first writes (each copies) / no session", t, first_seq,
              raw_seq, "MiB/s", ">=", 0.5, no);
    ratio_row("sequential read of vsk<N>, unchanged device / raw read", t, vsk_unchanged, raw_read2,
              "MiB/s", ">=", 0.9, no, "1 MiB reads from the agent's process");
    ratio_row("sequential read of vsk<N>, fully copied device / raw read", t, vsk_copied, raw_read,
              "MiB/s", "", nan, no, "every block read from the backing file");
    value_row("session start, IOCTL_START_VS2 call to reply (idle device)", t.label, starts, "ms",
              "<=", 10, no);
    value_row("session start to its I/O thread attached", t.label, attaches, "ms", "", nan, no);
    value_row("session stop, IOCTL_STOP_VS call to reply (1/8 of the blocks copied)", t.label,
              stops_idle, "ms", "", nan, no);
    value_row("session stop, call to reply (every block copied)", t.label, stops_full, "ms", "",
              nan, no);
    value_row("session stop, call to reply (nothing written, I/O thread asleep; stand-in time)",
              t.label, stops_asleep, "ms", "<=", 100, no,
              "the I/O thread's idle sleep, which the stop must cut short, is 5000 ms");
    value_row("change tracking, whole path: extra time per write", t.label, track_cost, "us", "",
              nan, no,
              "4 KiB random writes at depth 1, all blocks saved, tracked - untracked" +
                  std::string(t.label == "image" ? "; below the image disk's own variation" : ""));
    value_row("change records drained by the agent after that run, per record", t.label, retrieval,
              "ns", "", nan, no, "agent::driver::drain_changes, 4096 a call");
    value_row("bitmap pages + extent nodes per GiB, after a full random 4 KiB pass", t.label,
              mem_full, "KiB/GiB", "", nan, no, mem_full_note);
    value_row("bitmap pages + extent nodes per GiB, idle (started, nothing written)", t.label,
              mem_idle, "KiB/GiB", "", nan, no, mem_idle_note);
    if (!why.empty() && !raw_rand.empty()) {
        // The baselines alone, so that the run still says what the disks do.
        row r;
        r.name = rnd + ", no session (baseline alone)";
        r.disk = t.label;
        r.runs = raw_rand;
        r.value = median(raw_rand);
        r.unit = "IOPS";
        add_row(r);
        r.name = "1 MiB sequential writes, no session (baseline alone)";
        r.runs = raw_seq;
        r.value = median(raw_seq);
        r.unit = "MiB/s";
        add_row(r);
        r.name = "sequential read of the device, 1 MiB reads (baseline alone)";
        r.runs = raw_read;
        r.value = median(raw_read);
        add_row(r);
    }
}

// ---- Figures of no disk ---------------------------------------------------------------------

// A tracking record over the whole memory disk, not listed: record_change only reads it.
struct ct_session *unit_cts(const target &t)
{
    struct gendisk *disk = host::gendisk_of(t.disk);
    struct ct_session *cts = alloc_cts_session();
    cts->dev = t.dev;
    cts->major = disk->major;
    cts->first_minor = disk->first_minor;
    cts->start_sect = 0;
    cts->nr_sects = t.bytes / 512;
    atomic_set(&cts->started, 1);
    return cts;
}

// One change record per write, made as the write path makes it (record_change under
// session_list_lock), then all of them retrieved by the agent through the control device
// with IOCTL_GET_CHANGED_RECORDS_V2, 131072 entries a call (the largest array it takes).
void record_rows(const target &t)
{
    const unsigned n = opt.records;
    struct ct_session *cts = unit_cts(t);
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
    bio->bi_disk = host::gendisk_of(t.disk);
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_size = kBlk;
    const u64 blocks = t.bytes / kBlk;

    std::vector<double> cost, lock_only;
    // The semaphore alone, for what the write path pays with or without tracking.
    double t0 = now_s();
    for (unsigned i = 0; i < n; i++) {
        down(&session_list_lock);
        bio->bi_iter.bi_sector = (sector_t)((i * 2654435761u) % blocks) * (kBlk / 512);
        up(&session_list_lock);
    }
    double base = now_s() - t0;
    t0 = now_s();
    for (unsigned i = 0; i < n; i++) {
        down(&session_list_lock);
        bio->bi_iter.bi_sector = (sector_t)((i * 2654435761u) % blocks) * (kBlk / 512);
        record_change(cts, bio);
        up(&session_list_lock);
    }
    double with = now_s() - t0;
    cost.push_back((with - base) / n * 1e6);
    bio_put(bio);
    value_row("change tracking cost per write (record_change in the write path)", "-", cost, "us",
              "<=", 1, "",
              std::to_string(n) + " records; the session_list_lock round trip (" +
                  std::to_string((int)(base / n * 1e9)) + " ns) not counted");

    // Retrieval of everything queued, as the agent does it.
    const int step = 131072;
    const size_t head = sizeof(change_recrod_request_v2);
    agent::mapping m(*sysc, head + (size_t)step * sizeof(change_record_usr_v2));
    auto *req = m.as<change_recrod_request_v2>();
    unsigned long long got = 0;
    bool failed = false;
    t0 = now_s();
    while (got < n) {
        req->size = (int)std::min<unsigned long long>(step, n - got);
        req->cru = m.addr() + head;
        int r = sysc->ioctl(drv->fd(), IOCTL_GET_CHANGED_RECORDS_V2, m.addr());
        if (r <= 0) {
            failed = true;
            break;
        }
        got += (unsigned)r;
    }
    double took = now_s() - t0;
    // Whatever is left (nothing, unless a call failed) goes before the record is freed.
    drv->drain_changes();
    kfree(cts);
    std::vector<double> ms;
    if (!failed)
        ms.push_back(took * 1e3);
    value_row(
        "retrieval of " + std::to_string(n) + " change records (IOCTL_GET_CHANGED_RECORDS_V2)", "-",
        ms, "ms", "", nan, "a retrieval call failed",
        failed ? "" : std::to_string((int)(took / n * 1e9)) + " ns per record, 131072 a call");
}

// What one page costs the stand-in, for reading the copy figures: every copy allocates one in
// the writer's task and frees it in the I/O thread's.
void page_row()
{
    const int n = 100000;
    std::vector<struct page *> pages((size_t)n);
    double t0 = now_s();
    for (int i = 0; i < n; i++)
        pages[(size_t)i] = alloc_page(GFP_NOIO);
    double t1 = now_s();
    host::spawn_process("e2e_free", [&] {
        for (struct page *p : pages)
            if (p)
                __free_page(p);
    }).join();
    double t2 = now_s();
    value_row("stand-in: one page allocated, then freed in another thread", "-",
              {(t1 - t0 + t2 - t1) / n * 1e9}, "ns", "", nan, "",
              "alloc_page " + std::to_string((int)((t1 - t0) / n * 1e9)) + " ns, __free_page " +
                  std::to_string((int)((t2 - t1) / n * 1e9)) + " ns; part of every first write");
}

// The indexes of one session over 1 GiB of 4 KiB blocks, through the chunk unit: idle (just
// made), and after every block was written once in random order (each block claimed in
// copying, saved in cowed, released from copying; each chunk given a slot on its first write,
// as the I/O thread's map does).
void memory_rows()
{
    const u64 blocks = (u64)(kGiB / kBlk);
    const long pages0 = host::account_value("page");
    const long bytes0 = host::account_value("kmalloc.bytes");
    const long nodes0 = extent_nodes_alive();
    struct sp_bitmap *copying = nullptr, *cowed = nullptr, *reading = nullptr;
    struct extent_map *em = nullptr;
    if (init_spbm(&copying, blocks) || init_spbm(&cowed, blocks) || init_spbm(&reading, blocks) ||
        !init_extent_map(&em)) {
        add_missing("bitmap pages + extent nodes per GiB (chunk unit)", "-", "KiB/GiB", "", nan,
                    "the indexes could not be made");
        free_spbm(copying);
        free_spbm(cowed);
        free_spbm(reading);
        free_extent_map(em);
        return;
    }
    auto bytes_now = [&] {
        return (double)(host::account_value("page") - pages0) * 4096 +
               (double)(host::account_value("kmalloc.bytes") - bytes0) +
               (double)(extent_nodes_alive() - nodes0) * extent_node_size();
    };
    double idle = bytes_now();
    const u64 chunk_blocks = 131072 / kBlk;
    std::vector<bool> slotted(blocks / chunk_blocks + 1);
    u64 slot = 0;
    for (u64 off : permuted_blocks((u64)kGiB, 7)) {
        u64 b = off / kBlk;
        spbm_set_bit(copying, b);
        spbm_set_bit(cowed, b);
        spbm_unset_bit(copying, b);
        if (!slotted[b / chunk_blocks]) {
            slotted[b / chunk_blocks] = true;
            extent_add(em, b / chunk_blocks, slot++);
        }
    }
    double full = bytes_now();
    long pages = host::account_value("page") - pages0;
    long nodes = extent_nodes_alive() - nodes0;
    free_spbm(copying);
    free_spbm(cowed);
    free_spbm(reading);
    free_extent_map(em);
    value_row("bitmap pages + extent nodes per GiB, full random 4 KiB pass, chunk unit", "-",
              {full / 1024}, "KiB/GiB", "", nan, "",
              std::to_string(pages) + " bitmap pages, " + std::to_string(nodes) +
                  " extent nodes of " + std::to_string(extent_node_size()) + " B");
    value_row("bitmap pages + extent nodes per GiB, idle, chunk unit", "-", {idle / 1024},
              "KiB/GiB", "", nan, "", "the three page tables and records");
}

// ---- Benchmarks -------------------------------------------------------------------------------

template <class Fn> void timed(benchmark::State &state, Fn fn)
{
    for (auto _ : state) {
        double t0 = now_s();
        try {
            fn();
        } catch (const std::exception &e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(now_s() - t0);
    }
}

void register_benchmarks()
{
    auto reg = [](const std::string &name, std::function<void()> fn) {
        benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State &s) { timed(s, fn); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    reg("e2e/records", [] { record_rows(w->targets[1]); });
    reg("e2e/memory", [] {
        memory_rows();
        page_row();
    });
    for (size_t i = 0; i < w->targets.size(); i++)
        reg("e2e/disk/" + w->targets[i].label, [i] { disk_rows(w->targets[i]); });
}

std::string settings_json()
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "{\"disk_mib\": %u, \"reps\": %d, \"depth\": %d, \"records\": %u, "
                  "\"image_mode\": \"%s\", \"image_o_direct\": %s, \"image_uses_uring\": %s, "
                  "\"cores\": %u}",
                  opt.mib, opt.reps, opt.depth, opt.records, opt.image_mode.c_str(),
                  opt.o_direct ? "true" : "false",
                  host::uses_uring(w->targets[0].disk) ? "true" : "false",
                  std::thread::hardware_concurrency());
    return buf;
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char *key) -> const char * {
            size_t k = std::strlen(key);
            return a.compare(0, k, key) == 0 ? argv[i] + k : nullptr;
        };
        bool ok = true;
        if (const char *v = val("--json="))
            opt.json = v;
        else if (const char *v = val("--mib="))
            opt.mib = (unsigned)std::max(16, std::atoi(v));
        else if (const char *v = val("--reps="))
            opt.reps = std::max(1, std::atoi(v));
        else if (const char *v = val("--depth="))
            opt.depth = std::max(1, std::atoi(v));
        else if (const char *v = val("--records="))
            opt.records = (unsigned)std::max(1, std::atoi(v));
        else if (const char *v = val("--dir="))
            opt.dir = v;
        else if (const char *v = val("--image="))
            ok = (opt.image_mode = v) == "submitter" || opt.image_mode == "async";
        else if (a == "--o-direct")
            opt.o_direct = true;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr,
                         "usage: bench_e2e [--json=FILE] [--mib=N] [--reps=N] [--depth=N] "
                         "[--records=N] [--dir=DIR] [--image=submitter|async] [--o-direct] "
                         "[--benchmark_* flags]\nnot understood: %s\n",
                         argv[i]);
            return false;
        }
    }
    return true;
}

// A measurement that hangs must not take the run with it: the table so far is printed and
// written, and the program ends.
void watchdog(double limit_s)
{
    std::thread([limit_s] {
        std::this_thread::sleep_for(std::chrono::duration<double>(limit_s));
        add_missing("(the run)", "-", "", "", nan,
                    "stopped after " + std::to_string((int)limit_s) + " s; later rows missing");
        print_table();
        write_json(opt.json, "{}");
        std::fflush(nullptr);
        _exit(2);
    }).detach();
}

} // namespace
} // namespace e2e

int main(int argc, char **argv)
{
    using namespace e2e;
    benchmark::Initialize(&argc, argv);
    // By default the JSON goes beside the program, in the build tree.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
        opt.json = (exe.parent_path() / "bench_e2e.json").string();
    if (!parse(argc, argv))
        return 1;
    watchdog(600);

    host::platform_init();
    host::adopt_current_thread("tlm_e2e");
    int result = 0;
    try {
        world wd(opt);
        w = &wd;
        sysc = agent::standin_syscalls();
        {
            agent::driver d(*sysc);
            drv = &d;
            register_benchmarks();
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
            print_table();
            std::string s = settings_json();
            std::printf("\nsettings: %s\n", s.c_str());
            if (!write_json(opt.json, s)) {
                std::fprintf(stderr, "bench_e2e: cannot write %s\n", opt.json.c_str());
                result = 1;
            } else {
                std::printf("\ntable written to %s\n", opt.json.c_str());
            }
            drv = nullptr;
        }
        sysc.reset();
        w = nullptr;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_e2e: %s\n", e.what());
        result = 1;
    }
    host::release_current_thread();
    return result;
}
