// The snapshot-device table: slots, the block major, the disk and queue each device gets,
// creation failures, shutdown and destruction.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/disk.h>
#include <host/fault.h>
#include <host/log.h>
#include <host/syscall.h>
#include <host/usermem.h>

#include <linux/err.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>

#include "clone.h"
#include "clone_test_support.h"
#include "session.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace vsk_clone_test
{
namespace
{

std::string line(const char *level, const std::string &text)
{
    return std::string("vsk: ") + level + ": " + text;
}
std::string err(const std::string &text)
{
    return line("ERROR", text);
}
std::string info(const std::string &text)
{
    return line("INFO", text);
}

using ReplicaTest = CloneTest;

// The major belongs to the table as a whole: it is taken when the count goes from 0 to 1 and given
// back when it returns to 0. Slot 1 is destroyed first to show that the count decides, not a
// particular slot.
TEST_F(ReplicaTest, FirstDeviceRegistersTheMajorAndTheLastUnregistersIt)
{
    EXPECT_TRUE(major_free()) << "nothing is registered at load";
    ASSERT_EQ(clone(part1_), 1);
    EXPECT_FALSE(major_free());
    ASSERT_EQ(clone(part2_), 2);
    EXPECT_EQ(atomic_read(&clone_count), 2);

    EXPECT_EQ(blkdev_unclone(1), 0);
    EXPECT_FALSE(major_free()) << "a device is left";
    EXPECT_EQ(blkdev_unclone(2), 0);
    EXPECT_TRUE(major_free());
    EXPECT_EQ(atomic_read(&clone_count), 0);

    // The next creation registers it afresh and takes slot 1 again.
    ASSERT_EQ(clone(part2_), 1);
    EXPECT_FALSE(major_free());
    EXPECT_EQ(blkdev_unclone(1), 0);
    EXPECT_TRUE(major_free());
}

// A freed slot is reused before higher ones: with 1 to 4 taken and 3 freed, the next device gets
// 3, and the one after it would get 5. next_replica only reports the slot and reserves nothing.
TEST_F(ReplicaTest, CreationTakesTheLowestFreeSlot)
{
    for (int id = 1; id <= 4; id++)
        ASSERT_EQ(clone(part1_), id);
    EXPECT_EQ(blkdev_unclone(3), 0);
    EXPECT_EQ(next_replica(), 3);
    EXPECT_EQ(clone(part2_), 3);
    EXPECT_EQ(next_replica(), 5);
    EXPECT_EQ(get_blkdev_replica(3)->dev, part2_);
}

// Usable slots are 1 to 255, since 0 is never given out. next_replica answers 256, one past the
// end, when none is free, and creation turns that into -12 (-ENOMEM).
TEST_F(ReplicaTest, AFullTableRefusesWithOutOfMemory)
{
    for (int id = 1; id <= 255; id++)
        ASSERT_EQ(clone(part1_), id);
    EXPECT_EQ(next_replica(), 256);
    host::log_clear();

    EXPECT_EQ(clone(part2_), -12);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("could not create new replica for device (8,2).")));
    EXPECT_EQ(atomic_read(&clone_count), 255);
    // A failed creation gives the major back only if no device is left. Doing so here would cut
    // off the 255 devices in use.
    EXPECT_FALSE(major_free()) << "the table is not empty, the major stays";
}

