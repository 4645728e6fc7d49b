// Sessions and backups against the stand-in, through the control device only:
// the life of a session, full and incremental backups across sessions, and the
// failures a user meets (a full backing file, an I/O thread that never
// attaches, tracking disabled by error-all, a stop refused while an ordinary
// process holds the snapshot device).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/disk.h>
#include <host/files.h>
#include <host/log.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <linux/delay.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>

#include "agent/backup.h"
#include "agent/changes.h"
#include "agent/proc.h"
#include "agent/session.h"
#include "agent_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace
{

using namespace agent;

constexpr std::uint64_t part_sectors = 16384; // 8 MiB each

class AgentSession : public vsk::AgentDriverTest
{
  protected:
    void SetUp() override
    {
        vsk::AgentDriverTest::SetUp();
        dir_ = vsk::agent_temp("session");
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // An image disk, partitioned by sfdisk: its transfers are the host's file I/O, as a
        // disk's are a device's, so a read and a write of one block in flight at once (which
        // the block layer allows) are no data race of the test's memory.
        std::string image = path("disk.img");
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, 36864 * 512);
        std::string script = path("disk.sfdisk");
        std::ofstream(script) << "label: dos\nstart=2048, size=" << part_sectors
                              << "\nstart=18432, size=" << part_sectors << "\n";
        agent::run_tool_checked({"sfdisk", "--quiet", image}, script);
        disk_ = host::open_image_disk(image, host::disk_config{});
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(host::partition_count(disk_), 2);
        std::string name = host::gendisk_of(disk_)->disk_name;
        for (int i = 0; i < 2; i++) {
            part p;
            p.devt = host::devt(disk_, i + 1);
            p.name = name + std::to_string(i + 1);
            p.node = "/dev/" + p.name;
            p.block_size = i == 0 ? 4096 : 1024;
            ASSERT_EQ(host::mknod(p.node, host::node_type::blk, p.devt), 0);
            p.sb = host::mount(p.devt, p.block_size);
            ASSERT_NE(p.sb, nullptr);
            parts_.push_back(p);
        }
    }

    void TearDown() override
    {
        // The module first: its unload unhooks the tracked partitions.
        if (host::module_loaded(THIS_MODULE)) {
            EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        }
        for (part &p : parts_) {
            if (p.sb)
                host::umount(p.sb);
            host::unlink_node(p.node);
        }
        if (disk_)
            host::destroy_disk(disk_);
        fs::remove_all(dir_);
        vsk::AgentDriverTest::TearDown();
    }

    struct part {
        dev_t devt = 0;
        std::string name, node;
        unsigned block_size = 0;
        struct super_block *sb = nullptr;
        device_id id() const
        {
            return {MAJOR(devt), MINOR(devt)};
        }
    };

    session_options options(const part &p) const
    {
        session_options o;
        o.device = p.id();
        o.device_name = p.name;
        o.device_path = p.node;
        o.backing_file = path(p.name + ".cow");
        o.staging_size = 256 * 1024;
        return o;
    }
    std::string path(const std::string &name) const
    {
        return (dir_ / name).string();
    }

    // Writes block b of the partition's file system, filled with c, and waits for
    // it.
    static void put(const part &p, std::uint64_t b, char c)
    {
        std::vector<char> buf(p.block_size, c);
        ASSERT_EQ(host::fs_write(p.sb, b, buf.data(), host::FS_WRITE_SYNC), 0);
    }
    // The partition's contents now, straight from the disk.
    std::vector<char> contents(int index) const
    {
        std::vector<char> d(part_sectors * 512);
        std::uint64_t start = index == 0 ? 2048 : 18432;
        EXPECT_TRUE(host::read_data(disk_, start * 512, d.data(), d.size()));
        return d;
    }
    std::string save_raw(const std::string &name, const std::vector<char> &d) const
    {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary).write(d.data(), (std::streamsize)d.size());
        return p;
    }
    std::vector<char> restored(const std::string &top) const
    {
        std::string raw = path("restored.raw");
        fs::remove(raw);
        restore_chain(top, raw);
        std::ifstream in(raw, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), {});
    }
    // Polls until the driver lists the session as failed; real time, up to 20 s, so that a
    // loaded machine does not make it give up early.
    static bool wait_failed(driver &drv, int id)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const session_entry &e : drv.sessions())
                if (e.id == id && e.failed)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    host::disk *disk_ = nullptr;
    std::vector<part> parts_;
    fs::path dir_;
};

