// The default run.
#include "run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <fcntl.h>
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
#include <host/machine.h>
#include <host/mount.h>
#include <host/task.h>

#include "agent/backup.h"
#include "agent/changes.h"
#include "agent/driver.h"
#include "agent/error.h"
#include "agent/proc.h"
#include "agent/repository.h"
#include "agent/session.h"
#include "agent/standin.h"
#include "common.h"
#include "image.h"
#include "progress.h"
#include "result.h"
#include "workdir.h"
#include "writer.h"

namespace fs = std::filesystem;
using agent::backup_state;
using agent::errc;

namespace vsk_tool
{
namespace
{

constexpr std::uint64_t MiB = 1 << 20;

// The one source of the partition sizes: build_run_disk makes the disk from this list and
// space_needed sums it, so a change here moves both. A third partition needs more than an entry
// here, since prepare() looks for the names of sda1 and sda2 and build_run_disk's message reads
// two entries.
std::vector<partition_layout> layouts_for(bool quick)
{
    if (quick)
        return {{24, 4096, true, "vsk-data"}, {12, 1024, false, "vsk-small"}};
    return {{160, 4096, true, "vsk-data"}, {96, 1024, false, "vsk-small"}};
}

// A steady clock, unaffected by changes of the wall clock; its zero has no meaning, so only
// differences between two calls are used.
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
    // Null until run() starts the writers, hence the tests of p.w in the code that also has to
    // work without one.
    std::unique_ptr<writer> w;
    // Set together with last_good_path, and only by a backup whose checks all passed. An
    // incremental names this one as its parent and is built on that path, so the two must stay a
    // pair.
    std::string last_good;      // this run's newest verified backup of the partition
    std::string last_good_path; // its image
};

// One line of the final table and one entry of the JSON result. The kind is "full", "incremental"
// or "baseline", and print_result sorts the rows into its two lists by it.
struct row {
    std::string backup, kind;
    std::uint64_t read = 0, written = 0, on_disk = 0;
    double seconds = 0;
    std::string verdict;
    std::string name; // in the repository; "" for a baseline or a backup that failed
};

// The stand-in side of the run: the disk, its nodes, the mounts and the module, undone in
// reverse order whatever happens.
class world
{
  public:
    // Attaches the image, then makes a node and a mount for each partition, and loads the module
    // last, when the file systems are already mounted. If a step throws, ~world does not run, but
    // machine_ is a complete member by then and is still destroyed; no writer exists yet that
    // would need stopping.
    explicit world(const built_disk &disk)
    {
        machine_.own_all_nodes();
        host::disk_config cfg;
        int err = 0;
        host::disk *d = machine_.disk_add(disk.path, cfg, &err);
        if (!d)
            throw agent::system_error("cannot attach " + disk.path + " as an image disk",
                                      err < 0 ? -err : err);
        // The loop below pairs the layout's entry i with the disk's partition i + 1, so a disk
        // read with another number of partitions is refused before any is mounted.
        if (host::partition_count(d) != (int)disk.partitions.size())
            throw agent::error(errc::check, "the stand-in found " +
                                                std::to_string(host::partition_count(d)) +
                                                " partitions on " + disk.path);
        machine_.make_node("/dev/sda", host::devt(d, 0));
        for (std::size_t i = 0; i < disk.partitions.size(); i++) {
            auto p = std::make_unique<part>();
            p->built = disk.partitions[i];
            p->name = "sda" + std::to_string(i + 1);
            p->node = "/dev/" + p->name;
            // Index 0 is the whole disk, as for /dev/sda above, so partitions count from 1: entry
            // 0 becomes sda1.
            p->devt = host::devt(d, (int)i + 1);
            p->id = {MAJOR(p->devt), MINOR(p->devt)};
            machine_.make_node(p->node, p->devt);
            p->sb = machine_.mount_dev(p->devt, 0, &err);
            if (!p->sb)
                throw agent::system_error("cannot mount " + p->node, err < 0 ? -err : err);
            p->block_size = p->built.layout.block_size;
            parts.push_back(std::move(p));
        }
        if (int rc = machine_.load(THIS_MODULE); rc != 0)
            throw agent::system_error("the vskdriver module did not load", rc < 0 ? -rc : rc);
    }

    // The writers stop first, since they write through super blocks that machine_ takes away after
    // this body. A failed unload is only reported, because an exception must not leave a
    // destructor.
    ~world()
    {
        for (auto &p : parts) {
            if (p->w)
                p->w->stop();
        }
        if (machine_.unload() != 0)
            std::fprintf(stderr, "vsk: the module could not be removed\n");
    }

    std::vector<std::unique_ptr<part>> parts;

  private:
    host::machine machine_; // the mounts, the disk and every node go after the module
};

class runner
{
  public:
    explicit runner(const run_config &cfg) : cfg_(cfg)
    {
        // Asks about descriptor 2 because the bars of a run are drawn on stderr, so stdout may be
        // redirected without losing them.
        terminal_ = cfg.progress < 0 ? ::isatty(2) == 1 : cfg.progress == 1;
    }

