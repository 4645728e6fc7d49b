// The default run.
#include "run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include <linux/kdev_t.h>
#include <linux/module.h>
#include <host/clock.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/files.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/task.h>

#include "agent/backup.h"
#include "agent/changes.h"
#include "agent/driver.h"
#include "agent/error.h"
#include "agent/proc.h"
#include "agent/session.h"
#include "agent/standin.h"
#include "image.h"
#include "progress.h"
#include "writer.h"

namespace fs = std::filesystem;
using agent::errc;

namespace vsk_tool
{
namespace
{

std::atomic<bool> interrupted{false};

void on_sigint(int)
{
    interrupted = true;
}

// Called between chunks of long loops and at the start of each backup. The flag is not cleared, so
// once it is set each later call throws as well.
void check_interrupt()
{
    if (interrupted)
        throw agent::error(errc::interrupted, "interrupted");
}

// Seconds on the steady clock, good for differences and deadlines only; changes to the wall clock
// do not disturb it.
double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One partition of the run, as the stand-in and the agent see it.
struct part {
    built_partition built;
    std::string name; // "sda1"
    std::string node; // "/dev/sda1"
    dev_t devt = 0;
    agent::device_id id;
    struct super_block *sb = nullptr;
    unsigned block_size = 0;
    std::unique_ptr<writer> w;
};

// One line of the final table. The first word of backup is the partition name, and kind is "full",
// "incremental" or "baseline"; print_table relies on both to pair a backup with its plain read.
struct row {
    std::string backup, kind;
    std::uint64_t read = 0, written = 0;
    double seconds = 0;
    std::string verdict;
};

// The stand-in side of the run: the disk, its nodes, the mounts and the module, undone in
// reverse order whatever happens.
class world
{
  public:
    explicit world(const built_disk &disk)
    {
        host::disk_config cfg;
        int err = 0;
        disk_ = host::open_image_disk(disk.path, cfg, &err);
        if (!disk_)
            throw agent::error(errc::system, "cannot attach " + disk.path + " as an image disk",
                               -err);
        // Partitions are matched by position further down, so a differing count is refused before
        // any layout is tied to the wrong device.
        if (host::partition_count(disk_) != (int)disk.partitions.size())
            throw agent::error(errc::check, "the stand-in found " +
                                                std::to_string(host::partition_count(disk_)) +
                                                " partitions on " + disk.path);
        node("/dev/sda", host::devt(disk_, 0));
        for (std::size_t i = 0; i < disk.partitions.size(); i++) {
            auto p = std::make_unique<part>();
            p->built = disk.partitions[i];
            p->name = "sda" + std::to_string(i + 1);
            p->node = "/dev/" + p->name;
            // Partition numbers start at 1, since number 0 is the whole disk: index 0 in the
            // vector is sda1.
            p->devt = host::devt(disk_, (int)i + 1);
            p->id = {MAJOR(p->devt), MINOR(p->devt)};
            node(p->node, p->devt);
            p->sb = host::mount(p->devt, 0, &err);
            if (!p->sb)
                throw agent::error(errc::system, "cannot mount " + p->node, -err);
            p->block_size = p->built.layout.block_size;
            parts.push_back(std::move(p));
        }
        if (host::module_load(THIS_MODULE) != 0)
            throw agent::error(errc::system, "the vskdriver module did not load");
        // Set only after a successful load, so the destructor does not try to remove a module that
        // is not there.
        loaded_ = true;
    }

    // The order matters: writers stop first because they write through the mounts, the module goes
    // while the disk still exists, then the file systems are unmounted, and only then is the disk
    // under them destroyed. A module that will not unload is reported, and the teardown carries
    // on.
    ~world()
    {
        for (auto &p : parts) {
            if (p->w)
                p->w->stop();
        }
        if (loaded_ && host::module_remove(THIS_MODULE) != 0)
            std::fprintf(stderr, "vsk: the module could not be removed\n");
        for (auto &p : parts)
            if (p->sb)
                host::umount(p->sb);
        if (disk_)
            host::destroy_disk(disk_);
        for (const std::string &n : host::node_paths())
            host::unlink_node(n);
    }

    std::vector<std::unique_ptr<part>> parts;