TEST_F(ReplicaTest, TheDeviceServesOnePageInOneSegmentPerRequest)
{
    // A disk of 4096-byte blocks: nothing of its limits reaches the snapshot device.
    host::disk_config config;
    config.sectors = 2097152 + 8192;
    config.logical_block_size = 4096;
    config.max_hw_sectors = 2048;
    config.partition_scan = false;
    host::disk *big = host::create_memory_disk(config);
    ASSERT_NE(big, nullptr);
    struct block_device *held = blkdev_get_by_dev(host::devt(big), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(held));

    int id = clone(host::devt(big), 2097152);
    ASSERT_EQ(id, 1);
    struct blkdev_replica *clone = get_blkdev_replica(id);
    ASSERT_NE(clone, nullptr);
    struct request_queue *q = get_clone_queue(id);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q, clone->q);
    EXPECT_EQ(READ_ONCE(q->make_request_fn), &forward_request);
    EXPECT_EQ(q->queuedata, clone);
    EXPECT_NE(q->queue_lock, nullptr);
    EXPECT_EQ(q->limits.max_integrity_segments, 0);
    EXPECT_EQ(q->limits.max_segment_size, 4096u);
    EXPECT_EQ(q->limits.max_sectors, 1024u);
    EXPECT_EQ(q->limits.max_hw_sectors, 1024u);
    EXPECT_EQ(q->limits.max_dev_sectors, 1024u);
    EXPECT_EQ(q->limits.virt_boundary_mask, 4095ul);
    EXPECT_EQ(q->limits.seg_boundary_mask, 4095ul);
    EXPECT_EQ(q->limits.max_segments, 128);
    EXPECT_EQ(q->limits.logical_block_size, 512);
    EXPECT_EQ(q->dma_alignment, 4095u);

    struct gendisk *disk = clone->disk;
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->major, 121);
    EXPECT_EQ(disk->first_minor, 1);
    EXPECT_EQ(disk->minors, 1);
    EXPECT_EQ(disk->fops, &clone_bd_op);
    EXPECT_EQ(disk->queue, q);
    EXPECT_EQ(disk->private_data, clone);
    EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART_SCAN);
    EXPECT_TRUE(disk->flags & GENHD_FL_UP);
    EXPECT_STREQ(disk->disk_name, "vsk1");
    EXPECT_EQ(get_capacity(disk), 2097152u);
    EXPECT_EQ(get_sects(id), 2097152u);
    EXPECT_EQ(clone->owner, task_pid(current));
    EXPECT_EQ(clone->dev, host::devt(big));
    EXPECT_EQ(atomic_read(&clone->users), 0);
    EXPECT_EQ(atomic_read(&clone->users_tlm), 0);
    EXPECT_EQ(atomic_read(&clone->sd), 0);

    // What a reader of the node sees: 512-byte blocks, the session's size.
    int fd = open_vsk(id);
    ASSERT_GE(fd, 0);
    unsigned long arg = host::user_map(8);
    ASSERT_NE(arg, 0u);
    EXPECT_EQ(sys::ioctl(fd, BLKSSZGET, arg), 0);
    int ssz = 0;
    ASSERT_TRUE(host::user_read(arg, &ssz, sizeof(ssz)));
    EXPECT_EQ(ssz, 512);
    EXPECT_EQ(sys::ioctl(fd, BLKGETSIZE64, arg), 0);
    u64 bytes = 0;
    ASSERT_TRUE(host::user_read(arg, &bytes, sizeof(bytes)));
    EXPECT_EQ(bytes, 2097152ull * 512);
    // Any other command reaches clone_ioctl, which answers 0.
    EXPECT_EQ(sys::ioctl(fd, 0x1234, arg), 0);
    EXPECT_EQ(sys::ioctl(fd, _IOW(0x2a, 99, int), arg), 0);
    host::user_unmap(arg, 8);
    close_vsk(fd);

    EXPECT_EQ(blkdev_unclone(id), 0);
    blkdev_put(held, FMODE_READ);
    host::destroy_disk(big);
}

TEST_F(ReplicaTest, ReadsThroughTheNodeArriveInWholePageSegmentsAtTheRequestFunction)
{
    // A pattern at the start of partition 1 as its own disk holds it.
    std::vector<unsigned char> pattern(16384);
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = (unsigned char)(i * 7 + 3);
    ASSERT_TRUE(host::write_data(disk_, 2048 * 512, pattern.data(), pattern.size()));
    int id = clone(part1_);
    ASSERT_EQ(id, 1);
    host::clear_log(disk_);

    int fd = open_vsk(id);
    ASSERT_GE(fd, 0);
    unsigned long buf = host::user_map(pattern.size());
    ASSERT_EQ(sys::pread(fd, buf, pattern.size(), 0), (ssize_t)pattern.size());
    std::vector<unsigned char> got(pattern.size());
    ASSERT_TRUE(host::user_read(buf, got.data(), got.size()));
    EXPECT_EQ(got, pattern);
    auto requests = host::log(disk_);
    // One request of four one-page segments: within the queue's 1024 sectors and 128 segments.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].size, 16384u);
    EXPECT_EQ(requests[0].segments, 4u);
    EXPECT_EQ(requests[0].sector, 2048u);
    host::user_unmap(buf, pattern.size());
    close_vsk(fd);
}

// One row: arm sets up a single failure just before the creation, result is the code expected from
// blkdev_clone, and log holds the exact lines in order.
struct CreationFailure {
    const char *name;
    std::function<void()> arm;
    int result;
    std::vector<std::string> log;
};