TEST_F(AgentSession, ASessionShowsTheDeviceAsAtItsStart)
{
    const part &p = parts_[0];
    for (int b = 0; b < 8; b++)
        put(p, b, 'A');
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        session s(drv, options(p));
        EXPECT_GT(s.id(), 0);
        EXPECT_EQ(s.snapshot_path(), "/dev/vsk" + std::to_string(s.id()));
        EXPECT_EQ(s.size(), part_sectors * 512);
        std::vector<session_entry> list = drv.sessions();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].id, s.id());
        EXPECT_EQ(list[0].block_size, 4096u);
        EXPECT_EQ(list[0].mode, VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD);
        EXPECT_FALSE(list[0].failed);
        EXPECT_EQ(drv.session_count(), 1);
        EXPECT_EQ(drv.session_of(p.id()), s.id());
        EXPECT_EQ(drv.device_path(s.id()), p.node);
        EXPECT_EQ(drv.backing_file(s.id()),
                  options(p).backing_file + ".cow_vsk" + std::to_string(s.id()));
        EXPECT_EQ(s.error_text(), "");

        put(p, 3, 'B');
        std::vector<char> block(4096);
        s.read(3 * 4096, block.data(), block.size());
        EXPECT_EQ(block, std::vector<char>(4096, 'A'));
        s.read(4 * 4096, block.data(), block.size());
        EXPECT_EQ(block, std::vector<char>(4096, 'A'));
        s.stop();
        EXPECT_FALSE(s.running());
        EXPECT_TRUE(drv.sessions().empty());
    });
    EXPECT_FALSE(fs::exists(options(p).backing_file));
    EXPECT_EQ(contents(0)[3 * 4096], 'B');
}

// A read straight into a session's own buffer sees what a copied read sees: saved blocks
// and intact ones, runs of each, at any place in the buffer; the buffer outlives nothing.
TEST_F(AgentSession, AReadIntoTheSessionsBufferIsTheSnapshot)
{
    for (const part &p : parts_) {
        SCOPED_TRACE(p.name);
        for (int b = 0; b < 64; b++)
            put(p, b, (char)('a' + b % 26));
        std::vector<char> at_start = contents(&p - parts_.data());
        as_agent([&](syscalls &sys) {
            driver drv(sys);
            session s(drv, options(p));
            // Saved blocks, alone and in runs, among intact ones.
            for (int b : {1, 2, 3, 9, 17, 18, 40, 63})
                put(p, b, 'Z');
            const std::size_t len = 96 * 1024;
            std::vector<char> copied(len);
            char *buf = static_cast<char *>(s.buffer(len + 4096));
            for (std::size_t skip : {std::size_t(0), std::size_t(4096), std::size_t(1024)}) {
                SCOPED_TRACE(skip);
                std::memset(buf, 0x5a, len + 4096);
                s.read(0, buf + skip, len - skip);
                s.read(0, copied.data(), len - skip);
                EXPECT_TRUE(std::equal(copied.begin(), copied.end() - skip, at_start.begin()));
                EXPECT_TRUE(std::equal(buf + skip, buf + len, at_start.begin()));
            }
            s.release(buf);
            s.stop();
        });
    }
}

// The mode bits reach the driver: without change tracking a session's writes leave no
// records; with it they do, for that device only.
TEST_F(AgentSession, ChangeTrackingFollowsTheModeBits)
{
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        session_options plain = options(parts_[1]);
        plain.mode = VSK_MODE_IO_THREAD;
        {
            session s(drv, plain);
            EXPECT_EQ(drv.sessions().at(0).mode, VSK_MODE_IO_THREAD);
            put(parts_[1], 7, 'p');
            EXPECT_TRUE(drv.drain_changes().records.empty());
        }
        session s(drv, options(parts_[0]));
        put(parts_[0], 7, 't');
        put(parts_[1], 8, 'p');
        change_batch b = drv.drain_changes();
        EXPECT_TRUE(b.tracking);
        ASSERT_EQ(b.records.size(), 1u);
        EXPECT_EQ(b.records[0].device, parts_[0].id());
        EXPECT_EQ(b.records[0].start_sector, 7u * 8);
        EXPECT_EQ(b.records[0].num_sectors, 8u);
    });
}

