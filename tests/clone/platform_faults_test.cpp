// The block layer's allocation faults the snapshot devices' creation is tested with: each
// makes its allocation return null once, and the next one works.
#include <gtest/gtest.h>

#include <host/disk.h>
#include <host/fault.h>

#include <linux/blkdev.h>
#include <linux/gfp.h>
#include <linux/fs.h>
#include <linux/genhd.h>

#include "platform_test.h"

namespace
{

using BlockAllocationFaults = vsk::PlatformTest;

TEST_F(BlockAllocationFaults, DiskQueueAndBlockDeviceFailOnce)
{
    host::fault_fail_nth("gendisk", 1);
    EXPECT_EQ(alloc_disk(1), nullptr);
    struct gendisk *disk = alloc_disk(1);
    ASSERT_NE(disk, nullptr);
    put_disk(disk);

    host::fault_fail_nth("request_queue", 1);
    EXPECT_EQ(blk_alloc_queue(GFP_KERNEL), nullptr);
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    blk_cleanup_queue(q);

    host::disk_config config;
    config.sectors = 2048;
    host::disk *d = host::create_memory_disk(config);
    ASSERT_NE(d, nullptr);
    host::fault_fail_nth("bdget", 1);
    EXPECT_EQ(bdget(host::devt(d)), nullptr);
    struct block_device *bdev = bdget(host::devt(d));
    ASSERT_NE(bdev, nullptr);
    bdput(bdev);
    host::destroy_disk(d);
}

} // namespace
