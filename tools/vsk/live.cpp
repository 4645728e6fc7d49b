// The live run: the default run's disk served to the host's kernel by a `vsk serve` child,
// real ext4 mounts over loop devices, real writers, backups through the daemon's socket.
#include "live.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "agent/backup.h"
#include "agent/error.h"
#include "agent/proc.h"
#include "agent/repository.h"
#include "common.h"
#include "image.h"
#include "leftovers.h"
#include "result.h"
#include "serve/control.h"
#include "serve/hostinfo.h"
#include "workdir.h"

namespace fs = std::filesystem;
using agent::errc;
using nlohmann::json;

namespace vsk_tool
{
namespace
{

constexpr std::uint64_t MiB = 1 << 20;

// What the live run runs (fio is used when installed).
const char *const live_tools[] = {"qemu-img", "qemu-nbd", "sfdisk",  "mkfs.ext4", "e2fsck",
                                  "dumpe2fs", "debugfs",  "losetup", "mount",     "umount"};

// Wall-clock seconds with a fraction. The writer's log and a backup's request and reply times use
// this clock because check_files compares them with the daemon's frozen_at, which is UTC time of
// day.
double wall_now()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds on a clock that is never set back or forward, for durations and timeouts. Its zero point
// is arbitrary, so only differences between two calls mean something, and its values must not be
// mixed with wall_now's.
double mono_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened reads as "", the same as an empty one. start_daemon relies on this
// while it polls an output file that the child may not have created yet.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A version of a file: a header naming it, then bytes that follow from (file, version), so
// a check tells a complete version from a torn or a foreign one.
std::string version_content(const std::string &part, int file, std::uint64_t version,
                            std::size_t size)
{
    std::string s = "vsk-live " + part + " file " + std::to_string(file) + " version " +
                    std::to_string(version) + "\n";
    // The seed depends on both numbers, so the bytes after the header differ between files and
    // versions. Versions count from 1: file 0 at version 0 would seed zero, and the shifts below
    // would keep it at zero for ever.
    std::uint64_t x = (std::uint64_t)file * 0x9e3779b97f4a7c15ull ^ version * 0xbf58476d1ce4e5b9ull;
    s.reserve(size);
    while (s.size() < size) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s.push_back((char)(x & 0xff));
    }
    // The loop already stops at exactly size bytes; this matters only when size is shorter than
    // the header, which is then cut.
    s.resize(size);
    return s;
}

// Writes whole versions of its files on a mounted file system: each to a temporary file,
// fsynced, renamed over the file and the directory fsynced; a version is logged complete
// (with the wall-clock time) only then.
class file_writer
{
  public:
    file_writer(std::string part, std::string dir, int files, std::size_t size)
        : part_(std::move(part)), dir_(std::move(dir)), files_(files), size_(size)
    {
    }
    ~file_writer()
    {
        stop();
    }
    // Kept apart from the constructor so that live_world can create a writer for each mount first,
    // and run() starts them once the whole world stands.
    void start()
    {
        t_ = std::thread([this] { loop(); });
    }
    // Lets the file being written finish, logged version included, and joins the thread. After it
    // returns the log no longer changes and no descriptor of this writer keeps the mount busy. It
    // may be called again: the second call finds nothing to join.
    void stop()
    {
        stop_ = true;
        if (t_.joinable())
            t_.join();
    }
    struct done {
        std::uint64_t version;
        double at;
    };
    // Per file, its completed versions in order.
    std::map<int, std::vector<done>> log() const
    {
        std::lock_guard<std::mutex> g(m_);
        return log_;
    }
    std::string error() const
    {
        std::lock_guard<std::mutex> g(m_);
        return error_;
    }
    std::uint64_t completed() const
    {
        return completed_;
    }
    int files() const
    {
        return files_;
    }
    std::size_t size() const
    {
        return size_;
    }

  private:
    // Reads errno, so it has to be called before any other call that may change it; loop()
    // therefore calls it ahead of closing the directory. A failure ends the writer's thread, and
    // run() counts it at the end.
    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(m_);
        error_ = what + ": " + std::strerror(errno);
    }
    void loop()
    {
        // Held open for the whole loop: fsync on the directory is what makes a rename durable, and
        // without it a version could be logged as complete while the name still led to the old one
        // after a crash.
        int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0)
            return fail("opening " + dir_);
        // One pass gives every file version v before any file gets v + 1, so the files' versions
        // are at most one apart. stop_ is looked at before each file, not in the middle of one.
        for (std::uint64_t v = 1; !stop_; v++)
            for (int k = 0; k < files_ && !stop_; k++) {
                std::string name = dir_ + "/f" + std::to_string(k);
                std::string tmp = name + ".tmp";
                std::string data = version_content(part_, k, v, size_);
                int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0) {
                    fail("creating " + tmp);
                    ::close(dfd);
                    return;
                }
                // A short write counts as a failure. Data must be on disk before the rename below,
                // or the final name could come to stand for a file with missing contents.
                bool ok = ::write(fd, data.data(), data.size()) == (ssize_t)data.size() &&
                          ::fsync(fd) == 0;
                ::close(fd);
                if (!ok || ::rename(tmp.c_str(), name.c_str()) != 0 || ::fsync(dfd) != 0) {
                    fail("writing " + name);
                    ::close(dfd);
                    return;
                }
                // The time is taken here, after both fsyncs and the rename, so it is never earlier
                // than the moment the version became durable. check_files builds on that when it
                // demands a version logged before the request.
                std::lock_guard<std::mutex> g(m_);
                log_[k].push_back({v, wall_now()});
                completed_++;
            }
        ::close(dfd);
    }

    std::string part_, dir_;
    int files_;
    std::size_t size_;
    // Declared ahead of members that loop() uses, which is harmless because the thread starts in
    // start(), not in the constructor. The destructor joins it before any member goes away.
    std::thread t_;
    // Set once and not cleared again: a writer that was stopped would leave its loop at once if it
    // were started anew.
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> completed_{0};
    // Guards log_ and error_, which the writer's thread changes while the run reads them.
    // completed_ is atomic, so that run() can poll it without the lock.
    mutable std::mutex m_;
    std::map<int, std::vector<done>> log_;
    std::string error_;
};