// Full, then incremental backups of both partitions, each in its own session,
// with a write after each start that belongs to the next backup only.
TEST_F(AgentSession, IncrementalChainsRestoreToEachSnapshot)
{
    for (int b = 0; b < 16; b++) {
        put(parts_[0], b, 'a');
        put(parts_[1], b, 'a');
    }
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        change_tracker t;
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 2; i++) {
                const part &p = parts_[i];
                std::string name = p.name + "-" + std::to_string(round) + ".qcow2";
                t.absorb(drv.drain_changes());
                session s(drv, options(p));
                std::vector<char> frozen = contents(i);
                t.session_started(p.id());
                put(p, 20 + round, (char)('k' + round)); // after the freeze
                t.absorb(drv.drain_changes());
                extent_set changed = t.backup_extents(p.id(), s.size() / 512);
                session_source src(s);
                bool full = !t.incremental_possible(p.id(), nullptr);
                EXPECT_EQ(full, round == 0);
                if (full) {
                    full_backup(src, path(name));
                } else {
                    backup_stats st =
                        incremental_backup(src, changed, t.device(p.id()).last_backup, path(name));
                    // Only what changed is read: a few blocks, not the partition.
                    EXPECT_LT(st.bytes_read, 64u * 1024) << name;
                }
                t.absorb(drv.drain_changes());
                t.commit_backup(p.id(), path(name), full);
                s.stop();
                EXPECT_EQ(restored(path(name)), frozen) << name;
                EXPECT_TRUE(compare_with_raw(path(name), save_raw("frozen.raw", frozen), nullptr));
                put(p, 30 + round, (char)('x' + round)); // between sessions
            }
        }
    });
}

// Backing file full: the session goes invalid, the backup fails with the
// driver's error text and leaves nothing, the state stays at the last good
// backup, and the next incremental is right.
TEST_F(AgentSession, ABackingFileThatFillsUpFailsTheBackupCleanly)
{
    const part &p = parts_[0];
    for (int b = 0; b < 16; b++)
        put(p, b, 'a');
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        change_tracker t;
        {
            session s(drv, options(p));
            t.session_started(p.id());
            t.absorb(drv.drain_changes());
            session_source src(s);
            t.backup_extents(p.id(), s.size() / 512);
            full_backup(src, path("full.qcow2"));
            t.absorb(drv.drain_changes());
            t.commit_backup(p.id(), path("full.qcow2"), true);
        }
        put(p, 1, 'b');

        t.absorb(drv.drain_changes());
        {
            session s(drv, options(p));
            t.session_started(p.id());
            host::file_faults full;
            full.space_limit = 0;
            ASSERT_EQ(host::file_set_faults_fd(s.backing_fd(), full), 0);
            // Their old contents cannot be saved; enough of them that the I/O thread's
            // staging buffer must go to the file.
            for (int b = 2; b < 2048; b += 17)
                put(p, b, 'c');
            ASSERT_TRUE(wait_failed(drv, s.id()));
            t.absorb(drv.drain_changes());
            extent_set changed = t.backup_extents(p.id(), s.size() / 512);
            session_source src(s);
            try {
                incremental_backup(src, changed, path("full.qcow2"), path("inc.qcow2"));
                ADD_FAILURE() << "the backup of a failed session completed";
            } catch (const error &e) {
                EXPECT_EQ(e.code(), errc::session_failed);
                EXPECT_EQ(e.driver_text(), "FILE IO ERROR");
                EXPECT_EQ(std::string(e.what()),
                          "session vsk" + std::to_string(s.id()) + " failed: FILE IO ERROR");
            }
            t.abort_backup(p.id());
            EXPECT_FALSE(fs::exists(path("inc.qcow2")));
            EXPECT_FALSE(fs::exists(path("inc.qcow2.partial")));
            s.stop();
        }
        EXPECT_EQ(t.device(p.id()).last_backup, path("full.qcow2"));
        put(p, 3, 'd');

        t.absorb(drv.drain_changes());
        session s(drv, options(p));
        std::vector<char> frozen = contents(0);
        t.session_started(p.id());
        t.absorb(drv.drain_changes());
        ASSERT_TRUE(t.incremental_possible(p.id(), nullptr));
        extent_set changed = t.backup_extents(p.id(), s.size() / 512);
        session_source src(s);
        incremental_backup(src, changed, path("full.qcow2"), path("inc.qcow2"));
        s.stop();
        EXPECT_EQ(restored(path("inc.qcow2")), frozen);
    });
}

// A seam whose threads never run their function: the I/O thread never attaches.
class no_threads : public syscalls
{
  public:
    explicit no_threads(syscalls &real) : r_(real) {}
    int open(const std::string &p, open_mode m) override
    {
        return r_.open(p, m);
    }
    int close(int fd) override
    {
        return r_.close(fd);
    }
    int ioctl(int fd, unsigned long req, uaddr arg) override
    {
        return r_.ioctl(fd, req, arg);
    }
    long read(int fd, uaddr buf, std::size_t n) override
    {
        return r_.read(fd, buf, n);
    }
    long pread(int fd, uaddr buf, std::size_t n, std::int64_t off) override
    {
        return r_.pread(fd, buf, n, off);
    }
    int mknod(const std::string &p, bool b, unsigned ma, unsigned mi) override
    {
        return r_.mknod(p, b, ma, mi);
    }
    int unlink(const std::string &p) override
    {
        return r_.unlink(p);
    }
    uaddr map(std::size_t len) override
    {
        return r_.map(len);
    }
    int unmap(uaddr a, std::size_t len) override
    {
        return r_.unmap(a, len);
    }
    void *view(uaddr a, std::size_t len) override
    {
        return r_.view(a, len);
    }
    std::unique_ptr<thread> start_thread(const std::string &name, std::function<void()>) override
    {
        return r_.start_thread(name, [] {});
    }
    int last_error() override
    {
        return r_.last_error();
    }