  private:
    // A node already at this path is dropped first, so the new one can take the name.
    void node(const std::string &path, dev_t dev)
    {
        host::unlink_node(path);
        host::mknod(path, host::node_type::blk, dev);
    }
    host::disk *disk_ = nullptr;
    bool loaded_ = false;
};

class runner
{
  public:
    explicit runner(const run_config &cfg) : cfg_(cfg)
    {
        // A negative setting means automatic, which shows a bar when standard output is a
        // terminal; 1 forces the bar and other values give plain lines.
        terminal_ = cfg.progress < 0 ? ::isatty(1) == 1 : cfg.progress == 1;
    }

    int run();

  private:
    void say(const std::string &line)
    {
        std::printf("%s\n", line.c_str());
        // Flushed line by line so that messages keep their place among the bars and standard error
        // when output is redirected.
        std::fflush(stdout);
    }
    void backup(agent::driver &drv, part &p, const std::string &round, bool quiet);
    void cold_backup(agent::syscalls &sys, part &p);
    void fill_backing_file(agent::session &s, part &p);
    bool probe_sessions(agent::driver &drv, part &p);
    agent::change_batch drain(agent::driver &drv);
    void checks(part &p, const std::string &label, const std::string &target,
                const std::string &snap, bool quiet, std::uint64_t done_before,
                std::uint64_t issued_after, const agent::backup_stats &st, bool full);
    void baseline(agent::syscalls &sys, part &p);
    void status(agent::driver &drv);
    void print_table();
    void print_log();
    std::string path(const std::string &name) const
    {
        return (dir_ / name).string();
    }
    // A file of the run's own that is not a backup: removed at the end unless kept.
    std::string scratch(const std::string &name)
    {
        // Registered before the caller creates the file, so a failure half-way still gets it
        // removed. The same name may be registered twice, since removing a missing path does no
        // harm.
        scratch_.push_back(path(name));
        return scratch_.back();
    }
    void remove_scratch()
    {
        // The error_code overload keeps cleanup from throwing, which matters because this also
        // runs inside catch blocks, where the original exception is still to be passed on.
        std::error_code ec;
        for (const std::string &f : scratch_)
            fs::remove_all(f, ec);
        scratch_.clear();
    }

    run_config cfg_;
    bool terminal_ = false;
    fs::path dir_;
    agent::change_tracker tracker_;
    std::vector<row> rows_;
    int failed_checks_ = 0;
    double last_status_ = 0;
    bool records_ok_ = true;
    std::vector<std::string> not_done_;
    std::vector<std::string> scratch_;
    int completed_ = 0;
    bool raised_ = false;
};

// Fetches the driver's change records, or an empty batch marked as not tracking once the driver
// has failed to supply them. Only a system error causes that fallback; other errors go to the
// caller. After the first failure the driver is not asked again, and the message and the NOT DONE
// entry appear once.
agent::change_batch runner::drain(agent::driver &drv)
{
    if (records_ok_) {
        try {
            return drv.drain_changes();
        } catch (const agent::error &e) {
            if (e.code() != errc::system)
                throw;
            records_ok_ = false;
            say("vsk: the driver does not hand out change records (" + std::string(e.what()) +
                "): every backup is a full one");
            not_done_.push_back("change records: " + std::string(e.what()));
        }
    }
    agent::change_batch none;
    none.tracking = false;
    return none;
}

// Finds out whether sessions work by starting one on a backing file of its own and stopping it at
// once. The three error codes tested below mean that the driver cannot do it, so run() turns to
// cold backups; any other error ends the run.
bool runner::probe_sessions(agent::driver &drv, part &p)
{
    agent::session_options opt;
    opt.device = p.id;
    opt.device_name = p.name;
    opt.device_path = p.node;
    opt.backing_file = scratch(p.name + ".probe.cow");
    try {
        agent::session s(drv, opt);
        s.stop();
        return true;
    } catch (const agent::error &e) {
        if (e.code() != errc::refused && e.code() != errc::no_io_thread && e.code() != errc::system)
            throw;
        say("vsk: the driver cannot run a snapshot session yet: " + std::string(e.what()));
        not_done_.push_back("snapshot sessions (" + std::string(e.what()) +
                            "): no full or incremental backup of a mounted partition in use; "
                            "each partition was backed up cold instead, with its writer stopped");
        return false;
    }
}

// Prints the driver's current sessions, either as one JSON object on a single line, with an empty
// array if there are none, or as one text line per session.
void runner::status(agent::driver &drv)
{
    std::vector<agent::session_entry> list = drv.sessions();
    if (cfg_.status_json) {
        nlohmann::json j = nlohmann::json::array();
        for (const auto &e : list)
            j.push_back({{"id", e.id},
                         {"device", drv.device_path(e.id)},
                         {"block_size", e.block_size},
                         {"mode", e.mode},
                         {"failed", e.failed},
                         {"error", drv.error_text(e.id)}});
        say(nlohmann::json{{"sessions", j}}.dump());
        return;
    }
    for (const auto &e : list)
        say("  status: vsk" + std::to_string(e.id) + " on " + drv.device_path(e.id) +
            ", block size " + std::to_string(e.block_size) +
            (e.failed ? ", failed: " + drv.error_text(e.id) : ", healthy"));
}

// Times a sequential read of the whole device in 1 MiB pieces, giving print_table something to
// compare full backups with. run() calls it last, when the writers have been stopped on either
// path, so their writes do not slow the reading.
void runner::baseline(agent::syscalls &sys, part &p)
{
    agent::device_source src(sys, p.node);
    std::vector<char> buf(1 << 20);
    progress bar(p.name + " read", terminal_);
    double t0 = now_s();
    for (std::uint64_t off = 0; off < src.size(); off += buf.size()) {
        check_interrupt();
        // The last piece may be shorter than the buffer: a device of 2.5 MiB is read as 1, 1 and
        // 0.5 MiB.
        std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), src.size() - off);
        src.read(off, buf.data(), n);
        bar.update(off + n, src.size());
    }
    bar.finish();
    rows_.push_back({p.name + " plain read", "baseline", src.size(), 0, now_s() - t0, "-"});
}