// One served partition: its bridge file, loop device, mount, writer and optional fio.
struct live_part {
    std::string name; // "sda1"
    built_partition built;
    std::string loop, mnt;
    std::unique_ptr<file_writer> w;
    std::unique_ptr<agent::child_process> fio;
};

// The daemon, the loop devices and the mounts, undone in reverse order on every way out.
class live_world
{
  public:
    live_world(const std::string &scratch, const built_disk &disk, bool quick)
        : scratch_(scratch), run_dir_(scratch + "/run"), out_(scratch + "/serve.out")
    {
        // A constructor that throws does not get its destructor run, so whatever build() had set
        // up by then must be undone here before the exception goes on.
        try {
            build(disk, quick);
        } catch (...) {
            teardown();
            throw;
        }
    }

    ~live_world()
    {
        teardown();
    }

    void build(const built_disk &disk, bool quick)
    {
        // The guardian first: from here on, a kill of the run leaves nothing for long.
        if (!hooks().no_guard) {
            guard_ = start_live_guard(scratch_);
            if (guard_.tell < 0)
                say(std::string("vsk: no guardian for the live run (") + std::strerror(errno) +
                    "): if it is killed, `vsk cleanup` undoes what it set up");
        }
        // Written before the daemon starts, so that the place of its bridge is on record from the
        // moment a bridge can exist.
        record_live(scratch_, "run " + run_dir_);
        start_daemon(disk.path);
        for (std::size_t i = 0; i < disk.partitions.size(); i++) {
            auto p = std::make_unique<live_part>();
            // Partitions are numbered from 1 in the order the disk was built: index 0 is "sda1".
            // The name is also the bridge file's name and the device named in the backup request,
            // so it must agree with what the daemon calls it.
            p->name = "sda" + std::to_string(i + 1);
            p->built = disk.partitions[i];
            parts.push_back(std::move(p));
        }
        for (auto &p : parts) {
            std::string file = run_dir_ + "/dev/" + p->name;
            std::string dev =
                agent::run_tool_checked({"losetup", "--direct-io=on", "-f", "--show", "--", file});
            // losetup --show prints the device with a line end, as in "/dev/loop7\n"; the bare
            // path is needed for mount, for the record and for the sysfs path in teardown().
            while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
                dev.pop_back();
            if (dev.rfind("/dev/loop", 0) != 0)
                throw agent::error(errc::system,
                                   "losetup gave no loop device for " + file + ": " + dev);
            // Stored before the next steps, any of which may throw: teardown() detaches only the
            // devices it finds here.
            p->loop = dev;
            // The attachment's sequence number tells a later undo that the device is still
            // ours: the number may be reused by another attachment once it is detached.
            record_live(scratch_, "loop " + dev + " " + file + " " + loop_diskseq(dev));
            // Set before the directory or the mount exists. That is fine because teardown() asks
            // whether the path is a mount point before it unmounts it.
            p->mnt = scratch_ + "/mnt-" + p->name;
            if (::mkdir(p->mnt.c_str(), 0700) != 0)
                throw agent::system_error("cannot make " + p->mnt, errno);
            agent::run_tool_checked({"mount", "-t", "ext4", "--", p->loop, p->mnt});
            // The writer's files get a directory of their own, apart from fio's, because the check
            // copies out /live alone and compares what it finds there with the log.
            std::string live = p->mnt + "/live";
            if (::mkdir(live.c_str(), 0755) != 0)
                throw agent::system_error("cannot make " + live, errno);
            // A quick run has 6 files of 32 KiB, 192 KiB a pass; a full one has 16 of 256 KiB, 4
            // MiB a pass. The writer is only created here and starts in run().
            p->w = std::make_unique<file_writer>(p->name, live, quick ? 6 : 16,
                                                 quick ? 32 * 1024 : 256 * 1024);
        }
        phase_hook("mounted");
    }

    // A program writing on a mount, which the guardian stops if the run dies.
    void record_child(pid_t pid)
    {
        record_live(scratch_, "child " + std::to_string(pid));
    }

