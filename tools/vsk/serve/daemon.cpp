// vsk serve: the daemon.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/backup.h"
#include "agent/changes.h"
#include "agent/driver.h"
#include "agent/error.h"
#include "agent/repository.h"
#include "agent/session.h"
#include "agent/standin.h"
#include "bridge.h"
#include "common.h"
#include "control.h"
#include "export.h"
#include "faults.h"
#include "hostinfo.h"
#include "log.h"
#include "notify.h"
#include "serve.h"
#include "standin.h"

#ifndef PR_SET_IO_FLUSHER
#define PR_SET_IO_FLUSHER 57
#endif

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vsk_serve;

namespace vsk_tool
{
namespace
{

const char *kernel_level_name(int l)
{
    static const char *names[] = {"emerg", "alert",  "crit", "err",
                                  "warn",  "notice", "info", "debug"};
    return names[l & 7];
}

int kernel_level_of(const std::string &name)
{
    for (int i = 0; i < 8; i++)
        if (name == kernel_level_name(i))
            return i;
    return -1;
}

json reply_ok()
{
    return json{{"version", control_protocol_version}, {"ok", true}};
}

json reply_error(const std::string &text)
{
    return json{{"version", control_protocol_version}, {"ok", false}, {"error", text}};
}

// One exported device of a disk: whole disk or partition.
struct device_entry {
    std::string name; // "sda1"
    unsigned major = 0, minor = 0;
    std::uint64_t bytes = 0;
    std::string disk; // "sda"
};

// A session the daemon started, owned by the session task.
struct live_session {
    int id = 0;
    device_entry device;
    std::unique_ptr<agent::session> s;
    void *sb = nullptr; // the stand-in mount the driver freezes
    std::string backing;
};

// A backup the daemon runs for a client, as status shows it.
struct backup_job {
    std::string device, repo, name, kind, phase;
    int session = 0;
    std::uint64_t done = 0, total = 0;
};

// The snapshot device read through the bridge's own handle on it (opened by the session
// task, the session's owner), from the backup's task.
class snapshot_source : public agent::image_source
{
  public:
    explicit snapshot_source(std::shared_ptr<block_target> t) : t_(std::move(t)) {}
    // The test hook's pause after each chunk read, so that a test can act mid-backup.
    int delay_ms = 0;
    std::uint64_t size() override
    {
        return t_->bytes();
    }
    void read(std::uint64_t offset, void *dst, std::size_t len) override
    {
        char *out = static_cast<char *>(dst);
        while (len) {
            std::size_t n = std::min(len, io_pages::bytes);
            int err = t_->read(offset, out, n, pages_);
            if (err)
                throw agent::error(agent::errc::system,
                                   "reading the snapshot at byte " + std::to_string(offset) + ": " +
                                       std::strerror(-err),
                                   -err);
            offset += n;
            out += n;
            len -= n;
        }
        if (delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }

  private:
    std::shared_ptr<block_target> t_;
    io_pages pages_;
};

// Whether the client at the other end of fd has closed its side (it never writes while it
// waits for a backup).
bool peer_gone(int fd)
{
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLRDHUP))
        return true;
    char b;
    return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Where a session start's time went, for the debug log: the phases the session task passes
// and the host freeze and thaw that freeze_through times inside the driver's start.
struct start_timing {
    using clock = std::chrono::steady_clock;
    clock::time_point begin = clock::now(), last = begin;
    std::string phases;
    // Appends "name N.N" for the time since the previous lap.
    void lap(const char *name)
    {
        clock::time_point now = clock::now();
        char buf[96];
        std::snprintf(buf, sizeof(buf), "%s%s %.1f", phases.empty() ? "" : ", ", name,
                      std::chrono::duration<double, std::milli>(now - last).count());
        phases += buf;
        last = now;
    }
    double total_ms() const
    {
        return std::chrono::duration<double, std::milli>(clock::now() - begin).count();
    }
};

class daemon
{
  public:
    explicit daemon(const serve_config &cfg) : cfg_(cfg) {}
    int run();

  private:
    void setup();
    void teardown();
    void drain_loop();
    void session_loop();
    // Runs fn on the session task and waits for it.
    json on_session_task(std::function<json()> fn);
    json start_session(const json &req);
    json stop_session(int id, bool force = false);
    // On the session task: the "export" and "stop-export" ops.
    json export_op(const std::string &op, const json &req);
    json backup(const json &req, line_conn &c, const std::atomic<bool> &stopping);
    // Waits until n more drains of change records have completed; false after timeout_ms.
    bool wait_drains(int n, int timeout_ms);
    std::string unknown_device(const std::string &name) const;
    void stop_all_sessions();
    void serve_connection(line_conn &c, const std::atomic<bool> &stopping);
    json handle(const json &req, line_conn &c, const std::atomic<bool> &stopping, bool *streamed);
    json status();
    json sessions_json();
    void stream_log(const json &req, line_conn &c, const std::atomic<bool> &stopping);
    const device_entry *find_device(const std::string &name) const;
    bool host_mounted(const device_entry &d);
    json mount_info(const json &req);
    bool busy(std::string *why);
    void freeze_through(unsigned major, unsigned minor, bool freeze);
    // Hands freeze_through the session start being timed (null: none).
    void time_start(start_timing *t);

    serve_config cfg_;
    fs::path dir_;
    std::string bridge_dir_, state_path_;
    int lock_fd_ = -1;
    std::vector<int> disk_locks_; // flock'ed, one per disk: one daemon serves an image
    std::unique_ptr<standin_world> world_;
    std::unique_ptr<agent::syscalls> sys_;
    std::unique_ptr<agent::driver> drv_;
    std::unique_ptr<bridge> bridge_;
    std::vector<device_entry> devices_;

    std::mutex state_m_; // guards tracker_, driver_intact_, records_
    agent::change_tracker tracker_;
    bool driver_intact_ = true;
    std::uint64_t records_ = 0;
    std::atomic<bool> drain_stop_{false};
    task_thread drainer_;
    std::mutex drain_m_; // guards drain_gen_
    std::condition_variable drain_cv_;
    std::uint64_t drain_gen_ = 0; // drains completed

    std::mutex backups_m_; // guards backups_, next_backup_
    std::map<int, backup_job> backups_;
    int next_backup_ = 1;

    std::mutex jobs_m_; // guards jobs_, jobs_stop_
    std::condition_variable jobs_cv_;
    std::deque<std::function<void()>> jobs_;
    bool jobs_stop_ = false;
    task_thread session_task_;
    std::map<int, live_session> sessions_; // the session task's own
    std::mutex sessions_m_;                // guards session_names_ (for status)
    std::map<int, std::string> session_names_;

    std::unique_ptr<control_server> control_;
    std::unique_ptr<nbd_exports> exports_; // started and stopped on the session task

