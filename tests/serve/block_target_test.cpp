// The bridge's flush of a disk (block_target::sync): it reaches the disk when a write,
// discard or write-zeroes through any target of that disk (the whole disk, a partition)
// completed since the last flush that completed, and is skipped otherwise; a write still in
// flight when a flush is sent is covered by the next one.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <linux/blk_types.h>
#include <linux/kdev_t.h>
#include <host/disk.h>
#include <host/machine.h>

#include "platform_test.h"
#include "serve/standin.h"

using namespace vsk_serve;

namespace
{

class BlockTargetSyncTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        host::disk_config c;
        c.sectors = 2048 + 2 * 8192;
        c.mbr_partitions = {{2048, 8192}, {2048 + 8192, 8192}};
        int err = 0;
        disk_ = machine_->disk_add("", c, &err);
        ASSERT_NE(disk_, nullptr) << err;
        for (int partno : {0, 1, 2}) {
            dev_t dev = host::devt(disk_, partno);
            std::string why;
            targets_[partno] = block_target::open(MAJOR(dev), MINOR(dev), true, &why);
            ASSERT_TRUE(targets_[partno]) << why;
        }
        pages_ = std::make_unique<io_pages>();
    }

    void TearDown() override
    {
        if (disk_)
            host::set_completion(disk_, host::completion::sync);
        for (auto &t : targets_)
            t.reset();
        pages_.reset();
        machine_.reset();
        PlatformTest::TearDown();
    }

    // Flush bios that reached the disk so far (empty writes with a preflush).
    size_t flushes()
    {
        size_t n = 0;
        for (const host::disk_request &r : host::log(disk_))
            if ((r.opf & REQ_PREFLUSH) && r.size == 0)
                n++;
        return n;
    }

    int write4k(int partno, std::uint64_t off)
    {
        std::memset(pages_->page(0), 0x5a, 4096);
        return targets_[partno]->write_pages(off, 4096, *pages_);
    }

    std::unique_ptr<host::machine> machine_ = std::make_unique<host::machine>();
    host::disk *disk_ = nullptr;
    std::shared_ptr<block_target> targets_[3];
    std::unique_ptr<io_pages> pages_;
};

TEST_F(BlockTargetSyncTest, AFlushReachesTheDiskOnlyAfterAWriteThroughAnyOfItsTargets)
{
    // The first one always goes: a former process's writes may still be cached below.
    EXPECT_EQ(targets_[0]->sync(), 0);
    EXPECT_EQ(flushes(), 1u);

    struct step {
        const char *what;
        int write_on; // -1: none; 3: a discard on partition 2; 4: write-zeroes on the disk
        int sync_on;
        bool sent;
    };
    const step steps[] = {
        {"nothing written since the last flush", -1, 0, false},
        {"nothing written, through a partition", -1, 1, false},
        {"a partition's write, synced through the disk", 1, 0, true},
        {"then again through the other partition", -1, 2, false},
        {"the disk's write, synced through a partition", 0, 2, true},
        {"a discard on a partition", 3, 1, true},
        {"write-zeroes on the disk", 4, 2, true},
        {"nothing new", -1, 0, false},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        int ret = 0;
        if (s.write_on == 3)
            ret = targets_[2]->discard(0, 4096);
        else if (s.write_on == 4)
            ret = targets_[0]->write_zeroes(8192, 4096);
        else if (s.write_on >= 0)
            ret = write4k(s.write_on, 4096);
        ASSERT_EQ(ret, 0);
        size_t before = flushes();
        EXPECT_EQ(targets_[s.sync_on]->sync(), 0);
        EXPECT_EQ(flushes() - before, s.sent ? 1u : 0u);
    }
    EXPECT_EQ(targets_[1]->syncs_sent(), 5u);
}

TEST_F(BlockTargetSyncTest, AFailedFlushIsSentAgainByTheNextSync)
{
    ASSERT_EQ(write4k(1, 0), 0);
    host::disk_fault f;
    f.op = REQ_OP_WRITE;
    f.count = 1;
    host::add_fault(disk_, f);
    EXPECT_EQ(targets_[1]->sync(), -EIO);
    host::clear_faults(disk_);
    size_t before = flushes();
    EXPECT_EQ(targets_[1]->sync(), 0);
    EXPECT_EQ(flushes() - before, 1u);
    EXPECT_EQ(targets_[1]->sync(), 0);
    EXPECT_EQ(flushes() - before, 1u);
}

// A flush sent while a write is in flight need not cover it (it was not acknowledged when
// the flush arrived), but the next sync must: the write is counted when it completes.
TEST_F(BlockTargetSyncTest, AWriteInFlightDuringAFlushIsCoveredByTheNextSync)
{
    ASSERT_EQ(targets_[0]->sync(), 0);
    // A completed write, so that the sync below has something to flush.
    ASSERT_EQ(write4k(1, 0), 0);
    host::clear_log(disk_);
    host::set_completion(disk_, host::completion::held);
    std::atomic<int> wrote{1}, synced{1};
    task_thread writer = task_thread::spawn("writer", [&] { wrote = write4k(0, 12288); });
    ASSERT_TRUE(host::wait_held(disk_, 1));
    u64 write_seq = host::held(disk_)[0].seq;
    task_thread syncer = task_thread::spawn("syncer", [&] { synced = targets_[0]->sync(); });
    ASSERT_TRUE(host::wait_held(disk_, 2));
    u64 flush_seq = ~0ULL;
    for (const host::disk_request &r : host::held(disk_))
        if (r.seq != write_seq)
            flush_seq = r.seq;
    ASSERT_TRUE(host::complete_held(disk_, flush_seq));
    syncer.join();
    EXPECT_EQ(synced, 0);
    ASSERT_TRUE(host::complete_held(disk_, write_seq));
    writer.join();
    EXPECT_EQ(wrote, 0);
    host::set_completion(disk_, host::completion::sync);
    size_t before = flushes();
    EXPECT_EQ(targets_[0]->sync(), 0);
    EXPECT_EQ(flushes() - before, 1u);
}

} // namespace