    // Stops writers and fio, unmounts, detaches, stops the daemon. Idempotent; returns
    // the problems it met ("" when none).
    std::string teardown()
    {
        // All writers stop before the first unmount, since an open file on a mount makes umount
        // fail as busy.
        for (auto &p : parts)
            stop_writers(*p);
        std::string problems;
        auto note = [&problems](const std::string &s) {
            problems += (problems.empty() ? "" : "; ") + s;
        };
        // For each partition the mount goes before the loop device under it, and all of them
        // before the daemon, which serves the files the loop devices read. Stopping the daemon
        // first would leave the file systems above it with I/O that nobody answers.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            live_part &p = **it;
            if (!p.mnt.empty() && vsk_serve::is_mountpoint(p.mnt)) {
                // A lazy unmount takes the mount out of the tree at once but lets go of the device
                // only when its last user does. It is therefore noted as a problem even if it
                // works, and that note keeps the guardian from being told "done".
                if (run_bounded({"umount", "--", p.mnt}, 60) != 0) {
                    note("umount " + p.mnt + " failed; unmounted lazily");
                    run_bounded({"umount", "-l", "--", p.mnt}, 20);
                }
            }
            if (!p.loop.empty()) {
                run_bounded({"losetup", "-d", p.loop}, 20);
                // The loop device lets go of its file asynchronously; the daemon refuses
                // to stop while it holds it.
                std::string backing = "/sys/block/" + p.loop.substr(5) + "/loop/backing_file";
                // At most 500 waits of 20 ms, so 10 s a device. For "/dev/loop7" the file watched
                // is /sys/block/loop7/loop/backing_file, which is there only while the device has
                // a file attached.
                for (int i = 0; i < 500 && ::access(backing.c_str(), F_OK) == 0; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Forgotten once detached, so that a second teardown() does not detach the same
                // number after somebody else has been given it.
                p.loop.clear();
            }
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            // The child must be reaped here in either case. A status other than 0 is noted with
            // the output file's path, since that is where the daemon's own words went.
            int st = wait_daemon(30);
            if (st == -2) {
                note("vsk serve did not stop in 30 s after SIGTERM; killed");
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            } else if (st != 0) {
                note("vsk serve exited with status " + std::to_string(st) + " (" + out_ + ")");
            }
            // The number may belong to another process once the child has been reaped; -1 keeps a
            // later teardown() from signalling it.
            pid_ = -1;
        }
        std::string bridge = run_dir_ + "/dev";
        // Reached with the daemon gone, or never started. A bridge still mounted then has nobody
        // to answer it, and anything that touches it could hang, which is why the connection is
        // aborted before the unmount.
        if (vsk_serve::is_mountpoint(bridge)) {
            note("the bridge was still mounted; its connection aborted");
            // 0 means the connection's number was never learnt, because the daemon did not get
            // ready or the stat of its bridge failed; the abort is then left out and only the
            // unmount is tried.
            if (connection_) {
                // The abort files belong to the fusectl file system, which is not mounted on every
                // host.
                if (!vsk_serve::is_mountpoint("/sys/fs/fuse/connections"))
                    run_bounded({"mount", "-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"},
                                10);
                std::ofstream("/sys/fs/fuse/connections/" + std::to_string(connection_) + "/abort")
                    << "1";
            }
            if (run_bounded({"fusermount3", "-u", bridge}, 20) != 0)
                run_bounded({"umount", "-l", bridge}, 20);
        }
        // All undone: the guardian is told so and ends; else it undoes what is left.
        end_live_guard(guard_, problems.empty() && unmounted());
        return problems;
    }

    // Whether nothing of the run is mounted under the scratch directory any more, so it may
    // be removed.
    bool unmounted() const
    {
        for (const auto &p : parts)
            if (!p->mnt.empty() && vsk_serve::is_mountpoint(p->mnt))
                return false;
        return !vsk_serve::is_mountpoint(run_dir_ + "/dev");
    }

    // Static and repeatable: run() calls it before the last backup and teardown() calls it again.
    // The file_writer object stays, because its log and error are read later; the fio child is
    // dropped, so the second call passes over it.
    static void stop_writers(live_part &p)
    {
        if (p.w)
            p.w->stop();
        if (p.fio) {
            // fio ends on SIGTERM after its current I/O; bounded all the same.
            // pid() is -1 once it has been reaped: never a kill(-1, ...).
            int st;
            if (p.fio->pid() > 0)
                ::kill(p.fio->pid(), SIGTERM);
            // Up to 10 s for fio to end by itself, then SIGKILL. The wait() that follows collects
            // it, so no writer is left when the mounts are taken down.
            for (int i = 0; i < 500 && !p.fio->exited(&st); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!p.fio->exited(&st) && p.fio->pid() > 0)
                ::kill(p.fio->pid(), SIGKILL);
            p.fio->wait();
        }
        p.fio.reset();
    }

    const std::string &run_dir() const
    {
        return run_dir_;
    }
    const std::string &daemon_output() const
    {
        return out_;
    }

    std::vector<std::unique_ptr<live_part>> parts;