    int run();
    // Removes what the run made and that holds nothing of value: an empty repository it
    // created, and the work directory when it made that and nothing else is in it.
    void tidy();
    void print_result(bool complete);
    // This run's backups in the repository, and how many of them are verified.
    std::pair<int, int> made() const
    {
        int all = 0, verified = 0;
        for (const std::string &n : made_)
            if (const agent::repo_backup *b = repo_ ? repo_->find(n) : nullptr) {
                all++;
                verified += b->state == backup_state::verified;
            }
        return {all, verified};
    }
    std::string repo_dir() const
    {
        return repo_ ? repo_->dir() : "";
    }

  private:
    void prepare();
    void backup(agent::driver &drv, part &p, const std::string &round, bool quiet);
    void cold_backup(agent::syscalls &sys, part &p);
    void fill_backing_file(agent::session &s, part &p);
    bool probe_sessions(agent::driver &drv, part &p);
    agent::change_batch drain(agent::driver &drv);
    bool checks(part &p, const std::string &label, const std::string &name,
                const std::string &target, const std::string &snap, bool quiet,
                std::uint64_t done_before, std::uint64_t issued_after,
                const agent::backup_stats &st, bool full);
    void record(const std::string &name, const part &p, bool full, const std::string &parent,
                const std::string &frozen_at, const agent::backup_stats &st,
                const agent::extent_set &changes, std::uint64_t cluster, const std::string &note);
    void baseline(agent::syscalls &sys, part &p);
    void warm(const part &p);
    void status(agent::driver &drv);
    void print_table();
    void print_log();
    std::string scratch(const std::string &name) const
    {
        return scratch_->path(name);
    }
    // For example "sda1-inc1" in the repository's first run and "sda1-inc1-r2" in its second. The
    // round stays in the name even when a full backup was made in place of the incremental.
    std::string backup_name(const part &p, const std::string &round) const
    {
        return p.name + "-" + round + suffix_;
    }
    agent::backup_options options(progress &bar, agent::driver *drv, std::uint64_t cluster);

    run_config cfg_;
    bool terminal_ = false;
    fs::path workdir_;
    bool made_workdir_ = false, made_repo_ = false;
    std::unique_ptr<agent::repo_lock> lock_;
    std::optional<agent::repository> repo_;
    std::unique_ptr<scratch_dir> scratch_;
    std::string disk_path_; // the disk image on the host
    std::string suffix_;    // "" for the repository's first run, "-r2" for the second, ...
    agent::change_tracker tracker_;
    std::vector<row> rows_;
    std::vector<std::string> made_; // this run's backups, as added to the repository
    // Counts backups that failed their checks, sessions that failed without being told to, and
    // injected failures that did not take effect. Anything above zero turns the run's exit code
    // into exit_check_failed.
    int failed_checks_ = 0;
    double last_status_ = 0;
    // Goes false at the first refusal and never back, so the driver is asked no more and the
    // reason is reported once.
    bool records_ok_ = true;
    std::vector<std::string> not_done_;
    // Backups brought to an end, whether checked or lost with their session; the sigint_after hook
    // compares against it.
    int completed_ = 0;
    bool raised_ = false;
};

// Returns the driver's change records or, once they have been refused, an empty batch marked as
// not tracking, so callers can absorb the result without a case of their own. Only a system error
// is taken as a refusal; any other one is thrown on and ends the run.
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

// Starts and stops one throwaway session to learn whether the driver can run them at all. The
// answer decides between the three rounds and the cold backups for all partitions, before anything
// has been written to the repository.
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
        // These three codes are taken as "no sessions here" and lead to cold backups; any other
        // error is thrown on, so it is not hidden behind that fallback.
        if (e.code() != errc::refused && e.code() != errc::no_io_thread && e.code() != errc::system)
            throw;
        say("vsk: the driver cannot run a snapshot session yet: " + std::string(e.what()));
        not_done_.push_back("snapshot sessions (" + std::string(e.what()) +
                            "): no full or incremental backup of a mounted partition in use; "
                            "each partition was backed up cold instead, with its writer stopped");
        return false;
    }
}

