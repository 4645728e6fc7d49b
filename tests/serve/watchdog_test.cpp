// vsk serve's watchdog over the bridge's workers: a request held in a worker (the test hook
// bridge-hold-at / bridge-hold-while) past a short bound is reported once in the log at
// warning level and listed in the status reply while it lasts.
//
// The held request is a read of the bridge's file by a thread of the test; the hold is
// released (its file removed) on every path before the daemon is stopped, the thread's wait is
// bounded, and a daemon that does not stop has its FUSE connection aborted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_fixture.h"
#include "serve/hostinfo.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace
{

using serve_test::read_file;

// The command's stdout (bounded to 30 s); its exit status in *status.
std::string run(const std::string &cmd, int *status = nullptr)
{
    std::FILE *p = ::popen(("timeout -k 5 30 " + cmd).c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int st = p ? ::pclose(p) : -1;
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return text;
}

std::size_t count(const std::string &text, const std::string &what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

constexpr std::uint64_t kHeldOffset = 3 << 20;

// The log's warnings about the held read (the age varies with the watchdog's period).
std::size_t warnings(const std::string &log, unsigned connection)
{
    std::regex line("vsk serve \\[warn\\] bridge worker [01] stuck for 0\\.[3-9] s on a read of "
                    "sda at offset 3145728, 4096 bytes \\(FUSE connection " +
                    std::to_string(connection) + "\\)\n");
    return (std::size_t)std::distance(std::sregex_iterator(log.begin(), log.end(), line),
                                      std::sregex_iterator());
}

class WatchdogTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "vsk serve's kernel tests need root (FUSE mounts)";
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "vsk serve's kernel tests need a usable /dev/fuse";
        char tmpl[] = "/tmp/vsk-watchdog-test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        run_ = dir_ + "/run";
        hold_ = dir_ + "/hold";
        log_ = dir_ + "/serve.log";
        std::string image = dir_ + "/disk.img";
        ASSERT_EQ(::truncate(image.c_str(), 0), -1); // not there yet
        int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
        ::close(fd);
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open((dir_ + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            std::string inject =
                "bridge-hold-at=" + std::to_string(kHeldOffset) + ",bridge-hold-while=" + hold_;
            ::setenv("VSK_TEST_INJECT", inject.c_str(), 1);
            // Two workers: the one that does not hold the read serves what else reaches the
            // bridge meanwhile (a child of the test closing its copy of the reader's file
            // descriptor sends a flush).
            ::execl(VSK_BINARY, VSK_BINARY, "serve", "--run-dir", run_.c_str(), "--disk",
                    image.c_str(), "--workers", "2", "--watchdog-ms", "300", "--log-file",
                    log_.c_str(), (char *)nullptr);
            ::_exit(127);
        }
        ASSERT_GT(pid_, 0);
        for (int i = 0;
             i < 300 && read_file(log_).find("ready: control socket") == std::string::npos; i++)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(read_file(log_).find("ready: control socket"), std::string::npos)
            << read_file(dir_ + "/daemon.out");
        struct stat st;
        ASSERT_EQ(::stat((run_ + "/dev").c_str(), &st), 0);
        connection_ = (major(st.st_dev) << 20) | minor(st.st_dev);
    }

    void TearDown() override
    {
        release();
        if (reader_.valid() && reader_.wait_for(10s) != std::future_status::ready) {
            abort_connection();
            reader_.wait_for(10s);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = -1;
            bool exited = false;
            for (int i = 0; i < 300 && !exited; i++) {
                exited = ::waitpid(pid_, &st, WNOHANG) == pid_;
                if (!exited)
                    std::this_thread::sleep_for(50ms);
            }
            if (!exited) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
            }
            EXPECT_TRUE(exited && WIFEXITED(st) && WEXITSTATUS(st) == 0) << read_file(log_);
        }
        if (!run_.empty() && vsk_serve::is_mountpoint(run_ + "/dev")) {
            abort_connection();
            run("umount -l '" + run_ + "/dev'");
        }
        if (!dir_.empty())
            run("rm -rf '" + dir_ + "'");
    }

    void hold()
    {
        std::ofstream(hold_) << "held\n";
    }
    void release()
    {
        if (!hold_.empty())
            ::unlink(hold_.c_str());
    }
    void abort_connection()
    {
        if (connection_)
            run("sh -c 'mountpoint -q /sys/fs/fuse/connections || mount -t fusectl fusectl "
                "/sys/fs/fuse/connections; echo 1 > /sys/fs/fuse/connections/" +
                std::to_string(connection_) + "/abort'");
    }

    // A read of the bridge's file at the held offset, in a thread of its own: its result.
    void start_read()
    {
        std::string file = run_ + "/dev/sda";
        reader_ = std::async(std::launch::async, [file] {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return (ssize_t)-1;
            char buf[4096];
            ssize_t n = ::pread(fd, buf, sizeof buf, (off_t)kHeldOffset);
            ::close(fd);
            return n;
        });
    }

    // Waits (bounded) until the log holds `n` copies of what, or n warnings of the held read.
    bool log_has(const std::string &what, std::size_t n)
    {
        for (int i = 0; i < 200; i++) {
            std::string log = read_file(log_);
            if ((what.empty() ? warnings(log, connection_) : count(log, what)) >= n)
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }

    json status()
    {
        int st = 0;
        std::string out =
            run(std::string(VSK_BINARY) + " status --json --run-dir '" + run_ + "'", &st);
        EXPECT_EQ(st, 0) << out;
        return json::parse(out, nullptr, false);
    }

    std::string dir_, run_, hold_, log_;
    pid_t pid_ = -1;
    unsigned connection_ = 0;
    std::future<ssize_t> reader_;
};

TEST_F(WatchdogTest, StuckRequestIsReportedOnceAndListedInStatus)
{
    json idle = status();
    ASSERT_TRUE(idle.contains("watchdog")) << idle.dump();
    EXPECT_EQ(idle["watchdog"]["bound_ms"], 300);
    EXPECT_TRUE(idle["watchdog"]["stuck"].empty());

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("held request " + std::to_string(round));
        hold();
        start_read();
        ASSERT_TRUE(log_has("", (std::size_t)round)) << read_file(log_);

        json s = status();
        ASSERT_EQ(s["watchdog"]["stuck"].size(), 1u) << s.dump();
        const json &r = s["watchdog"]["stuck"][0];
        EXPECT_EQ(r["op"], "read");
        EXPECT_EQ(r["file"], "sda");
        EXPECT_EQ(r["offset"], kHeldOffset);
        EXPECT_EQ(r["length"], 4096);
        EXPECT_GE(r["age_ms"].get<std::uint64_t>(), 300u);
        int worker = r["worker"];
        EXPECT_TRUE(worker == 0 || worker == 1) << worker;
        std::string text = run(std::string(VSK_BINARY) + " status --run-dir '" + run_ + "'");
        EXPECT_NE(text.find("stuck: bridge worker " + std::to_string(worker) +
                            ", read of sda at offset 3145728, 4096 bytes, for "),
                  std::string::npos)
            << text;

        // Still held for many more periods: the same request is not reported again.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(warnings(read_file(log_), connection_), (std::size_t)round) << read_file(log_);

        release();
        ASSERT_EQ(reader_.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(reader_.get(), 4096);
        EXPECT_TRUE(
            log_has(": the read of sda at offset 3145728 finished after", (std::size_t)round))
            << read_file(log_);
        EXPECT_TRUE(status()["watchdog"]["stuck"].empty());
    }
}

} // namespace