  private:
    // Polls every 20 ms, 50 times a second: 30 s is 1500 tries. Returns the exit status, or 128 +
    // the signal (SIGKILL, 9, gives 137), or -2 when time ran out, a value neither of the others
    // can take.
    int wait_daemon(int seconds)
    {
        for (int i = 0; i < seconds * 50; i++) {
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -2;
    }

    void start_daemon(const std::string &image)
    {
        char self[4096];
        // The daemon is this same program, found by its running image and not through PATH.
        // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            throw agent::system_error("cannot find the vsk program (/proc/self/exe)", errno);
        self[n] = 0;
        std::vector<std::string> args = {
            self,          "serve", "--run-dir",  run_dir_,
            "--disk",      image,   "--log-file", scratch_ + "/serve.log",
            "--log-level", "info"};
        // The argument list is complete before the fork, so that the child has only system calls
        // to make before execv. The pointers lead into args, which must stay unchanged until then.
        std::vector<char *> a;
        for (const std::string &s : args)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw agent::system_error("cannot start vsk serve", errno);
        // The parent-death signal set here is tied to the thread that forked, not to the whole
        // process: start_daemon must run on a thread that lives as long as the run does, or the
        // daemon gets SIGTERM early.
        if (pid_ == 0) {
            // Its own process group: a terminal's Ctrl-C reaches the run, which stops the
            // daemon after what sits above the bridge is gone; if the run dies, so does it.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            // Output goes to a file, which the parent reads for the ready line and quotes in its
            // errors. The descriptor itself closes on exec, but its copies on 1 and 2 do not carry
            // that flag and stay open for the daemon.
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int null = ::open("/dev/null", O_RDONLY);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (null >= 0)
                ::dup2(null, 0);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
        // The number is known only after the fork, so this line follows the start, and it comes
        // before the wait for readiness, which can last a minute.
        record_live(scratch_, "daemon " + std::to_string(pid_));
        // 3000 tries of 20 ms, 60 s in all. Each looks for the ready line first and for an early
        // exit second.
        for (int i = 0; i < 60 * 50; i++) {
            if (read_text(out_).find("ready: control socket") != std::string::npos) {
                // The kernel names a FUSE connection by the device number of its mount, in its own
                // layout with 20 bits for the minor. With major 0 and minor 57 that gives 57, the
                // directory /sys/fs/fuse/connections/57.
                struct stat st;
                if (::stat((run_dir_ + "/dev").c_str(), &st) == 0)
                    connection_ = (major(st.st_dev) << 20) | minor(st.st_dev);
                record_live(scratch_, "bridge " + std::to_string(connection_));
                return;
            }
            int st;
            // This waitpid has reaped the child, so pid_ is cleared before the throw; the
            // teardown() that follows must not signal or wait for that number.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                throw agent::error(errc::system,
                                   "vsk serve exited before it was ready: " + read_text(out_));
            }
            if (interrupted())
                check_interrupt();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        throw agent::error(errc::system, "vsk serve was not ready in 60 s: " + read_text(out_));
    }

    std::string scratch_, run_dir_, out_;
    pid_t pid_ = -1;
    unsigned connection_ = 0;
    live_guard guard_; // closed when the run dies
};

// One line of the result, for a backup or a plain read. An empty name means the daemon reported no
// backup: such a row is neither checked nor counted by made(). An empty verdict means not checked
// yet, so a "FAILED" set by backup() can be told apart in check().
struct live_row {
    std::string label, kind, name, image, reason, frozen_at;
    std::uint64_t read = 0, written = 0, on_disk = 0;
    double seconds = 0;         // the copy (a backup) or the read (a baseline)
    double request_seconds = 0; // a backup: from its request to its reply
    std::string verdict;
    // These two bracket the freeze from outside. They are wall-clock times, unlike the durations
    // above, because they are compared with the writer's log.
    double t_request = 0, t_reply = 0;                 // wall clock around the request
    std::map<int, std::vector<file_writer::done>> log; // the writer's log after the reply
    std::string part;
};

// "2027-01-03T21:12:30Z" as seconds since the epoch; -1 when unreadable.
double parse_utc(const std::string &s)
{
    // timegm reads the fields as UTC; mktime would shift them by the host's time zone and move the
    // freeze by hours against the writer's log. The fields start at zero because strptime sets
    // only those its format names.
    std::tm tm{};
    if (!::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm))
        return -1;
    return (double)::timegm(&tm);
}

// Holds what outlasts the served world: directories, rows and the failure count. live_run() calls
// run() first and then, whatever came of it, print_result() and kept() as needed and tidy() last.
// The live_world is local to run(), so it is gone before any of those touch the directories.
class live_runner
{
  public:
    explicit live_runner(const run_config &cfg) : cfg_(cfg) {}
    int run();
    void tidy();
    int kept();
    void print_result(bool complete);
    int made() const
    {
        int n = 0;
        for (const live_row &r : rows_)
            n += !r.name.empty();
        return n;
    }
    std::string repo_dir() const
    {
        return repo_dir_;
    }

  private:
    void prepare();
    void backup(live_world &w, live_part &p, const std::string &round);
    void check(live_row &r, const file_writer &fw);
    std::string check_files(const live_row &r, const std::string &tree, const file_writer &fw,
                            int *present);
    void baseline(live_world &w, live_part &p);

    run_config cfg_;
    fs::path workdir_;
    std::string repo_dir_;
    // Whether this run created the directories. Only then may tidy() ask for them to be removed,
    // and only then does kept() take all the repository holds as this run's.
    bool made_workdir_ = false, made_repo_ = false;
    std::unique_ptr<scratch_dir> scratch_;
    std::vector<live_row> rows_;
    std::vector<live_row> baselines_;
    int failed_ = 0;
    std::vector<std::string> not_done_;
};

void live_runner::prepare()
{
    // The order matters: a killed run's scratch directory is undone and removed before the free
    // space is measured, so that its space counts as free, and this run's own scratch directory is
    // made only after the space was found to be enough.
    workdir_ = open_workdir(cfg_.workdir, &made_workdir_);
    repo_dir_ = claim_repo_dir(workdir_.string(), false, &made_repo_);
    remove_stale_scratch(workdir_.string());
    check_free_space(workdir_.string(), space_needed(cfg_.quick));
    scratch_ = std::make_unique<scratch_dir>(workdir_.string());
    if (cfg_.keep)
        scratch_->keep();
}

