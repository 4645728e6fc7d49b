// A live run's record of what it set up on the host, its undoing, and the guardian that undoes
// it when the run dies.
#include "leftovers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "serve/hostinfo.h"

namespace vsk_tool
{
namespace
{

std::string first_line(const std::string &path)
{
    return vsk_serve::read_line_of(path);
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whether pid is a live (not a zombie) process whose command line holds every one of words.
bool process_is(pid_t pid, const std::vector<std::string> &words)
{
    if (pid <= 1)
        return false;
    std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() ||
        stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string cmd = ss.str();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    for (const std::string &w : words)
        if (cmd.find(w) == std::string::npos)
            return false;
    return true;
}

// Waits up to ms for the process to be gone (or a zombie); whether it is.
bool wait_gone(pid_t pid, const std::vector<std::string> &words, int ms)
{
    for (int i = 0; i < ms / 20; i++) {
        // A child of the caller (the run undoing its own) is reaped here.
        ::waitpid(pid, nullptr, WNOHANG);
        if (!process_is(pid, words))
            return true;
        sleep_ms(20);
    }
    return !process_is(pid, words);
}

struct loop_record {
    std::string dev, backing;
    std::string diskseq; // empty in a record written before it was kept
};

struct record {
    std::string run_dir;
    pid_t daemon = -1;
    unsigned connection = 0;
    std::vector<loop_record> loops;
    std::vector<pid_t> children;
};

record read_record(const std::string &scratch)
{
    record r;
    std::ifstream in(scratch + "/" + live_record_name);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key;
        f >> key;
        if (key == "run")
            f >> r.run_dir;
        else if (key == "daemon")
            f >> r.daemon;
        else if (key == "bridge")
            f >> r.connection;
        else if (key == "loop") {
            loop_record l;
            f >> l.dev >> l.backing >> l.diskseq;
            if (l.dev.rfind("/dev/loop", 0) == 0)
                r.loops.push_back(l);
        } else if (key == "child") {
            pid_t p = -1;
            f >> p;
            r.children.push_back(p);
        }
    }
    return r;
}

// In a child before exec: its standard input and output are /dev/null.
void stdio_to_null()
{
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
}

} // namespace

std::string loop_diskseq(const std::string &dev)
{
    if (dev.rfind("/dev/", 0) != 0)
        return "";
    return first_line("/sys/block/" + dev.substr(5) + "/diskseq");
}

int run_bounded(const std::vector<std::string> &argv, int seconds)
{
    std::vector<char *> a;
    for (const std::string &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        ::setpgid(0, 0);
        stdio_to_null();
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    for (int i = 0; i < seconds * 50; i++) {
        int st;
        if (::waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        sleep_ms(20);
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

void record_live(const std::string &scratch, const std::string &line)
{
    std::string path = scratch + "/" + live_record_name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) == (ssize_t)l.size())
        ::fdatasync(fd);
    ::close(fd);
}

bool mounted_below(const std::string &dir)
{
    return !vsk_serve::mounts_below(dir).empty();
}

std::vector<std::string> undo_live(const std::string &scratch, std::string *problems)
{
    std::vector<std::string> done;
    problems->clear();
    auto note = [problems](const std::string &s) {
        *problems += (problems->empty() ? "" : "; ") + s;
    };
    record r = read_record(scratch);
    std::string bridge = r.run_dir.empty() ? scratch + "/run/dev" : r.run_dir + "/dev";

    // Writers first: a mount with a program in it cannot be unmounted. Those recorded, and
    // what they forked (fio's jobs): every process naming the scratch directory but the
    // daemon and the guardian.
    auto stop_writers = [&] {
        std::vector<pid_t> writers = r.children;
        if (DIR *d = ::opendir("/proc")) {
            while (struct dirent *e = ::readdir(d)) {
                pid_t p = (pid_t)std::atoi(e->d_name);
                if (p <= 1 || p == ::getpid() || p == r.daemon || !process_is(p, {scratch}) ||
                    process_is(p, {"live-guard"}) || process_is(p, {"serve", "--run-dir"}))
                    continue;
                if (std::find(writers.begin(), writers.end(), p) == writers.end())
                    writers.push_back(p);
            }
            ::closedir(d);
        }
        for (pid_t p : writers)
            if (process_is(p, {scratch}))
                ::kill(p, SIGKILL);
        for (pid_t p : writers) {
            if (!process_is(p, {scratch}))
                continue;
            if (wait_gone(p, {scratch}, 5000))
                done.push_back("stopped process " + std::to_string(p));
            else
                note("process " + std::to_string(p) + " did not end after SIGKILL");
        }
    };
    stop_writers();

    for (const std::string &m : vsk_serve::mounts_below(scratch)) {
        if (m == bridge)
            continue;
        if (run_bounded({"umount", "--", m}, 30) == 0) {
            done.push_back("unmounted " + m);
            continue;
        }
        // A writer that was still starting when they were stopped (not yet named by its
        // command line) may hold it.
        stop_writers();
        if (run_bounded({"umount", "--", m}, 30) == 0) {
            done.push_back("unmounted " + m);
            continue;
        }
        if (run_bounded({"umount", "-l", "--", m}, 20) == 0)
            done.push_back("unmounted " + m + " lazily (it was busy)");
        else
            note("cannot unmount " + m);
    }

    // The loop devices over the bridge's files: those recorded (whose file shows without
    // the bridge's directory once the bridge is gone) and any the bridge still shows.
    std::vector<std::string> loops;
    for (const loop_record &l : r.loops) {
        std::string now = first_line("/sys/block/" + l.dev.substr(5) + "/loop/backing_file");
        std::string base = l.backing.substr(l.backing.find_last_of('/') + 1);
        // Another attachment of the same number (a new sequence number) is not ours.
        bool same = l.diskseq.empty() || loop_diskseq(l.dev) == l.diskseq;
        if (!now.empty() && same && (now == l.backing || now == "/" + base))
            loops.push_back(l.dev);
    }
    for (const vsk_serve::loop_user &u : vsk_serve::loops_over(bridge))
        if (std::find(loops.begin(), loops.end(), u.loop) == loops.end())
            loops.push_back(u.loop);
    for (const std::string &dev : loops) {
        run_bounded({"losetup", "-d", dev}, 20);
        // The device lets go of its file asynchronously; the daemon will not stop before.
        std::string backing = "/sys/block/" + dev.substr(5) + "/loop/backing_file";
        for (int i = 0; i < 500 && ::access(backing.c_str(), F_OK) == 0; i++)
            sleep_ms(20);
        if (::access(backing.c_str(), F_OK) == 0)
            note("cannot detach " + dev);
        else
            done.push_back("detached " + dev);
    }

    std::vector<std::string> daemon_words = {"serve", bridge.substr(0, bridge.size() - 4)};
    if (process_is(r.daemon, daemon_words)) {
        ::kill(r.daemon, SIGTERM);
        if (wait_gone(r.daemon, daemon_words, 30000)) {
            done.push_back("stopped vsk serve (" + std::to_string(r.daemon) + ")");
        } else {
            ::kill(r.daemon, SIGKILL);
            if (wait_gone(r.daemon, daemon_words, 10000))
                done.push_back("killed vsk serve (" + std::to_string(r.daemon) +
                               "), which did not stop in 30 s");
            else
                note("vsk serve (" + std::to_string(r.daemon) + ") did not end after SIGKILL");
        }
    }

    if (vsk_serve::is_mountpoint(bridge)) {
        // Its daemon is gone: requests to it would wait for ever.
        if (r.connection) {
            if (!vsk_serve::is_mountpoint("/sys/fs/fuse/connections"))
                run_bounded({"mount", "-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"}, 10);
            std::ofstream("/sys/fs/fuse/connections/" + std::to_string(r.connection) + "/abort")
                << "1";
        }
        if (run_bounded({"umount", "--", bridge}, 20) == 0 ||
            run_bounded({"umount", "-l", "--", bridge}, 20) == 0)
            done.push_back("unmounted the bridge " + bridge);
        else
            note("cannot unmount the bridge " + bridge);
    }
    if (problems->empty())
        ::unlink((scratch + "/" + live_record_name).c_str());
    return done;
}

int live_guard_main(const std::string &scratch)
{
    std::string said;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(3, buf, sizeof buf);
        if (n > 0) {
            said.append(buf, (std::size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(3);
    // Held until the end, by this process alone.
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    if (said.find("done\n") != std::string::npos)
        return 0;
    // The run died. Its lock on the owner file is free now; holding it while undoing keeps
    // the next run and `vsk cleanup` from removing the directory under the undoing.
    int fd = ::open((scratch + "/owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    for (int i = 0; fd >= 0 && i < 500 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; i++)
        sleep_ms(20);
    std::string problems;
    std::vector<std::string> done = undo_live(scratch, &problems);
    std::FILE *log = std::fopen((scratch + "/guard.log").c_str(), "a");
    if (log) {
        std::fprintf(log, "the run died; undoing what it set up\n");
        for (const std::string &d : done)
            std::fprintf(log, "%s\n", d.c_str());
        if (!problems.empty())
            std::fprintf(log, "left: %s\n", problems.c_str());
        std::fclose(log);
    }
    if (fd >= 0)
        ::close(fd);
    return problems.empty() ? 0 : 1;
}

live_guard start_live_guard(const std::string &scratch)
{
    live_guard g;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return g;
    self[n] = 0;
    // Made before the fork: the child of a threaded process may only call what is safe in a
    // signal handler until it execs.
    std::string prog = self, sub = "live-guard";
    std::vector<char *> argv = {prog.data(), sub.data(), const_cast<char *>(scratch.c_str()),
                                nullptr};
    int p[2], q[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return g;
    if (::pipe2(q, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(p[0]);
        ::close(p[1]);
        errno = err;
        return g;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        for (int fd : {p[0], p[1], q[0], q[1]})
            ::close(fd);
        errno = err;
        return g;
    }
    if (pid == 0) {
        // Its own session: a terminal's signals to the run's group do not reach it, and
        // those sent to it are ignored; only SIGKILL ends it before its work is done. A
        // grandchild, which init reaps: it outlives the run by design.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
            ::signal(sig, SIG_IGN);
        // Its paths are absolute; it holds no file system up by its working directory.
        if (::chdir("/") != 0)
            ::_exit(127);
        // Without close-on-exec; 3 and 4 are free (the run's own descriptors close on exec).
        int r = ::fcntl(p[0], F_DUPFD_CLOEXEC, 10), w = ::fcntl(q[1], F_DUPFD_CLOEXEC, 10);
        ::dup2(r, 3);
        ::dup2(w, 4);
        stdio_to_null();
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(p[0]);
    ::close(q[1]);
    ::waitpid(pid, nullptr, 0);
    g.tell = p[1];
    g.alive = q[0];
    return g;
}

void end_live_guard(live_guard &g, bool done)
{
    if (g.tell >= 0) {
        if (done && ::write(g.tell, "done\n", 5) != 5)
            done = false;
        ::close(g.tell);
        g.tell = -1;
    }
    if (g.alive >= 0) {
        struct pollfd p = {g.alive, POLLIN, 0};
        char c;
        for (int i = 0; done && i < 100; i++)
            if (::poll(&p, 1, 100) > 0 && ::read(g.alive, &c, 1) <= 0)
                break;
        ::close(g.alive);
        g.alive = -1;
    }
}

} // namespace vsk_tool