    // Held through a freeze (bounded): nothing a status request needs is under it.
    std::mutex frozen_m_; // guards frozen_, freeze_timeouts_
    std::map<std::string, std::vector<std::pair<std::string, int>>> frozen_; // device -> mounts
    std::map<std::string, std::string> freeze_timeouts_; // device -> the freeze that timed out
    // File systems over a device that the host's mount table does not show (`vsk mount-info`):
    // device -> mount points, each with the device of its file system when registered.
    using registration = std::vector<std::pair<std::string, std::uint64_t>>;
    std::map<std::string, registration> registered_;
    mutable std::mutex registered_m_; // guards registered_; taken after frozen_m_, briefly
    registration registered_over(const std::string &device) const;
    // The session start in progress (the session task's), which freeze_through adds its
    // host freeze and thaw to; null outside a start.
    start_timing *timing_ = nullptr;
};

// The driver freezes a device it snapshots: the file systems the host's kernel has mounted on
// loop devices over that device's file are frozen with it (and thawed with it), so that the
// snapshot holds them clean. Runs in the freezing task with the device's freeze mutex held:
// the FUSE workers need neither, and the freeze's wait is bounded.
void daemon::freeze_through(unsigned major, unsigned minor, bool freeze)
{
    const device_entry *d = nullptr;
    for (const device_entry &e : devices_)
        if (e.major == major && e.minor == minor)
            d = &e;
    if (!d)
        return;
    std::string file = bridge_dir_ + "/" + d->name;
    std::lock_guard<std::mutex> lock(frozen_m_);
    if (timing_)
        timing_->lap(freeze ? "until the freeze" : "snapshot");
    if (!freeze) {
        for (const auto &[point, fd] : frozen_[d->name]) {
            std::string err;
            if (thaw_fs(fd, &err))
                logf(level::info, "thawed %s (over %s)", point.c_str(), d->name.c_str());
            else
                logf(level::error, "thawing %s: %s", point.c_str(), err.c_str());
        }
        frozen_.erase(d->name);
        if (timing_)
            timing_->lap("host thaw");
        return;
    }
    // Each file system over the device once: on the loop devices over its file (as
    // "MNT on LOOP"), then those registered with `vsk mount-info` (as "MNT (registered)").
    std::vector<std::pair<std::string, std::string>> points;
    auto seen = [&points](const std::string &p) {
        return std::any_of(points.begin(), points.end(),
                           [&](const auto &e) { return e.first == p; });
    };
    for (const loop_user &u : loops_over(bridge_dir_))
        if (u.backing == file)
            for (const std::string &point : u.mountpoints)
                if (!seen(point))
                    points.push_back({point, point + " on " + u.loop});
    for (const auto &[point, dev] : registered_over(d->name)) {
        if (seen(point))
            continue;
        // One the user unmounted since would freeze the file system below it.
        if (!still_mounted(point, dev)) {
            logf(level::warn, "%s, registered over %s, is not mounted now: not frozen",
                 point.c_str(), d->name.c_str());
            continue;
        }
        points.push_back({point, point + " (registered)"});
    }
    for (const auto &[point, what] : points) {
        std::string err;
        bool timed_out = false;
        int fd = freeze_fs(point, cfg_.freeze_timeout_ms, &err, &timed_out);
        if (fd < 0) {
            logf(level::warn, "%s over %s is not frozen: %s", what.c_str(), d->name.c_str(),
                 err.c_str());
            // A snapshot of a file system caught mid-write is refused (the start fails); one
            // the user froze already is as clean as ours.
            if (timed_out && !freeze_timeouts_.count(d->name))
                freeze_timeouts_[d->name] = err;
            continue;
        }
        logf(level::info, "froze %s over %s", what.c_str(), d->name.c_str());
        frozen_[d->name].push_back({point, fd});
    }
    if (timing_)
        timing_->lap("host freeze");
}

void daemon::time_start(start_timing *t)
{
    std::lock_guard<std::mutex> lock(frozen_m_);
    timing_ = t;
}

// Whether the host's kernel has a file system mounted over d's file: on a loop device over it
// (or a device stacked on that), or registered with `vsk mount-info` and still mounted.
bool daemon::host_mounted(const device_entry &d)
{
    std::string file = bridge_dir_ + "/" + d.name;
    for (const loop_user &u : loops_over(bridge_dir_))
        if (u.backing == file && !u.mountpoints.empty())
            return true;
    for (const auto &[point, dev] : registered_over(d.name))
        if (still_mounted(point, dev))
            return true;
    return false;
}

// A copy, so that no lock is held while the mount points are looked at.
daemon::registration daemon::registered_over(const std::string &device) const
{
    std::lock_guard<std::mutex> lock(registered_m_);
    auto it = registered_.find(device);
    return it == registered_.end() ? registration() : it->second;
}

// Registers (or with "clear" forgets) a mount point of a file system over a device, for file
// systems the host's mount table does not show: another mount namespace's
// (/proc/PID/root/...), or one on a device the sysfs walk does not see. The daemon freezes it
// with the device. Refused: what is not a mount point, the bridge, and a file system that
// holds the daemon's own files (freezing it would stop the daemon).
json daemon::mount_info(const json &req)
{
    if (!req.contains("device") || !req["device"].is_string())
        return reply_error("mount-info needs a \"device\" (a disk or partition name)");
    std::string name = req["device"];
    if (!find_device(name))
        return reply_error(unknown_device(name));
    std::lock_guard<std::mutex> lock(registered_m_);
    auto listed = [this, &name]() {
        json r = reply_ok();
        r["device"] = name;
        r["mounts"] = json::array();
        for (const auto &m : registered_[name])
            r["mounts"].push_back(m.first);
        return r;
    };
    if (req.value("clear", false)) {
        if (registered_.erase(name))
            logf(level::info, "the mount points registered over %s forgotten", name.c_str());
        return listed();
    }
    if (!req.contains("mountpoint"))
        return listed();
    if (!req["mountpoint"].is_string())
        return reply_error("\"mountpoint\" is a path");
    std::string point = req["mountpoint"];
    if (point.empty() || point[0] != '/')
        return reply_error("the mount point must be an absolute path, not \"" + point + "\"");
    struct stat st;
    if (::stat(point.c_str(), &st) != 0)
        return reply_error("cannot reach " + point + ": " + std::strerror(errno));
    if (!still_mounted(point, (std::uint64_t)st.st_dev))
        return reply_error(point + " is not a mount point");
    if ((std::uint64_t)st.st_dev == bridge_->st_dev())
        return reply_error(point + " is the bridge itself");
    std::vector<std::string> own = cfg_.disks;
    own.push_back(dir_.string());
    if (!cfg_.log_file.empty())
        own.push_back(cfg_.log_file);
    for (const std::string &f : own) {
        struct stat o;
        if (::stat(f.c_str(), &o) == 0 && o.st_dev == st.st_dev)
            return reply_error("refusing " + point + ": it holds the daemon's own " + f +
                               ", and freezing it would stop the daemon");
    }
    auto &list = registered_[name];
    if (std::none_of(list.begin(), list.end(), [&](const auto &m) { return m.first == point; })) {
        list.push_back({point, (std::uint64_t)st.st_dev});
        logf(level::info, "%s registered as a file system over %s", point.c_str(), name.c_str());
    }
    return listed();
}

const device_entry *daemon::find_device(const std::string &name) const
{
    for (const device_entry &d : devices_)
        if (d.name == name)
            return &d;
    return nullptr;
}

void daemon::drain_loop()
{
    while (!drain_stop_) {
        try {
            agent::change_batch b = drv_->drain_changes();
            std::lock_guard<std::mutex> lock(state_m_);
            bool changed = !b.records.empty() || b.tracking != driver_intact_;
            tracker_.absorb(b);
            records_ += b.records.size();
            if (!b.tracking && driver_intact_)
                logf(level::warn, "the driver says change records were lost: every tracked "
                                  "device needs a full backup");
            driver_intact_ = b.tracking;
            if (changed)
                tracker_.save(state_path_);
            {
                std::lock_guard<std::mutex> g(drain_m_);
                drain_gen_++;
            }
            drain_cv_.notify_all();
        } catch (const std::exception &e) {
            logf(level::error, "draining change records: %s", e.what());
        }
        for (int i = 0; i < 20 && !drain_stop_; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void daemon::session_loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(jobs_m_);
            jobs_cv_.wait(lock, [this] { return jobs_stop_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

json daemon::on_session_task(std::function<json()> fn)
{
    auto p = std::make_shared<std::promise<json>>();
    std::future<json> f = p->get_future();
    {
        std::lock_guard<std::mutex> lock(jobs_m_);
        if (jobs_stop_)
            return reply_error("the daemon is stopping");
        jobs_.push_back([p, fn] {
            try {
                p->set_value(fn());
            } catch (const std::exception &e) {
                p->set_value(reply_error(e.what()));
            }
        });
    }
    jobs_cv_.notify_one();
    return f.get();
}

// On the session task: it starts every session, so the driver takes it as their owner and
// lets it (alone) open the snapshot devices the bridge exports.
json daemon::start_session(const json &req)
{
    if (!req.contains("device") || !req["device"].is_string())
        return reply_error("session start needs a \"device\" (a disk or partition name, e.g. "
                           "\"sda1\")");
    std::string name = req["device"];
    start_timing timing;
    const device_entry *d = find_device(name);
    if (!d)
        return reply_error(unknown_device(name));
    for (const auto &[id, s] : sessions_)
        if (s.device.name == name)
            return reply_error("device " + name + " already has session " + std::to_string(id));
    std::string backing;
    if (req.contains("backing_file") && req["backing_file"].is_string())
        backing = req["backing_file"];
    else
        backing = (dir_ / "cow" / (name + ".cow")).string();
    std::string why;
    if (served_by_bridge(backing, bridge_->st_dev(), bridge_dir_, &why))
        return reply_error("refusing the backing file: " + why +
                           "; its writes would wait for the snapshot they serve");
    fs::create_directories(fs::path(backing).parent_path());

    timing.lap("checks");
    live_session ls;
    ls.device = *d;
    ls.backing = backing;
    // The driver freezes the device's file system when it starts a session: the stand-in
    // mounts the device for it while the host's kernel has it mounted (through a loop device
    // over its file). A device mounted nowhere stays unmounted on the stand-in too, so the
    // driver refuses it as it refuses any unmounted device. The bridge-less test daemon has
    // no host mounts to find and always mounts.
    bool mounted = hooks().no_bridge || host_mounted(*d);
    if (mounted) {
        int err = standin_mount(d->major, d->minor, 0, &ls.sb);
        if (err == -EINVAL)
            err = standin_mount(d->major, d->minor, 4096, &ls.sb);
        if (err)
            return reply_error("cannot mount " + name + " on the stand-in for the freeze (error " +
                               std::to_string(err) + ")");
    }
    timing.lap("stand-in mount");
    agent::session_options opt;
    opt.device = {d->major, d->minor};
    opt.device_name = d->name;
    opt.device_path = "/dev/" + d->name;
    opt.backing_file = backing;
    {
        std::lock_guard<std::mutex> lock(frozen_m_);
        freeze_timeouts_.erase(name);
    }
    time_start(&timing);
    try {
        ls.s = std::make_unique<agent::session>(*drv_, opt);
    } catch (const agent::error &e) {
        time_start(nullptr);
        if (ls.sb)
            standin_umount(ls.sb);
        std::string why = std::string("the session did not start: ") + e.what();
        if (!mounted)
            why += "; no file system on this machine has " + name +
                   " mounted (mount it through a loop device over " + bridge_dir_ + "/" + name +
                   ", or register its mount point with vsk mount-info)";
        logf(level::error, "session start on %s failed: %s", name.c_str(), why.c_str());
        return reply_error(why);
    }
    time_start(nullptr);
    timing.lap("after the thaw");
    std::string timed_out;
    {
        std::lock_guard<std::mutex> lock(frozen_m_);
        auto t = freeze_timeouts_.find(name);
        if (t != freeze_timeouts_.end()) {
            timed_out = t->second;
            freeze_timeouts_.erase(t);
        }
    }
    if (!timed_out.empty()) {
        // The driver thawed what was frozen when the snapshot was taken.
        ls.s->stop();
        ls.s.reset();
        if (ls.sb)
            standin_umount(ls.sb);
        logf(level::error, "session start on %s failed: %s", name.c_str(), timed_out.c_str());
        return reply_error("the session did not start: " + timed_out);
    }
    ls.id = ls.s->id();
    std::string open_err;
    auto target = block_target::open(121, (unsigned)ls.id, false, &open_err);
    if (!target) {
        ls.s->stop();
        if (ls.sb)
            standin_umount(ls.sb);
        return reply_error("the snapshot device vsk" + std::to_string(ls.id) +
                           " could not be opened: " + open_err);
    }
    std::string snap = "vsk" + std::to_string(ls.id);
    bridge_->add(snap, target, true);
    {
        std::lock_guard<std::mutex> lock(sessions_m_);
        session_names_[ls.id] = name;
    }
    int id = ls.id;
    sessions_.emplace(id, std::move(ls));
    timing.lap("snapshot device");
    logf(level::info, "session %d started on %s; snapshot at %s/%s", id, name.c_str(),
         bridge_dir_.c_str(), snap.c_str());
    logf(level::debug, "session start on %s took %.1f ms: %s", name.c_str(), timing.total_ms(),
         timing.phases.c_str());
    json r = reply_ok();
    r["session"] = {
        {"id", id}, {"device", name}, {"snapshot", snap}, {"path", bridge_dir_ + "/" + snap}};
    return r;
}

std::string daemon::unknown_device(const std::string &name) const
{
    std::string all;
    for (const device_entry &e : devices_)
        all += (all.empty() ? "" : ", ") + e.name;
    return "unknown device \"" + name + "\" (the daemon serves: " + all + ")";
}

bool daemon::wait_drains(int n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(drain_m_);
    std::uint64_t want = drain_gen_ + (std::uint64_t)n;
    return drain_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return drain_gen_ >= want; });
}

json daemon::stop_session(int id, bool force)
{
    auto it = sessions_.find(id);
    if (it == sessions_.end())
        return reply_error("no session " + std::to_string(id) + " was started by this daemon");
    live_session &ls = it->second;
    std::string snap = "vsk" + std::to_string(id);
    // A loop device over the snapshot file would lose its data under a mounted file system.
    for (const loop_user &u : loops_over(bridge_dir_))
        if (!force && u.backing == bridge_dir_ + "/" + snap)
            return reply_error(snap + " is in use: " + u.loop +
                               " is attached to it; detach it "
                               "first");
    // Its NBD export ends before its file goes: a reader sees the export close, not EIO.
    if (exports_)
        exports_->stop(snap);
    // The snapshot file goes first: the stop waits for no request of the bridge.
    std::shared_ptr<block_target> target = bridge_->remove(snap);
    target.reset();
    try {
        ls.s->stop();
    } catch (const agent::error &e) {
        std::string err;
        if (auto t = block_target::open(121, (unsigned)id, false, &err))
            bridge_->add(snap, t, true);
        return reply_error(std::string("session ") + std::to_string(id) +
                           " was not stopped: " + e.what());
    }
    ls.s.reset();
    if (ls.sb && standin_umount(ls.sb) != 0)
        logf(level::warn, "the stand-in mount of %s could not be undone", ls.device.name.c_str());
    logf(level::info, "session %d on %s stopped", id, ls.device.name.c_str());
    sessions_.erase(it);
    std::lock_guard<std::mutex> lock(sessions_m_);
    session_names_.erase(id);
    return reply_ok();
}

json daemon::export_op(const std::string &op, const json &req)
{
    if (!req.contains("snapshot") || !req["snapshot"].is_string())
        return reply_error(op + " needs a \"snapshot\" (a session's snapshot, e.g. \"vsk1\")");
    std::string snap = req["snapshot"];
    int id = 0;
    std::size_t used = 0;
    if (snap.rfind("vsk", 0) == 0 && snap.size() > 3 && snap.size() < 13 &&
        std::isdigit((unsigned char)snap[3]))
        id = std::stoi(snap.substr(3), &used);
    if (!id || used != snap.size() - 3 || !sessions_.count(id) || !bridge_->by_name(snap)) {
        std::string all;
        for (const auto &[sid, s] : sessions_)
            all += (all.empty() ? "" : ", ") + ("vsk" + std::to_string(sid));
        return reply_error("no snapshot \"" + snap + "\" (" +
                           (all.empty() ? "no session runs" : "the sessions' snapshots: " + all) +
                           ")");
    }
    if (op == "stop-export") {
        if (!exports_->stop(snap))
            return reply_error(snap + " is not exported");
        return reply_ok();
    }
    if (!req.contains("nbd") || !req["nbd"].is_string())
        return reply_error("export needs an \"nbd\" address (unix:PATH)");
    nbd_export e;
    std::string err = exports_->start(snap, bridge_dir_ + "/" + snap, req["nbd"], &e);
    if (!err.empty())
        return reply_error("cannot export " + snap + ": " + err);
    json r = reply_ok();
    r["export"] = exports_->describe(snap);
    r["export"]["snapshot"] = snap;
    return r;
}

void daemon::stop_all_sessions()
{
    std::vector<int> ids;
    for (const auto &[id, s] : sessions_)
        ids.push_back(id);
    bool kept = false;
    for (int id : ids) {
        // Tried once more: a transient failure must not keep the module loaded.
        json r = stop_session(id, true);
        if (!r["ok"].get<bool>()) {
            logf(level::error, "%s (trying again)", r["error"].get<std::string>().c_str());
            r = stop_session(id, true);
        }
        if (!r["ok"].get<bool>()) {
            logf(level::error, "%s", r["error"].get<std::string>().c_str());
            kept = true;
        }
    }
    if (!kept)
        return;
    // The driver's unload stops every session; each one's stop then finds it gone.
    try {
        drv_->unload();
        logf(level::warn, "every session stopped by the driver's unload");
    } catch (const agent::error &e) {
        logf(level::error, "%s", e.what());
        return;
    }
    ids.clear();
    for (const auto &[id, s] : sessions_)
        ids.push_back(id);
    for (int id : ids) {
        json r = stop_session(id, true);
        if (!r["ok"].get<bool>())
            logf(level::error, "%s", r["error"].get<std::string>().c_str());
    }
}

// A backup of a device into a repository, for the client on c: a session of its own, the
// snapshot read in this (the connection's) task through the session task's handle, the
// image written by the agent's backup code, checked, recorded; the session is stopped on
// every way out. The client going away, or the daemon stopping, cancels it.
json daemon::backup(const json &req, line_conn &c, const std::atomic<bool> &stopping)
{
    if (!req.contains("device") || !req["device"].is_string())
        return reply_error("backup needs a \"device\" (a disk or partition name, e.g. \"sda1\")");
    if (!req.contains("repo") || !req["repo"].is_string() ||
        req["repo"].get<std::string>().rfind('/', 0) != 0)
        return reply_error("backup needs a \"repo\": the repository's absolute path");
    std::string name = req["device"];
    const device_entry *d = find_device(name);
    if (!d)
        return reply_error(unknown_device(name));
    bool want_full = req.value("full", false);
    std::string repo_dir = fs::path(req["repo"].get<std::string>()).lexically_normal().string();
    while (repo_dir.size() > 1 && repo_dir.back() == '/')
        repo_dir.pop_back();
    int job;
    {
        // One backup per device at a time: each one's change tracking is the device's.
        std::lock_guard<std::mutex> g(backups_m_);
        for (const auto &[id, other] : backups_)
            if (other.device == name)
                return reply_error("a backup of " + name + " is running (into " + other.repo + ")");
        job = next_backup_++;
        backups_[job] = {name, repo_dir, "", "", "starting", 0, 0, d->bytes};
    }
    auto set_job = [this, job](const std::function<void(backup_job &)> &fn) {
        std::lock_guard<std::mutex> g(backups_m_);
        fn(backups_[job]);
    };
    struct job_guard {
        daemon *self;
        int job;
        ~job_guard()
        {
            std::lock_guard<std::mutex> g(self->backups_m_);
            self->backups_.erase(job);
        }
    } job_done{this, job};

    std::error_code ec;
    if (!fs::exists(repo_dir, ec) && !fs::create_directories(repo_dir, ec))
        return reply_error("cannot make the repository " + repo_dir + ": " + ec.message());
    std::string why;
    if (served_by_bridge(repo_dir, bridge_->st_dev(), bridge_dir_, &why))
        return reply_error("refusing the repository: " + why +
                           "; its writes would wait for the snapshot they read");
    agent::repo_lock lock(repo_dir);
    agent::repository repo = agent::repository::open_or_create(repo_dir);
    for (const std::string &left : repo.remove_leftovers())
        logf(level::info, "removed %s, left by an interrupted backup", left.c_str());

    agent::device_id dev{d->major, d->minor};
    // From here on, drained records also count for the next backup: those of writes before
    // the freeze as well, which only makes the next incremental copy a little more.
    {
        std::lock_guard<std::mutex> g(state_m_);
        tracker_.session_started(dev);
    }
    bool committed = false;
    struct tracker_guard {
        daemon *self;
        agent::device_id dev;
        bool *committed;
        ~tracker_guard()
        {
            if (*committed)
                return;
            std::lock_guard<std::mutex> g(self->state_m_);
            self->tracker_.abort_backup(dev);
        }
    } tracker_done{this, dev, &committed};

    json started = on_session_task([this, name] {
        fault_window w("backup-start");
        return start_session(json{{"device", name}});
    });
    if (!started.value("ok", false))
        return started;
    int sid = started["session"]["id"];
    std::string frozen_at = agent::utc_now();
    bool stopped = false;
    std::string stop_error;
    // A failed stop is tried once more: a session left behind would refuse every later
    // backup of the device. One that still fails is the reply's error.
    auto stop = [this, sid, &stopped, &stop_error] {
        if (stopped)
            return;
        stopped = true;
        for (int attempt = 0; attempt < 2; attempt++) {
            json r = on_session_task([this, sid] {
                fault_window w("backup-stop");
                return stop_session(sid, true);
            });
            if (r.value("ok", false)) {
                stop_error.clear();
                return;
            }
            stop_error = r.value("error", std::string());
            logf(level::error, "the backup's session %d: %s%s", sid, stop_error.c_str(),
                 attempt ? "" : " (trying again)");
        }
    };
    struct stop_guard {
        std::function<void()> fn;
        ~stop_guard()
        {
            fn();
        }
    } session_done{stop};
    set_job([sid](backup_job &b) { b.session = sid; });

    std::shared_ptr<bridge::file> f = bridge_->by_name("vsk" + std::to_string(sid));
    if (!f || !f->target)
        return reply_error("the snapshot of session " + std::to_string(sid) + " is gone");
    auto src = std::make_unique<snapshot_source>(f->target);
    src->delay_ms = hooks().backup_chunk_ms;
    f.reset();
    std::uint64_t block_size = 512;
    for (const agent::session_entry &e : drv_->sessions())
        if (e.id == sid)
            block_size = e.block_size;

    // The records of the writes before the freeze were queued before the start returned: a
    // drain that began after it has them.
    if (!wait_drains(2, 10000))
        return reply_error("the change records of " + name + " were not drained in time");

    std::string parent = want_full ? "" : repo.usable_parent(name);
    std::string reason;
    bool full = true;
    agent::extent_set changes;
    {
        std::lock_guard<std::mutex> g(state_m_);
        changes = tracker_.backup_extents(dev, src->size() / 512);
        const agent::device_state *st = tracker_.find(dev);
        std::string parent_path = parent.empty() ? "" : repo.path_of(*repo.find(parent));
        if (want_full)
            reason = "a full backup was asked for";
        else if (parent.empty())
            reason = "no verified backup of " + name + " in " + repo_dir;
        else if (!st || st->last_backup != parent_path)
            reason =
                "the daemon's change tracking of " + name + " does not start at " + parent +
                (st && !st->last_backup.empty() ? " (its last backup is " + st->last_backup + ")"
                                                : "");
        else if (!st->tracking_intact && st->loaded)
            reason =
                "the daemon restarted since " + parent + ": the writes in between are not known";
        else if (!st->tracking_intact)
            reason = "change tracking of " + name + " was lost since " + parent;
        else
            full = false;
    }
    auto taken = [&repo](const std::string &n) {
        std::error_code e;
        return repo.find(n) || fs::exists(repo.path_of(n + ".qcow2"), e) ||
               fs::exists(repo.path_of(n + ".qcow2.partial"), e);
    };
    std::string bname = name + "-full";
    if (full) {
        for (int k = 2; taken(bname); k++)
            bname = name + "-full-" + std::to_string(k);
    } else {
        for (int k = 1; taken(bname = name + "-inc" + std::to_string(k)); k++)
            ;
    }
    std::string target = repo.path_of(bname + ".qcow2");
    set_job([&](backup_job &b) {
        b.name = bname;
        b.kind = full ? "full" : "incremental";
        b.phase = "copying";
        b.total = full ? src->size() : changes.sectors() * 512;
    });
    logf(level::info, "backup %s of %s into %s (session %d): %s", bname.c_str(), name.c_str(),
         repo_dir.c_str(), sid,
         full ? ("full: " + reason).c_str() : ("incremental: changes since " + parent).c_str());

    // An incremental's cluster is the file system's block, so one holds its changed blocks
    // and little else; larger on big devices, whose tables small clusters make large.
    std::uint64_t cluster = 0;
    if (!full)
        cluster = std::max<std::uint64_t>(block_size, src->size() > (16ULL << 30) ? 4096 : 512);
    agent::backup_options bo;
    bo.cluster_size = cluster;
    bool gone = false;
    std::chrono::steady_clock::time_point last_progress{}; // the first chunk is shown
    bo.progress = [&](std::uint64_t done, std::uint64_t total) {
        set_job([&](backup_job &b) {
            b.done = done;
            b.total = total;
        });
        auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= std::chrono::milliseconds(250) || done == total) {
            last_progress = now;
            json p = {
                {"version", control_protocol_version},
                {"progress", {{"name", bname}, {"bytes_done", done}, {"bytes_total", total}}}};
            gone |= !c.write_line(p.dump());
        }
    };
    bo.cancelled = [&] { return gone || stopping || peer_gone(c.fd()); };

    repo.begin_image(bname);
    agent::backup_stats stats;
    try {
        stats = full ? agent::full_backup(*src, target, bo)
                     : agent::incremental_backup(*src, changes, repo.path_of(*repo.find(parent)),
                                                 target, bo);
        for (const agent::session_entry &e : drv_->sessions())
            if (e.id == sid && e.failed)
                throw agent::error(agent::errc::session_failed,
                                   "the session went invalid: " + drv_->error_text(sid), 0,
                                   drv_->error_text(sid));
    } catch (const std::exception &e) {
        fs::remove(target, ec);
        repo.abandon_image(bname);
        std::string what = e.what();
        if (gone || peer_gone(c.fd()))
            what = "the client went away";
        else if (stopping)
            what = "the daemon is stopping";
        logf(level::warn, "backup %s of %s cancelled: %s", bname.c_str(), name.c_str(),
             what.c_str());
        return reply_error("backup " + bname + " of " + name + " failed: " + what);
    }
    src.reset();
    set_job([](backup_job &b) { b.phase = "stopping"; });
    stop();

    agent::repo_backup b;
    b.name = bname;
    b.device = name;
    b.full = full;
    b.parent = full ? "" : parent;
    b.image = bname + ".qcow2";
    b.frozen_at = frozen_at;
    b.virtual_size = d->bytes;
    b.changed_bytes = stats.covered;
    b.bytes_on_disk = agent::bytes_on_disk(target);
    b.cluster_size = cluster ? cluster : 65536; // qemu-img's default
    b.tracking_intact = !full;
    b.changed_extents = full ? 0 : changes.count();
    b.tracking_note = full ? reason : "changes since " + parent;
    repo.add(b);

    set_job([](backup_job &j) { j.phase = "checking"; });
    std::string damage;
    try {
        damage = agent::check_image_file(target);
        if (!full && damage.empty() && agent::backing_of(target) != parent + ".qcow2")
            damage =
                "its backing file is " + agent::backing_of(target) + ", not " + parent + ".qcow2";
    } catch (const std::exception &e) {
        // Made but not checked: it stays unverified, and the next backup does not build on it.
        logf(level::warn, "backup %s could not be checked: %s", bname.c_str(), e.what());
        return reply_error("backup " + bname + " was made but could not be checked: " + e.what());
    }
    repo.set_state(bname,
                   damage.empty() ? agent::backup_state::verified : agent::backup_state::failed,
                   damage.empty() ? "checked: qemu-img check" : damage);
    if (damage.empty()) {
        std::lock_guard<std::mutex> g(state_m_);
        tracker_.commit_backup(dev, target, full);
        committed = true;
        tracker_.save(state_path_);
    }
    const agent::repo_backup &rec = repo.get(bname);
    logf(level::info, "backup %s of %s: %s", bname.c_str(), name.c_str(),
         agent::state_name(rec.state));
    if (!stop_error.empty())
        return reply_error("backup " + bname + " of " + name + " is " +
                           agent::state_name(rec.state) + ", but its session " +
                           std::to_string(sid) + " was not stopped (" + stop_error +
                           "): stop it with vsk stop-session " + std::to_string(sid));
    json r = reply_ok();
    r["backup"] = {{"name", bname},
                   {"device", name},
                   {"repo", repo_dir},
                   {"image", target},
                   {"kind", full ? "full" : "incremental"},
                   {"parent", full ? "" : parent},
                   {"reason", full ? reason : "changes since " + parent},
                   {"session", sid},
                   {"frozen_at", frozen_at},
                   {"bytes_read", stats.bytes_read},
                   {"seconds", stats.seconds},
                   {"bytes_written", stats.bytes_written},
                   {"changed_bytes", stats.covered},
                   {"changed_extents", full ? 0 : changes.count()},
                   {"bytes_on_disk", rec.bytes_on_disk},
                   {"state", agent::state_name(rec.state)},
                   {"state_detail", rec.state_detail}};
    return r;
}

json daemon::sessions_json()
{
    json list = json::array();
    std::map<int, std::string> names;
    {
        std::lock_guard<std::mutex> lock(sessions_m_);
        names = session_names_;
    }
    for (const agent::session_entry &e : drv_->sessions()) {
        std::string dev;
        try {
            dev = drv_->device_path(e.id);
        } catch (const agent::error &) {
        }
        json j = {{"id", e.id},
                  {"device", names.count(e.id) ? names[e.id] : ""},
                  {"device_path", dev},
                  {"block_size", e.block_size},
                  {"mode", e.mode},
                  {"failed", e.failed},
                  {"error", e.failed ? drv_->error_text(e.id) : ""},
                  {"snapshot", bridge_->by_name("vsk" + std::to_string(e.id))
                                   ? bridge_dir_ + "/vsk" + std::to_string(e.id)
                                   : ""}};
        j["export"] = exports_->describe("vsk" + std::to_string(e.id));
        list.push_back(j);
    }
    return list;
}

json daemon::status()
{
    json r = reply_ok();
    r["bridge"] = bridge_dir_;
    r["connection"] = bridge_->connection();
    json disks = json::array();
    // The file systems over each device, as the freeze would find them (no lock held).
    std::map<std::string, json> mounts;
    std::vector<loop_user> loops = loops_over(bridge_dir_);
    for (const device_entry &e : devices_) {
        json m = json::array();
        for (const loop_user &u : loops)
            if (u.backing == bridge_dir_ + "/" + e.name)
                for (const std::string &point : u.mountpoints)
                    m.push_back({{"point", point}, {"via", u.loop}, {"mounted", true}});
        for (const auto &[point, dev] : registered_over(e.name))
            m.push_back(
                {{"point", point}, {"via", "registered"}, {"mounted", still_mounted(point, dev)}});
        mounts[e.name] = m;
    }
    std::lock_guard<std::mutex> lock(state_m_);
    auto tracking = [this](const device_entry &d) {
        const agent::device_state *s = tracker_.find({d.major, d.minor});
        json t = {{"changed_sectors", s ? s->changed.sectors() : 0},
                  {"changed_extents", s ? s->changed.count() : 0},
                  {"intact", s ? s->tracking_intact : false},
                  {"tracked", s != nullptr}};
        return t;
    };
    for (const disk_info &d : world_->disks()) {
        json parts = json::array();
        for (const partition_info &p : d.partitions) {
            const device_entry *e = find_device(p.name);
            parts.push_back({{"name", p.name},
                             {"device", std::to_string(p.major) + ":" + std::to_string(p.minor)},
                             {"bytes", p.bytes},
                             {"file", bridge_dir_ + "/" + p.name},
                             {"tracking", tracking(*e)},
                             {"mounts", mounts[p.name]}});
        }
        const device_entry *e = find_device(d.name);
        disks.push_back({{"name", d.name},
                         {"image", d.image},
                         {"device", std::to_string(d.major) + ":" + std::to_string(d.minor)},
                         {"bytes", d.bytes},
                         {"file", bridge_dir_ + "/" + d.name},
                         {"tracking", tracking(*e)},
                         {"mounts", mounts[d.name]},
                         {"partitions", parts}});
    }
    r["disks"] = disks;
    r["tracking"] = {
        {"driver_intact", driver_intact_}, {"records", records_}, {"state_file", state_path_}};
    r["sessions"] = sessions_json();
    json jobs = json::array();
    {
        std::lock_guard<std::mutex> g(backups_m_);
        for (const auto &[id, b] : backups_)
            jobs.push_back({{"device", b.device},
                            {"repo", b.repo},
                            {"name", b.name},
                            {"kind", b.kind},
                            {"phase", b.phase},
                            {"session", b.session},
                            {"bytes_done", b.done},
                            {"bytes_total", b.total}});
    }
    r["backups"] = jobs;
    json stuck = json::array();
    for (const stuck_request &s : bridge_->stuck())
        stuck.push_back({{"worker", s.worker},
                         {"op", s.op},
                         {"file", s.file},
                         {"offset", s.offset},
                         {"length", s.length},
                         {"age_ms", s.age_ms}});
    r["watchdog"] = {{"bound_ms", cfg_.watchdog_ms}, {"stuck", stuck}};
    return r;
}

void daemon::stream_log(const json &req, line_conn &c, const std::atomic<bool> &stopping)
{
    int max_level = 7;
    if (req.contains("level")) {
        if (!req["level"].is_string() || kernel_level_of(req["level"]) < 0)
            throw std::invalid_argument("unknown log level (one of emerg, alert, crit, err, "
                                        "warn, notice, info, debug)");
        max_level = kernel_level_of(req["level"]);
    }
    bool follow = req.value("follow", false);
    std::size_t next = 0;
    for (;;) {
        std::vector<log_line> lines = kernel_log(next, &next);
        for (const log_line &l : lines) {
            if (l.level > max_level)
                continue;
            json j = {{"version", control_protocol_version},
                      {"log",
                       {{"time", (double)l.time_ns / 1e9},
                        {"level", kernel_level_name(l.level)},
                        {"text", l.text}}}};
            if (!c.write_line(j.dump()))
                return;
        }
        if (!follow || stopping)
            break;
        // The client going away ends a follow: a readable socket here is its close.
        std::string ignored;
        bool timed_out = false;
        if (!c.read_line(&ignored, 200, &timed_out) && !timed_out)
            return;
    }
    json end = reply_ok();
    end["end"] = true;
    c.write_line(end.dump());
}

json daemon::handle(const json &req, line_conn &c, const std::atomic<bool> &stopping,
                    bool *streamed)
{
    *streamed = false;
    if (!req.is_object())
        return reply_error("a request is a JSON object");
    if (!req.contains("version") || !req["version"].is_number_integer())
        return reply_error("request without a protocol version (this daemon speaks version " +
                           std::to_string(control_protocol_version) + ")");
    int v = req["version"];
    if (v != control_protocol_version)
        return reply_error("protocol version " + std::to_string(v) +
                           " is not supported (this daemon speaks version " +
                           std::to_string(control_protocol_version) + ")");
    if (!req.contains("op") || !req["op"].is_string())
        return reply_error("request without an \"op\"");
    std::string op = req["op"];
    if (op == "status")
        return status();
    if (op == "sessions") {
        json r = reply_ok();
        r["sessions"] = sessions_json();
        return r;
    }
    if (op == "log") {
        *streamed = true;
        try {
            stream_log(req, c, stopping);
        } catch (const std::invalid_argument &e) {
            c.write_line(reply_error(e.what()).dump());
        }
        return json();
    }
    if (op == "session start")
        return on_session_task([this, req] {
            fault_window w("session-start");
            return start_session(req);
        });
    if (op == "backup") {
        fault_window w("backup");
        return backup(req, c, stopping);
    }
    if (op == "mount-info")
        return mount_info(req);
    if (op == "export" || op == "stop-export")
        return on_session_task([this, op, req] { return export_op(op, req); });
    if (op == "stop-session") {
        if (!req.contains("id") || !req["id"].is_number_integer())
            return reply_error("stop-session needs an integer \"id\"");
        int id = req["id"];
        return on_session_task([this, id] {
            fault_window w("session-stop");
            return stop_session(id);
        });
    }
    return reply_error("unknown op \"" + op +
                       "\" (status, sessions, log, session start, stop-session, backup, export, "
                       "stop-export, mount-info)");
}

void daemon::serve_connection(line_conn &c, const std::atomic<bool> &stopping)
{
    int idle_ms = 0;
    while (!stopping && idle_ms < 60000) {
        std::string line;
        bool timed_out = false;
        if (!c.read_line(&line, 100, &timed_out)) {
            if (!timed_out)
                return;
            idle_ms += 100;
            continue;
        }
        idle_ms = 0;
        json req = json::parse(line, nullptr, false);
        json reply;
        bool streamed = false;
        if (req.is_discarded()) {
            reply = reply_error("not a JSON request: " + line.substr(0, 80));
        } else {
            try {
                reply = handle(req, c, stopping, &streamed);
            } catch (const std::exception &e) {
                reply = reply_error(e.what());
            }
        }
        if (!streamed && !c.write_line(reply.dump()))
            return;
    }
}

bool daemon::busy(std::string *why)
{
    std::vector<loop_user> users = loops_over(bridge_dir_);
    if (users.empty())
        return false;
    std::string text;
    for (const loop_user &u : users) {
        text += (text.empty() ? "" : "; ") + u.loop + " is attached to " + u.backing;
        for (const std::string &m : u.mountpoints)
            text += " (mounted at " + m + ")";
    }
    *why = text;
    return true;
}

void daemon::setup()
{
    // Canonical: the kernel names loop devices' files and mount points so.
    dir_ = fs::weakly_canonical(fs::absolute(cfg_.run_dir));
    bridge_dir_ = (dir_ / "dev").string();
    state_path_ = (dir_ / "state.json").string();
    for (const std::string &d : cfg_.disks) {
        std::string abs = fs::absolute(d).lexically_normal().string();
        if (abs.rfind(bridge_dir_ + "/", 0) == 0)
            throw std::runtime_error("refusing disk " + d + ": it lies on this daemon's bridge");
    }
    {
        if (is_mountpoint(bridge_dir_))
            throw std::runtime_error(bridge_dir_ +
                                     " is still mounted (a daemon that did not stop cleanly?): "
                                     "unmount it with fusermount3 -u or umount -l first");
    }
    fs::create_directories(bridge_dir_);
    // Two daemons writing one image would each cache and track it as their own.
    for (const std::string &d : cfg_.disks) {
        int fd = ::open(d.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw std::runtime_error("cannot open disk " + d + ": " + std::strerror(errno));
        disk_locks_.push_back(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            throw std::runtime_error("refusing disk " + d +
                                     ": another vsk serve serves it (it is locked)");
    }

    world_ = std::make_unique<standin_world>();
    for (const std::string &d : cfg_.disks) {
        const disk_info &info = world_->attach(d, cfg_.o_direct);
        devices_.push_back({info.name, info.major, info.minor, info.bytes, info.name});
        for (const partition_info &p : info.partitions)
            devices_.push_back({p.name, p.major, p.minor, p.bytes, info.name});
        logf(level::info, "attached %s as %s (%llu bytes, %zu partitions)", d.c_str(),
             info.name.c_str(), (unsigned long long)info.bytes, info.partitions.size());
    }
    world_->load_driver();
    sys_ = agent::standin_syscalls();
    drv_ = std::make_unique<agent::driver>(*sys_);
    logf(level::info, "driver %s loaded; control device held open", drv_->version().text().c_str());
    // The module was loaded just now: nothing it tracked before survives, so the state
    // file's flags are cleared by the load.
    tracker_ = agent::change_tracker::load(state_path_);

    bridge_config bc;
    bc.mountpoint = bridge_dir_;
    bc.workers = cfg_.workers;
    bc.max_background = cfg_.max_background;
    bc.watchdog_ms = cfg_.watchdog_ms;
    bc.mount = !hooks().no_bridge;
    bridge_ = std::make_unique<bridge>(bc);
    exports_ = std::make_unique<nbd_exports>(dir_.string(), bridge_dir_, bridge_->st_dev());
    for (const device_entry &d : devices_) {
        std::string err;
        auto t = block_target::open(d.major, d.minor, true, &err);
        if (!t)
            throw std::runtime_error("cannot open " + d.name + ": " + err);
        bridge_->add(d.name, t, false);
    }
    if (bc.mount)
        logf(level::info, "bridge mounted at %s (FUSE connection %u, %d workers)",
             bridge_dir_.c_str(), bridge_->connection(), cfg_.workers);
    else
        logf(level::info, "bridge not mounted (test hook no-bridge)");
    set_freeze_through([this](unsigned major, unsigned minor, bool freeze) {
        freeze_through(major, minor, freeze);
    });
    std::vector<std::string> own = cfg_.disks;
    own.push_back(state_path_);
    if (!cfg_.log_file.empty())
        own.push_back(cfg_.log_file);
    for (const std::string &f : own) {
        std::string why;
        if (served_by_bridge(f, bridge_->st_dev(), bridge_dir_, &why))
            throw std::runtime_error("refusing " + f + ": " + why);
    }

    drainer_ = task_thread::spawn("tlm_drain", [this] { drain_loop(); });
    session_task_ = task_thread::spawn("tlm_sessions", [this] { session_loop(); });
    control_ = std::make_unique<control_server>(
        (dir_ / "control.sock").string(),
        [this](line_conn &c, const std::atomic<bool> &stopping) { serve_connection(c, stopping); });
    control_->start();
    logf(level::info, "ready: control socket %s", (dir_ / "control.sock").c_str());
    std::string served;
    for (const device_entry &d : devices_)
        served += (served.empty() ? "" : " ") + d.name;
    notify_service("READY=1\nSTATUS=serving " + served + " at " + bridge_dir_);
}

void daemon::teardown()
{
    if (control_)
        control_->stop();
    control_.reset();
    if (session_task_.joinable()) {
        on_session_task([this] {
            fault_window w("shutdown");
            stop_all_sessions();
            return reply_ok();
        });
        {
            std::lock_guard<std::mutex> lock(jobs_m_);
            jobs_stop_ = true;
        }
        jobs_cv_.notify_all();
        session_task_.join();
        session_task_ = task_thread();
    }
    // Ended with their sessions; any left (a session that would not stop) end here, before
    // the bridge serving their files goes.
    exports_.reset();
    drain_stop_ = true;
    drainer_.join();
    drainer_ = task_thread();
    if (drv_) {
        try {
            agent::change_batch b = drv_->drain_changes();
            std::lock_guard<std::mutex> lock(state_m_);
            tracker_.absorb(b);
            tracker_.save(state_path_);
        } catch (const std::exception &e) {
            logf(level::error, "the last drain of change records: %s", e.what());
        }
    }
    set_freeze_through(nullptr);
    // The bridge goes last of what users see: sessions are stopped and the state saved.
    if (bridge_) {
        bridge_->stop();
        logf(level::info, "bridge unmounted");
    }
    bridge_.reset();
    drv_.reset();
    sys_.reset();
    if (world_) {
        try {
            world_->unload_driver();
        } catch (const std::exception &e) {
            logf(level::error, "%s", e.what());
        }
    }
    world_.reset();
}

int daemon::run()
{
    notify_init();
    level min = level::info;
    if (!parse_level(cfg_.log_level, &min)) {
        std::fprintf(stderr, "vsk serve: unknown log level %s\n", cfg_.log_level.c_str());
        return 2;
    }
    std::string err;
    if (!log_open(min, cfg_.log_file, &err)) {
        std::fprintf(stderr, "vsk serve: %s\n", err.c_str());
        return 2;
    }
    if (cfg_.disks.empty()) {
        logf(level::error, "no --disk given");
        return 2;
    }
    std::error_code ec;
    fs::create_directories(cfg_.run_dir, ec);
    std::string lock_path = (fs::path(cfg_.run_dir) / "serve.lock").string();
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
        logf(level::error, "cannot open %s: %s", lock_path.c_str(), std::strerror(errno));
        return 2;
    }
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        logf(level::error, "another vsk serve runs on %s (%s is locked)", cfg_.run_dir.c_str(),
             lock_path.c_str());
        ::close(lock_fd_);
        return 2;
    }
    // Signals are taken by the main thread alone, synchronously: every thread started from
    // here inherits the mask, so no worker's read of /dev/fuse is interrupted.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // Every thread of the daemon (they inherit it) may be what the kernel's write-back of a
    // file system over the bridge waits for: none of their allocations may wait for it.
    if (::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) != 0) {
        int e = errno;
        logf(level::warn,
             "PR_SET_IO_FLUSHER refused (%s%s): serving without it. Under memory pressure a "
             "bridge worker may then wait for the write-back of a file system mounted over the "
             "bridge, that is for itself, and that file system's I/O hangs until the bridge's "
             "FUSE connection is aborted (docs/serve.md, \"Recovering a hung bridge\")",
             std::strerror(e),
             e == EPERM    ? "; it needs CAP_SYS_RESOURCE"
             : e == EINVAL ? "; the kernel has no such flag before Linux 5.6"
                           : "");
    }

    int result = 0;
    bool process = false;
    try {
        become_process("tlm_vskd");
        leak_baseline();
        process = true;
        setup();
        for (;;) {
            struct timespec ts = {0, 250 * 1000 * 1000};
            int sig = ::sigtimedwait(&set, nullptr, &ts);
            if (sig <= 0)
                continue;
            std::string why;
            if (!cfg_.force && busy(&why)) {
                logf(level::error,
                     "refusing to stop on %s: %s; detach it first, or run with "
                     "--force",
                     strsignal(sig), why.c_str());
                notify_service(std::string("STATUS=refusing to stop: ") + why);
                continue;
            }
            logf(level::info, "%s: stopping", strsignal(sig));
            notify_service("STOPPING=1");
            break;
        }
    } catch (const std::exception &e) {
        logf(level::error, "%s", e.what());
        result = 2;
    }
    try {
        teardown();
    } catch (const std::exception &e) {
        logf(level::error, "stopping: %s", e.what());
        result = 2;
    }
    if (process) {
        std::string leaks = leak_report();
        if (!leaks.empty()) {
            logf(level::error, "the stand-in's resources left after the stop:\n%s", leaks.c_str());
            result = 2;
        }
        leave_process();
    }
    if (result == 0)
        logf(level::info, "stopped cleanly");
    log_close();
    for (int fd : disk_locks_)
        ::close(fd);
    ::close(lock_fd_);
    return result;
}

} // namespace

int serve_main(const serve_config &config)
{
    daemon d(config);
    return d.run();
}

} // namespace vsk_tool