// One backup through the daemon's socket, as `vsk backup` makes it; an interrupt closes the
// connection, which cancels it.
void live_runner::backup(live_world &w, live_part &p, const std::string &round)
{
    check_interrupt();
    std::string err;
    int fd = vsk_serve::connect_control(w.run_dir() + "/control.sock", &err);
    if (fd < 0)
        throw agent::error(errc::system, "cannot reach vsk serve: " + err);
    vsk_serve::line_conn c(fd);
    live_row r;
    r.label = p.name + " " + round;
    r.part = p.name;
    // Only the round "full" insists on a full backup. For the others the daemon chooses, and may
    // answer with another kind and its reason, which is reported further down.
    json req = {{"version", 1},
                {"op", "backup"},
                {"device", p.name},
                {"repo", repo_dir_},
                {"full", round == "full"}};
    // Taken before the request is sent, so the freeze cannot have begun earlier. Taking it later
    // could make check_files reject a good backup for lacking a version that completed in between.
    r.t_request = wall_now();
    double t0 = mono_now();
    if (!c.write_line(req.dump()))
        throw agent::error(errc::system, "vsk serve closed the control connection");
    json reply;
    double last_line = mono_now();
    for (;;) {
        std::string line;
        bool timed_out = false;
        // Reads with a short timeout so that an interrupt is noticed while the daemon is silent.
        // The 300 s limit is on silence, not on the backup: every line that arrives, progress
        // included, starts it afresh.
        if (!c.read_line(&line, 200, &timed_out)) {
            if (!timed_out)
                throw agent::error(errc::system, "vsk serve closed the connection during the "
                                                 "backup of " +
                                                     p.name);
            check_interrupt();
            if (mono_now() - last_line > 300)
                throw agent::error(errc::system, "vsk serve said nothing for 300 s during the "
                                                 "backup of " +
                                                     p.name);
            continue;
        }
        last_line = mono_now();
        // Parsing with exceptions off gives a discarded value for bad input, which lets the error
        // quote the line as it came.
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded())
            throw agent::error(errc::system, "vsk serve's reply is not JSON: " + line);
        // Any number of progress lines may come first; the first line without "progress" is taken
        // as the final reply.
        if (j.contains("progress")) {
            phase_hook("backup");
            check_interrupt();
            continue;
        }
        reply = j;
        break;
    }
    r.t_reply = wall_now();
    r.seconds = mono_now() - t0;
    // Copied after the reply, so it holds every version that was completed by the time the freeze
    // ended. A copy made earlier could lack the very version the backup holds.
    if (p.w)
        r.log = p.w->log();
    // The name stays empty here, so this row is not checked later. The run goes on with the next
    // partition, and the failure shows in the exit code.
    if (!reply.value("ok", false)) {
        r.kind = round == "full" ? "full" : "incremental";
        r.verdict = "FAILED: " + reply.value("error", std::string("the daemon failed it"));
        say("  " + r.label + ": " + r.verdict);
        failed_++;
        rows_.push_back(r);
        return;
    }
    const json &b = reply["backup"];
    r.name = b.value("name", std::string());
    r.image = b.value("image", std::string());
    r.kind = b.value("kind", std::string());
    r.reason = b.value("reason", std::string());
    r.frozen_at = b.value("frozen_at", std::string());
    r.read = b.value("bytes_read", 0ULL);
    // The copy's own time, as the in-process run times it: the freeze of the session's start
    // and the image's check after the copy are the request's, not the copy's.
    r.request_seconds = r.seconds;
    r.seconds = b.value("seconds", r.seconds);
    r.written = b.value("bytes_written", 0ULL);
    r.on_disk = b.value("bytes_on_disk", 0ULL);
    // The row keeps its name, so check() still restores and examines this backup; the verdict set
    // here stops it from being counted as a second failure.
    if (b.value("state", std::string()) != "verified") {
        r.verdict = "FAILED: " + b.value("state_detail", b.value("state", std::string()));
        failed_++;
    }
    if (round != "full" && r.kind != "incremental")
        say("  " + r.label + ": a " + r.kind + " backup instead: " + r.reason);
    say("  " + r.label + ": " + r.name + " (" + r.kind + "), frozen at " + r.frozen_at);
    rows_.push_back(r);
}

// The restored tree's files against the writer's log: each file present holds one complete
// version, one that was complete before the freeze could have ended, and no newer version
// had completed before the freeze could have begun; a file complete before that is present.
std::string live_runner::check_files(const live_row &r, const std::string &tree,
                                     const file_writer &fw, int *present)
{
    double frozen = parse_utc(r.frozen_at);
    if (frozen < 0)
        return "the backup reports no freeze time (\"" + r.frozen_at + "\")";
    // The freeze began after the request was sent and ended before the reply came, within
    // the second the daemon reports.
    double begin = r.t_request, end = std::min(r.t_reply, frozen + 1);
    *present = 0;
    for (int k = 0; k < fw.files(); k++) {
        auto it = r.log.find(k);
        const std::vector<file_writer::done> none;
        // Both branches name objects that outlive the reference, so nothing is copied. A file
        // without a log entry is treated as one with no completed version.
        const std::vector<file_writer::done> &versions = it == r.log.end() ? none : it->second;
        std::string path = tree + "/f" + std::to_string(k);
        std::error_code ec;
        // Absence is wrong only if the first version was surely there. With the request sent at
        // 100.0, a first version logged at 99.0 makes it a failure, while one logged at 100.4 may
        // have come after the freeze.
        if (!fs::exists(path, ec)) {
            if (!versions.empty() && versions.front().at < begin)
                return "f" + std::to_string(k) + " is missing, though version " +
                       std::to_string(versions.front().version) + " was complete before the freeze";
            continue;
        }
        (*present)++;
        // The header tells which version the file claims to be; the whole content is then made
        // again from that number and compared, so a torn or mixed file fails even with its first
        // line intact. 0 stands for no readable version, which the writer never produces.
        std::string data = read_text(path);
        std::uint64_t v = 0;
        std::string head = "vsk-live " + r.part + " file " + std::to_string(k) + " version ";
        if (data.rfind(head, 0) == 0)
            v = std::strtoull(data.c_str() + head.size(), nullptr, 10);
        if (v == 0 || data != version_content(r.part, k, v, fw.size()))
            return "f" + std::to_string(k) + " holds no complete version (" +
                   std::to_string(data.size()) + " bytes)";
        // The version must be in the log with a time before the end. If the end is 101.0, version
        // 7 logged at 101.2 fails, and so does a version that is not in the log at all.
        auto at = std::find_if(versions.begin(), versions.end(),
                               [v](const file_writer::done &d) { return d.version == v; });
        if (at == versions.end() || at->at >= end)
            return "f" + std::to_string(k) + " holds version " + std::to_string(v) +
                   ", which was not complete when the freeze ended";
        // The log is in order, so the next entry is the next newer version. If the file holds
        // version 4 and version 5 was logged at 99.8 with the request sent at 100.0, the backup is
        // too old. With version 5 logged at 100.3, either version is accepted.
        if (at + 1 != versions.end() && (at + 1)->at < begin)
            return "f" + std::to_string(k) + " holds version " + std::to_string(v) +
                   ", but version " + std::to_string((at + 1)->version) +
                   " was complete before the freeze began";
    }
    return "";
}