// With --json the whole list goes out as one unindented document, so each report is a single line;
// otherwise one line for each session.
void runner::status(agent::driver &drv)
{
    std::vector<agent::session_entry> list = drv.sessions();
    if (cfg_.json) {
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

// The partition's part of the disk image is read on the host before each timed read (the
// first full backup, the plain read), so both meet the host's page cache holding it: the
// first backup would otherwise be the first to read the image's holes, and the plain read,
// made last, would find them cached by the backups and checks before it.
void runner::warm(const part &p)
{
    int fd = ::open(disk_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; // only the figures are the worse for it
    std::vector<char> buf(1 << 20);
    // Sector numbers count 512 bytes whatever the file system's block size, and end is the first
    // byte after the partition.
    std::uint64_t off = p.built.start_sector * 512, end = off + p.built.sectors * 512;
    while (off < end) {
        ssize_t n =
            ::pread(fd, buf.data(), (std::size_t)std::min<std::uint64_t>(buf.size(), end - off),
                    (off_t)off);
        // An error or the end of the image just stops the reading, as nothing depends on it but
        // the timing; a short read goes on from where it ended.
        if (n <= 0)
            break;
        off += (std::uint64_t)n;
    }
    ::close(fd);
}

// Reads the whole partition with no session and no image, as the time to hold the backups'
// against. The row has no name, since nothing of it goes into the repository, and "-" for a
// verdict, since nothing is checked.
void runner::baseline(agent::syscalls &sys, part &p)
{
    phase_hook("baseline");
    warm(p);
    agent::device_source src(sys, p.node);
    std::vector<char> buf(1 << 20);
    progress bar(p.name + " read", terminal_, stderr);
    double t0 = now_s();
    for (std::uint64_t off = 0; off < src.size(); off += buf.size()) {
        check_interrupt();
        // The last piece is cut to what is left, so the read never passes the end of the device;
        // 2.5 MiB would be read as 1, 1 and 0.5 MiB.
        std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), src.size() - off);
        src.read(off, buf.data(), n);
        bar.update(off + n, src.size());
    }
    bar.finish();
    rows_.push_back({p.name + " plain read", "baseline", src.size(), 0, 0, now_s() - t0, "-", ""});
}

// The returned callback keeps a reference to the bar and the driver's pointer, so neither may go
// away before the options do. A null driver, as in a cold backup, turns the status reports off,
// and a cluster size of 0 leaves the choice to qemu-img.
agent::backup_options runner::options(progress &bar, agent::driver *drv, std::uint64_t cluster)
{
    agent::backup_options bo;
    bo.progress = [this, &bar, drv](std::uint64_t done, std::uint64_t total) {
        bar.update(done, total);
        phase_hook("backup");
        // Raises a real SIGINT in the middle of the backup that follows the given number of
        // completed ones. raised_ keeps it to one, as this callback runs many times within that
        // backup.
        if (hooks().sigint_after && completed_ == hooks().sigint_after && !raised_) {
            raised_ = true;
            std::raise(SIGINT);
        }
        if (drv && cfg_.status_every > 0 && now_s() - last_status_ >= cfg_.status_every) {
            last_status_ = now_s();
            bar.finish();
            status(*drv);
        }
    };
    bo.cancelled = [] { return interrupted(); };
    bo.cluster_size = cluster;
    bo.socket_parent = scratch_->dir();
    return bo;
}

// Enters a finished image as unverified, before the checks. If the run is interrupted between here
// and the verdict, the backup is still listed, with a state that does not claim more than is
// known. The name joins made_ after add() has returned, so a failed add is not counted as made.
void runner::record(const std::string &name, const part &p, bool full, const std::string &parent,
                    const std::string &frozen_at, const agent::backup_stats &st,
                    const agent::extent_set &changes, std::uint64_t cluster,
                    const std::string &note)
{
    agent::repo_backup b;
    b.name = name;
    b.device = p.name;
    b.full = full;
    b.parent = full ? "" : parent;
    b.image = name + ".qcow2";
    b.frozen_at = frozen_at;
    b.virtual_size = p.built.sectors * 512;
    b.changed_bytes = st.covered;
    b.bytes_on_disk = agent::bytes_on_disk(repo_->path_of(b));
    b.cluster_size = cluster ? cluster : 65536; // qemu-img's default
    b.tracking_intact = !full;
    b.changed_extents = full ? 0 : changes.count();
    b.tracking_note = note;
    b.state = backup_state::unverified;
    repo_->add(b);
    made_.push_back(name);
}

// One backup from freeze to verdict: collect the changes, start the session, choose full or
// incremental, copy, record, copy the snapshot aside, stop the session, check. A session that
// fails costs just this backup and returns normally; other errors end the run. p.last_good moves
// on only after the checks pass, so a bad image never becomes a parent.
void runner::backup(agent::driver &drv, part &p, const std::string &round, bool quiet)
{
    check_interrupt();
    tracker_.absorb(drain(drv));
    // Read before the session starts, while issued_after is read once it has. Together they bound
    // what the snapshot may hold: with 40 writes completed before and 43 issued after, the 40 must
    // have reached the device before the freeze, and the other 3 may be in it or not. Moving
    // either line to the other side of the session would make the check wrong.
    std::uint64_t done_before = p.w ? p.w->completed() : 0;

    agent::session_options opt;
    opt.device = p.id;
    opt.device_name = p.name;
    opt.device_path = p.node;
    opt.backing_file = scratch(p.name + ".cow");
    agent::session s(drv, opt);
    std::string frozen_at = agent::utc_now();
    std::uint64_t issued_after = p.w ? p.w->issued() : 0;
    tracker_.session_started(p.id);
    // The second drain fetches what was recorded between the first one and the freeze. Without it
    // an incremental could miss blocks changed in that gap.
    tracker_.absorb(drain(drv));

    std::string why;
    // The first round is full without asking, which leaves why empty; in later rounds the tracker
    // may refuse an incremental and gives the reason. The name and label keep the round, while the
    // image, the parent and the record follow this flag.
    bool full = round == "full" || !tracker_.incremental_possible(p.id, &why);
    if (round != "full" && full)
        say("  " + p.name + " " + round + ": a full backup instead: " + why);
    // The tracker is given the device size in 512-byte sectors, while the session reports bytes.
    agent::extent_set changes = tracker_.backup_extents(p.id, s.size() / 512);
    std::string name = backup_name(p, round);
    std::string target = repo_->path_of(name + ".qcow2");
    std::string label = p.name + " " + round;
    // 0 for a full backup means qemu-img's own default. For an incremental the user's size wins,
    // else default_cluster picks one: 4096 on the partition with 4096-byte blocks, 1024 on the one
    // with 1024.
    std::uint64_t cluster = full                ? 0
                            : cfg_.cluster_size ? cfg_.cluster_size
                                                : default_cluster(p.block_size, s.size());

    if (round == "full")
        warm(p);
    progress bar(label, terminal_, stderr);
    agent::backup_options bo = options(bar, &drv, cluster);
    // Compared without suffix_, so "sda1-inc1" names the same backup in a repository's first run
    // and in later ones.
    bool inject = hooks().fail_backing == p.name + "-" + round;
    if (inject)
        fill_backing_file(s, p);
    agent::session_source src(s);
    agent::backup_stats st;
    std::string parent = p.last_good;
    // Makes the image known to the repository as pending before its first byte is written, so a
    // run killed during the copy leaves a trace that a later command can act on.
    repo_->begin_image(name);
    try {
        st = full ? agent::full_backup(src, target, bo)
                  : agent::incremental_backup(src, changes, p.last_good_path, target, bo);
        // The copy can end without an error from a session that has failed meanwhile. Asking
        // inside the try gives that case the same handling as a failure during the copy.
        s.check();
    } catch (const agent::error &e) {
        bar.finish();
        tracker_.abort_backup(p.id);
        std::error_code ec;
        // The pending entry is dropped only if no file of that name is there. The overload with an
        // error code keeps this test from throwing over the error being handled.
        if (!fs::exists(target, ec))
            repo_->abandon_image(name);
        if (e.code() != errc::session_failed)
            throw;
        // The session went invalid: this backup is lost (its partial image is gone), the
        // partition's next one builds on its last good backup, and the run goes on.
        say("  " + label + ": " + e.what() + "; the next backup builds on the last complete one");
        // Only the injected fault with exactly this text from the driver is the expected outcome.
        // Any other failure of the session, even in the backup chosen for injection, counts as a
        // failed check.
        bool expected = inject && e.driver_text() == "FILE IO ERROR";
        failed_checks_ += !expected;
        rows_.push_back(
            {label, full ? "full" : "incremental", 0, 0, 0, 0,
             std::string(expected ? "failed as injected: " : "FAILED: ") + e.driver_text(), ""});
        completed_++;
        return;
    }
    bar.finish();
    // The test fails the other way round too: a backup that succeeds although its backing file was
    // made full means the failure went unnoticed.
    if (inject) {
        say("  " + label + ": the injected failure did not fail the backup");
        failed_checks_++;
    }
    // Writes go on during the copy. Their records are taken in before the commit, as they came
    // after the freeze and so belong to the partition's next incremental.
    tracker_.absorb(drain(drv));
    tracker_.commit_backup(p.id, target, full);
    std::string note = full ? (round == "full" ? "the first backup of the partition" : why)
                            : "changes since " + parent;
    record(name, p, full, parent, frozen_at, st, changes, cluster, note);

    // The checks: the session's snapshot image, then the restored chain against it and
    // against the writer's model.
    std::string snap = scratch(name + ".snapshot.raw");
    {
        std::FILE *f = std::fopen(snap.c_str(), "wb");
        if (!f)
            throw agent::system_error("creating " + snap, errno);
        std::vector<char> buf(1 << 20);
        progress check_bar(label + " check", terminal_, stderr);
        for (std::uint64_t off = 0; off < s.size(); off += buf.size()) {
            check_interrupt();
            std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), s.size() - off);
            // A second pass over the snapshot, separate from the one that made the image, gives
            // the comparison something that did not come through qemu's tools. It needs the
            // session and so has to end before s.stop().
            s.read(off, buf.data(), n);
            if (std::fwrite(buf.data(), 1, n, f) != n) {
                // Saved first, because fclose may set errno itself.
                int err = errno;
                std::fclose(f);
                throw agent::system_error("writing " + snap, err);
            }
            check_bar.update(off + n, s.size());
        }
        // Buffered data is written out here, so a full disk may show only now; an unchecked close
        // would leave a short copy to compare with.
        if (std::fclose(f) != 0)
            throw agent::system_error("writing " + snap, errno);
    }
    // The checks work on files alone from here on, so the session need not stay open, with the
    // writers' old blocks piling up in its backing file, while they run.
    s.stop();
    if (checks(p, label, name, target, snap, quiet, done_before, issued_after, st, full)) {
        p.last_good = name;
        p.last_good_path = target;
        return;
    }
    // Never a parent: the next backup of the partition builds on the last verified one, with
    // the changes this one covered added back (a full one's failure leaves none: the next is
    // full).
    agent::device_state &d = tracker_.device(p.id);
    // If inc1 fails, for example, the extents it copied join those changed since, and inc2 on top
    // of sda1-full copies both sets.
    d.changed.add(changes);
    d.last_backup = p.last_good_path;
    if (!d.chain.empty())
        d.chain.pop_back();
}