TEST_F(ReplicaTest, EachCreationFailureLeavesNothingAndTheMajorFree)
{
    // The two bdget rows differ by call order. The first call looks up the origin's block device,
    // and its failure gives -1; the second is the new record's own reference, and its failure
    // gives -12 like the other failures inside new_replica. Moving or adding a bdget call in the
    // creation path would shift these numbers.
    const CreationFailure cases[] = {
        {"major taken",
         [] { ASSERT_EQ(register_blkdev(121, "other"), 0); },
         -1,
         {"register_blkdev: cannot get major 121 for clone",
          err("could not init clone devices driver.")}},
        {"record",
         [] { host::fault_fail_nth("kmalloc", 1); },
         -12,
         {err("could not create new replica for device (8,1).")}},
        {"device reference",
         [] { host::fault_fail_nth("bdget", 2); },
         -12,
         {err("new_replica: bdget(dev) == NULL!"),
          err("could not create new replica for device (8,1).")}},
        {"disk",
         [] { host::fault_fail_nth("gendisk", 1); },
         -12,
         {err("new_replica: clone->disk == NULL!"),
          err("could not create new replica for device (8,1).")}},
        {"queue",
         [] { host::fault_fail_nth("request_queue", 1); },
         -12,
         {err("new_replica: clone->q == NULL!"),
          err("could not create new replica for device (8,1).")}},
        {"block device",
         [] { host::fault_fail_nth("bdget", 1); },
         -1,
         {err("could not get block device for (8,1).")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The session is made before the account snapshot and before the fault is armed, so its
        // allocations neither count as leaks nor use up the fault. This is also why blkdev_clone
        // is called directly below.
        struct cow_session *cs = session(16384);
        auto before = host::account_snapshot();
        host::log_clear();
        c.arm();
        // Remembers whether this row's arm took the major, so that it is released afterwards only
        // in that case.
        bool taken = !major_free();
        // Removes anything written by arming and by the probe above; the comparison must see only
        // what blkdev_clone logs.
        host::log_clear();
        EXPECT_EQ(blkdev_clone(part1_, cs, forward_request), c.result);
        EXPECT_EQ(vsk::log_texts(), c.log);
        host::fault_clear_all();
        if (taken)
            unregister_blkdev(121, "other");
        EXPECT_EQ(atomic_read(&clone_count), 0);
        EXPECT_EQ(get_blkdev_replica(1), nullptr);
        EXPECT_TRUE(major_free()) << "the next creation registers the major afresh";
        // Compares with the snapshot taken before arming, so a record, queue, disk or reference
        // left by a half-finished creation shows up under the row's name.
        EXPECT_EQ(host::leak_check(before), "");
    }
    // And it does.
    EXPECT_EQ(clone(part1_), 1);
}

// Creation checks for a disk first and for its queue next, and both failures return -1. Each case
// passes the earlier checks so that the intended one is what fails.
TEST_F(ReplicaTest, CreationNeedsAnAddedDiskWithAQueue)
{
    // No device of that number: a block device without a disk (bdget itself fails only when
    // out of memory, see EachCreationFailureLeavesNothingAndTheMajorFree).
    EXPECT_EQ(clone(MKDEV(8, 9)), -1);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("disk was NULL, device (8,9) not mounted.")));

    // A number whose disk is gone while its block device is still open.
    host::disk_config config;
    config.sectors = 4096;
    host::disk *gone = host::create_memory_disk(config);
    ASSERT_NE(gone, nullptr);
    dev_t gone_dev = host::devt(gone);
    struct block_device *held = blkdev_get_by_dev(gone_dev, FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(held));
    host::destroy_disk(gone);
    host::log_clear();
    EXPECT_EQ(clone(gone_dev), -1);
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(err("disk was NULL, device (" + std::to_string(MAJOR(gone_dev)) + "," +
                                std::to_string(MINOR(gone_dev)) + ") not mounted.")));
    blkdev_put(held, FMODE_READ);

    // A disk without a queue.
    struct gendisk *bare = alloc_disk(1);
    ASSERT_NE(bare, nullptr);
    bare->major = 200;
    bare->first_minor = 0;
    set_capacity(bare, 4096);
    snprintf(bare->disk_name, sizeof(bare->disk_name), "bare");
    add_disk(bare);
    // Opening attaches the disk to its block device; without that the creation would stop at the
    // disk check and never look for the queue. The disk was added without ever being given one.
    struct block_device *bare_open = blkdev_get_by_dev(MKDEV(200, 0), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(bare_open));
    host::log_clear();
    EXPECT_EQ(clone(MKDEV(200, 0)), -1);
    EXPECT_THAT(vsk::log_texts(), ElementsAre(err("could not get q for (200,0).")));
    blkdev_put(bare_open, FMODE_READ);
    del_gendisk(bare);
    put_disk(bare);

    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_TRUE(major_free());
}

