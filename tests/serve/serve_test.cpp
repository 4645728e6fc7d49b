// vsk serve with the host's kernel: the bridge's files, loop devices and ext4 over them, a
// session's snapshot file, the control protocol, the run directory's lock and the shutdown.
//
// Every test makes its own directory under /tmp (never under a bridge), starts its own daemon
// and undoes on every path what it made: thaw, umount, losetup -d, the daemon stopped (kill -9
// after a bounded wait, then its FUSE connection aborted and the mount taken away).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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
using namespace serve_test;

class ServeTest : public HostTest
{
  protected:
    void start_daemon()
    {
        ASSERT_TRUE(launch()) << read_file(dir_ + "/daemon.log");
    }

    std::string vsk(const std::string &args, int *status = nullptr)
    {
        std::string out;
        int st = sh(shq(VSK_BINARY) + " " + args, &out);
        if (status)
            *status = st;
        return out;
    }

    // A session started on device freezes and thaws mnt (the host's mount on loop), and is
    // stopped again.
    void start_freezes_and_stop(const std::string &device, const std::string &mnt,
                                const std::string &loop)
    {
        int status = 0;
        std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " " + device, &status);
        ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
        std::string log = read_file(dir_ + "/daemon.log");
        EXPECT_NE(log.find("froze " + mnt + " on " + loop + " over " + device), std::string::npos)
            << log;
        EXPECT_NE(log.find("thawed " + mnt + " (over " + device + ")"), std::string::npos) << log;
        int id = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), ("session %d on " + device + ":").c_str(), &id), 1)
            << out;
        vsk("stop-session --run-dir " + shq(run_) + " " + std::to_string(id), &status);
        EXPECT_EQ(status, 0);
    }

    // A file of the partition's ext4 read out of the image by debugfs (the daemon stopped or
    // the file system written back).
    std::string debugfs_cat(const std::string &image, std::uint64_t offset_mib,
                            std::uint64_t size_mib, const std::string &file)
    {
        std::string part = dir_ + "/part.extract";
        sh("dd if=" + shq(image) + " of=" + shq(part) + " bs=1M skip=" +
           std::to_string(offset_mib) + " count=" + std::to_string(size_mib) + " status=none");
        std::string out;
        sh("debugfs -R " + shq("cat " + file) + " " + shq(part) + " 2>/dev/null", &out);
        ::unlink(part.c_str());
        return out;
    }
};

