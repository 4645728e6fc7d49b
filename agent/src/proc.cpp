// External tools: fork and exec with argument vectors.
#include "agent/proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/error.h"

extern char **environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2) // older headers lack it
#endif

namespace agent
{
namespace
{

std::atomic<bool (*)()> tool_cancel{nullptr};

// The pointers borrow from argv, which must outlive the result. The final null marks the end of
// the list for posix_spawn.
std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

[[noreturn]] void missing(const std::string &name)
{
    throw error(errc::tool, name + " is not installed or not in PATH; scripts/deps.sh installs it");
}

} // namespace

pid_t start_program(const std::vector<std::string> &argv, const start_options &o)
{
    int out_fd = o.out_fd;
    const std::string &input = o.input;
    if (argv.empty())
        throw error(errc::tool, "no program to run");
    std::string program = find_program(argv[0]);
    if (program.empty())
        missing(argv[0]);
    // Everything the child needs is made before the fork: between fork and exec it may only
    // make system calls (the agent has threads).
    std::vector<char *> cv = c_argv(argv);
    const char *in_path = input.empty() ? "/dev/null" : input.c_str();
    int report[2]; // the child's errno when it could not start the program
    if (::pipe2(report, O_CLOEXEC) < 0)
        throw system_error("pipe", errno);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw error(errc::tool, "cannot start " + argv[0] + ": " + std::strerror(err), err);
    }
    if (pid == 0) {
        // A process group of its own: a terminal's Ctrl-C reaches the agent, which stops its
        // tools in order, instead of killing a qemu-nbd under a backup being written. Killed
        // with the agent: a tool of a killed agent (a qemu-nbd still waiting for its client)
        // would otherwise live on.
        // A caller's blocked or ignored signals survive exec: a tool started from a thread
        // that blocks SIGTERM (the daemon's) would never end on one.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            ::sigaction(sig, &dfl, nullptr);
        int err = 0;
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
            err = errno;
        else if (::getppid() != parent)
            ::_exit(127); // the agent is gone already
        if (o.umask >= 0)
            ::umask((mode_t)o.umask);
        int in = err ? -1 : ::open(in_path, O_RDONLY);
        if (!err && (in < 0 || ::dup2(in, 0) < 0))
            err = errno;
        if (in > 2)
            ::close(in);
        if (!err && out_fd >= 0 && (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0))
            err = errno;
        if (!err) {
            // Nothing of the caller's stays open in it (a daemon's locks, /dev/fuse).
            ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(program.c_str(), cv.data(), environ);
            err = errno;
        }
        if (::write(report[1], &err, sizeof(err)) < 0) {
        }
        ::_exit(127);
    }
    ::close(report[1]);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n == (ssize_t)sizeof(err)) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (err == ENOENT)
            missing(argv[0]);
        throw error(errc::tool, "cannot start " + argv[0] + ": " + std::strerror(err), err);
    }
    return pid;
}

namespace
{

std::string joined(const std::vector<std::string> &argv)
{
    std::string s;
    for (const std::string &a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

} // namespace

int exit_status(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// mkfs.ext4, e2fsck and sfdisk live in the sbin directories, which a user's PATH may lack.
std::string find_program(const std::string &name)
{
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char *path = std::getenv("PATH");
    std::string p = std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos)
            end = p.size();
        std::string dir = p.substr(start, end - start);
        std::string full = dir + "/" + name;
        // Empty PATH entries are skipped, so the current directory is not searched through them.
        if (!dir.empty() && ::access(full.c_str(), X_OK) == 0)
            return full;
        start = end + 1;
    }
    return "";
}

void set_tool_cancel(bool (*cancelled)())
{
    tool_cancel = cancelled;
}

void require_tool(const std::string &name)
{
    if (find_program(name).empty())
        missing(name);
}

tool_result run_tool(const std::vector<std::string> &argv, const std::string &input)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        throw system_error("pipe", errno);
    pid_t pid;
    try {
        start_options o;
        o.out_fd = fds[1];
        o.input = input;
        pid = start_program(argv, o);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    tool_result r;
    char buf[4096];
    bool stopped = false;
    for (;;) {
        bool (*cancel)() = tool_cancel.load();
        if (cancel && !stopped && cancel()) {
            ::kill(-pid, SIGTERM);
            stopped = true;
        }
        struct pollfd pfd = {fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, 50);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.output.append(buf, (std::size_t)n);
    }
    ::close(fds[0]);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = exit_status(st);
    if (stopped)
        throw error(errc::interrupted, argv[0] + " stopped: interrupted");
    return r;
}

std::string run_tool_checked(const std::vector<std::string> &argv, const std::string &input)
{
    tool_result r = run_tool(argv, input);
    if (r.status != 0)
        throw error(errc::tool, joined(argv) + " failed (status " + std::to_string(r.status) +
                                    "): " + r.output);
    return r.output;
}

child_process::child_process(const std::vector<std::string> &argv)
{
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    try {
        start_options o;
        o.out_fd = null_fd;
        pid_ = start_program(argv, o);
    } catch (...) {
        if (null_fd >= 0)
            ::close(null_fd);
        throw;
    }
    if (null_fd >= 0)
        ::close(null_fd);
}

child_process::~child_process()
{
    stop();
}

int child_process::wait()
{
    if (pid_ < 0)
        return status_;
    int st;
    while (::waitpid(pid_, &st, 0) < 0) {
        if (errno != EINTR) {
            pid_ = -1;
            return status_;
        }
    }
    status_ = exit_status(st);
    pid_ = -1;
    return status_;
}

bool child_process::exited(int *status)
{
    if (pid_ < 0) {
        *status = status_;
        return true;
    }
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = exit_status(st);
        pid_ = -1;
        *status = status_;
        return true;
    }
    return false;
}

// Bounded: a tool that does not end within 5 s of SIGTERM is killed with its process group.
void child_process::stop()
{
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);
    int st;
    for (int i = 0; i < 500; i++) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = exit_status(st);
            pid_ = -1;
            return;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(-pid_, SIGKILL); // its group: what it started goes with it
    wait();
}

} // namespace agent