// Makes one backup from a live session, commits it to the tracker, then checks it. A session
// failure costs only this backup and the run continues, while any other error is passed up after
// the tracker has been told to abort.
void runner::backup(agent::driver &drv, part &p, const std::string &round, bool quiet)
{
    check_interrupt();
    tracker_.absorb(drain(drv));
    // Taken before the session exists, while issued_after is taken once it does, so the two counts
    // bracket the moment of the snapshot. A write between them may fall on either side of it.
    std::uint64_t done_before = p.w ? p.w->completed() : 0;

    agent::session_options opt;
    opt.device = p.id;
    opt.device_name = p.name;
    opt.device_path = p.node;
    opt.backing_file = scratch(p.name + ".cow");
    agent::session s(drv, opt);
    std::uint64_t issued_after = p.w ? p.w->issued() : 0;
    // Records from before the session are absorbed above and later ones below, so the tracker sees
    // session_started between the two batches.
    tracker_.session_started(p.id);
    tracker_.absorb(drain(drv));

    std::string why;
    bool full = round == "full" || !tracker_.incremental_possible(p.id, &why);
    // Says so when an incremental round has to be a full backup; the file keeps the round's name,
    // but the table shows the kind as full.
    if (round != "full" && full)
        say("  " + p.name + " " + round + ": a full backup instead: " + why);
    // The tracker counts in 512-byte sectors, hence the division of the byte size.
    agent::extent_set changes = tracker_.backup_extents(p.id, s.size() / 512);
    std::string target = path("backups/" + p.name + "-" + round + ".qcow2");
    std::string label = p.name + " " + round;

    agent::backup_options bo;
    progress bar(label, terminal_);
    bo.progress = [&](std::uint64_t done, std::uint64_t total) {
        bar.update(done, total);
        // Zero turns this off. With 1, sda1's first backup finishes and completed_ becomes 1, so
        // the next backup raises the signal at its first progress call. raised_ keeps it to one
        // signal.
        if (cfg_.sigint_after && completed_ == cfg_.sigint_after && !raised_) {
            raised_ = true;
            std::raise(SIGINT);
        }
        // last_status_ belongs to the runner, not to this backup, so the interval carries on from
        // one partition to the next.
        if (cfg_.status_every > 0 && now_s() - last_status_ >= cfg_.status_every) {
            last_status_ = now_s();
            bar.finish();
            status(drv);
        }
    };
    bo.cancelled = [] { return interrupted.load(); };
    // The setting names partition and round, for example "sda1-inc1".
    bool inject = cfg_.fail_backing == p.name + "-" + round;
    if (inject)
        fill_backing_file(s, p);
    agent::session_source src(s);
    agent::backup_stats st;
    try {
        const agent::device_state *d = tracker_.find(p.id);
        // d is dereferenced only for an incremental backup, which needs the previous image as its
        // base.
        st = full ? agent::full_backup(src, target, bo)
                  : agent::incremental_backup(src, changes, d->last_backup, target, bo);
        // Asked once more after the copy, while an error can still abort the backup instead of
        // letting it be committed.
        s.check();
    } catch (const agent::error &e) {
        bar.finish();
        tracker_.abort_backup(p.id);
        tracker_.save(path("state.json"));
        if (e.code() != errc::session_failed)
            throw;
        // The session went invalid: this backup is lost (its partial image is gone), the
        // state still ends at the last good one, and the run goes on.
        say("  " + label + ": " + e.what() + "; the state stays at the last complete backup");
        // A failure counts as expected only if this backup was the injected one and the driver
        // gives exactly this text; otherwise it adds to the failed checks.
        bool expected = inject && e.driver_text() == "FILE IO ERROR";
        failed_checks_ += !expected;
        rows_.push_back(
            {label, full ? "full" : "incremental", 0, 0, 0,
             std::string(expected ? "failed as injected: " : "FAILED: ") + e.driver_text()});
        // completed_ counts finished attempts, including lost ones like this.
        completed_++;
        return;
    }
    bar.finish();
    if (inject) {
        say("  " + label + ": the injected failure did not fail the backup");
        failed_checks_++;
    }
    // Absorb, commit and save in this order, so the state on disk names the new image only after
    // it is complete. The checks come later and do not take the commit back: a failed check
    // changes the verdict and exit status, not the state.
    tracker_.absorb(drain(drv));
    tracker_.commit_backup(p.id, target, full);
    tracker_.save(path("state.json"));

    // The checks: the session's snapshot image, then the restored chain against it and
    // against the writer's model.
    std::string snap = scratch(p.name + "-" + round + ".snapshot.raw");
    {
        std::FILE *f = std::fopen(snap.c_str(), "wb");
        if (!f)
            throw agent::system_error("creating " + snap, errno);
        std::vector<char> buf(1 << 20);
        progress check_bar(label + " check", terminal_);
        for (std::uint64_t off = 0; off < s.size(); off += buf.size()) {
            check_interrupt();
            std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), s.size() - off);
            s.read(off, buf.data(), n);
            std::fwrite(buf.data(), 1, n, f);
            check_bar.update(off + n, s.size());
        }
        std::fclose(f);
    }
    // The snapshot image above is read through the session, so the session can stop only now; the
    // checks need nothing but files and the writer's history.
    s.stop();
    checks(p, label, target, snap, quiet, done_before, issued_after, st, full);
}

