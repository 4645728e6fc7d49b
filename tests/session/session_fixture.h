// A loaded module and a memory disk with two adjacent partitions, each carrying a mounted
// file system, for the session tests; helpers that build and list records by hand.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/account.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>

#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/semaphore.h>

#include "cow.h"
#include "platform_test.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace vsk_session_test
{

// Partition 1 at [2048, 6144), partition 2 right behind it at [6144, 10240).
constexpr u64 kP1Start = 2048, kP1Len = 4096, kP2Start = 6144, kP2Len = 4096;

class SessionTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        ASSERT_EQ(host::module_load(THIS_MODULE), 0);
        host::disk_config cfg;
        cfg.sectors = 16384;
        cfg.mbr_partitions = {{kP1Start, kP1Len}, {kP2Start, kP2Len}};
        disk_ = host::create_memory_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(host::partition_count(disk_), 2);
        gd_ = host::gendisk_of(disk_);
        host::log_clear();
        mark();
    }

    // What is alive now is the fixture's; fixture_leaks() reports what a test adds after.
    void mark()
    {
        mark_ = host::account_snapshot();
    }
    std::string fixture_leaks() const
    {
        return host::leak_check(mark_);
    }

    void TearDown() override
    {
        unlist_all();
        for (auto *sb : mounts_)
            EXPECT_EQ(host::umount(sb), 0);
        if (disk_)
            host::destroy_disk(disk_);
        EXPECT_EQ(host::module_remove(THIS_MODULE), 0);
        vsk::PlatformTest::TearDown();
    }

    struct super_block *mount_part(int partno, unsigned blocksize)
    {
        struct super_block *sb = host::mount(host::devt(disk_, partno), blocksize);
        EXPECT_NE(sb, nullptr);
        if (sb)
            mounts_.push_back(sb);
        mark();
        return sb;
    }

    // A start request for partition partno of the disk.
    struct snap_shot_request request(int partno, int mode, const char *backing = "/backup/sda1")
    {
        struct snap_shot_request ssr;
        std::memset(&ssr, 0, sizeof(ssr));
        dev_t dev = host::devt(disk_, partno);
        ssr.major = MAJOR(dev);
        ssr.minor = MINOR(dev);
        ssr.mode = mode;
        std::strcpy(ssr.device_name, "sda");
        std::strcpy(ssr.device_path, "/dev/sda");
        std::strcpy(ssr.backing_file, backing);
        std::strcpy(ssr.backing_dev, "/dev/sdb1");
        ssr.bfree = 12345;
        return ssr;
    }

    // Lists cs as start does (and its tracking record, started), without hooking anything.
    void list_session(struct cow_session *cs, int id)
    {
        cs->clone_id = id;
        session_list_write_lock();
        list_add_tail(&cs->list, &session_list_head);
        if (cs->cts)
            start_cts(cs->cts);
        session_list_write_unlock();
        listed_.push_back(cs);
    }

    // Unlists and releases every session listed by list_session, then the tracking records.
    void unlist_all()
    {
        down(&workLock);
        for (auto *cs : listed_) {
            down(&session_list_lock);
            list_del(&cs->list);
            up(&session_list_lock);
            put_cow_session(cs);
        }
        listed_.clear();
        stop_all_cts();
        up(&workLock);
    }

    host::disk *disk_ = nullptr;
    struct gendisk *gd_ = nullptr;
    std::vector<struct super_block *> mounts_;
    std::vector<struct cow_session *> listed_;
    host::AccountSnapshot mark_;
};

inline size_t list_length(struct list_head *head)
{
    size_t n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// A bio on disk gd from sector for sectors sectors, data-less (only the fields matching reads).
inline struct bio fake_bio(struct gendisk *gd, sector_t sector, unsigned sectors)
{
    struct bio bio;
    std::memset(&bio, 0, sizeof(bio));
    bio.bi_disk = gd;
    bio.bi_iter.bi_sector = sector;
    bio.bi_iter.bi_size = sectors * 512;
    bio.bi_opf = REQ_OP_WRITE;
    return bio;
}

} // namespace vsk_session_test