// A partition backed up without a session: its writer stopped, the device read directly.
void runner::cold_backup(agent::syscalls &sys, part &p)
{
    check_interrupt();
    if (p.w)
        p.w->stop();
    // Read after the stop, when no write is under way any more, so the one number serves below as
    // both the lower and the upper bound of what the image may hold.
    std::uint64_t done = p.w ? p.w->completed() : 0;
    std::string name = backup_name(p, "cold");
    std::string target = repo_->path_of(name + ".qcow2");
    std::string label = p.name + " cold";
    agent::device_source src(sys, p.node);
    progress bar(label, terminal_, stderr);
    agent::backup_options bo = options(bar, nullptr, 0);
    std::string frozen_at = agent::utc_now();
    repo_->begin_image(name);
    agent::backup_stats st;
    // Unlike backup(), no error is survivable here, since there is no session that could fail by
    // itself: the pending entry is tidied and whatever was thrown, an interrupt included, goes on.
    try {
        st = agent::full_backup(src, target, bo);
    } catch (...) {
        std::error_code ec;
        if (!fs::exists(target, ec))
            repo_->abandon_image(name);
        throw;
    }
    bar.finish();
    record(name, p, true, "", frozen_at, st, {}, 0, "a cold backup: no snapshot session");
    std::string snap = scratch(name + ".device.raw");
    {
        std::FILE *f = std::fopen(snap.c_str(), "wb");
        if (!f)
            throw agent::system_error("creating " + snap, errno);
        std::vector<char> buf(1 << 20);
        for (std::uint64_t off = 0; off < src.size(); off += buf.size()) {
            check_interrupt();
            std::size_t n = (std::size_t)std::min<std::uint64_t>(buf.size(), src.size() - off);
            // The device is read again for the comparison. That is valid because the partition's
            // writer stays stopped after the backup, so both passes see the same contents.
            src.read(off, buf.data(), n);
            if (std::fwrite(buf.data(), 1, n, f) != n) {
                int err = errno;
                std::fclose(f);
                throw agent::system_error("writing " + snap, err);
            }
        }
        if (std::fclose(f) != 0)
            throw agent::system_error("writing " + snap, errno);
    }
    // The quiet flag is true because the writer was stopped, which adds the e2fsck test.
    checks(p, label, name, target, snap, true, done, done, st, true);
}