// A partition backed up without a session: its writer stopped, the device read directly.
void runner::cold_backup(agent::syscalls &sys, part &p)
{
    check_interrupt();
    if (p.w)
        p.w->stop();
    // With the writer stopped nothing is in flight, so this one count serves as both done_before
    // and issued_after in the call to checks.
    std::uint64_t done = p.w ? p.w->completed() : 0;
    std::string target = path("backups/" + p.name + "-cold.qcow2");
    std::string label = p.name + " cold";
    agent::device_source src(sys, p.node);
    agent::backup_options bo;
    progress bar(label, terminal_);
    bo.progress = [&](std::uint64_t d, std::uint64_t t) { bar.update(d, t); };
    bo.cancelled = [] { return interrupted.load(); };
    agent::backup_stats st = agent::full_backup(src, target, bo);
    bar.finish();
    std::string snap = scratch(p.name + "-cold.device.raw");
    {
        std::FILE *f = std::fopen(snap.c_str(), "wb");
        if (!f)
            throw agent::system_error("creating " + snap, errno);
        std::vector<char> buf(1 << 20);
        for (std::uint64_t off = 0; off < src.size(); off += buf.size()) {
            check_interrupt();
            std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), src.size() - off);
            src.read(off, buf.data(), n);
            std::fwrite(buf.data(), 1, n, f);
        }
        std::fclose(f);
    }
    checks(p, label, target, snap, true, done, done, st, true);
}