// Requests on the control socket, one line each, with a bounded wait for each reply.
class control_client
{
  public:
    explicit control_client(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un a;
        std::memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::connect(fd_, (struct sockaddr *)&a, sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~control_client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const
    {
        return fd_ >= 0;
    }
    // The reply line parsed; a discarded value on timeout or close.
    json ask(const std::string &line)
    {
        std::string l = line + "\n";
        if (::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != (ssize_t)l.size())
            return json::value_t::discarded;
        return next();
    }
    // The next line from the daemon.
    json next()
    {
        for (;;) {
            std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string r = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return json::parse(r, nullptr, false);
            }
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return json::value_t::discarded;
            char b[4096];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0)
                return json::value_t::discarded;
            buf_.append(b, (std::size_t)n);
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

TEST_F(ServeTest, WritesThroughTheBridgeAndThroughExt4OnLoopLandInTheImage)
{
    start_daemon();
    std::string dev = run_ + "/dev";
    struct stat st;
    ASSERT_EQ(::stat((dev + "/sda1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32 << 20);
    ASSERT_EQ(::stat((dev + "/sda2").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 30 << 20); // the rest, less the backup GPT, to a whole MiB
    ASSERT_EQ(::stat((dev + "/sda").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_EQ(listing(dev), "sda sda1 sda2");

    // A partition's file writes the partition's sectors: 1 MiB of it at 2 MiB lands at
    // 3 MiB of the image.
    std::string pat = dir_ + "/pattern";
    ASSERT_EQ(sh("head -c 1048576 /dev/urandom > " + shq(pat)), 0);
    ASSERT_EQ(sh("dd if=" + shq(pat) + " of=" + shq(dev + "/sda1") +
                 " bs=64k seek=32 conv=notrunc,fsync status=none"),
              0);
    EXPECT_EQ(
        sh("cmp " + shq(pat) + " <(dd if=" + shq(image_) + " bs=1M skip=3 count=1 status=none)"),
        0);
    // Read back through the whole disk's file, from an offset inside a sector.
    EXPECT_EQ(sh("cmp <(tail -c +1001 " + shq(pat) +
                 " | head -c 5000) <(dd if=" + shq(dev + "/sda") +
                 " iflag=skip_bytes,count_bytes skip=$((3145728 + 1000)) "
                 "count=5000 bs=4096 status=none)"),
              0);
    // Whole sectors only for writes, as on a block device.
    std::string out;
    EXPECT_NE(sh("dd if=" + shq(pat) + " of=" + shq(dev + "/sda2") +
                     " bs=100 count=1 conv=notrunc status=none",
                 &out),
              0);
    EXPECT_NE(out.find("Invalid argument"), std::string::npos) << out;
    // A punched hole reads as zeros (a discard of the image disk).
    ASSERT_EQ(sh("fallocate -p -o 2097152 -l 65536 " + shq(dev + "/sda1")), 0);
    EXPECT_EQ(sh("cmp <(head -c 65536 /dev/zero) <(dd if=" + shq(image_) +
                 " bs=64k skip=48 count=1 status=none)"),
              0);
    // So does a zeroed range (a write-zeroes), with the data around it untouched.
    ASSERT_EQ(sh("fallocate -z -o 2621440 -l 4096 " + shq(dev + "/sda1")), 0);
    EXPECT_EQ(sh("cmp <(head -c 4096 /dev/zero) <(dd if=" + shq(image_) +
                 " bs=4096 skip=896 count=1 status=none)"),
              0);
    EXPECT_EQ(sh("cmp <(tail -c +528385 " + shq(pat) + " | head -c 4096) <(dd if=" + shq(image_) +
                 " bs=4096 skip=897 count=1 status=none)"),
              0);
    // fsync is answered (a flush of the device).
    EXPECT_EQ(sh("dd if=/dev/zero of=" + shq(dev + "/sda1") +
                 " bs=4096 count=0 conv=notrunc,fsync status=none"),
              0);

    // ext4 on a loop device over the partition's file, a file written and synced.
    std::string l = loop(dev + "/sda1", false);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(read_file("/sys/block/" + l.substr(5) + "/loop/dio"), "1\n");
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(l)), 0);
    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    ASSERT_EQ(sh("echo 'through the bridge' > " + shq(mnt + "/hello.txt") + " && sync"), 0);
    umount(mnt);
    detach(l);
    EXPECT_EQ(debugfs_cat(image_, 1, 32, "/hello.txt"), "through the bridge\n");

    // Change tracking saw the writes of the partition and the state file keeps them.
    int status = 0;
    std::string js = vsk("status --json --run-dir " + shq(run_), &status);
    ASSERT_EQ(status, 0) << js;
    json j = json::parse(js);
    EXPECT_EQ(j["disks"][0]["partitions"][0]["name"], "sda1");
    EXPECT_EQ(j["disks"][0]["image"], image_);
    EXPECT_EQ(j["disks"][0]["partitions"][1]["tracking"]["changed_sectors"], 0);
}

TEST_F(ServeTest, ABlockDeviceIsServedWithItsPartitions)
{
    std::string disk = loop(image_, false);
    ASSERT_FALSE(disk.empty());
    image_ = disk; // the daemon's --disk
    start_daemon();
    EXPECT_EQ(listing(run_ + "/dev"), "sda sda1 sda2");
    std::string pat = dir_ + "/pattern";
    ASSERT_EQ(sh("head -c 8192 /dev/urandom > " + shq(pat)), 0);
    ASSERT_EQ(sh("dd if=" + shq(pat) + " of=" + shq(run_ + "/dev/sda2") +
                 " bs=4096 seek=2 conv=notrunc status=none"),
              0);
    // sda2 starts at 33 MiB of the disk.
    EXPECT_EQ(sh("cmp " + shq(pat) + " <(dd if=" + shq(disk) +
                 " bs=4096 skip=$((33 * 256 + 2)) count=2 iflag=direct status=none)"),
              0);
}

TEST_F(ServeTest, SnapshotFileShowsTheFrozenFileSystem)
{
    start_daemon();
    std::string dev = run_ + "/dev";
    std::string l = fresh_ext4(dev + "/sda1");
    ASSERT_FALSE(l.empty());
    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    ASSERT_EQ(sh("echo before > " + shq(mnt + "/a.txt") + " && sync"), 0);

    // A backing file on the file system the bridge serves is refused.
    int status = 0;
    std::string out =
        vsk("snapshot-start --run-dir " + shq(run_) + " sda2 --backing-file " + shq(mnt + "/x.cow"),
            &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(
        out.find("refusing the backing file: " + mnt + "/x.cow lies on a file system on " + l),
        std::string::npos)
        << out;

    // Written, not synced: the freeze of the host's file system writes it back into the
    // snapshot.
    ASSERT_EQ(sh("echo pending > " + shq(mnt + "/p.txt")), 0);
    out = vsk("snapshot-start --run-dir " + shq(run_) + " sda1", &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    std::string log = read_file(dir_ + "/daemon.log");
    EXPECT_NE(log.find("froze " + mnt + " on " + l + " over sda1"), std::string::npos) << log;
    EXPECT_NE(log.find("thawed " + mnt + " (over sda1)"), std::string::npos) << log;
    int session_id = 0;
    char path[4096] = "";
    ASSERT_EQ(std::sscanf(out.c_str(), "session %d on sda1: %4095s", &session_id, path), 2) << out;
    std::string id = std::to_string(session_id), snap = path;
    EXPECT_EQ(snap, dev + "/vsk" + id);
    struct stat st;
    ASSERT_EQ(::stat(snap.c_str(), &st), 0);
    EXPECT_EQ(listing(dev), "sda sda1 sda2 vsk" + id);
    EXPECT_EQ(st.st_mode & 0777, 0400u);
    EXPECT_EQ(st.st_size, 32 << 20);

    ASSERT_EQ(sh("echo after > " + shq(mnt + "/a.txt") + " && echo new > " + shq(mnt + "/b.txt") +
                 " && sync"),
              0);
    // The snapshot file refuses writes.
    EXPECT_NE(sh("dd if=/dev/zero of=" + shq(snap) + " bs=4096 count=1 conv=notrunc status=none"),
              0);
    // Frozen clean: the snapshot's file system needs no journal replay.
    EXPECT_EQ(sh("e2fsck -fn " + shq(snap), &out), 0) << out;
    std::string sl = loop(snap, true);
    ASSERT_FALSE(sl.empty());
    std::string smnt = mount(sl, "snap", "ro,noload");
    ASSERT_FALSE(smnt.empty());
    EXPECT_EQ(read_file(smnt + "/a.txt"), "before\n");
    EXPECT_EQ(read_file(smnt + "/p.txt"), "pending\n");
    EXPECT_NE(::access((smnt + "/b.txt").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(mnt + "/a.txt"), "after\n");

    out = vsk("sessions --run-dir " + shq(run_), &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("vsk" + id + " on sda1 (/dev/sda1), block size 4096, healthy"),
              std::string::npos)
        << out;
    // The kernel log, with levels; a level filter leaves out what is below it.
    out = vsk("log --run-dir " + shq(run_), &status);
    EXPECT_EQ(status, 0);
    // Every line is "[seconds.micros] <level> text"; the driver's start wrote info lines.
    std::istringstream lines(out);
    std::string line;
    int info = 0, lines_seen = 0;
    while (std::getline(lines, line)) {
        double t = 0;
        char lvl[16] = "";
        int used = 0;
        lines_seen++;
        EXPECT_EQ(std::sscanf(line.c_str(), "[%lf] <%15[a-z]> %n", &t, lvl, &used), 2) << line;
        EXPECT_EQ(line.find('.'), line.find(']') - 7) << line; // six digits after the point
        info += std::string(lvl) == "info" && used > 0;
    }
    EXPECT_GT(lines_seen, 0);
    EXPECT_GT(info, 0) << out;
    // Following: what is there, then it waits for more (ended here by the time bound: 124).
    EXPECT_EQ(sh("timeout -s INT 1 " + shq(VSK_BINARY) + " log --follow --run-dir " + shq(run_) +
                 " > " + shq(dir_ + "/follow.txt")),
              124);
    EXPECT_NE(read_file(dir_ + "/follow.txt").find("<info>"), std::string::npos);
    out = vsk("log --run-dir " + shq(run_) + " --level warn", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("<info>"), std::string::npos) << out;

    // Not stopped under its loop device.
    out = vsk("stop-session --run-dir " + shq(run_) + " " + id, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "vsk: vsk" + id + " is in use: " + sl + " is attached to it; detach it first\n");
    EXPECT_EQ(read_file(smnt + "/a.txt"), "before\n");
    umount(smnt);
    detach(sl);
    out = vsk("stop-session --run-dir " + shq(run_) + " " + id, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(::access(snap.c_str(), F_OK), 0);
    EXPECT_EQ(listing(dev), "sda sda1 sda2");
    out = vsk("sessions --run-dir " + shq(run_), &status);
    EXPECT_EQ(out, "no sessions\n");
    // The writes after the session's start were drained into the state file, and the daemon's
    // log file has what it wrote to stderr.
    json state = json::parse(read_file(run_ + "/state.json"), nullptr, false);
    ASSERT_FALSE(state.is_discarded());
    bool sda1 = false;
    for (const json &d : state["devices"])
        sda1 |= !d["changed"].empty();
    EXPECT_TRUE(sda1) << state.dump();
    json js = json::parse(vsk("status --json --run-dir " + shq(run_)), nullptr, false);
    ASSERT_FALSE(js.is_discarded());
    EXPECT_GT(js["disks"][0]["partitions"][0]["tracking"]["changed_sectors"].get<long>(), 0);
    EXPECT_NE(read_file(dir_ + "/serve.log").find("session " + id + " on sda1 stopped"),
              std::string::npos);
}

TEST_F(ServeTest, AFileSystemTheUserFrozeStaysFrozenAndTheSessionStarts)
{
    start_daemon();
    std::string l = loop(run_ + "/dev/sda1", false);
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(l)), 0);
    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    ASSERT_EQ(sh("fsfreeze -f " + shq(mnt)), 0);
    frozen_.push_back(mnt);
    int status = 0;
    std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " sda1", &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    std::string log = read_file(dir_ + "/daemon.log");
    EXPECT_NE(log.find(mnt + " on " + l + " over sda1 is not frozen: FIFREEZE on " + mnt +
                       ": Device or resource busy"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("thawed " + mnt), std::string::npos) << log;
    out = vsk("stop-session --run-dir " + shq(run_) + " 1", &status);
    EXPECT_EQ(status, 0) << out;
    // Still the user's freeze: thawing it succeeds once.
    EXPECT_EQ(sh("fsfreeze -u " + shq(mnt)), 0);
    frozen_.clear();
    EXPECT_NE(sh("fsfreeze -u " + shq(mnt)), 0);
}

TEST_F(ServeTest, BadRequestsGetClearErrors)
{
    start_daemon();
    control_client c(run_ + "/control.sock");
    ASSERT_TRUE(c.ok());
    struct {
        std::string request;
        std::string error;
    } cases[] = {
        {"this is not json", "not a JSON request: this is not json"},
        {"[1,2]", "a request is a JSON object"},
        {R"({"op":"status"})", "request without a protocol version (this daemon speaks version 1)"},
        {R"({"version":0,"op":"status"})",
         "protocol version 0 is not supported (this daemon speaks version 1)"},
        {R"({"version":1})", "request without an \"op\""},
        {R"({"version":1,"op":"reboot"})",
         "unknown op \"reboot\" (status, sessions, log, session start, stop-session, backup, "
         "export, stop-export, mount-info)"},
        {R"({"version":1,"op":"session start","device":"sdz9"})",
         "unknown device \"sdz9\" (the daemon serves: sda, sda1, sda2)"},
        {R"({"version":1,"op":"session start"})",
         "session start needs a \"device\" (a disk or partition name, e.g. \"sda1\")"},
        {R"({"version":1,"op":"stop-session","id":99})",
         "no session 99 was started by this daemon"},
        {R"({"version":1,"op":"stop-session","id":"x"})", "stop-session needs an integer \"id\""},
        {R"({"version":1,"op":"log","level":"loud"})",
         "unknown log level (one of emerg, alert, crit, err, warn, notice, info, debug)"},
    };
    for (const auto &t : cases) {
        json r = c.ask(t.request);
        ASSERT_FALSE(r.is_discarded()) << t.request;
        EXPECT_EQ(r["version"], 1) << t.request;
        EXPECT_EQ(r["ok"], false) << t.request;
        EXPECT_EQ(r["error"], t.error) << t.request;
    }
    // The connection still serves good requests after bad ones.
    json r = c.ask(R"({"version":1,"op":"sessions"})");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["sessions"], json::array());
    // The socket is the owner's alone.
    struct stat st;
    ASSERT_EQ(::stat((run_ + "/control.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another user is turned away even where the socket's mode would let it in.
    int status = 0;
    std::string out;
    if (sh("command -v setpriv") == 0) {
        ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(run_.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((run_ + "/control.sock").c_str(), 0666), 0);
        out = vsk("status --run-dir " + shq(run_), &status);
        EXPECT_EQ(status, 0) << out;
        status = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + shq(VSK_BINARY) +
                        " status --run-dir " + shq(run_),
                    &out);
        EXPECT_EQ(status, 1) << out;
        EXPECT_EQ(out, "vsk: permission denied: only root or the daemon's user may use this "
                       "socket\n");
    }
    out = vsk("status --run-dir " + shq(dir_ + "/nowhere"), &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(out.find("is vsk serve running on this run directory?"), std::string::npos) << out;
}

TEST_F(ServeTest, SecondDaemonOnTheRunDirectoryIsRefused)
{
    start_daemon();
    std::string log = dir_ + "/second.log";
    pid_t second = spawn(daemon_args(), log, false);
    ASSERT_GT(second, 0);
    int st = wait_exit(second, 20);
    if (st == -2) {
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    EXPECT_EQ(st, 2);
    EXPECT_NE(read_file(log).find("another vsk serve runs on " + run_ + " (" + run_ +
                                  "/serve.lock is locked)"),
              std::string::npos)
        << read_file(log);
    // The first one is untouched.
    int status = 0;
    vsk("status --run-dir " + shq(run_), &status);
    EXPECT_EQ(status, 0);
}

TEST_F(ServeTest, ADiskOnItsOwnBridgeOrABridgeStillMountedIsRefused)
{
    std::string log = dir_ + "/refused.log";
    std::vector<std::string> args = {VSK_BINARY, "serve",  "--run-dir",
                                     run_,       "--disk", run_ + "/dev/sda"};
    pid_t p = spawn(args, log, false);
    int st = wait_exit(p, 20);
    if (st == -2) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    EXPECT_EQ(st, 2);
    EXPECT_NE(
        read_file(log).find("refusing disk " + run_ + "/dev/sda: it lies on this daemon's bridge"),
        std::string::npos)
        << read_file(log);

    // A bridge left mounted (its daemon killed) is not mounted over again.
    pid_t first = spawn(daemon_args(), dir_ + "/daemon.log", true);
    ASSERT_GT(first, 0) << read_file(dir_ + "/daemon.log");
    struct stat sb;
    ASSERT_EQ(::stat((run_ + "/dev").c_str(), &sb), 0);
    connection_ = (major(sb.st_dev) << 20) | minor(sb.st_dev);
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    ASSERT_TRUE(vsk_serve::is_mountpoint(run_ + "/dev"));
    p = spawn(daemon_args(), log, false);
    st = wait_exit(p, 20);
    if (st == -2) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    EXPECT_EQ(st, 2);
    EXPECT_NE(read_file(log).find(run_ + "/dev is still mounted (a daemon that did not stop "
                                         "cleanly?): unmount it with fusermount3 -u or umount -l "
                                         "first"),
              std::string::npos)
        << read_file(log);
    // TearDown aborts the dead daemon's connection and takes the mount away.
}

// The driver refuses a device with nothing mounted on it; a refusal leaves no freeze behind,
// so once the file system is mounted the next start freezes and thaws it.
TEST_F(ServeTest, ADeviceMountedNowhereIsRefusedAndOnceMountedItsStartFreezesIt)
{
    start_daemon();
    std::string dev = run_ + "/dev";
    std::string l = fresh_ext4(dev + "/sda2");
    ASSERT_FALSE(l.empty());
    for (const char *device : {"sda2", "sda"}) {
        SCOPED_TRACE(device);
        int status = 0;
        std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " " + device, &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(std::string("; no file system on this machine has ") + device +
                           " mounted (mount it through a loop device over " + dev + "/" + device +
                           ", or register its mount point with vsk mount-info)"),
                  std::string::npos)
            << out;
    }
    std::string log = vsk("log --run-dir " + shq(run_));
    EXPECT_NE(log.find("please check that the device (8,2) is mounted!"), std::string::npos) << log;
    EXPECT_NE(log.find("please check that the device (8,0) is mounted!"), std::string::npos) << log;
    EXPECT_EQ(listing(dev), "sda sda1 sda2");

    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    std::string text = vsk("status --run-dir " + shq(run_));
    EXPECT_NE(text.find("  sda2  8:2  30.0 MiB  no changes recorded, mounted at " + mnt + " (" + l +
                        ")\n"),
              std::string::npos)
        << text;
    start_freezes_and_stop("sda2", mnt, l);
    umount(mnt);
    detach(l);
}

// A file system on a device stacked over the loop device (here a device-mapper linear
// target, as LVM makes them) is the device's file system too: found and frozen with it.
TEST_F(ServeTest, AFileSystemOnADeviceStackedOverTheLoopDeviceIsFrozenWithIt)
{
    if (sh("command -v dmsetup && dmsetup version") != 0)
        GTEST_SKIP() << "needs device-mapper (dmsetup version failed: no dmsetup, or no "
                        "device-mapper in this kernel)";
    start_daemon();
    std::string l = loop(run_ + "/dev/sda2", false);
    ASSERT_FALSE(l.empty());
    std::string name = "vsk-serve-test-" + std::to_string(::getpid());
    std::string sectors;
    ASSERT_EQ(sh("blockdev --getsz " + shq(l), &sectors), 0);
    ASSERT_EQ(sh("dmsetup create " + shq(name) + " --table " +
                 shq("0 " + sectors.substr(0, sectors.find('\n')) + " linear " + l + " 0")),
              0);
    dms_.push_back(name);
    std::string dm = "/dev/mapper/" + name;
    ASSERT_EQ(sh("mkfs.ext4 -q -F -b 4096 " + shq(dm)), 0);
    std::string mnt = mount(dm, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    start_freezes_and_stop("sda2", mnt, l);
    umount(mnt);
    ASSERT_EQ(sh("dmsetup remove --retry " + shq(name), nullptr, 20), 0);
    dms_.clear();
    detach(l);
}

// The service manager's readiness protocol (a Type=notify unit): ready once the socket
// answers, the refused stop as its status, then stopping.
// A file system the host's mount table does not show (mounted in a mount namespace of its own,
// as a container's would be) is refused until registered; registered, it is frozen with the
// device; gone, it is not frozen and the device is refused again. Registering what is no
// mount point, the bridge or the daemon's own file system is refused.
TEST_F(ServeTest, AFileSystemInAnotherMountNamespaceIsFrozenOnceRegistered)
{
    if (sh("command -v unshare && command -v findmnt") != 0)
        GTEST_SKIP() << "needs unshare and findmnt (util-linux)";
    start_daemon();
    std::string l = fresh_ext4(run_ + "/dev/sda2");
    ASSERT_FALSE(l.empty());
    std::string inside = dir_ + "/ns-mnt", ready = dir_ + "/ns-ready";
    ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);
    pid_t ns = spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                      "mount " + shq(l) + " " + shq(inside) + " && echo ok > " + shq(ready) +
                          " && exec sleep 120"},
                     dir_ + "/ns.log", false);
    ASSERT_GT(ns, 0);
    namespaces_.push_back(ns);
    for (int i = 0; i < 200 && ::access(ready.c_str(), F_OK) != 0; i++)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access(ready.c_str(), F_OK), 0) << read_file(dir_ + "/ns.log");
    std::string point = "/proc/" + std::to_string(ns) + "/root" + inside;
    auto start = [this](int *status) {
        return vsk("snapshot-start --run-dir " + shq(run_) + " sda2", status);
    };
    int status = 0;
    std::string out = start(&status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("no file system on this machine has sda2 mounted"), std::string::npos)
        << out;

    std::string own;
    ASSERT_EQ(sh("findmnt -n -o TARGET --target " + shq(dir_), &own), 0);
    own = own.substr(0, own.find('\n'));
    struct bad_case {
        std::string args, error;
    };
    const bad_case bad[] = {
        {"sda2 " + dir_, "vsk: " + dir_ + " is not a mount point\n"},
        {"sda2 " + run_ + "/dev", "vsk: " + run_ + "/dev is the bridge itself\n"},
        {"sda2 " + own, "vsk: refusing " + own + ": it holds the daemon's own " + image_ +
                            ", and freezing it would stop the daemon\n"},
        {"sda2 /nonexistent", "vsk: cannot reach /nonexistent: No such file or directory\n"},
        {"sdz9 " + point, "vsk: unknown device \"sdz9\" (the daemon serves: sda, sda1, sda2)\n"},
    };
    for (const bad_case &c : bad) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(vsk("mount-info --run-dir " + shq(run_) + " " + c.args, &status), c.error);
        EXPECT_EQ(status, 1);
    }
    EXPECT_EQ(vsk("mount-info --run-dir " + shq(run_) + " sda2", &status),
              "sda2: no mount point registered\n");

    EXPECT_EQ(vsk("mount-info --run-dir " + shq(run_) + " sda2 " + point, &status),
              "sda2: registered mount points: " + point + "\n");
    ASSERT_EQ(status, 0);
    std::string text = vsk("status --run-dir " + shq(run_));
    EXPECT_NE(text.find(", mounted at " + point + " (registered)\n"), std::string::npos) << text;
    out = start(&status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    std::string log = read_file(dir_ + "/daemon.log");
    EXPECT_NE(log.find("froze " + point + " (registered) over sda2"), std::string::npos) << log;
    EXPECT_NE(log.find("thawed " + point + " (over sda2)"), std::string::npos) << log;
    int id = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "session %d on sda2:", &id), 1) << out;
    vsk("stop-session --run-dir " + shq(run_) + " " + std::to_string(id), &status);
    EXPECT_EQ(status, 0);

    // The namespace gone, its mount with it: nothing registered is mounted.
    ::kill(ns, SIGKILL);
    ::waitpid(ns, nullptr, 0);
    namespaces_.clear();
    out = start(&status);
    EXPECT_EQ(status, 1) << out;
    text = vsk("status --run-dir " + shq(run_));
    EXPECT_NE(text.find(", mounted at " + point + " (registered, not mounted now)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(vsk("mount-info --run-dir " + shq(run_) + " sda2 --clear", &status),
              "sda2: no mount point registered\n");
    detach(l);
}

TEST_F(ServeTest, TheServiceManagerHearsReadyTheRefusedStopAndStopping)
{
    std::string path = dir_ + "/notify.sock";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct closer {
        int fd;
        ~closer()
        {
            ::close(fd);
        }
    } guard{fd};
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, (struct sockaddr *)&a, sizeof a), 0);
    auto next = [fd]() {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            return std::string("(nothing within 20 s)");
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("(recv failed)") : std::string(buf, (std::size_t)n);
    };
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    pid_ = spawn(daemon_args(), dir_ + "/daemon.log", true);
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_GT(pid_, 0) << read_file(dir_ + "/daemon.log");
    EXPECT_EQ(next(), "READY=1\nSTATUS=serving sda sda1 sda2 at " + run_ + "/dev");
    std::string l = loop(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(next(), "STATUS=refusing to stop: " + l + " is attached to " + run_ + "/dev/sda1");
    detach(l);
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1");
    EXPECT_EQ(wait_exit(pid_, 20), 0) << read_file(dir_ + "/daemon.log");
    pid_ = -1;
}

TEST_F(ServeTest, SigtermWaitsForTheLoopDeviceThenStopsCleanly)
{
    start_daemon();
    // The session needs a mounted file system; it outlives the mount and its loop device.
    std::string l2 = fresh_ext4(run_ + "/dev/sda2");
    ASSERT_FALSE(l2.empty());
    std::string mnt = mount(l2, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    int status = 0;
    std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " sda2", &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    umount(mnt);
    detach(l2);
    std::string l = loop(run_ + "/dev/sda1", false);
    ASSERT_FALSE(l.empty());
    ::kill(pid_, SIGTERM);
    std::string log = dir_ + "/daemon.log";
    for (int i = 0; i < 200 && read_file(log).find("refusing to stop") == std::string::npos; i++)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(read_file(log).find("refusing to stop on Terminated: " + l + " is attached to " +
                                  run_ + "/dev/sda1; detach it first, or run with --force"),
              std::string::npos)
        << read_file(log);
    vsk("status --run-dir " + shq(run_), &status);
    EXPECT_EQ(status, 0);

    detach(l);
    // A client following the log is ended by the stop, with the end line.
    control_client follow(run_ + "/control.sock");
    ASSERT_TRUE(follow.ok());
    json first = follow.ask(R"({"version":1,"op":"log","follow":true})");
    EXPECT_TRUE(first.contains("log")) << first;
    ::kill(pid_, SIGTERM);
    json last = follow.next();
    while (!last.is_discarded() && last.contains("log"))
        last = follow.next();
    EXPECT_EQ(last, json({{"version", 1}, {"ok", true}, {"end", true}}));
    int st = wait_exit(pid_, 20);
    ASSERT_NE(st, -2) << read_file(log);
    pid_ = -1;
    EXPECT_EQ(st, 0) << read_file(log);
    std::string text = read_file(log);
    EXPECT_NE(text.find("session 1 on sda2 stopped"), std::string::npos) << text;
    EXPECT_LT(text.find("session 1 on sda2 stopped"), text.find("bridge unmounted")) << text;
    EXPECT_NE(text.find("stopped cleanly"), std::string::npos) << text;
    EXPECT_FALSE(vsk_serve::is_mountpoint(run_ + "/dev"));
    EXPECT_NE(::access((run_ + "/control.sock").c_str(), F_OK), 0);
    EXPECT_EQ(::access((run_ + "/state.json").c_str(), F_OK), 0);
}

TEST_F(ServeTest, ForcedStopWithALoopDeviceAttachedStillEnds)
{
    std::vector<std::string> args = daemon_args();
    args.push_back("--force");
    pid_ = spawn(args, dir_ + "/daemon.log", true);
    ASSERT_GT(pid_, 0) << read_file(dir_ + "/daemon.log");
    struct stat st;
    ASSERT_EQ(::stat((run_ + "/dev").c_str(), &st), 0);
    connection_ = (major(st.st_dev) << 20) | minor(st.st_dev);
    std::string l = loop(run_ + "/dev/sda1", false);
    ASSERT_FALSE(l.empty());
    ::kill(pid_, SIGTERM);
    int status = wait_exit(pid_, 30);
    ASSERT_NE(status, -2) << read_file(dir_ + "/daemon.log");
    pid_ = -1;
    EXPECT_EQ(status, 0) << read_file(dir_ + "/daemon.log");
    // The loop device lost its file's server: its reads fail instead of hanging.
    EXPECT_NE(sh("dd if=" + shq(l) + " of=/dev/null bs=4096 count=1 iflag=direct status=none",
                 nullptr, 20),
              124);
}

} // namespace

// vsk backup through the daemon: sessions of its own, qcow2 images in a repository.
class ServeBackupTest : public ServeTest
{
  protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        if (IsSkipped())
            return;
        for (const char *tool : {"qemu-img", "qemu-nbd", "e2fsck"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << "vsk backup's tests need " << tool;
        repo_ = dir_ + "/repo";
    }

    void TearDown() override
    {
        if (client_ > 0) {
            ::kill(client_, SIGKILL);
            ::waitpid(client_, nullptr, 0);
        }
        ServeTest::TearDown();
        ::unsetenv("VSK_TEST_INJECT");
    }

    // vsk backup --json: the result document (discarded when it printed none).
    json backup(const std::string &device, const std::string &extra, int *status,
                std::string *text = nullptr)
    {
        std::string out;
        int st = sh(shq(VSK_BINARY) + " backup --json --run-dir " + shq(run_) + " " + device +
                        " --repo " + shq(repo_) + " " + extra + " 2>" + shq(dir_ + "/backup.err"),
                    &out, 100);
        *status = st;
        if (text)
            *text = out + read_file(dir_ + "/backup.err");
        return json::parse(out, nullptr, false);
    }

    // The backup restored to a raw file, checked clean by e2fsck -fn.
    std::string restore(const std::string &name)
    {
        std::string raw = dir_ + "/" + name + ".raw";
        int status = 0;
        std::string out =
            vsk("restore --repo " + shq(repo_) + " " + name + " --to " + shq(raw), &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(sh("e2fsck -fn " + shq(raw), &out), 0) << name << ": " << out;
        return raw;
    }

    std::string cat(const std::string &raw, const std::string &file)
    {
        std::string out;
        sh("debugfs -R " + shq("cat " + file) + " " + shq(raw) + " 2>/dev/null", &out);
        return out;
    }

    json status_json()
    {
        return json::parse(vsk("status --json --run-dir " + shq(run_)), nullptr, false);
    }

    std::string repo_;
    pid_t client_ = -1;
};

TEST_F(ServeBackupTest, FullThenIncrementalOfAMountedExt4RestoreToTheirFreezes)
{
    start_daemon();
    std::string l = fresh_ext4(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    ASSERT_EQ(sh("echo one > " + shq(mnt + "/a.txt") + " && head -c 3000000 /dev/urandom > " +
                 shq(mnt + "/big.bin") + " && sync"),
              0);
    std::string big1 = read_file(mnt + "/big.bin");

    int status = 0;
    std::string text;
    json full = backup("sda1", "", &status, &text);
    ASSERT_EQ(status, 0) << text << read_file(dir_ + "/daemon.log");
    EXPECT_EQ(full["name"], "sda1-full");
    EXPECT_EQ(full["kind"], "full");
    EXPECT_EQ(full["reason"], "no verified backup of sda1 in " + repo_);
    EXPECT_EQ(full["state"], "verified");
    EXPECT_EQ(full["changed_bytes"], 32 << 20);

    // Between the backups, each its own client command: a file changed, one added, one
    // written and not synced (the freeze writes it back into the snapshot).
    ASSERT_EQ(sh("echo two > " + shq(mnt + "/a.txt") + " && head -c 700000 /dev/urandom > " +
                 shq(mnt + "/new.bin") + " && sync && echo late > " + shq(mnt + "/late.txt")),
              0);
    std::string new1 = read_file(mnt + "/new.bin");
    json inc = backup("sda1", "", &status, &text);
    ASSERT_EQ(status, 0) << text << read_file(dir_ + "/daemon.log");
    EXPECT_EQ(inc["name"], "sda1-inc1");
    EXPECT_EQ(inc["kind"], "incremental");
    EXPECT_EQ(inc["parent"], "sda1-full");
    EXPECT_EQ(inc["reason"], "changes since sda1-full");
    EXPECT_EQ(inc["state"], "verified");
    // The changed blocks, not the device: the new file and the metadata around it.
    EXPECT_GE(inc["changed_bytes"].get<long>(), 700000);
    EXPECT_LT(inc["changed_bytes"].get<long>(), 8 << 20);
    EXPECT_GT(inc["changed_extents"].get<long>(), 0);
    // Written after the second freeze: in neither backup.
    ASSERT_EQ(sh("echo three > " + shq(mnt + "/a.txt") + " && sync"), 0);

    // No session or backup is left running.
    json st = status_json();
    ASSERT_FALSE(st.is_discarded());
    EXPECT_TRUE(st["sessions"].empty()) << st.dump();
    EXPECT_TRUE(st["backups"].empty()) << st.dump();
    json list = json::parse(vsk("list --json --repo " + shq(repo_)), nullptr, false);
    ASSERT_FALSE(list.is_discarded());
    ASSERT_EQ(list["backups"].size(), 2u) << list.dump();
    for (const json &b : list["backups"])
        EXPECT_EQ(b["state"], "verified") << b.dump();

    std::string r1 = restore("sda1-full");
    EXPECT_EQ(cat(r1, "/a.txt"), "one\n");
    EXPECT_TRUE(cat(r1, "/big.bin") == big1) << "big.bin differs";
    EXPECT_EQ(cat(r1, "/new.bin"), "");
    std::string r2 = restore("sda1-inc1");
    EXPECT_EQ(cat(r2, "/a.txt"), "two\n");
    EXPECT_TRUE(cat(r2, "/big.bin") == big1) << "big.bin differs";
    EXPECT_TRUE(cat(r2, "/new.bin") == new1) << "new.bin differs";
    EXPECT_EQ(cat(r2, "/late.txt"), "late\n");

    // Asked for, a full one again; then the next incremental builds on it.
    json again = backup("sda1", "--full", &status, &text);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(again["name"], "sda1-full-2");
    EXPECT_EQ(again["reason"], "a full backup was asked for");
    ASSERT_EQ(sh("echo four > " + shq(mnt + "/a.txt") + " && sync"), 0);
    json inc2 = backup("sda1", "", &status, &text);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(inc2["name"], "sda1-inc2");
    EXPECT_EQ(inc2["parent"], "sda1-full-2");
    EXPECT_EQ(cat(restore("sda1-inc2"), "/a.txt"), "four\n");

    // A restarted daemon does not know what was written while none ran: a full backup.
    umount(mnt);
    detach(l);
    ::kill(pid_, SIGTERM);
    ASSERT_EQ(wait_exit(pid_, 30), 0) << read_file(dir_ + "/daemon.log");
    pid_ = -1;
    // The new daemon's "ready" must not be read from the old one's log.
    ::unlink((dir_ + "/daemon.log").c_str());
    start_daemon();
    l = loop(run_ + "/dev/sda1", false);
    ASSERT_FALSE(l.empty());
    ASSERT_FALSE(mount(l, "mnt", "").empty());
    json after = backup("sda1", "", &status, &text);
    ASSERT_EQ(status, 0) << text;
    EXPECT_EQ(after["kind"], "full");
    EXPECT_EQ(after["reason"],
              "the daemon restarted since sda1-inc2: the writes in between are not known");
    EXPECT_EQ(cat(restore(after["name"]), "/a.txt"), "four\n");
}

TEST_F(ServeBackupTest, AnUnknownDeviceIsRefusedAndNothingIsMade)
{
    start_daemon();
    int status = 0;
    std::string text;
    json r = backup("sdz9", "", &status, &text);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "vsk: unknown device \"sdz9\" (the daemon serves: sda, sda1, sda2)\n");
    EXPECT_NE(::access(repo_.c_str(), F_OK), 0);
    EXPECT_TRUE(status_json()["sessions"].empty());
}

TEST_F(ServeBackupTest, AClientKilledMidBackupCancelsItAndStopsItsSession)
{
    // Slow copies: 100 ms after each 1 MiB chunk, so the kill lands mid-backup.
    ::setenv("VSK_TEST_INJECT", "backup-chunk-ms=100", 1);
    start_daemon();
    std::string l = fresh_ext4(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    ASSERT_FALSE(mount(l, "mnt", "").empty());
    client_ = spawn({VSK_BINARY, "backup", "--run-dir", run_, "sda1", "--repo", repo_},
                    dir_ + "/client.log", false);
    ASSERT_GT(client_, 0);
    // Progress, seen from another client.
    json st;
    bool copying = false;
    for (int i = 0; i < 200 && !copying; i++) {
        std::this_thread::sleep_for(50ms);
        st = status_json();
        copying = !st.is_discarded() && st["backups"].size() == 1 &&
                  st["backups"][0]["bytes_done"].get<long>() > 0;
    }
    ASSERT_TRUE(copying) << st.dump() << read_file(dir_ + "/client.log");
    EXPECT_EQ(st["backups"][0]["name"], "sda1-full");
    EXPECT_EQ(st["backups"][0]["phase"], "copying");
    EXPECT_EQ(st["backups"][0]["bytes_total"], 32 << 20);
    EXPECT_EQ(st["sessions"].size(), 1u);
    std::string text = vsk("status --run-dir " + shq(run_));
    EXPECT_NE(text.find("backup sda1-full of sda1 into " + repo_ + ": copying, "),
              std::string::npos)
        << text;
    EXPECT_NE(read_file(dir_ + "/client.log").find("vsk: sda1-full: "), std::string::npos);
    // Meanwhile the repository is locked by the daemon, and the device has its backup (into
    // whatever repository; none is made for the refused one).
    int status = 0;
    backup("sda2", "", &status, &text);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text,
              "vsk: repository " + repo_ + " is in use by pid " + std::to_string(pid_) + "\n");
    std::string other = repo_;
    repo_ = dir_ + "/other";
    backup("sda1", "", &status, &text);
    repo_ = other;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "vsk: a backup of sda1 is running (into " + other + ")\n");
    EXPECT_NE(::access((dir_ + "/other").c_str(), F_OK), 0);

    ::kill(client_, SIGKILL);
    ::waitpid(client_, nullptr, 0);
    client_ = -1;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        std::this_thread::sleep_for(50ms);
        st = status_json();
        gone = !st.is_discarded() && st["backups"].empty() && st["sessions"].empty();
    }
    ASSERT_TRUE(gone) << st.dump();
    EXPECT_EQ(listing(run_ + "/dev"), "sda sda1 sda2");
    EXPECT_NE(read_file(dir_ + "/serve.log")
                  .find("backup sda1-full of sda1 cancelled: the client went away"),
              std::string::npos)
        << read_file(dir_ + "/serve.log");
    // Nothing partial: no backup, no image, nothing pending.
    json list = json::parse(vsk("list --json --repo " + shq(repo_), &status), nullptr, false);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(list.is_discarded());
    EXPECT_TRUE(list["backups"].empty()) << list.dump();
    EXPECT_EQ(listing(repo_), "lock manifest.json");
    EXPECT_TRUE(json::parse(read_file(repo_ + "/manifest.json"))["pending"].empty());

    // The lock and the device are free again: the next backup runs to its end.
    json r = backup("sda1", "", &status, &text);
    EXPECT_EQ(status, 0) << text;
    EXPECT_EQ(r["name"], "sda1-full");
    EXPECT_EQ(r["state"], "verified");
}

// vsk run --live: the default run's disk served by a vsk serve child of the run, real ext4 on
// loop devices over its bridge, writers on the real mounts, backups through the daemon.
class LiveRunTest : public ServeTest
{
  protected:
    void SetUp() override
    {
        ServeTest::SetUp();
        if (IsSkipped())
            return;
        for (const char *tool : {"qemu-img", "qemu-nbd", "e2fsck", "dumpe2fs", "umount"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << "vsk run --live needs " << tool;
        work_ = dir_ + "/work";
    }

    void TearDown() override
    {
        if (!dir_.empty()) {
            // Whatever the run left is a fault; it is taken away here all the same.
            std::string left = leftovers();
            EXPECT_EQ(left, "") << "vsk run --live left these behind";
            // Writers first (they hold the mounts), the daemon after its loop devices.
            std::vector<pid_t> daemons;
            for (const std::string &pid : run_processes())
                if (read_file("/proc/" + pid + "/cmdline").find(std::string("serve") + '\0') ==
                    std::string::npos)
                    ::kill(std::stoi(pid), SIGKILL);
                else
                    daemons.push_back(std::stoi(pid));
            sh("for m in $(awk '{print $5}' /proc/self/mountinfo | grep -F " + shq(dir_) +
               " | sort -r); do umount -l \"$m\"; done");
            sh("for f in /sys/block/loop*/loop/backing_file; do grep -qF " + shq(dir_) +
               " \"$f\" 2>/dev/null && losetup -d /dev/$(basename $(dirname $(dirname $f)));"
               " done; true");
            for (const std::string &dev : loops_named_)
                if (read_file("/sys/block/" + dev.substr(5) + "/loop/backing_file")
                        .rfind("/sda", 0) == 0)
                    sh("losetup -d " + shq(dev));
            for (pid_t pid : daemons) {
                ::kill(pid, SIGTERM);
                for (int i = 0; i < 150 && !run_processes().empty(); i++)
                    std::this_thread::sleep_for(100ms);
                ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(200ms);
            // A bridge whose daemon is gone: its connection aborted, then unmounted.
            sh("for c in $(grep -F " + shq(dir_) +
               " /proc/self/mountinfo | grep fuse | awk '{print $3}' | cut -d: -f2); do echo 1 > "
               "/sys/fs/fuse/connections/$c/abort; done; true");
            sh("for m in $(awk '{print $5}' /proc/self/mountinfo | grep -F " + shq(dir_) +
               " | sort -r); do umount -l \"$m\"; done");
        }
        ServeTest::TearDown();
        ::unsetenv("VSK_TEST_INJECT");
    }

    // Mounts, loop devices, processes and scratch directories of the run still there, one per
    // line.
    std::string leftovers()
    {
        std::string out = host_state(), text;
        sh("ls -d " + shq(work_) + "/.vsk-run.* 2>/dev/null", &text);
        return out + text;
    }

    // Mounts, loop devices and processes (its daemon, guardian, fio) of the run, one per line.
    std::string host_state()
    {
        std::string out, text;
        sh("awk '{print $5}' /proc/self/mountinfo | grep -F " + shq(dir_), &text);
        out += text;
        sh("grep -lF " + shq(dir_) + " /sys/block/loop*/loop/backing_file 2>/dev/null", &text);
        out += text;
        // A loop device over a bridge that is gone shows its file as "/sda1": the devices
        // the run named are looked at by name.
        for (const std::string &dev : loops_named_) {
            std::string backing = read_file("/sys/block/" + dev.substr(5) + "/loop/backing_file");
            if (backing.find(dir_) != std::string::npos || backing.rfind("/sda", 0) == 0)
                out += dev + " over " + backing;
        }
        for (const std::string &pid : run_processes()) {
            std::string cmd = read_file("/proc/" + pid + "/cmdline");
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            out += "process " + pid + ": " + cmd + "\n";
        }
        return out;
    }

    // The live processes (not zombies) whose command line names the work directory.
    std::vector<std::string> run_processes()
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            std::string pid = e.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(pid) == ::getpid())
                continue;
            std::string cmd = read_file(e.path().string() + "/cmdline");
            std::string stat = read_file(e.path().string() + "/stat");
            std::size_t paren = stat.rfind(')');
            bool zombie =
                paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
            if (!zombie && !work_.empty() && cmd.find(work_) != std::string::npos)
                out.push_back(pid);
        }
        return out;
    }

    // host_state(), waiting up to `seconds` for it to be empty.
    std::string host_state_after(int seconds)
    {
        std::string left;
        for (int i = 0; i < seconds * 5; i++) {
            left = host_state();
            if (left.empty())
                break;
            std::this_thread::sleep_for(200ms);
        }
        return left;
    }

    int live(const std::string &extra, std::string *out, std::string *err)
    {
        return run("--live " + extra, out, err);
    }

    int run(const std::string &args, std::string *out, std::string *err)
    {
        int st = sh(shq(VSK_BINARY) + " run --quick --progress 0 --workdir " + shq(work_) + " " +
                        args + " 2>" + shq(dir_ + "/live.err"),
                    out, 100);
        *err = read_file(dir_ + "/live.err");
        // "  sda1: /dev/loop0 over ..."
        for (std::size_t at = err->find(": /dev/loop"); at != std::string::npos;
             at = err->find(": /dev/loop", at + 1))
            loops_named_.push_back(err->substr(at + 2, err->find(' ', at + 2) - at - 2));
        return st;
    }

    std::string work_;
    std::vector<std::string> loops_named_;
};

TEST_F(LiveRunTest, BacksUpMountedExt4ThroughTheDaemonAndEveryBackupHoldsCompleteVersions)
{
    std::string out, err;
    ASSERT_EQ(live("", &out, &err), 0) << out << err;
    EXPECT_NE(err.find("vsk: every check passed"), std::string::npos) << err;
    EXPECT_NE(err.find("vsk: writers stopped for the last backup"), std::string::npos) << err;
    EXPECT_NE(err.find(" over " + work_ + "/.vsk-run."), std::string::npos) << err;
    EXPECT_NE(out.find("backup             kind                read     written     on disk     "
                       "time     MiB/s  verdict"),
              std::string::npos)
        << out;
    // Each backup's row: the kind the daemon chose and a clean restore at its freeze.
    for (const char *row : {"sda1 full          full ", "sda2 full          full ",
                            "sda1 inc1          incremental ", "sda2 inc1          incremental ",
                            "sda1 inc2          incremental ", "sda2 inc2          incremental "}) {
        std::size_t at = out.find(std::string("\n") + row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << out;
        std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        EXPECT_NE(line.find("  ok, e2fsck clean (6 files at their versions)"), std::string::npos)
            << line;
    }
    EXPECT_NE(out.find("\nsda1 plain read    baseline "), std::string::npos) << out;
    EXPECT_NE(out.find("\nsda2 plain read    baseline "), std::string::npos) << out;

    // The repository: two chains of three, each verified, each incremental on the one before.
    int status = 0;
    json list =
        json::parse(vsk("list --json --repo " + shq(work_ + "/repo"), &status), nullptr, false);
    ASSERT_EQ(status, 0) << list.dump();
    ASSERT_FALSE(list.is_discarded());
    std::vector<std::string> got;
    for (const json &b : list["backups"]) {
        got.push_back(b["name"].get<std::string>() + " " + b["kind"].get<std::string>() + " " +
                      (b["parent"].is_null() ? "-" : b["parent"].get<std::string>()) + " " +
                      b["state"].get<std::string>());
        EXPECT_TRUE(b["image_present"].get<bool>()) << b.dump();
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "sda1-full full - verified", "sda1-inc1 incremental sda1-full verified",
                       "sda1-inc2 incremental sda1-inc1 verified", "sda2-full full - verified",
                       "sda2-inc1 incremental sda2-full verified",
                       "sda2-inc2 incremental sda2-inc1 verified"}))
        << list.dump();
    EXPECT_EQ(leftovers(), "");
}

// An interrupt in any phase: writers stopped, file systems unmounted, loop devices detached,
// the daemon stopped and its bridge gone, the scratch directory removed, exit 130.
TEST_F(LiveRunTest, AnInterruptInAnyPhaseUndoesEverything)
{
    for (const char *inject : {"signal=INT@build", "signal=INT@backup", "signal=TERM@check"}) {
        SCOPED_TRACE(inject);
        ::setenv("VSK_TEST_INJECT", inject, 1);
        std::string out, err;
        EXPECT_EQ(live("", &out, &err), 130) << out << err;
        EXPECT_NE(err.find("vsk: interrupted: "), std::string::npos) << err;
        EXPECT_EQ(leftovers(), "");
    }
}

// Without root the run says what it needs and exits 2, having made nothing.
TEST_F(LiveRunTest, WithoutRootItSaysWhatItNeedsAndMakesNothing)
{
    if (sh("command -v setpriv") != 0)
        GTEST_SKIP() << "needs setpriv";
    std::string out;
    // The work directory's parent is the test's own, open to the unprivileged user.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int st = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + shq(VSK_BINARY) +
                    " run --live --quick --workdir " + shq(work_),
                &out);
    EXPECT_EQ(st, 2) << out;
    EXPECT_EQ(out, "vsk: vsk run --live needs root (it mounts real ext4 over loop devices on vsk "
                   "serve's bridge); `vsk run --in-process` runs without them\n");
    EXPECT_FALSE(std::filesystem::exists(work_));
}

// Without a choice the run is the live one where the host allows it, and the in-process one,
// saying why, where it does not; the same table follows either way.
TEST_F(LiveRunTest, TheDefaultRunIsTheLiveOneWhereTheHostAllowsIt)
{
    std::string out, err;
    ASSERT_EQ(run("", &out, &err), 0) << out << err;
    EXPECT_EQ(err.rfind("vsk: the live run: the disk served through vsk serve to this host's "
                        "kernel (--in-process runs it all in this process)\n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("vsk: every check passed"), std::string::npos) << err;
    EXPECT_NE(out.find("\nsda2 inc2          incremental "), std::string::npos) << out;
    EXPECT_NE(out.find("  ok, e2fsck clean (6 files at their versions)"), std::string::npos) << out;
    EXPECT_EQ(leftovers(), "");

    // --in-process picks the other run; the two flags exclude each other.
    ASSERT_EQ(run("--in-process", &out, &err), 0) << out << err;
    EXPECT_EQ(err.rfind("vsk: default run in " + work_, 0), 0u) << err;
    EXPECT_NE(out.find("\nsda2 inc2          incremental "), std::string::npos) << out;
    EXPECT_EQ(run("--in-process --live", &out, &err), 64) << out << err;
    EXPECT_NE(err.find("vsk: --live excludes --in-process"), std::string::npos) << err;

    if (sh("command -v setpriv") != 0)
        GTEST_SKIP() << "the unprivileged half needs setpriv";
    // Without root: the in-process run, saying why.
    std::string mine = dir_ + "/nobody";
    ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int st = sh("setpriv --reuid=65534 --regid=65534 --clear-groups " + shq(VSK_BINARY) +
                    " run --quick --progress 0 --workdir " + shq(mine + "/w") + " 2>" +
                    shq(mine + "/err"),
                &out, 100);
    err = read_file(mine + "/err");
    EXPECT_EQ(st, 0) << out << err;
    EXPECT_EQ(err.rfind("vsk: the in-process run (the live run through vsk serve needs root; "
                        "--in-process picks this run, --live the other)\n",
                        0),
              0u)
        << err;
    EXPECT_NE(out.find("\nsda2 inc2          incremental "), std::string::npos) << out;
    EXPECT_NE(err.find("vsk: every check passed"), std::string::npos) << err;
}

// A run killed at any point leaves nothing on the host for long: its guardian unmounts,
// detaches, stops fio and the daemon (which takes its bridge away); `vsk cleanup` then
// removes the scratch directory.
TEST_F(LiveRunTest, AKilledRunLeavesNoMountLoopDeviceOrDaemonBehind)
{
    for (const char *phase : {"mounted", "writers", "backup"}) {
        SCOPED_TRACE(phase);
        ::setenv("VSK_TEST_INJECT", (std::string("signal=KILL@") + phase).c_str(), 1);
        std::string out, err;
        EXPECT_EQ(live("", &out, &err), 137) << out << err;
        ::unsetenv("VSK_TEST_INJECT");
        EXPECT_EQ(host_state_after(60), "");
        std::string guard, text;
        sh("cat " + shq(work_) + "/.vsk-run.*/guard.log", &guard);
        EXPECT_NE(guard.find("the run died; undoing what it set up\n"), std::string::npos) << guard;
        EXPECT_NE(guard.find("stopped vsk serve ("), std::string::npos) << guard;
        EXPECT_EQ(guard.find("left: "), std::string::npos) << guard;
        int status = 0;
        text = vsk("cleanup --workdir " + shq(work_), &status);
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("removed " + work_ + "/.vsk-run."), std::string::npos) << text;
        EXPECT_EQ(leftovers(), "");
    }
}

// Where the guardian is gone as well, what the run recorded lets `vsk cleanup` and the next
// run undo it before they remove the scratch directory.
TEST_F(LiveRunTest, WithoutItsGuardianCleanupOrTheNextRunUndoesWhatAKilledRunLeft)
{
    for (const char *then : {"cleanup", "next run"}) {
        SCOPED_TRACE(then);
        ::setenv("VSK_TEST_INJECT", "no-guard,signal=KILL@backup", 1);
        std::string out, err;
        EXPECT_EQ(live("", &out, &err), 137) << out << err;
        ::unsetenv("VSK_TEST_INJECT");
        std::string left = host_state();
        EXPECT_NE(left.find("/mnt-sda1"), std::string::npos) << left;
        EXPECT_NE(left.find("/run/dev"), std::string::npos) << left;
        EXPECT_NE(left.find(" serve --run-dir "), std::string::npos) << left;
        std::string said;
        int status = 0;
        if (std::string(then) == "cleanup") {
            said = vsk("cleanup --workdir " + shq(work_), &status);
            EXPECT_EQ(status, 0) << said;
        } else {
            status = live("", &out, &said);
            EXPECT_EQ(status, 0) << out << said;
            EXPECT_NE(said.find(", the scratch directory of a run that was killed"),
                      std::string::npos)
                << said;
        }
        for (const char *undone :
             {"/mnt-sda1", "/mnt-sda2", ": detached /dev/loop", ": stopped vsk serve ("})
            EXPECT_NE(said.find(undone), std::string::npos) << undone << "\n" << said;
        EXPECT_EQ(leftovers(), "");
    }
}

// A freeze of the host's file system that does not return within the bound fails the start
// with the reason; the abandoned freeze is thawed when it ends, and nothing of the session is
// left.
TEST_F(ServeTest, AFreezeThatDoesNotReturnInTimeFailsTheStartAndIsThawed)
{
    std::vector<std::string> args = daemon_args();
    args.insert(args.end(), {"--freeze-timeout-ms", "300"});
    ::setenv("VSK_TEST_INJECT", "freeze-delay-ms=1500", 1);
    pid_ = spawn(args, dir_ + "/daemon.log", true);
    ::unsetenv("VSK_TEST_INJECT");
    ASSERT_GT(pid_, 0) << read_file(dir_ + "/daemon.log");
    struct stat sb;
    ASSERT_EQ(::stat((run_ + "/dev").c_str(), &sb), 0);
    connection_ = (major(sb.st_dev) << 20) | minor(sb.st_dev);
    std::string l = loop(run_ + "/dev/sda1", false);
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(l)), 0);
    std::string mnt = mount(l, "mnt", "");
    ASSERT_FALSE(mnt.empty());
    // Should the thaw be missing, the teardown thaws it (a second thaw only fails).
    frozen_.push_back(mnt);
    int status = 0;
    std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " sda1", &status);
    EXPECT_EQ(status, 1) << out;
    std::string why =
        "the freeze of " + mnt + " did not finish within 300 ms (abandoned; thawed when it ends)";
    EXPECT_EQ(out, "vsk: the session did not start: " + why + "\n");
    std::string log = read_file(dir_ + "/daemon.log");
    EXPECT_NE(log.find("session start on sda1 failed: " + why), std::string::npos) << log;
    EXPECT_EQ(listing(run_ + "/dev"), "sda sda1 sda2");
    control_client c(run_ + "/control.sock");
    json r = c.ask(R"({"version":1,"op":"sessions"})");
    EXPECT_EQ(r["sessions"], json::array()) << r.dump();
    // Once the delayed freeze has run (1.5 s), it is thawed at once: the file system is not
    // frozen (a thaw is refused) and takes writes.
    bool thawed = false;
    for (int i = 0; i < 50 && !thawed; i++) {
        std::this_thread::sleep_for(100ms);
        if (i >= 15)
            thawed = sh("fsfreeze -u " + shq(mnt)) != 0;
    }
    EXPECT_TRUE(thawed) << "the abandoned freeze was not thawed";
    frozen_.clear();
    EXPECT_EQ(
        sh("echo x > " + shq(mnt + "/after") + " && sync -f " + shq(mnt + "/after"), nullptr, 20),
        0);
    umount(mnt);
    detach(l);
}

// An image is served by one daemon at a time: a second one on another run directory refuses
// it and leaves the first untouched.
TEST_F(ServeTest, AnImageServedByAnotherDaemonIsRefused)
{
    start_daemon();
    std::string log = dir_ + "/second.log";
    std::vector<std::string> args = {VSK_BINARY,     "serve",  "--run-dir",
                                     dir_ + "/run2", "--disk", image_};
    pid_t second = spawn(args, log, false);
    ASSERT_GT(second, 0);
    int st = wait_exit(second, 20);
    if (st == -2) {
        // It served the image: it is stopped, and its bridge taken away.
        ::kill(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    std::string bridge2 = dir_ + "/run2/dev";
    if (vsk_serve::is_mountpoint(bridge2)) {
        std::string conn;
        sh("grep -F ' " + bridge2 + " ' /proc/self/mountinfo | awk '{print $3}' | cut -d: -f2",
           &conn);
        while (!conn.empty() && conn.back() == '\n')
            conn.pop_back();
        if (!conn.empty())
            sh("echo 1 > /sys/fs/fuse/connections/" + conn + "/abort");
        sh("umount -l " + shq(bridge2));
        ADD_FAILURE() << "a second daemon mounted its bridge over the image";
    }
    EXPECT_EQ(st, 2) << read_file(log);
    EXPECT_NE(read_file(log).find("refusing disk " + image_ +
                                  ": another vsk serve serves it (it is locked)"),
              std::string::npos)
        << read_file(log);
    int status = 0;
    std::string out = vsk("status --run-dir " + shq(run_), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("sda1"), std::string::npos) << out;
}

// The real file system unmounted, or its loop device detached, while a session holds a
// snapshot of its device: the session keeps its snapshot, stops cleanly, and the daemon
// stops cleanly once the loop device has gone.
TEST_F(ServeTest, TheRealFileSystemUnmountedOrItsLoopDetachedDuringASession)
{
    start_daemon();
    std::string l = fresh_ext4(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    for (const char *what : {"unmounted", "detached"}) {
        SCOPED_TRACE(what);
        if (std::string(what) == "detached") {
            l = loop(run_ + "/dev/sda1", false);
            ASSERT_FALSE(l.empty());
        }
        std::string mnt = mount(l, std::string("mnt-") + what, "");
        ASSERT_FALSE(mnt.empty());
        ASSERT_EQ(sh("echo " + std::string(what) + " > " + shq(mnt + "/a.txt") + " && sync"), 0);
        int status = 0;
        std::string out = vsk("snapshot-start --run-dir " + shq(run_) + " sda1", &status);
        ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
        int id = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "session %d on sda1:", &id), 1) << out;
        if (std::string(what) == "unmounted") {
            umount(mnt);
        } else {
            // Detached while mounted: the loop device goes when the file system lets go.
            ASSERT_EQ(sh("losetup -d " + shq(l), nullptr, 20), 0);
            ASSERT_EQ(sh("echo more > " + shq(mnt + "/b.txt") + " && sync"), 0);
        }
        // The snapshot still reads whole and holds the frozen file system.
        std::string snap = run_ + "/dev/vsk" + std::to_string(id);
        EXPECT_EQ(sh("e2fsck -fn " + shq(snap), &out), 0) << out;
        EXPECT_EQ(sh("debugfs -R 'cat /a.txt' " + shq(snap) + " 2>/dev/null", &out), 0);
        EXPECT_EQ(out, std::string(what) + "\n");
        out = vsk("status --run-dir " + shq(run_), &status);
        EXPECT_EQ(status, 0) << out;
        out = vsk("stop-session --run-dir " + shq(run_) + " " + std::to_string(id), &status);
        EXPECT_EQ(status, 0) << out;
        if (std::string(what) == "detached") {
            umount(mnt);
            loops_.erase(std::find(loops_.begin(), loops_.end(), l));
            wait_detached(l);
            EXPECT_FALSE(
                std::filesystem::exists("/sys/block/" + l.substr(5) + "/loop/backing_file"))
                << l << " still attached";
        } else {
            detach(l);
        }
        EXPECT_EQ(listing(run_ + "/dev"), "sda sda1 sda2");
    }
    // TearDown: SIGTERM, and a clean stop (status 0) with nothing attached.
}