// Destroying or stopping nothing counts as success, so callers may repeat either call. The ids lie
// on both sides of the valid range 1 to 255; slot 5 shows that a valid but empty slot answers the
// same way.
TEST_F(ReplicaTest, OutOfRangeIdsAreEmptySlots)
{
    for (int id : {-1, 0, 256, 300}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(blkdev_shutdown(id), 0);
        EXPECT_EQ(blkdev_unclone(id), 0);
        EXPECT_EQ(get_blkdev_replica(id), nullptr);
        EXPECT_EQ(get_sects(id), 0u);
        EXPECT_EQ(get_clone_queue(id), nullptr);
    }
    EXPECT_EQ(get_blkdev_replica(5), nullptr);
    EXPECT_EQ(get_sects(5), 0u);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

// Follows one device through refused shutdowns, the removal of its disk, its destruction, and
// closes that come late. The ordinary open alone causes the refusal, -16 (-EBUSY); the two agent
// opens are reported but do not hold the device.
TEST_F(ReplicaTest, ShutdownIsRefusedWhileAnOrdinaryOpenerHoldsTheDevice)
{
    int id = clone(part1_);
    ASSERT_EQ(id, 1);
    struct blkdev_replica *clone = get_blkdev_replica(id);
    const std::string path = node(id);

    // The owner thread (an ordinary name) and two of the agent's processes.
    Actor agent_a(Actor::Kind::child, "tlm-a");
    Actor agent_b(Actor::Kind::child, "tlm-b");
    int fd = open_vsk(id);
    ASSERT_GE(fd, 0);
    int fd_a = agent_a.open(path);
    int fd_b = agent_b.open(path);
    ASSERT_GE(fd_a, 0);
    ASSERT_GE(fd_b, 0);
    EXPECT_EQ(atomic_read(&clone->users), 1);
    EXPECT_EQ(atomic_read(&clone->users_tlm), 2);

    host::log_clear();
    EXPECT_EQ(blkdev_shutdown(id), -16);
    const std::string me = std::to_string(current->pid);
    const std::string a = std::to_string(agent_a.pid());
    const std::string b = std::to_string(agent_b.pid());
    EXPECT_THAT(vsk::log_texts(),
                ElementsAre(info("Shutdown request 1 on vsk1 with 1 users and 2 tlm users."),
                            info("DEVICE USER: 1," + me + ",test : 1"),
                            info("DEVICE USER: 1," + a + ",tlm-a : 1"),
                            info("DEVICE USER: 1," + b + ",tlm-b : 1")));
    EXPECT_NE(clone->disk, nullptr);
    EXPECT_NE(get_clone_queue(id), nullptr);
    host::log_clear();
    EXPECT_EQ(blkdev_shutdown(id), -16);
    // Only the first line is compared, because the listing of openers follows it again. The
    // request number went up although the first attempt was refused.
    EXPECT_EQ(vsk::log_texts()[0],
              info("Shutdown request 2 on vsk1 with 1 users and 2 tlm users."));

    // With only the agent's opens left the device goes; the record stays in the table.
    close_vsk(fd);
    host::log_clear();
    EXPECT_EQ(blkdev_shutdown(id), 0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_EQ(clone->disk, nullptr);
    // The queue is taken away together with the disk, while the record keeps its slot until
    // blkdev_unclone.
    EXPECT_EQ(get_clone_queue(id), nullptr);
    EXPECT_EQ(get_blkdev_replica(id), clone);
    EXPECT_EQ(open_node(path), -ENXIO) << "no new open after the removal";
    // A second shutdown finds nothing to remove and says nothing.
    EXPECT_EQ(blkdev_shutdown(id), 0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    // sd counts every call on the record: two refused, one that removed the disk and one that
    // found nothing to do.
    EXPECT_EQ(atomic_read(&clone->sd), 4);

    // The agent's closes after the removal reach the record, in the table and as an orphan.
    EXPECT_EQ(agent_a.close(fd_a), 0);
    EXPECT_EQ(atomic_read(&clone->users_tlm), 1);
    EXPECT_EQ(blkdev_unclone(id), 0);
    EXPECT_EQ(get_blkdev_replica(id), nullptr);
    // The major is free although agent_b still has the device open: only records in the table
    // count towards it, orphans do not.
    EXPECT_TRUE(major_free());
    // The last reference goes with this close, so clone must not be read after it.
    EXPECT_EQ(agent_b.close(fd_b), 0);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
    EXPECT_EQ(device_users_head, nullptr);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}

// blkdev_unclone removes the disk itself when no shutdown came before it, so a caller may go
// straight to destruction. Both ways in are tried afterwards, the node's path and the bare device
// number, and both find no device.
TEST_F(ReplicaTest, DestructionRemovesADeviceThatWasNeverShutDown)
{
    int id = clone(part1_);
    ASSERT_EQ(id, 1);
    const std::string path = node(id);
    EXPECT_EQ(blkdev_unclone(id), 0);
    EXPECT_EQ(open_node(path), -ENXIO);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(121, 1), FMODE_READ, NULL)), -ENXIO);
    EXPECT_THAT(vsk::log_texts(), IsEmpty());
}

} // namespace
} // namespace vsk_clone_test