// Judges one backup in up to three ways: the image against the raw copy of its source, the
// restored chain against the writer's history, and, when quiet, e2fsck on the restored file.
// Findings are collected rather than thrown, so one failure does not hide the others.
void runner::checks(part &p, const std::string &label, const std::string &target,
                    const std::string &snap, bool quiet, std::uint64_t done_before,
                    std::uint64_t issued_after, const agent::backup_stats &st, bool full)
{
    std::string stem = fs::path(target).stem().string();
    std::string restored = scratch(stem + ".restored.raw");
    agent::restore_chain(target, restored);
    std::vector<std::string> verdicts;
    std::string detail;
    if (!agent::compare_with_raw(target, snap, &detail))
        verdicts.push_back("differs from its snapshot: " + detail);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> history;
    if (p.w)
        history = p.w->history();
    image_check ic =
        check_image(restored, p.built.pristine, p.block_size, history, done_before, issued_after);
    if (!ic.ok)
        verdicts.push_back("model: " + ic.detail);
    if (quiet) {
        // The n option makes e2fsck read only and answer no to every question, and f forces a
        // check even if the file system is marked clean. Any status but 0 counts as a failure.
        agent::tool_result fsck = agent::run_tool({"e2fsck", "-fn", restored});
        if (fsck.status != 0)
            verdicts.push_back("e2fsck -fn: status " + std::to_string(fsck.status) + ": " +
                               fsck.output);
    }
    // Both files are as large as the partition, so they go now instead of piling up until the end
    // of the run. Their names stay in the scratch list, where a missing file is ignored.
    if (!cfg_.keep) {
        fs::remove(snap);
        fs::remove(restored);
    }
    std::string verdict = verdicts.empty() ? "ok" : "FAILED";
    if (verdicts.empty() && quiet)
        verdict = "ok, e2fsck clean";
    for (const std::string &v : verdicts)
        say("  " + label + ": " + v);
    // Adds one per backup, however many verdicts it collected.
    failed_checks_ += !verdicts.empty();
    completed_++;
    rows_.push_back({label, full ? "full" : "incremental", st.bytes_read, st.bytes_written,
                     st.seconds, verdict + " (" + std::to_string(ic.stamped) + " stamped)"});
}