// Restores the backup from the repository into the scratch directory, has e2fsck judge the file
// system and check_files its contents, and sets the row's verdict. It runs after the teardown, so
// it needs neither daemon nor mounts, only the writer's log settings and the repository.
void live_runner::check(live_row &r, const file_writer &fw)
{
    phase_hook("check");
    check_interrupt();
    std::vector<std::string> verdicts;
    std::string restored = scratch_->path(r.name + ".restored.raw");
    std::string tree = scratch_->path(r.name + ".tree");
    int present = 0;
    try {
        agent::restore_chain(r.image, restored);
        // -f checks even a file system marked clean, and -n opens it read-only and answers no to
        // every question, so the image is judged as restored and not repaired on the way. Any
        // status but 0 counts against the backup.
        agent::tool_result fsck = agent::run_tool({"e2fsck", "-fn", "--", restored});
        // The tools' words go to the messages, the table gets the verdict.
        if (fsck.status != 0) {
            say("  " + r.label + ": e2fsck -fn of the restored image:\n" + fsck.output);
            verdicts.push_back("e2fsck -fn: status " + std::to_string(fsck.status));
        }
        // rdump copies into a directory that must exist already, and creates "live" below it.
        fs::create_directories(tree);
        agent::tool_result dump =
            agent::run_tool({"debugfs", "-R", "rdump /live " + tree, "--", restored});
        // debugfs can end with status 0 although the command it was given failed, so the copied
        // directory has to be there as well.
        if (dump.status != 0 || !fs::is_directory(tree + "/live")) {
            say("  " + r.label + ": debugfs:\n" + dump.output);
            verdicts.push_back("debugfs could not read /live");
        } else if (std::string bad = check_files(r, tree + "/live", fw, &present); !bad.empty())
            verdicts.push_back(bad);
    } catch (const agent::error &e) {
        // An interrupt says nothing about the backup; recorded as a verdict, it would mark a good
        // one as failed in the repository.
        if (e.code() == errc::interrupted)
            throw;
        verdicts.push_back(e.what());
    }
    std::error_code ec;
    // Removed after each backup, so that the scratch directory needs room for one restored image
    // at a time. Errors are ignored here, since the scratch directory is removed later anyway.
    if (!cfg_.keep) {
        fs::remove(restored, ec);
        fs::remove_all(tree, ec);
    }
    for (const std::string &v : verdicts)
        say("  " + r.label + ": " + v);
    if (!verdicts.empty()) {
        std::string all;
        for (const std::string &v : verdicts)
            all += (all.empty() ? "" : "; ") + v;
        // A backup that the daemon had already reported as not verified was counted in backup();
        // each backup adds at most one to failed_.
        if (r.verdict.empty())
            failed_++;
        r.verdict = "FAILED: " + all;
        try {
            // The verdict also goes into the repository's own state, so that it outlasts this
            // run's output. Failing to record it is only reported: the run counts as failed either
            // way.
            agent::repo_lock lock(repo_dir_);
            agent::repository repo = agent::repository::open(repo_dir_);
            repo.set_state(r.name, agent::backup_state::failed, "the live run's check: " + all,
                           true);
        } catch (const agent::error &e) {
            say("vsk: cannot record " + r.name + " as failed: " + e.what());
        }
        return;
    }
    // Not set when backup() left a "FAILED" there: a passed check here does not lift the daemon's
    // own finding.
    if (r.verdict.empty())
        r.verdict = "ok, e2fsck clean (" + std::to_string(present) + " files at their versions)";
}

// Reads the whole bridge file once in 1 MiB pieces and times it, a measure to hold the backups'
// times against. run() calls it after the last round, when the writers have stopped and no longer
// compete for the disk.
void live_runner::baseline(live_world &w, live_part &p)
{
    std::string file = w.run_dir() + "/dev/" + p.name;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw agent::system_error("cannot open " + file, errno);
    std::vector<char> buf(MiB);
    std::uint64_t total = 0;
    double t0 = mono_now();
    for (;;) {
        check_interrupt();
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // Saved first, because close may change errno before the exception is built.
            int err = errno;
            ::close(fd);
            throw agent::system_error("reading " + file, err);
        }
        if (n == 0)
            break;
        total += (std::uint64_t)n;
    }
    ::close(fd);
    live_row r;
    r.label = p.name + " plain read";
    r.kind = "baseline";
    r.read = total;
    r.seconds = mono_now() - t0;
    r.verdict = "-";
    baselines_.push_back(r);
}

