// A snapshot device made for a real session: a session created on a partition that carries
// a mounted file system, its device created with a request function of the test's own that
// reads through the session, opened and read through its block node, and everything torn
// down again.
#include <cerrno>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/disk.h>
#include <host/log.h>
#include <host/module.h>
#include <host/mount.h>
#include <host/syscall.h>
#include <host/usermem.h>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>
#include <linux/module.h>
#include <linux/semaphore.h>

#include "clone.h"
#include "clone_test_support.h"
#include "cow.h"
#include "session.h"
#include <vsk/vskdriver.h>

namespace vsk_clone_test
{
namespace
{

// Serves reads of the snapshot device from the session's device, found as the snapshot
// devices' routing finds it: the record of the disk's minor, and its session.
blk_qc_t session_read_request(struct request_queue *q, struct bio *bio)
{
    (void)q;
    struct blkdev_replica *clone = get_blkdev_replica(bio->bi_disk->first_minor & 0xfffff);

    if (!clone || !clone->cs || bio_data_dir(bio) == WRITE) {
        bio->bi_status = BLK_STS_IOERR;
        bio_endio(bio);
        return BLK_QC_T_NONE;
    }
    bio_set_dev(bio, clone->cs->bdev);
    return generic_make_request(bio);
}

using SessionDeviceTest = CloneTest;

TEST_F(SessionDeviceTest, ASessionsDeviceReadsThePartitionThroughItsNode)
{
    struct super_block *sb = host::mount(part1_, 4096);
    ASSERT_NE(sb, nullptr);
    std::vector<unsigned char> block(4096);
    for (int b = 0; b < 4; b++) {
        std::memset(block.data(), 0x40 + b, block.size());
        ASSERT_EQ(host::fs_write(sb, 3 + b, block.data(), host::FS_WRITE_SYNC), 0);
    }

    struct snap_shot_request ssr;
    std::memset(&ssr, 0, sizeof(ssr));
    ssr.major = MAJOR(part1_);
    ssr.minor = MINOR(part1_);
    ssr.mode = VSK_MODE_IO_THREAD;
    std::strcpy(ssr.device_name, "sda");
    std::strcpy(ssr.device_path, "/dev/sda1");
    std::strcpy(ssr.backing_file, "/backup/sda1");
    std::strcpy(ssr.backing_dev, "/dev/sdb1");

    down(&workLock);
    struct cow_session *cs = new_cow_session(&ssr);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->blk_size, 4096u);
    EXPECT_EQ(cs->part.nr_sects, 16384u);
    int id = blkdev_clone(cs->dev, cs, session_read_request);
    cs->clone_id = id;
    up(&workLock);
    ASSERT_EQ(id, 1);
    EXPECT_EQ(get_sects(id), 16384u);
    EXPECT_EQ(get_blkdev_replica(id)->cs, cs);
    EXPECT_EQ(get_blkdev_replica(id)->dev, part1_);

    host::clear_log(disk_);
    int fd = open_vsk(id);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(host::module_remove(THIS_MODULE), -EBUSY) << "an open snapshot device holds it";
    const size_t len = 4 * 4096;
    unsigned long buf = host::user_map(len);
    ASSERT_NE(buf, 0u);
    ASSERT_EQ(sys::pread(fd, buf, len, 3 * 4096), (ssize_t)len);
    std::vector<unsigned char> got(len);
    ASSERT_TRUE(host::user_read(buf, got.data(), len));
    for (int b = 0; b < 4; b++) {
        SCOPED_TRACE(b);
        EXPECT_EQ(std::vector<unsigned char>(got.begin() + b * 4096, got.begin() + (b + 1) * 4096),
                  std::vector<unsigned char>(4096, (unsigned char)(0x40 + b)));
    }
    // The run of intact blocks as one request, at the partition's sectors on the whole disk.
    auto requests = host::log(disk_);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].sector, 2048u + 24);
    EXPECT_EQ(requests[0].size, 16384u);
    // The end of the device is the partition's.
    EXPECT_EQ(sys::pread(fd, buf, 4096, 16384ll * 512), 0);
    host::user_unmap(buf, len);
    close_vsk(fd);
    EXPECT_EQ(atomic_read(&get_blkdev_replica(id)->users), 0);

    // Stop's order: the device goes, then the session.
    down(&workLock);
    EXPECT_EQ(blkdev_shutdown(id), 0);
    EXPECT_EQ(blkdev_unclone(id), 0);
    put_cow_session(cs);
    up(&workLock);
    EXPECT_EQ(host::umount(sb), 0);
    EXPECT_THAT(vsk::log_texts(), ::testing::IsEmpty());
}

TEST_F(SessionDeviceTest, AMountedImageRefusesTheShutdownUntilItIsUnmounted)
{
    std::vector<unsigned char> block(4096, 0x5a);
    ASSERT_TRUE(host::write_data(disk_, (2048 + 8 * 5) * 512ull, block.data(), block.size()));
    int id = clone(part1_);
    ASSERT_EQ(id, 1);
    node(id);

    // Someone unrelated cannot mount it; the owner thread can.
    int err = 0;
    Actor other(Actor::Kind::unrelated, "mount");
    other.run([&] { EXPECT_EQ(host::mount(MKDEV(121, 1), 4096, &err), nullptr); });
    EXPECT_EQ(err, -EPERM);
    struct super_block *sb = host::mount(MKDEV(121, 1), 4096, &err);
    ASSERT_NE(sb, nullptr) << err;
    std::vector<unsigned char> got(4096);
    ASSERT_EQ(host::fs_read(sb, 5, got.data()), 0);
    EXPECT_EQ(got, block);

    host::log_clear();
    EXPECT_EQ(blkdev_shutdown(id), -16);
    EXPECT_THAT(vsk::log_texts(),
                ::testing::ElementsAre(
                    "vsk: INFO: Shutdown request 1 on vsk1 with 1 users and 0 tlm users.",
                    "vsk: INFO: DEVICE USER: 1," + std::to_string(current->pid) + ",test : 1"));
    EXPECT_EQ(host::umount(sb), 0);
    EXPECT_EQ(blkdev_shutdown(id), 0);
    EXPECT_EQ(blkdev_unclone(id), 0);
}

} // namespace
} // namespace vsk_clone_test