// Tests: the session's backing file is full from now on, and a burst of writes needs its
// old contents saved; waits until the driver has marked the session failed.
void runner::fill_backing_file(agent::session &s, part &p)
{
    // The limit is tied to the descriptor of this session's backing file, so the images the backup
    // writes are not affected.
    host::file_faults full;
    full.space_limit = 0;
    if (host::file_set_faults_fd(s.backing_fd(), full) != 0)
        throw agent::error(errc::system, "cannot inject a full backing file");
    if (p.w) {
        // The writer is stopped for the burst and started again only if it was running, so a round
        // with stopped writers stays quiet.
        bool running = p.w->running();
        p.w->stop();
        // More old blocks than the I/O thread's staging buffer holds.
        p.w->write_now((unsigned)(4 * s.options().staging_size / p.block_size));
        if (running)
            p.w->start();
    }
    // Running out of time is not an error here. If the session has not failed after 20 seconds the
    // backup goes ahead, and its caller counts an injected failure that had no effect as a failed
    // check.
    double deadline = now_s() + 20;
    while (s.error_text().empty() && now_s() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("  " + p.name + ": backing file made full; the driver says: " + s.error_text());
}

void runner::print_table()
{
    std::printf("\n%-18s %-12s %11s %11s %8s %9s  %s\n", "backup", "kind", "read", "written",
                "time", "MiB/s", "verdict");
    for (const row &r : rows_) {
        // Failed backups carry 0 seconds, so the test avoids a division by zero and shows a rate
        // of 0.
        double rate = r.seconds > 0 ? (double)r.read / r.seconds / (1 << 20) : 0;
        std::printf("%-18s %-12s %11s %11s %7.2fs %9.1f  %s\n", r.backup.c_str(), r.kind.c_str(),
                    mib(r.read).c_str(), mib(r.written).c_str(), r.seconds, rate,
                    r.verdict.c_str());
    }
    // Each partition's first full backup against the plain read of the same partition.
    for (const row &base : rows_) {
        if (base.kind != "baseline" || base.seconds <= 0)
            continue;
        std::string name = base.backup.substr(0, base.backup.find(' '));
        for (const row &r : rows_) {
            // The added space stops sda1 from also matching a name such as sda10. Cold backups
            // have kind "full" too and are compared in the same way.
            if (r.kind != "full" || r.backup.rfind(name + " ", 0) != 0 || r.seconds <= 0)
                continue;
            // A backup at 150 MiB/s against a plain read at 200 MiB/s prints as 75%.
            double full = (double)r.read / r.seconds, plain = (double)base.read / base.seconds;
            std::printf("%s: full backup %.1f MiB/s, %.0f%% of a plain sequential read "
                        "(%.1f MiB/s)\n",
                        name.c_str(), full / (1 << 20), 100 * full / plain, plain / (1 << 20));
            break;
        }
    }
    std::fflush(stdout);
}

void runner::print_log()
{
    static const char *levels[] = {"emerg", "alert",  "crit", "err",
                                   "warn",  "notice", "info", "debug"};
    std::printf("\nkernel log:\n");
    // Masking with 7 keeps the index within the eight names, whatever the record holds.
    for (const host::LogRecord &r : host::log_records())
        std::printf("  <%s> %s\n", levels[r.level & 7], r.text.c_str());
}

int runner::run()
{
    // Looks for the external tools first, so a missing one ends the run before any directory is
    // made.
    for (const char *tool : {"qemu-img", "qemu-nbd", "sfdisk", "mkfs.ext4", "e2fsck", "dumpe2fs"})
        agent::require_tool(tool);

    bool made_dir = cfg_.workdir.empty();
    if (made_dir) {
        char tmpl[] = "/tmp/vsk-run.XXXXXX";
        if (!::mkdtemp(tmpl))
            throw agent::system_error("making a work directory", errno);
        dir_ = tmpl;
    } else {
        dir_ = cfg_.workdir;
        fs::create_directories(dir_);
    }
    // Refuse before anything is made when a name the run will write is taken: never a backup
    // overwritten, never the state of earlier backups replaced.
    std::vector<std::string> taken;
    // These lists must match the names that world gives the partitions and the rounds used below.
    // A partition or round added there but not here would escape the test for existing files.
    for (const char *part : {"sda1", "sda2"})
        for (const char *round : {"full", "inc1", "inc2", "cold"})
            for (const char *ext : {".qcow2", ".qcow2.partial"}) {
                fs::path f = dir_ / "backups" / (std::string(part) + "-" + round + ext);
                // symlink_status looks at the link itself, so a dangling link also counts as
                // taken.
                if (fs::exists(fs::symlink_status(f)))
                    taken.push_back(f.string());
            }
    if (fs::exists(fs::symlink_status(dir_ / "state.json")))
        taken.push_back((dir_ / "state.json").string());
    if (!taken.empty()) {
        std::string list;
        for (const std::string &t : taken)
            list += (list.empty() ? "" : ", ") + t;
        throw agent::error(errc::target_exists,
                           "backup target " + taken.front() + " exists; not overwriting it" +
                               (taken.size() > 1 ? " (taken: " + list + ")" : ""));
    }
    fs::create_directories(dir_ / "backups");
    say("vsk: default run in " + dir_.string());

    std::vector<partition_layout> layouts;
    if (cfg_.quick)
        layouts = {{24, 4096, true, "vsk-data"}, {12, 1024, false, "vsk-small"}};
    else
        layouts = {{160, 4096, true, "vsk-data"}, {96, 1024, false, "vsk-small"}};
    // Listed before build_disk creates them, so the handler below can remove whatever a failed
    // build left.
    for (const char *f :
         {"disk.img", "disk.sfdisk", "part1.pristine", "part2.pristine", "tree1", "tree2"})
        scratch(f);
    built_disk disk;
    try {
        disk = build_disk(dir_.string(), layouts, 1);
    } catch (...) {
        remove_scratch();
        throw;
    }
    check_interrupt();
    say("vsk: disk image " + disk.path + " (" + mib(disk.bytes) + "), GPT, ext4 " +
        std::to_string(layouts[0].size_mib) + " MiB (4096) and " +
        std::to_string(layouts[1].size_mib) + " MiB (1024)");

    host::platform_init();
    // Paired with release_current_thread on both ways out, in each case after the world has been
    // destroyed.
    host::adopt_current_thread("tlm_vsk");
    int result = 0;
    try {
        // Declared before sys and drv, so those two are destroyed first and the driver object is
        // gone when the module is unloaded.
        world w(disk);
        auto sys = agent::standin_syscalls();
        agent::driver drv(*sys);
        say("vsk: driver " + drv.version().text() + " loaded; partitions mounted");

        unsigned seed = 7;
        for (auto &p : w.parts) {
            std::vector<std::uint64_t> blocks = p->built.free_blocks;
            std::size_t keep = cfg_.quick ? 256 : 4096;
            // Thins a long list evenly over the partition instead of taking its beginning. With
            // 1000 free blocks and 256 to keep, the indices run 0, 3, 7, 11 and so on up to 996.
            if (blocks.size() > keep) {
                std::vector<std::uint64_t> picked;
                for (std::size_t i = 0; i < keep; i++)
                    picked.push_back(blocks[i * blocks.size() / keep]);
                blocks = picked;
            }
            // Writers get only blocks that were free in the pristine image, which keeps them off
            // the file system's own data. Seeds 7 and 8 make the two writers differ while each run
            // repeats the same choice.
            p->w = std::make_unique<writer>(p->sb, p->block_size, blocks, seed++,
                                            "writer-" + p->name, cfg_.quick ? 2 : 1);
            p->w->start();
        }
        say("vsk: writers running on " + std::to_string(w.parts.size()) + " partitions");

        // Probing the first partition decides for all of them.
        bool sessions = probe_sessions(drv, *w.parts[0]);
        for (const char *round : {"full", "inc1", "inc2"}) {
            if (!sessions)
                break;
            bool quiet = std::string(round) == "inc2";
            // Stopped before either partition's last backup and not started again, so these images
            // can also be given to e2fsck.
            if (quiet) {
                for (auto &p : w.parts)
                    p->w->stop();
                say("vsk: writers stopped for the last backup");
            }
            for (auto &p : w.parts)
                backup(drv, *p, round, quiet);
        }
        if (!sessions)
            for (auto &p : w.parts)
                cold_backup(*sys, *p);
        for (auto &p : w.parts)
            baseline(*sys, *p);
        // Failed writes are reported but do not change the result; only failed checks do.
        for (auto &p : w.parts)
            if (p->w->errors())
                say("vsk: " + p->w->name() + ": " + std::to_string(p->w->errors()) +
                    " writes failed");
        print_table();
        result = failed_checks_ ? 1 : 0;
        say(result ? "vsk: some checks FAILED" : "vsk: every check passed");
        // Work left undone is listed even when the result is 0, so a run that fell back to cold
        // backups can pass its checks and still say what it skipped.
        for (const std::string &n : not_done_)
            say("vsk: NOT DONE: " + n);
    } catch (...) {
        // Sessions, module, mounts and disk are undone by now. Only complete backups and
        // the state that describes them stay.
        if (!rows_.empty())
            print_table();
        if (cfg_.log)
            print_log();
        host::release_current_thread();
        remove_scratch();
        std::fprintf(stderr, "vsk: complete backups, if any, are in %s\n",
                     (dir_ / "backups").c_str());
        throw;
    }
    if (cfg_.log)
        print_log();
    host::release_current_thread();
    // A directory made by the run goes as a whole, backups included. One named by the user stays
    // with its backups and state, and loses only the scratch files unless keep is set.
    if (made_dir && !cfg_.keep) {
        fs::remove_all(dir_);
    } else {
        if (!cfg_.keep)
            remove_scratch();
        say("vsk: backups and state kept in " + dir_.string());
    }
    return result;
}

} // namespace

// Returns 0 when all checks pass, 1 when one fails, 2 on an error and 130 after an interruption,
// the shell's usual 128 plus SIGINT's number 2. SIGTERM and SIGHUP share the handler and so also
// give 130.
int default_run(const run_config &config)
{
    // Ctrl-C, a termination request and a closed terminal end the run the same orderly way;
    // a closed output pipe does not kill it half-way (its lines are lost, the cleanup is not).
    std::signal(SIGINT, on_sigint);
    std::signal(SIGTERM, on_sigint);
    std::signal(SIGHUP, on_sigint);
    std::signal(SIGPIPE, SIG_IGN);
    runner r(config);
    try {
        return r.run();
    } catch (const agent::error &e) {
        // An interruption arrives as an agent::error like any other, and only its code sets it
        // apart. By now run() has unwound, so the message describes cleanup already done.
        if (e.code() == errc::interrupted) {
            std::fprintf(stderr, "vsk: interrupted: sessions stopped, module unloaded; only "
                                 "complete backups were kept\n");
            return 130;
        }
        std::fprintf(stderr, "vsk: %s\n", e.what());
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vsk: %s\n", e.what());
        return 2;
    }
}

} // namespace vsk_tool