void live_runner::print_result(bool complete)
{
    // The table is left out when there are no rows at all; the JSON result is printed even then,
    // with empty lists, so that a program reading it gets an answer from an interrupted run too.
    if (!cfg_.json) {
        if (rows_.empty() && baselines_.empty())
            return;
        std::vector<table_row> all;
        for (const std::vector<live_row> *rows : {&rows_, &baselines_})
            for (const live_row &r : *rows)
                all.push_back({r.label, r.kind, r.read, r.written, r.on_disk, r.seconds,
                               r.verdict.empty() ? "not checked" : r.verdict});
        print_table(all);
        return;
    }
    // The ordered type keeps the keys as written here; the plain json type would sort them by
    // name.
    nlohmann::ordered_json backups = nlohmann::ordered_json::array(),
                           baselines = nlohmann::ordered_json::array();
    for (const live_row &r : rows_)
        backups.push_back({{"label", r.label},
                           {"kind", r.kind},
                           {"name", r.name.empty() ? nlohmann::ordered_json(nullptr)
                                                   : nlohmann::ordered_json(r.name)},
                           {"frozen_at", r.frozen_at},
                           {"reason", r.reason},
                           {"bytes_read", r.read},
                           {"bytes_written", r.written},
                           {"bytes_on_disk", r.on_disk},
                           {"seconds", r.seconds},
                           {"request_seconds", r.request_seconds},
                           {"verdict", r.verdict}});
    for (const live_row &r : baselines_)
        baselines.push_back({{"label", r.label},
                             {"kind", r.kind},
                             {"bytes_read", r.read},
                             {"seconds", r.seconds},
                             {"verdict", r.verdict}});
    print_result_json(workdir_.string(), repo_dir_, true, complete, failed_ != 0, backups,
                      baselines, not_done_);
}

// The daemon is gone by now. A backup it committed as the interrupt cut its reply off is in
// the repository though the run never heard of it: the repository's own manifest, not the
// run's rows, says whether the repository the run made is empty.
int live_runner::kept()
{
    // In a repository that was there before, the backups of other runs must not be counted, so
    // only this run's named rows are.
    if (!made_repo_ || !agent::repository::exists(repo_dir_))
        return made();
    try {
        agent::repo_lock lock(repo_dir_);
        agent::repository repo = agent::repository::open(repo_dir_);
        // Pieces of an unfinished backup go first, and pending entries are counted with the
        // finished ones: either makes the number nonzero, and tidy() then keeps the repository.
        repo.remove_leftovers();
        return (int)repo.backups().size() + (int)repo.pending().size();
    } catch (const agent::error &) {
        // At least 1, even when made() is 0, so that tidy() does not take a repository it could
        // not read for an empty one.
        return std::max(made(), 1); // unreadable: kept as it is
    }
}

void live_runner::tidy()
{
    // The scratch directory lies in the work directory and has to go first. If it was marked to be
    // kept, because of the option or of a mount left over, its own object sees to that.
    scratch_.reset();
    unmake_workdir(workdir_.string(), made_workdir_, made_repo_, kept() == 0);
}