  private:
    syscalls &r_;
};

TEST_F(AgentSession, AnIoThreadThatNeverAttachesShutsTheSessionDown)
{
    const part &p = parts_[0];
    as_agent([&](syscalls &real) {
        no_threads sys(real);
        driver drv(sys);
        try {
            session s(drv, options(p));
            ADD_FAILURE() << "a session without its I/O thread started";
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::no_io_thread);
            EXPECT_EQ(std::string(e.what()), "the I/O thread of session vsk1 did not "
                                             "attach; the session was shut down");
        }
        EXPECT_EQ(drv.session_count(), 0);
    });
    EXPECT_EQ(host::log_count("vsk: ERROR: Backing thread for session 1 did not start after 30000 "
                              "msecs!"),
              1u);
    EXPECT_EQ(host::log_count("vsk: ERROR: vesker session vsk1 had no threads running, shutting "
                              "down!"),
              1u);
    EXPECT_FALSE(fs::exists(options(p).backing_file));
}

TEST_F(AgentSession, ErrorAllMakesTheNextBackupAFullOne)
{
    const part &p = parts_[1];
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        change_tracker t;
        {
            session s(drv, options(p));
            t.session_started(p.id());
            t.absorb(drv.drain_changes());
            session_source src(s);
            t.backup_extents(p.id(), s.size() / 512);
            full_backup(src, path("full.qcow2"));
            t.commit_backup(p.id(), path("full.qcow2"), true);
        }
        ASSERT_TRUE(t.incremental_possible(p.id(), nullptr));
        drv.error_all();
        put(p, 5, 'e'); // not recorded any more
        change_batch b = drv.drain_changes();
        EXPECT_FALSE(b.tracking);
        EXPECT_TRUE(b.records.empty());
        t.absorb(b);
        std::string why;
        EXPECT_FALSE(t.incremental_possible(p.id(), &why));
        EXPECT_EQ(why, "change tracking of " + p.id().text() + " is not intact since " +
                           path("full.qcow2"));

        // The full backup that follows makes tracking good again.
        session s(drv, options(p));
        t.session_started(p.id());
        t.absorb(drv.drain_changes());
        session_source src(s);
        t.backup_extents(p.id(), s.size() / 512);
        full_backup(src, path("full2.qcow2"));
        t.absorb(drv.drain_changes());
        t.commit_backup(p.id(), path("full2.qcow2"), true);
        EXPECT_TRUE(t.incremental_possible(p.id(), &why)) << why;
    });
    EXPECT_GE(host::log_count("CTS has been disabled"), 1u);
}

TEST_F(AgentSession, AStopIsRefusedWhileAnOrdinaryProcessHoldsTheSnapshot)
{
    const part &p = parts_[0];
    as_agent([&](syscalls &sys) {
        driver drv(sys);
        session s(drv, options(p));
        std::atomic<int> state{0}; // 1: holding, 2: let go
        // The driver lets only the session's starter and its descendants open the device; a
        // child process not named like the agent is an ordinary opener.
        host::Thread holder = host::spawn_child_process("backup-reader", [&] {
            int fd = sys::open(s.snapshot_path().c_str(), O_RDONLY);
            EXPECT_GE(fd, 0);
            state = 1;
            while (state.load() != 2)
                msleep(5);
            sys::close(fd);
        });
        while (state.load() != 1)
            msleep(1);
        try {
            s.stop();
            ADD_FAILURE() << "stopped under an ordinary opener";
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::stop_refused);
            EXPECT_EQ(std::string(e.what()),
                      "the driver refused to stop session vsk" + std::to_string(s.id()) + ": " +
                          s.snapshot_path() +
                          " is held open outside the agent (mounted?); the session "
                          "keeps running");
        }
        EXPECT_TRUE(s.running());
        EXPECT_EQ(drv.session_count(), 1);
        std::vector<char> block(4096);
        s.read(0, block.data(), block.size()); // still usable
        state = 2;
        holder.join();
        s.stop();
        EXPECT_EQ(drv.session_count(), 0);
    });
    EXPECT_GE(host::log_count("Can not stop mounted vsk session vsk1, please unmount and try "
                              "again."),
              1u);
}

} // namespace