// Restores the chain to a raw file and tests it in several ways: the image's own structure,
// equality with the copy of the source, the writers' model and, for a quiet backup, e2fsck. The
// findings are collected rather than stopping at the first, so the recorded state names them all.
// Returns true when there were none, and the caller decides from that whether the backup may be a
// parent.
bool runner::checks(part &p, const std::string &label, const std::string &name,
                    const std::string &target, const std::string &snap, bool quiet,
                    std::uint64_t done_before, std::uint64_t issued_after,
                    const agent::backup_stats &st, bool full)
{
    phase_hook("check");
    check_interrupt();
    std::string restored = scratch(name + ".restored.raw");
    agent::restore_chain(target, restored);
    std::vector<std::string> verdicts;
    std::string damage = agent::check_image_file(target);
    if (!damage.empty())
        verdicts.push_back(damage);
    std::string detail;
    if (!agent::compare_with_raw(target, snap, &detail))
        verdicts.push_back("differs from its snapshot: " + detail);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> history;
    if (p.w)
        history = p.w->history();
    // The restored image is held against the pristine partition plus the writer's history. The two
    // bounds tell which writes must be there and which merely may be.
    image_check ic =
        check_image(restored, p.built.pristine, p.block_size, history, done_before, issued_after);
    if (!ic.ok)
        verdicts.push_back("model: " + ic.detail);
    if (hooks().fail_check == name)
        verdicts.push_back("the check failed as injected");
    // Limited to backups taken with the writers stopped: the last round and the cold ones.
    if (quiet) {
        agent::tool_result fsck = agent::run_tool({"e2fsck", "-fn", "--", restored});
        if (fsck.status != 0)
            verdicts.push_back("e2fsck -fn: status " + std::to_string(fsck.status) + ": " +
                               fsck.output);
    }
    // An interrupt during the tools throws here, before their possibly cut-short results are
    // recorded as a failure. The backup then stays unverified.
    check_interrupt();
    // Removed after each backup because space_needed allows for one pair of these copies at a
    // time, not one for each backup.
    if (!cfg_.keep) {
        fs::remove(snap);
        fs::remove(restored);
    }
    std::string verdict = verdicts.empty() ? "ok" : "FAILED";
    if (verdicts.empty() && quiet)
        verdict = "ok, e2fsck clean";
    std::string all;
    for (const std::string &v : verdicts) {
        say("  " + label + ": " + v);
        all += (all.empty() ? "" : "; ") + v;
    }
    // Replaces the unverified state that record() set. A failed backup stays in the repository
    // with its findings as the note.
    repo_->set_state(name, verdicts.empty() ? backup_state::verified : backup_state::failed,
                     verdicts.empty() ? "checked: qemu-img check, compare with the snapshot, the "
                                        "writers' model" +
                                            std::string(quiet ? ", e2fsck -fn" : "")
                                      : all,
                     !verdicts.empty());
    failed_checks_ += !verdicts.empty();
    completed_++;
    rows_.push_back({label, full ? "full" : "incremental", st.bytes_read, st.bytes_written,
                     agent::bytes_on_disk(target), st.seconds,
                     verdict + " (" + std::to_string(ic.stamped) + " stamped)", name});
    return verdicts.empty();
}

