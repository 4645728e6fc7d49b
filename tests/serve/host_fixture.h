// What the kernel-label tests of vsk serve share: bounded shell commands, and a fixture that
// serves a 64 MiB GPT image (sda1 32 MiB, sda2 the rest) from its own daemon and takes away on
// every path what a test made: thaw, umount, device-mapper devices, losetup -d, the daemon
// stopped (kill -9 after a bounded wait, then its FUSE connection aborted and the bridge
// unmounted), its directory under /tmp (never under a bridge) removed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serve/hostinfo.h"

namespace serve_test
{
using namespace std::chrono_literals;

inline std::string shq(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command with a time bound; its status, and its output (stdout and stderr).
inline int sh(const std::string &cmd, std::string *out = nullptr, int seconds = 60)
{
    std::string full = "timeout -k 5 " + std::to_string(seconds) + " bash -c " + shq(cmd) + " 2>&1";
    std::FILE *p = ::popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = ::pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The names in a directory, sorted, joined by spaces.
inline std::string listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

class HostTest : public testing::Test
{
  protected:
    // Who is tested, for the skip messages, and the test directory's name.
    virtual std::string subject() const
    {
        return "vsk serve";
    }
    virtual std::string tmp_prefix() const
    {
        return "vsk-serve-test";
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << subject() << "'s kernel tests need root (FUSE mounts, loop devices)";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << subject() << "'s kernel tests need a usable /dev/fuse";
        if (::access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << subject() << "'s kernel tests need loop devices (/dev/loop-control)";
        for (const char *tool : {"losetup", "mkfs.ext4", "sfdisk", "debugfs", "mount"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << subject() << "'s kernel tests need " << tool;
        std::string tmpl = "/tmp/" + tmp_prefix() + ".XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        run_ = dir_ + "/run";
        image_ = dir_ + "/disk.img";
        ASSERT_EQ(sh("truncate -s 64M " + shq(image_) +
                     " && printf 'label: gpt\\n,32M\\n,\\n' | sfdisk -q " + shq(image_)),
                  0);
    }

    void TearDown() override
    {
        for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it)
            sh("fsfreeze -u " + shq(*it));
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            if (vsk_serve::is_mountpoint(*it) && sh("umount " + shq(*it), nullptr, 20) != 0)
                sh("umount -l " + shq(*it));
        for (const std::string &dm : dms_)
            sh("dmsetup remove --retry " + shq(dm), nullptr, 20);
        // A mount namespace's mounts go with its last process.
        for (pid_t p : namespaces_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) {
            sh("losetup -d " + shq(*it), nullptr, 20);
            wait_detached(*it);
        }
        stop_daemon_hard();
        after_daemon();
        if (!dir_.empty())
            sh("rm -rf " + shq(dir_));
    }
    // Called by TearDown once the daemon is gone, before the directory is removed.
    virtual void after_daemon() {}

    std::vector<std::string> daemon_args() const
    {
        return {VSK_BINARY, "serve",     "--run-dir", run_,         "--disk",
                image_,     "--workers", "4",         "--log-file", dir_ + "/serve.log"};
    }

    // Starts a program (with PATH set to path when not empty); returns its pid, or -1 when it
    // exited. With wait_ready, waits (bounded) until the log says the daemon is ready, or it
    // exits.
    pid_t spawn(const std::vector<std::string> &args, const std::string &log, bool wait_ready,
                const std::string &path = "")
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (!path.empty())
                ::setenv("PATH", path.c_str(), 1);
            std::vector<char *> argv;
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (!wait_ready)
            return pid;
        for (int i = 0; i < 300; i++) {
            if (read_file(log).find("ready: control socket") != std::string::npos)
                return pid;
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid)
                return -1;
            std::this_thread::sleep_for(50ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }

    // The daemon of daemon_args() (PATH set to path when not empty), ready; false when it did
    // not get ready.
    bool launch(const std::string &path = "")
    {
        pid_ = spawn(daemon_args(), dir_ + "/daemon.log", true, path);
        struct stat st;
        if (pid_ <= 0 || ::stat((run_ + "/dev").c_str(), &st) != 0)
            return false;
        connection_ = (major(st.st_dev) << 20) | minor(st.st_dev);
        return true;
    }

    // The daemon's exit status after a signal, waiting at most `seconds`; -2 on timeout.
    int wait_exit(pid_t pid, int seconds)
    {
        for (int i = 0; i < seconds * 20; i++) {
            int st;
            if (::waitpid(pid, &st, WNOHANG) == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(50ms);
        }
        return -2;
    }

    void stop_daemon_hard()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = wait_exit(pid_, 15);
            if (st == -2) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            // Every scenario ends with a clean stop (a sanitizer's report fails it too).
            EXPECT_EQ(st, 0) << read_file(dir_ + "/daemon.log");
            pid_ = -1;
        }
        if (!run_.empty() && vsk_serve::is_mountpoint(run_ + "/dev")) {
            if (connection_)
                sh("mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl "
                   "/sys/fs/fuse/connections; echo 1 > /sys/fs/fuse/connections/" +
                   std::to_string(connection_) + "/abort");
            sh("fusermount3 -u " + shq(run_ + "/dev") + " || umount -l " + shq(run_ + "/dev"));
        }
    }

    std::string loop(const std::string &file, bool read_only = false)
    {
        std::string out;
        int st = sh(std::string("losetup --direct-io=on ") + (read_only ? "-r " : "") +
                        "-f --show " + shq(file),
                    &out, 20);
        if (st != 0)
            return "";
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        loops_.push_back(out);
        return out;
    }

    // A loop device over file with a new ext4 (4 KiB blocks) on it; "" (and a failure) when
    // either step fails.
    std::string fresh_ext4(const std::string &file)
    {
        std::string l = loop(file, false);
        if (l.empty() || sh("mkfs.ext4 -q -F -b 4096 " + shq(l)) != 0) {
            ADD_FAILURE() << "no ext4 on a loop device over " << file;
            return "";
        }
        return l;
    }

    void detach(const std::string &dev)
    {
        ASSERT_EQ(sh("losetup -d " + shq(dev), nullptr, 20), 0);
        loops_.erase(std::find(loops_.begin(), loops_.end(), dev));
        wait_detached(dev);
    }

    // The loop device lets go of its file asynchronously (a probe may still hold it open):
    // the daemon, which refuses to stop while one is attached, must not see it (bounded, 5 s).
    static void wait_detached(const std::string &dev)
    {
        std::string backing = "/sys/block/" + dev.substr(5) + "/loop/backing_file";
        for (int i = 0; i < 250 && ::access(backing.c_str(), F_OK) == 0; i++)
            std::this_thread::sleep_for(20ms);
    }

    std::string mount(const std::string &dev, const std::string &name, const std::string &opts = "")
    {
        std::string point = dir_ + "/" + name;
        ::mkdir(point.c_str(), 0700);
        std::string out;
        if (sh("mount " + (opts.empty() ? "" : "-o " + opts + " ") + shq(dev) + " " + shq(point),
               &out, 20) != 0) {
            ADD_FAILURE() << "mount " << dev << ": " << out;
            return "";
        }
        mounts_.push_back(point);
        return point;
    }

    void umount(const std::string &point)
    {
        ASSERT_EQ(sh("umount " + shq(point), nullptr, 20), 0);
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), point));
    }

    std::string dir_, run_, image_;
    pid_t pid_ = -1;
    unsigned connection_ = 0;
    std::vector<std::string> loops_, mounts_, frozen_;
    std::vector<std::string> dms_;  // device-mapper devices this test made
    std::vector<pid_t> namespaces_; // processes holding mount namespaces this test made
};

} // namespace serve_test
