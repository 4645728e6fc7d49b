// vsk export: a session's snapshot served read-only over NBD by the daemon's qemu-nbd, read by
// a real NBD client (qemu-img), ended by its stop, its session's stop and the daemon's stop.
//
// The fixture is host_fixture.h's, as serve_test.cpp's: each test's own directory and daemon,
// all it made undone on every path.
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
using namespace serve_test;

// Whether process pid is gone (or a zombie no one reaped yet), waiting at most 5 s.
bool process_gone(pid_t pid)
{
    for (int i = 0; i < 250; i++) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class ExportTest : public HostTest
{
  protected:
    std::string subject() const override
    {
        return "vsk export";
    }
    std::string tmp_prefix() const override
    {
        return "vsk-export-test";
    }

    void SetUp() override
    {
        HostTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char *tool : {"e2fsck", "qemu-img"})
            if (sh(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << "vsk export's kernel tests need " << tool;
        if (::access("/usr/bin/qemu-nbd", X_OK) != 0)
            GTEST_SKIP() << "vsk export's kernel tests need /usr/bin/qemu-nbd";
    }

    // A server the daemon failed to end (the test fails then) is ended here: only one that
    // still serves a file of this test's directory, never a pid reused meanwhile.
    void after_daemon() override
    {
        for (pid_t p : servers_) {
            std::string cmd = read_file("/proc/" + std::to_string(p) + "/cmdline");
            if (!dir_.empty() && cmd.find(dir_ + "/") != std::string::npos)
                ::kill(p, SIGKILL);
        }
    }

    // The daemon (with PATH set to path when not empty), ready; false when it exited or did
    // not get ready (TearDown stops it).
    bool start_daemon(const std::string &path = "")
    {
        return launch(path);
    }

    std::string vsk(const std::string &args, int *status = nullptr)
    {
        std::string out;
        int st = sh(shq(VSK_BINARY) + " " + args + " --run-dir " + shq(run_), &out);
        if (status)
            *status = st;
        return out;
    }

    // Session 1 on device, whose file system (made here) is mounted on the host for the
    // start and taken away after it: the session outlives it, and the daemon's stop is not
    // held up by a loop device. "" or why not.
    std::string start_session_on_a_file_system(const std::string &device)
    {
        std::string l = loop(run_ + "/dev/" + device);
        if (l.empty())
            return "no loop device over " + device;
        std::string out;
        if (sh("mkfs.ext4 -q -F " + shq(l), &out) != 0)
            return "mkfs.ext4: " + out;
        std::string mnt = mount(l, "mnt-" + device);
        if (mnt.empty())
            return "no mount";
        int status = 0;
        out = vsk("snapshot-start " + device, &status);
        if (status != 0)
            return "snapshot-start: " + out + read_file(dir_ + "/daemon.log");
        if (out != "session 1 on " + device + ": " + run_ + "/dev/vsk1\n")
            return "snapshot-start said: " + out;
        if (sh("umount " + shq(mnt), &out, 20) != 0)
            return "umount: " + out;
        mounts_.erase(std::find(mounts_.begin(), mounts_.end(), mnt));
        if (sh("losetup -d " + shq(l), &out, 20) != 0)
            return "losetup -d: " + out;
        loops_.erase(std::find(loops_.begin(), loops_.end(), l));
        wait_detached(l);
        return "";
    }

    // The session's export (null when none), from status --json.
    json export_of(int session)
    {
        json j = json::parse(vsk("status --json"), nullptr, false);
        if (j.is_discarded())
            return json();
        for (const json &s : j["sessions"])
            if (s["id"] == session) {
                json e = s.value("export", json());
                if (e.is_object() && e.value("pid", 0) > 0)
                    servers_.push_back(e["pid"].get<pid_t>());
                return e;
            }
        return json();
    }

    std::vector<pid_t> servers_; // the qemu-nbd processes seen
};

TEST_F(ExportTest, AnNbdClientCopiesTheFrozenImageUntilTheSessionStops)
{
    ASSERT_TRUE(start_daemon()) << read_file(dir_ + "/daemon.log");
    std::string l = loop(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(sh("mkfs.ext4 -q -F -b 4096 " + shq(l)), 0);
    std::string mnt = mount(l, "mnt");
    ASSERT_FALSE(mnt.empty());
    std::string before = dir_ + "/before.bin";
    ASSERT_EQ(sh("head -c 4194304 /dev/urandom > " + shq(before) + " && cp " + shq(before) + " " +
                 shq(mnt + "/data.bin") + " && echo before > " + shq(mnt + "/a.txt") + " && sync"),
              0);
    int status = 0;
    std::string out = vsk("snapshot-start sda1", &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    ASSERT_EQ(out, "session 1 on sda1: " + run_ + "/dev/vsk1\n");
    // After the freeze: the file overwritten in place, another changed, one added.
    ASSERT_EQ(sh("head -c 4194304 /dev/urandom | dd of=" + shq(mnt + "/data.bin") +
                 " bs=1M conv=notrunc,fsync status=none && echo after > " + shq(mnt + "/a.txt") +
                 " && echo new > " + shq(mnt + "/b.txt") + " && sync"),
              0);

    std::string sock = dir_ + "/nbd.sock";
    std::string uri = "nbd+unix:///?socket=" + sock;
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/serve.log");
    EXPECT_EQ(out, "vsk1 exported read-only: " + uri + "\n");
    struct stat st;
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u); // its mode is its only guard
    json e = export_of(1);
    ASSERT_TRUE(e.is_object()) << e;
    EXPECT_EQ(e["uri"], uri);
    EXPECT_EQ(e["socket"], sock);
    EXPECT_EQ(e["running"], true);
    pid_t server = e.value("pid", 0);
    ASSERT_GT(server, 0);
    out = vsk("sessions", &status);
    EXPECT_NE(out.find("  exported over NBD: " + uri + " (qemu-nbd pid " + std::to_string(server) +
                       ")\n"),
              std::string::npos)
        << out;

    // Copied by a real NBD client: the frozen image, not the live one.
    std::string copy = dir_ + "/copy.img";
    ASSERT_EQ(sh("qemu-img convert -f raw -O raw " + shq(uri) + " " + shq(copy), &out), 0) << out;
    EXPECT_EQ(sh("cmp " + shq(copy) + " " + shq(run_ + "/dev/vsk1"), &out), 0) << out;
    EXPECT_EQ(sh("cmp -s " + shq(copy) + " " + shq(run_ + "/dev/sda1")), 1);
    EXPECT_EQ(sh("e2fsck -fn " + shq(copy), &out), 0) << out;
    ASSERT_EQ(sh("debugfs -R " + shq("dump /data.bin " + dir_ + "/data.out") + " " + shq(copy)), 0);
    EXPECT_EQ(sh("cmp " + shq(before) + " " + shq(dir_ + "/data.out"), &out), 0) << out;
    sh("debugfs -R " + shq("cat /a.txt") + " " + shq(copy) + " 2>/dev/null", &out);
    EXPECT_EQ(out, "before\n");
    sh("debugfs -R " + shq("stat /b.txt") + " " + shq(copy), &out);
    EXPECT_NE(out.find("File not found"), std::string::npos) << out;
    // The client's disconnect left the export serving: a second client reads it too.
    EXPECT_EQ(sh("qemu-img info --output=json " + shq(uri), &out), 0) << out;
    EXPECT_NE(out.find("\"virtual-size\": 33554432"), std::string::npos) << out;

    // The session's stop ends the export first: socket and server gone, the snapshot after.
    out = vsk("stop-session 1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(process_gone(server));
    std::string log = read_file(dir_ + "/serve.log");
    std::size_t ended = log.find("export of vsk1 at " + uri + " stopped");
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(ended, log.find("session 1 on sda1 stopped")) << log;
    EXPECT_NE(sh("qemu-img info " + shq(uri)), 0);
    umount(mnt);
    detach(l);
}

TEST_F(ExportTest, ExportEndsOnItsStopAndWithTheDaemon)
{
    ASSERT_TRUE(start_daemon()) << read_file(dir_ + "/daemon.log");
    ASSERT_EQ(start_session_on_a_file_system("sda2"), "");
    int status = 0;
    std::string out;
    std::string sock = dir_ + "/nbd.sock", uri = "nbd+unix:///?socket=" + sock;
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out;
    pid_t first = export_of(1).value("pid", 0);
    ASSERT_GT(first, 0);
    out = vsk("export vsk1 --stop", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "export of vsk1 stopped\n");
    struct stat st;
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(process_gone(first));
    EXPECT_TRUE(export_of(1).is_null());
    out = vsk("export vsk1 --stop", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "vsk: vsk1 is not exported\n");

    // Exported again on the same path, then the daemon stops: it ends the export itself.
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out;
    pid_t second = export_of(1).value("pid", 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);
    // A server that dies by itself shows as ended; exporting again replaces it and its
    // socket (the one it made, still there after its kill).
    ASSERT_EQ(::kill(second, SIGKILL), 0);
    json e;
    for (int i = 0; i < 250 && (e = export_of(1)).value("running", true); i++)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(e["running"], false) << e;
    EXPECT_EQ(e["status"], 128 + SIGKILL) << e;
    out = vsk("sessions", &status);
    EXPECT_NE(out.find("  NBD export ended: qemu-nbd exited with status 137 (see " + run_ +
                       "/nbd/vsk1.log); stop it with vsk export --stop\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out;
    second = export_of(1).value("pid", 0);
    EXPECT_EQ(sh("qemu-img info " + shq(uri), &out), 0) << out;
    ::kill(pid_, SIGTERM);
    int st_exit = wait_exit(pid_, 30);
    ASSERT_NE(st_exit, -2) << read_file(dir_ + "/serve.log");
    pid_ = -1;
    EXPECT_EQ(st_exit, 0) << read_file(dir_ + "/serve.log");
    EXPECT_TRUE(process_gone(second));
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);
    std::string log = read_file(dir_ + "/serve.log");
    std::size_t ended = log.find("export of vsk1 at " + uri + " stopped");
    ASSERT_NE(ended, std::string::npos) << log;
    EXPECT_LT(ended, log.find("bridge unmounted")) << log;
    // Each one ended on its SIGTERM, none had to be killed.
    EXPECT_EQ(log.find("did not end on SIGTERM"), std::string::npos) << log;
}

TEST_F(ExportTest, TheServerDoesNotOutliveAKilledDaemon)
{
    ASSERT_TRUE(start_daemon()) << read_file(dir_ + "/daemon.log");
    ASSERT_EQ(start_session_on_a_file_system("sda2"), "");
    int status = 0;
    std::string sock = dir_ + "/nbd.sock";
    std::string out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out;
    pid_t server = export_of(1).value("pid", 0);
    ASSERT_GT(server, 0);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // Killed with it; the daemon's bridge is left for TearDown to abort and unmount.
    EXPECT_TRUE(process_gone(server));
}

TEST_F(ExportTest, BadExportsGetClearErrors)
{
    // qemu-nbd through a wrapper, so that the test can make it fail and then take it away.
    std::string bin = dir_ + "/bin", fail = dir_ + "/fail";
    ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
    ASSERT_EQ(sh("printf '#!/bin/sh\\nif [ -e %s ]; then echo \"qemu-nbd: cannot serve (the "
                 "test made it fail)\" >&2; exit 3; fi\\nexec /usr/bin/qemu-nbd \"$@\"\\n' " +
                 shq(fail) + " > " + shq(bin + "/qemu-nbd") + " && chmod 700 " +
                 shq(bin + "/qemu-nbd")),
              0);
    ASSERT_TRUE(start_daemon(bin)) << read_file(dir_ + "/daemon.log");
    // A file system over the bridge, for a socket path on it, and its session.
    std::string l = loop(run_ + "/dev/sda1");
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(l)), 0);
    std::string mnt = mount(l, "mnt");
    ASSERT_FALSE(mnt.empty());
    int status = 0;
    std::string out = vsk("snapshot-start sda1", &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/daemon.log");
    std::string taken = dir_ + "/taken";
    ASSERT_EQ(sh("echo mine > " + shq(taken)), 0);
    std::string sock = dir_ + "/nbd.sock";
    std::string too_long = "/tmp/" + std::string(110, 'x');

    struct {
        std::string args;
        std::string error;
    } cases[] = {
        {"vsk9 --nbd unix:" + sock, "no snapshot \"vsk9\" (the sessions' snapshots: vsk1)"},
        {"sda1 --nbd unix:" + sock, "no snapshot \"sda1\" (the sessions' snapshots: vsk1)"},
        {"vsk1 --nbd tcp:127.0.0.1:10809",
         "cannot export vsk1: only unix:PATH addresses are accepted, not "
         "\"tcp:127.0.0.1:10809\" (over TCP the snapshot would be served unauthenticated to "
         "anyone who can reach the port)"},
        {"vsk1 --nbd unix:" + run_ + "/dev/x.sock",
         "cannot export vsk1: refusing the socket: " + run_ +
             "/dev/x.sock lies on the bridge "
             "itself (" +
             run_ + "/dev)"},
        {"vsk1 --nbd unix:" + mnt + "/x.sock",
         "cannot export vsk1: refusing the socket: " + mnt + "/x.sock lies on a file system on " +
             l + ", whose backing file " + run_ + "/dev/sda1 is served by this bridge"},
        {"vsk1 --nbd unix:" + taken,
         "cannot export vsk1: " + taken +
             " exists; refusing to replace it (remove it first if it is a socket left by an "
             "export whose daemon was killed)"},
        {"vsk1 --nbd unix:" + dir_ + "/none/x.sock",
         "cannot export vsk1: the socket's directory " + dir_ + "/none does not exist"},
        {"vsk1 --nbd unix:" + too_long, "cannot export vsk1: the socket path " + too_long +
                                            " is too long for a Unix socket (at most 107 bytes)"},
        {"vsk1 --stop", "vsk1 is not exported"},
    };
    for (const auto &t : cases) {
        out = vsk("export " + t.args, &status);
        EXPECT_EQ(status, 1) << t.args;
        EXPECT_EQ(out, "vsk: " + t.error + "\n") << t.args;
    }
    EXPECT_EQ(read_file(taken), "mine\n");
    EXPECT_NE(::access((mnt + "/x.sock").c_str(), F_OK), 0); // nothing made there

    // One export per snapshot.
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    ASSERT_EQ(status, 0) << out << read_file(dir_ + "/serve.log");
    out = vsk("export vsk1 --nbd unix:" + shq(dir_ + "/other.sock"), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "vsk: cannot export vsk1: vsk1 is already exported at nbd+unix:///?socket=" +
                       sock + "\n");
    ASSERT_EQ(vsk("export vsk1 --stop", &status), "export of vsk1 stopped\n");

    // qemu-nbd failing: its own words; then not there at all.
    ASSERT_EQ(sh("touch " + shq(fail)), 0);
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "vsk: cannot export vsk1: qemu-nbd could not export " + run_ +
                       "/dev/vsk1 (status 3): qemu-nbd: cannot serve (the test made it fail)\n");
    ASSERT_EQ(::unlink((bin + "/qemu-nbd").c_str()), 0);
    out = vsk("export vsk1 --nbd unix:" + shq(sock), &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "vsk: cannot export vsk1: qemu-nbd is not installed or not in PATH; "
                   "scripts/deps.sh installs it\n");
    EXPECT_TRUE(export_of(1).is_null());
    // Nothing of the failed starts is left beside the socket's path.
    sh("ls -A " + shq(dir_), &out);
    EXPECT_EQ(out.find(".vsk-nbd."), std::string::npos) << out;
    EXPECT_NE(::access(sock.c_str(), F_OK), 0);
    umount(mnt);
    detach(l);
}

} // namespace