// Tests: the session's backing file is full from now on, and a burst of writes needs its
// old contents saved; waits until the driver has marked the session failed.
void runner::fill_backing_file(agent::session &s, part &p)
{
    host::file_faults full;
    // With no space left for it, the backing file takes no further data, so the next old block the
    // driver has to save fails.
    full.space_limit = 0;
    if (host::file_set_faults_fd(s.backing_fd(), full) != 0)
        throw agent::error(errc::system, "cannot inject a full backing file");
    if (p.w) {
        // The writer is stopped around the burst so that write_now is the only source of writes,
        // and started again only if it was running; in the last round it must stay stopped.
        bool running = p.w->running();
        p.w->stop();
        // More old blocks than the I/O thread's staging buffer holds.
        p.w->write_now((unsigned)(4 * s.options().staging_size / p.block_size));
        if (running)
            p.w->start();
    }
    // Running out of the 20 seconds is not an error here: the backup then goes on, and backup()
    // counts an injection that had no effect as a failed check.
    double deadline = now_s() + 20;
    while (s.error_text().empty() && now_s() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("  " + p.name + ": backing file made full; the driver says: " + s.error_text());
}

void runner::print_table()
{
    std::vector<table_row> all;
    for (const row &r : rows_)
        all.push_back({r.backup, r.kind, r.read, r.written, r.on_disk, r.seconds, r.verdict});
    // The qualified name is needed: inside the class, plain print_table would find this member and
    // not the free function.
    vsk_tool::print_table(all);
}

// Called after a complete run and also while an exception is on its way out, so it has to cope
// with no rows and with a repository that was never opened. Without --json it prints just the
// table.
void runner::print_result(bool complete)
{
    if (!cfg_.json) {
        if (!rows_.empty())
            print_table();
        return;
    }
    nlohmann::ordered_json backups = nlohmann::ordered_json::array(),
                           baselines = nlohmann::ordered_json::array();
    for (const row &r : rows_) {
        nlohmann::ordered_json j = {{"label", r.backup},    {"kind", r.kind},
                                    {"bytes_read", r.read}, {"bytes_written", r.written},
                                    {"seconds", r.seconds}, {"verdict", r.verdict}};
        // Baselines go to a list of their own and leave the loop before the repository fields,
        // which they do not have.
        if (r.kind == "baseline") {
            baselines.push_back(j);
            continue;
        }
        j["name"] =
            r.name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.name);
        // The fields come from the repository rather than the row, so the state is the one the
        // checks left. A backup lost with its session has no name, gets null above and goes
        // without them.
        if (repo_ && !r.name.empty())
            if (const agent::repo_backup *b = repo_->find(r.name)) {
                j["device"] = b->device;
                j["parent"] = b->parent.empty() ? nlohmann::ordered_json(nullptr)
                                                : nlohmann::ordered_json(b->parent);
                j["state"] = agent::state_name(b->state);
                j["changed_bytes"] = b->changed_bytes;
                j["bytes_on_disk"] = b->bytes_on_disk;
            }
        backups.push_back(j);
    }
    print_result_json(workdir_.string(), repo_ ? repo_->dir() : "", false, complete,
                      failed_checks_ != 0, backups, baselines, not_done_);
}

void runner::print_log()
{
    static const char *levels[] = {"emerg", "alert",  "crit", "err",
                                   "warn",  "notice", "info", "debug"};
    std::fprintf(stderr, "\nkernel log:\n");
    // The mask keeps the index within the eight names whatever the record carries; level 3 prints
    // as "err".
    for (const host::LogRecord &r : host::log_records())
        std::fprintf(stderr, "  <%s> %s\n", levels[r.level & 7], r.text.c_str());
}