int live_runner::run()
{
    std::string missing = live_unavailable();
    if (!missing.empty())
        throw agent::error(errc::system, "vsk run --live needs " + missing +
                                             " (it mounts real ext4 over loop devices on vsk "
                                             "serve's bridge); `vsk run --in-process` runs "
                                             "without them");
    for (const char *tool : live_tools)
        agent::require_tool(tool);
    prepare();
    say("vsk: live run in " + workdir_.string() + ", backups into " + repo_dir_ +
        " through vsk serve");
    built_disk disk = build_run_disk(scratch_->dir(), cfg_.quick);

    // The shell's status tells whether fio is installed. It only adds load: its files are not
    // compared with any log, so the run's verdicts need no fio.
    bool fio = agent::run_tool({"sh", "-c", "command -v fio"}).status == 0;
    std::string problems;
    {
        live_world w(scratch_->dir(), disk, cfg_.quick);
        try {
            say("vsk: vsk serve runs on " + w.run_dir() + "; partitions on loop devices:");
            for (auto &p : w.parts) {
                say("  " + p->name + ": " + p->loop + " over " + w.run_dir() + "/dev/" + p->name +
                    ", ext4 mounted at " + p->mnt);
                p->w->start();
                if (fio) {
                    std::string dir = p->mnt + "/fio";
                    ::mkdir(dir.c_str(), 0755);
                    // Small random direct writes into a 2 MiB file, repeated for up to an hour,
                    // far longer than the rounds should take; stop_writers() is what normally ends
                    // it.
                    p->fio = std::make_unique<agent::child_process>(std::vector<std::string>{
                        "fio", "--name=live", "--directory=" + dir, "--size=2M", "--rw=randwrite",
                        "--bs=4k", "--direct=1", "--ioengine=psync", "--fsync=16", "--time_based",
                        "--runtime=3600", "--output=/dev/null"});
                    w.record_child(p->fio->pid());
                }
            }
            say(std::string("vsk: writers running") + (fio ? " (and fio)" : ""));
            phase_hook("writers");
            for (const char *round : {"full", "inc1", "inc2"}) {
                // Each round after a round of new versions of every file (bounded), so each
                // backup has versions to tell apart.
                for (auto &p : w.parts) {
                    // Files are written in turn, so 2 * files completions give each file two new
                    // versions. With 6 files and 9 completed, the wait is for 21. It ends after
                    // some 10 s in any case, or at once when the writer has failed, and the backup
                    // is taken all the same.
                    std::uint64_t want = p->w->completed() + 2 * (std::uint64_t)p->w->files();
                    for (int i = 0; i < 1000 && p->w->completed() < want && p->w->error().empty();
                         i++) {
                        check_interrupt();
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
                // The last backup is taken of file systems that nobody writes to, so every file
                // should be found at the last version in its log, unlike in the two rounds before.
                if (std::string(round) == "inc2") {
                    for (auto &p : w.parts)
                        live_world::stop_writers(*p);
                    say("vsk: writers stopped for the last backup");
                }
                for (auto &p : w.parts)
                    backup(w, *p, round);
            }
            for (auto &p : w.parts)
                baseline(w, *p);
            // A writer that stopped early leaves less for the checks to compare, so its error
            // fails the run even if each backup passes.
            for (auto &p : w.parts)
                if (!p->w->error().empty()) {
                    say("vsk: the writer of " + p->name + " failed: " + p->w->error());
                    failed_++;
                }
        } catch (...) {
            // Called here and not left to the destructor, because the destructor drops the list of
            // problems. Its own teardown() then finds little or nothing left to do.
            problems = w.teardown();
            if (!problems.empty())
                say("vsk: " + problems);
            // Removing a directory tree with a file system still mounted in it would delete that
            // file system's files, so the scratch directory is kept until the mount is gone.
            if (!w.unmounted() && scratch_) {
                scratch_->keep();
                say("vsk: something is still mounted under " + scratch_->dir() + "; kept it");
            }
            throw;
        }
        problems = w.teardown();
        if (!w.unmounted())
            scratch_->keep();
        // The checks read the writers' logs; they live as long as the world does.
        if (!problems.empty()) {
            say("vsk: " + problems);
            // Listed as not done as well as counted, so the result names the unclean stop even
            // when every backup is good.
            not_done_.push_back("a clean stop: " + problems);
            failed_++;
        }
        // A row is matched to its partition by name, for the writer's file count and size. Rows
        // without a name have nothing to restore.
        for (live_row &r : rows_)
            if (!r.name.empty())
                for (auto &p : w.parts)
                    if (p->name == r.part)
                        check(r, *p->w);
    }
    print_result(true);
    say_verdict(failed_ != 0, not_done_);
    say("vsk: backups in " + repo_dir_ + "; see `vsk list --repo " + repo_dir_ + "`");
    return failed_ ? exit_check_failed : exit_ok;
}

} // namespace

// Names the first thing missing, worded to follow "needs", or gives "" when a live run can start.
// It has no lasting use for what it opens: the descriptors are closed again.
std::string live_unavailable()
{
    if (::geteuid() != 0)
        return "root";
    // Opened and not merely looked up, since a container may show the device and still refuse its
    // use.
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "a usable /dev/fuse";
    ::close(fd);
    // A free loop device found (made when none is free), which is all mounting needs.
    fd = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    bool loop = fd >= 0 && ::ioctl(fd, LOOP_CTL_GET_FREE) >= 0;
    if (fd >= 0)
        ::close(fd);
    if (!loop)
        return "loop devices (/dev/loop-control)";
    for (const char *tool : live_tools)
        if (agent::run_tool({"sh", "-c", std::string("command -v ") + tool}).status != 0)
            return std::string("the program ") + tool;
    return "";
}

// --live wins if both options are set, and it does not fall back: where something is missing,
// live_run() ends with an error. Only the choice without options falls back to the in-process run,
// and it says why.
int chosen_run(const run_config &config)
{
    if (config.live)
        return live_run(config);
    if (config.in_process)
        return default_run(config);
    std::string missing = live_unavailable();
    if (!missing.empty()) {
        say("vsk: the in-process run (the live run through vsk serve needs " + missing +
            "; --in-process picks this run, --live the other)");
        return default_run(config);
    }
    say("vsk: the live run: the disk served through vsk serve to this host's kernel "
        "(--in-process runs it all in this process)");
    return live_run(config);
}

// Turns every outcome of the run into an exit code. By the time a handler runs, unwinding has
// destroyed the live_world, so the daemon is stopped and the repository can be looked at.
int live_run(const run_config &config)
{
    live_runner r(config);
    int code;
    try {
        code = r.run();
    } catch (const agent::error &e) {
        if (e.code() == errc::interrupted) {
            // Asked before tidy(), which may remove the repository that this message speaks of.
            int n = r.kept();
            say("vsk: interrupted: writers stopped, file systems unmounted, loop devices "
                "detached, vsk serve stopped, scratch files removed; " +
                (n ? r.repo_dir() + " keeps this run's " + std::to_string(n) + " complete backups"
                   : std::string("no backup was complete")));
            code = exit_interrupted;
        } else {
            say("vsk: " + std::string(e.what()));
            code = exit_error;
        }
        // Printed as incomplete, with the rows gathered so far; those that were not reached by
        // check() show as not checked in the table.
        r.print_result(false);
    } catch (const std::exception &e) {
        say("vsk: " + std::string(e.what()));
        code = exit_error;
    }
    // Reached after success and after either handler, and last, because it removes the directories
    // the code above still reads.
    r.tidy();
    return code;
}

} // namespace vsk_tool