// Everything before the disk is built: the work directory, its repository (locked), what
// killed runs left, the room, the scratch directory, the backups' names.
void runner::prepare()
{
    workdir_ = open_workdir(cfg_.workdir, &made_workdir_);
    // One whose making was killed (a lock, a first manifest not yet renamed) is taken up.
    std::string repo_dir = claim_repo_dir(workdir_.string(), true, &made_repo_);
    try {
        // Taken before the repository is opened or anything in it removed, so leftovers are
        // cleared only while no other holder of the lock can be writing them.
        lock_ = std::make_unique<agent::repo_lock>(repo_dir);
    } catch (const agent::error &e) {
        // The same error code with a message that says why this command needs to write; other
        // errors pass unchanged.
        if (e.code() == errc::read_only)
            throw agent::error(errc::read_only, std::string(e.what()) +
                                                    "; vsk run adds backups to it and needs "
                                                    "to write it");
        throw;
    }
    repo_ = agent::repository::open_or_create(repo_dir);

    for (const std::string &left : repo_->remove_leftovers())
        say("vsk: removed " + left + ", left by an interrupted command");
    remove_stale_scratch(workdir_.string());

    // The room: the disk image, the partitions' pristine copies, and at the largest
    // partition a snapshot copy and a restored copy, plus the backups.
    check_free_space(workdir_.string(), space_needed(cfg_.quick));

    // The names: the repository's first run has sda1-full, ...; a later one a suffix.
    for (int n = 1;; n++) {
        // A suffix is used only if none of the eight names built with it is taken. One earlier
        // backup, say sda1-full from a run interrupted early, is enough to move the whole run to
        // "-r2", so the backups of two runs never share a suffix.
        suffix_ = n == 1 ? "" : "-r" + std::to_string(n);
        bool taken = false;
        for (const char *part : {"sda1", "sda2"})
            for (const char *round : {"full", "inc1", "inc2", "cold"})
                taken |= repo_->find(std::string(part) + "-" + round + suffix_) != nullptr;
        if (!taken)
            break;
    }
    // A file of a name the run will write that the repository does not know is not ours:
    // refused before anything is made.
    std::error_code ec;
    std::vector<std::string> foreign;
    for (const char *part : {"sda1", "sda2"})
        for (const char *round : {"full", "inc1", "inc2", "cold"})
            for (const char *ext : {".qcow2", ".qcow2.partial"}) {
                std::string f = repo_->path_of(std::string(part) + "-" + round + suffix_ + ext);
                // symlink_status looks at the link itself, so a dangling symlink counts as taken
                // too; following it would report that nothing is there.
                if (fs::exists(fs::symlink_status(f, ec)))
                    foreign.push_back(f);
            }
    if (!foreign.empty()) {
        std::string list;
        for (const std::string &t : foreign)
            list += (list.empty() ? "" : ", ") + t;
        throw agent::error(errc::target_exists,
                           "backup target " + foreign.front() + " exists; not overwriting it" +
                               (foreign.size() > 1 ? " (taken: " + list + ")" : ""));
    }
    scratch_ = std::make_unique<scratch_dir>(workdir_.string());
    if (cfg_.keep)
        scratch_->keep();
}

void runner::tidy()
{
    // The scratch directory lies inside the work directory, which can be removed only when nothing
    // else is in it, so it goes first.
    scratch_.reset();
    // Only the lock's holder may remove the repository: a run that lost the race for it
    // must leave the winner's alone.
    bool empty_repo = lock_ && (!repo_ || (repo_->backups().empty() && repo_->pending().empty()));
    lock_.reset();
    unmake_workdir(workdir_.string(), made_workdir_, made_repo_, empty_repo);
}

// Sets up, runs the rounds and reports. Returns exit_ok or exit_check_failed; whatever else goes
// wrong is thrown to default_run after the partial result has been printed.
int runner::run()
{
    // Looked for before anything is made, so a missing tool does not show up halfway through a
    // run.
    for (const char *tool : {"qemu-img", "qemu-nbd", "sfdisk", "mkfs.ext4", "e2fsck", "dumpe2fs"})
        agent::require_tool(tool);
    prepare();
    say("vsk: default run in " + workdir_.string() + ", backups into " + repo_->dir());

    built_disk disk = build_run_disk(scratch_->dir(), cfg_.quick);
    disk_path_ = disk.path;

    host::platform_init();
    host::adopt_current_thread("tlm_vsk");
    int result = 0;
    try {
        // The order of these three matters for the way out: they are destroyed in reverse, so the
        // driver is closed before the world unloads the module and takes the mounts away.
        world w(disk);
        auto sys = agent::standin_syscalls();
        agent::driver drv(*sys);
        say("vsk: driver " + drv.version().text() + " loaded; partitions mounted");

        // Each writer gets its own seed, 7 and 8 for the two partitions, the same in each run.
        unsigned seed = 7;
        for (auto &p : w.parts) {
            std::vector<std::uint64_t> blocks = p->built.free_blocks;
            std::size_t keep = cfg_.quick ? 256 : 4096;
            if (blocks.size() > keep) {
                std::vector<std::uint64_t> picked;
                // Takes blocks spread evenly over the free list instead of its beginning. With
                // 10000 free blocks and 4096 to keep, i = 1 picks entry 2 and i = 4095 entry 9997,
                // so the index stays below the list's size.
                for (std::size_t i = 0; i < keep; i++)
                    picked.push_back(blocks[i * blocks.size() / keep]);
                blocks = picked;
            }
            p->w = std::make_unique<writer>(p->sb, p->block_size, blocks, seed++,
                                            "writer-" + p->name, cfg_.quick ? 2 : 1);
            p->w->start();
        }
        say("vsk: writers running on " + std::to_string(w.parts.size()) + " partitions");

        bool sessions = probe_sessions(drv, *w.parts[0]);
        // Each round covers all partitions before the next begins, so on each partition writes go
        // on between its backups while the other is handled, and the incrementals have something
        // to copy.
        for (const char *round : {"full", "inc1", "inc2"}) {
            if (!sessions)
                break;
            bool quiet = std::string(round) == "inc2";
            if (quiet) {
                // All writers stop before the first quiet backup, not each one before its own.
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
        // Failed writes are reported but leave the exit code alone, which follows failed_checks_.
        for (auto &p : w.parts)
            if (p->w->errors())
                say("vsk: " + p->w->name() + ": " + std::to_string(p->w->errors()) +
                    " writes failed");
        result = failed_checks_ ? exit_check_failed : exit_ok;
    } catch (...) {
        // Sessions, module, mounts and disk are undone by now.
        print_result(false);
        if (cfg_.log)
            print_log();
        host::release_current_thread();
        throw;
    }
    print_result(true);
    say_verdict(result != 0, not_done_);
    if (cfg_.log)
        print_log();
    host::release_current_thread();
    if (cfg_.keep)
        say("vsk: scratch files kept in " + scratch_->dir() + " (`vsk cleanup --workdir " +
            workdir_.string() + "` removes them)");
    say("vsk: backups in " + repo_->dir() + "; see `vsk list --repo " + repo_->dir() + "`");
    return result;
}

} // namespace

// Gives the cluster size of an incremental when the user chose none: the block size, raised to
// 4096 where the table would grow too large, and kept between 512 bytes and 2 MiB.
std::uint64_t default_cluster(unsigned block_size, std::uint64_t device_bytes)
{
    // A cluster is the unit an incremental copies: one the size of the file system's block
    // holds a changed block and nothing else. Below 4 KiB the tables grow with the square of
    // the shrinking cluster (an L1 entry per cluster/8 clusters), so small clusters are kept
    // to devices whose L1 table stays under 1 MiB.
    std::uint64_t c = std::max<std::uint64_t>(block_size, 512);
    if (c < 4096) {
        // An L2 table fills one cluster with 8-byte entries, so it maps c * (c / 8) bytes, and the
        // L1 table needs 8 bytes for each. At c = 1024 that is 128 KiB mapped: a 96 MiB partition
        // needs 768 entries, 6144 bytes, and keeps 1024. At 16 GiB the table is exactly 1 MiB and
        // still allowed; past that the cluster becomes 4096.
        std::uint64_t l1_bytes = device_bytes / (c * (c / 8)) * 8;
        if (l1_bytes > (1u << 20))
            c = 4096;
    }
    return std::min<std::uint64_t>(c, 2u << 20);
}

void print_result_json(const std::string &workdir, const std::string &repository, bool live,
                       bool complete, bool failed, const nlohmann::ordered_json &backups,
                       const nlohmann::ordered_json &baselines,
                       const std::vector<std::string> &not_done)
{
    nlohmann::ordered_json doc = {{"workdir", workdir}, {"repository", repository}};
    if (live)
        doc["live"] = true;
    doc["complete"] = complete;
    // A failed check outweighs an early end: a run that was cut short after one reports "failed",
    // not "incomplete".
    doc["result"] = failed ? "failed" : complete ? "passed" : "incomplete";
    doc["backups"] = backups;
    doc["baselines"] = baselines;
    doc["not_done"] = not_done;
    std::printf("%s\n", doc.dump(2).c_str());
    std::fflush(stdout);
}

// The list follows a good verdict as well, so a run that had to make cold backups says both that
// its checks passed and what it could not do.
void say_verdict(bool failed, const std::vector<std::string> &not_done)
{
    say(failed ? "vsk: some checks FAILED" : "vsk: every check passed");
    for (const std::string &n : not_done)
        say("vsk: NOT DONE: " + n);
}

built_disk build_run_disk(const std::string &dir, bool quick)
{
    std::vector<partition_layout> layouts = layouts_for(quick);
    // The callback lets an interrupt stop the build between its steps; the check after it catches
    // one that arrived after the last call.
    built_disk disk = build_disk(dir, layouts, 1, [](const std::string &) {
        phase_hook("build");
        check_interrupt();
    });
    check_interrupt();
    say("vsk: disk image " + disk.path + " (" + size_text(disk.bytes) + "), GPT, ext4 " +
        std::to_string(layouts[0].size_mib) + " MiB (4096) and " +
        std::to_string(layouts[1].size_mib) + " MiB (1024)");
    return disk;
}

// Disk image, pristine copies, two copies of the largest partition and a margin. In MiB the
// default is 258 + 256 + 320 + 64 = 898, and the quick run 38 + 36 + 48 + 64 = 186.
std::uint64_t space_needed(bool quick)
{
    std::uint64_t disk = 2 * MiB, parts = 0, largest = 0;
    for (const partition_layout &l : layouts_for(quick)) {
        disk += l.size_mib * MiB;
        parts += l.size_mib * MiB;
        largest = std::max<std::uint64_t>(largest, l.size_mib * MiB);
    }
    return disk + parts + 2 * largest + 64 * MiB;
}

// The boundary where exceptions become exit codes. An interrupt has its own code and says how many
// backups the repository keeps; other errors print their message. tidy() runs after all of these
// outcomes, success included, and removes a repository only if it holds nothing.
int default_run(const run_config &config)
{
    runner r(config);
    int code;
    try {
        code = r.run();
    } catch (const agent::error &e) {
        if (e.code() == errc::interrupted) {
            auto [all, verified] = r.made();
            say("vsk: interrupted: sessions stopped, module unloaded, scratch files removed; " +
                (all ? r.repo_dir() + " keeps this run's " + std::to_string(all) +
                           " complete backups (" + std::to_string(verified) + " verified)"
                     : std::string("no backup was complete")));
            code = exit_interrupted;
        } else {
            say("vsk: " + std::string(e.what()));
            code = exit_error;
        }
    } catch (const std::exception &e) {
        say("vsk: " + std::string(e.what()));
        code = exit_error;
    }
    r.tidy();
    return code;
}

} // namespace vsk_tool
