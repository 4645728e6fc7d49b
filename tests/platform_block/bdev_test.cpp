// Block devices: references, offline devices, opens through device nodes (refusal and
// restart), reads and writes by offset cut to the queue's limits, flush, ioctls, majors.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <host/account.h>
#include <host/devnode.h>
#include <host/disk.h>
#include <host/log.h>
#include <host/mount.h>
#include <host/fault.h>
#include <host/syscall.h>
#include <host/usermem.h>
#include <linux/err.h>
#include <linux/sched.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

// Shared by the scripted disks and the registration test, which needs it free at its start because
// its first register_blkdev must return 0.
constexpr int kTestMajor = 241;

class BdevTest : public vsk::PlatformTest
{
};

// A device node for dev that is removed at the end of the scope.
struct Node {
    std::string path;
    Node(const std::string &p, dev_t dev) : path(p)
    {
        // A failed mknod is recorded but does not stop the test, and the destructor unlinks the
        // path all the same.
        EXPECT_EQ(host::mknod(path, host::node_type::blk, dev), 0);
    }
    ~Node()
    {
        host::unlink_node(path);
    }
};

// User memory of the test's process, unmapped at the end of the scope.
struct UserBuf {
    unsigned long addr;
    size_t len;
    // The length is kept because the destructor must unmap exactly what was mapped. Do not copy a
    // UserBuf: each copy would unmap the same range again.
    explicit UserBuf(size_t n) : addr(host::user_map(n)), len(n) {}
    ~UserBuf()
    {
        host::user_unmap(addr, len);
    }
};

// The simple model of bdget and bd_disk (the kernel's is the default), for the scope.
struct SimpleModel {
    // The initializer switches the model and keeps the earlier one in a single step. Declare the
    // object before the disks of a test: locals are destroyed in reverse order, so the old model
    // comes back only after those disks are gone.
    host::bdev_model before = host::set_bdev_model(host::bdev_model::simple);
    ~SimpleModel()
    {
        host::set_bdev_model(before);
    }
};

TEST_F(BdevTest, InTheSimpleModelBdgetGivesCountedReferencesForDisksAndPartitionsOnly)
{
    SimpleModel model;
    TempDir dir;
    std::string img = dir.file("disk.img");
    ASSERT_TRUE(run("truncate -s 8M " + img));
    // The 8 MiB image has 16384 sectors. Partition 1 covers sectors 2048 to 6143 and partition 2
    // covers 8192 to 12287, which are the numbers checked through bd_part below.
    ASSERT_TRUE(
        run("printf 'label: gpt\\nstart=2048, size=4096\\nstart=8192, size=4096\\n' | sfdisk -q " +
            img));
    host::disk_config c;
    c.image = img;
    HostDisk d(host::create_memory_disk(c));
    // Taken after the disk exists, so that whatever creating it holds is part of the baseline and
    // only the references of this test show up later.
    long refs = host::account_value("block_device");

    struct block_device *whole = bdget(host::devt(d));
    struct block_device *p2 = bdget(host::devt(d, 2));
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(MAJOR(host::devt(d, 2)), 8u);
    // The partition number sits in the low part of the minor, with 16 minors to a disk, so the
    // remainder for partition 2 is 2 whichever disk this is.
    EXPECT_EQ(MINOR(host::devt(d, 2)) % 16, 2u);
    EXPECT_EQ(bdget(host::devt(d, 3)), nullptr); // no third partition
    EXPECT_EQ(bdget(MKDEV(kTestMajor, 0)), nullptr);
    EXPECT_EQ(p2->bd_contains, whole);
    EXPECT_EQ(whole->bd_contains, whole);
    EXPECT_EQ(p2->bd_disk, host::gendisk_of(d));
    EXPECT_EQ(p2->bd_part->start_sect, 8192u);
    EXPECT_EQ(p2->bd_part->nr_sects, 4096u);
    EXPECT_EQ(p2->bd_partno, 2);
    EXPECT_EQ(whole->bd_part, &host::gendisk_of(d)->part0);
    EXPECT_EQ(bdget(host::devt(d, 2)), p2); // the same structure, another reference
    // Gives back only the repeated bdget. The account counts references, not structures: one for
    // whole, one for p2 and one that p2 holds on whole, which makes three for two structures. The
    // next put of p2 must therefore release two of them.
    bdput(p2);
    EXPECT_EQ(host::account_value("block_device"), refs + 2 + 1); // p2's hold on the whole disk
    bdput(p2);
    bdput(whole);
    EXPECT_EQ(host::account_value("block_device"), refs);
}

TEST_F(BdevTest, InTheSimpleModelADiskDeletedWhileReferencedLeavesItsBlockDevicesOffline)
{
    SimpleModel model;
    // A raw pointer and not a HostDisk, because the test destroys the disk itself halfway through.
    host::disk *raw = host::create_memory_disk([] {
        host::disk_config c;
        c.sectors = 2048;
        return c;
    }());
    // The number has to be read now: raw must not be used after destroy_disk, while the number is
    // still needed to look the device up.
    dev_t dev = host::devt(raw);
    struct block_device *bdev = bdget(dev);
    ASSERT_NE(bdev, nullptr);
    Node node("/dev/offline-test", dev);
    host::destroy_disk(raw);

    // The reference from bdget keeps the structure alive, but the deletion clears its pointers to
    // the disk. Code that holds a block_device across a removal must expect NULL here.
    EXPECT_EQ(bdev->bd_disk, nullptr);
    EXPECT_EQ(bdev->bd_part, nullptr);
    EXPECT_EQ(bdev_get_queue(bdev), nullptr);
    EXPECT_EQ(bdget(dev), bdev); // still there, still offline
    // Returns only the second reference. The first must stay for the open and the flush below,
    // which are to meet an offline device and not a missing one.
    bdput(bdev);
    EXPECT_EQ(sys::open("/dev/offline-test", O_RDONLY), -1);
    EXPECT_EQ(sys::get_errno(), ENXIO);
    EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, NULL), -ENXIO);
    bdput(bdev);
    EXPECT_EQ(bdget(dev), nullptr); // gone with its last reference
}

// A disk whose open refuses, asks for a restart, or accepts, as the test says.
struct OpenScript {
    std::vector<int> results; // consumed one per call; 0 once empty
    // Entries read "open <minor> <mode>" and "release <minor>", where mode is 1 for reading, 2 for
    // writing and 3 for both.
    std::vector<std::string> calls;
    int ioctls = 0;
};
// The operations get no pointer to the test, so they find its script here. It points to a local of
// the running test: set it before the first open, and close everything before that test returns.
OpenScript *g_open;

// The call is recorded before the result is chosen, so refused opens appear in the list too. Mode
// bits other than read and write are masked out to keep the entries comparable.
int script_open(struct block_device *bdev, fmode_t mode)
{
    g_open->calls.push_back("open " + std::to_string(MINOR(bdev->bd_dev)) + " " +
                            std::to_string(mode & (FMODE_READ | FMODE_WRITE)));
    if (g_open->results.empty())
        return 0;
    // Results are used up from the front: with two -ERESTARTSYS queued, the first two calls return
    // it and the third finds the list empty and accepts.
    int r = g_open->results.front();
    g_open->results.erase(g_open->results.begin());
    return r;
}

void script_release(struct gendisk *disk, fmode_t)
{
    g_open->calls.push_back("release " + std::to_string(disk->first_minor));
}

// Counts every call, also those it turns down. The positive 7 has to reach the process unchanged
// as the result of its ioctl.
int script_ioctl(struct block_device *, fmode_t, unsigned int cmd, unsigned long)
{
    g_open->ioctls++;
    return cmd == 0x1234 ? 7 : -ENOTTY;
}

const struct block_device_operations script_fops = {
    .open = script_open,
    .release = script_release,
    .ioctl = script_ioctl,
    .compat_ioctl = NULL,
    .owner = NULL,
};

// Ends the bio with success inside the submission and moves no data, so disks built on it can test
// opens and releases but not contents.
blk_qc_t ok_mrf(struct request_queue *, struct bio *bio)
{
    bio_endio(bio);
    return BLK_QC_T_NONE;
}

TEST_F(BdevTest, OpeningANodeRunsTheDiskOpenWhichMayRefuseOrAskForARestart)
{
    OpenScript script;
    g_open = &script;
    FakeDisk disk(kTestMajor, 16, 2048, ok_mrf);
    // Must be in place before the node is opened, or the open would not run the script.
    disk.gd->fops = &script_fops;
    Node node("/dev/script-test", disk.dev());

    // One refusal gives one "open 16 3" in the list and no release, since a refused open has
    // nothing to undo.
    script.results = {-EACCES};
    EXPECT_EQ(sys::open("/dev/script-test", O_RDWR), -1);
    EXPECT_EQ(sys::get_errno(), EACCES);

    // Both restarts are consumed inside the next sys::open, which calls the disk's open three
    // times and then succeeds. The process never sees the code.
    script.results = {-ERESTARTSYS, -ERESTARTSYS};
    int fd = sys::open("/dev/script-test", O_RDONLY);
    ASSERT_GE(fd, 0);
    int fd2 = sys::open("/dev/script-test", O_RDWR);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(sys::ioctl(fd, 0x1234, 0), 7);
    EXPECT_EQ(script.ioctls, 1);
    UserBuf size(8);
    EXPECT_EQ(sys::ioctl(fd, BLKGETSIZE64, size.addr), 0);
    u64 bytes = 0;
    host::user_read(size.addr, &bytes, sizeof(bytes));
    // The capacity is given in sectors of 512 bytes, so 2048 of them make 1048576 bytes.
    EXPECT_EQ(bytes, 2048u * 512);
    EXPECT_EQ(sys::close(fd), 0);
    EXPECT_EQ(sys::close(fd2), 0);
    // In order: the refused open, three calls for the first descriptor, one for the second, then
    // one release for each open that succeeded.
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"open 16 3", "open 16 1", "open 16 1", "open 16 1",
                                        "open 16 3", "release 16", "release 16"}));
}

// As in 4.15, only a first open of the whole disk is repeated: a later one gives the code
// back (a process sees it as the system-call layer passes restart codes, EINTR here).
TEST_F(BdevTest, ALaterOpenThatAsksForARestartGetsTheCodeBack)
{
    OpenScript script;
    g_open = &script;
    FakeDisk disk(kTestMajor, 16, 2048, ok_mrf);
    disk.gd->fops = &script_fops;
    Node node("/dev/script-test", disk.dev());

    // Stays open during the attempts below, which makes them later opens and not first ones.
    int fd = sys::open("/dev/script-test", O_RDONLY);
    ASSERT_GE(fd, 0);
    script.results = {-ERESTARTSYS};
    // The kernel-side call returns the raw code; the same refusal through sys::open below turns
    // into EINTR.
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(disk.dev(), FMODE_READ, NULL)), -ERESTARTSYS);
    script.results = {-ERESTARTSYS};
    EXPECT_EQ(sys::open("/dev/script-test", O_RDONLY), -1);
    EXPECT_EQ(sys::get_errno(), EINTR);
    // bdget looks at the device without opening it, so bd_openers is not disturbed, and its
    // reference keeps the structure valid for the check after the close.
    struct block_device *bdev = bdget(disk.dev());
    EXPECT_EQ(bdev->bd_openers, 1) << "the refused opens count nothing";
    EXPECT_EQ(sys::close(fd), 0);
    EXPECT_EQ(bdev->bd_openers, 0);
    bdput(bdev);
    EXPECT_EQ(script.calls,
              (std::vector<std::string>{"open 16 1", "open 16 1", "open 16 1", "release 16"}));
}

// A disk that the test adds and deletes by hand, with the scripted operations.
struct ScriptDisk {
    // There is no destructor: each ScriptDisk has to be taken down exactly once, by remove() or by
    // an operation that does the same steps itself.
    struct gendisk *gd;
    struct request_queue *q;
    explicit ScriptDisk(int minor)
    {
        q = blk_alloc_queue(GFP_KERNEL);
        blk_queue_make_request(q, ok_mrf);
        gd = alloc_disk(1);
        gd->major = kTestMajor;
        gd->first_minor = minor;
        gd->queue = q;
        gd->fops = &script_fops;
        // A partition scan opens the disk, which would run script_open and add entries that the
        // expected lists do not have.
        gd->flags |= GENHD_FL_NO_PART_SCAN;
        snprintf(gd->disk_name, sizeof(gd->disk_name), "script%d", minor);
        set_capacity(gd, 2048);
        // Comes last because the disk can be opened by its number from here on, so queue,
        // operations and capacity must already be set.
        add_disk(gd);
    }
    // What a driver's removal does: delete, tear the queue down, drop its reference.
    void remove()
    {
        // The order matters: the number goes first so that no new open finds the disk, then the
        // queue is shut down, and the reference goes last because gd may be freed with it.
        del_gendisk(gd);
        blk_cleanup_queue(q);
        put_disk(gd);
    }
};

TEST_F(BdevTest, ADiskDeletedAndPutWhileOpenLivesUntilItsLastRelease)
{
    OpenScript script;
    g_open = &script;
    ScriptDisk a(20);
    // Read before the removal, since the later open needs the number of a disk that is no longer
    // registered.
    dev_t dev = disk_devt(a.gd);
    struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(bdev));
    a.remove();
    // The driver's reference is gone, yet one gendisk is still on the account: the one held by the
    // open. The blkdev_put below brings it to zero.
    EXPECT_EQ(account_delta("gendisk"), 1) << "the open no longer holds the disk";
    // The number is free after del_gendisk, so a new open fails even though an old one is still
    // using the disk.
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, FMODE_READ, NULL)), -ENXIO);
    blkdev_put(bdev, FMODE_READ); // release runs with the deleted disk, still valid
    EXPECT_EQ(account_delta("gendisk"), 0);
    EXPECT_EQ(script.calls, (std::vector<std::string>{"open 20 1", "release 20"}));
}

// A first open that loses the race with its disk's removal: the disk is deleted and another
// takes its number; the restart opens the new one.
ScriptDisk *g_replacement;
// Lets script_open record the call and pick the result, and on a restart does the removal from
// inside the open. The replacement uses script_fops, so the repeated open goes straight to
// script_open and cannot replace the disk again.
int replacing_open(struct block_device *bdev, fmode_t mode)
{
    int ret = script_open(bdev, mode);
    if (ret == -ERESTARTSYS) {
        struct gendisk *old = bdev->bd_disk;
        del_gendisk(old);
        blk_cleanup_queue(old->queue);
        put_disk(old);
        // Only possible after del_gendisk has freed the number. The test owns the new disk and
        // must both remove and delete it.
        g_replacement = new ScriptDisk(MINOR(bdev->bd_dev));
    }
    return ret;
}
const struct block_device_operations replacing_fops = {
    .open = replacing_open,
    .release = script_release,
    .ioctl = NULL,
    .compat_ioctl = NULL,
    .owner = NULL,
};

TEST_F(BdevTest, AFirstOpenThatAsksForARestartFindsTheDiskNowOnTheNumber)
{
    OpenScript script;
    g_open = &script;
    g_replacement = nullptr;
    // The test does not call a.remove(): replacing_open takes this disk down, and a second removal
    // would drop a reference that is already gone.
    ScriptDisk a(24);
    a.gd->fops = &replacing_fops;
    // Taken now because a.gd is put away during the open.
    dev_t dev = disk_devt(a.gd);
    script.results = {-ERESTARTSYS};
    struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(bdev));
    ASSERT_NE(g_replacement, nullptr);
    // Shows that the restart looked the number up again and did not reuse the disk found the first
    // time.
    EXPECT_EQ(bdev->bd_disk, g_replacement->gd);
    blkdev_put(bdev, FMODE_READ);
    // Only after blkdev_put, so that the release is recorded while the disk is still registered.
    g_replacement->remove();
    delete g_replacement;
    // The first open belongs to the old disk and the second to its replacement on the same minor;
    // only the one that succeeded is released.
    EXPECT_EQ(script.calls, (std::vector<std::string>{"open 24 1", "open 24 1", "release 24"}));
}

// 4.15's del_gendisk unhashes the deleted disk's block devices: a disk added on the same
// numbers is opened, mounted and addressed through fresh ones at once, while the opens of the
// deleted disk keep their structures, offline, until they close (with the deleted disk).
TEST_F(BdevTest, ADeletedDisksBlockDevicesAreUnhashedSoItsNumbersOpenTheNextDisk)
{
    host::disk_config c;
    c.sectors = 8192;
    c.mbr_partitions = {{2048, 4096}};
    host::disk *a = host::create_memory_disk(c);
    ASSERT_NE(a, nullptr);
    const dev_t whole_dev = host::devt(a), part_dev = host::devt(a, 1);
    struct block_device *old_part = blkdev_get_by_dev(part_dev, FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(old_part));
    struct block_device *old_whole = old_part->bd_contains;
    struct block_device *held = bdget(whole_dev); // a reference without an open
    ASSERT_EQ(held, old_whole);
    host::destroy_disk(a);
    EXPECT_EQ(old_part->bd_disk, nullptr);
    EXPECT_EQ(old_whole->bd_disk, nullptr);

    HostDisk b(host::create_memory_disk(c));
    ASSERT_EQ(host::devt(b), whole_dev) << "the lowest free index: the same numbers";
    struct block_device *fresh = bdget(part_dev);
    EXPECT_NE(fresh, old_part);
    bdput(fresh);

    // Opened through its number, by the kernel and through a node, and mounted.
    struct block_device *new_part = blkdev_get_by_dev(part_dev, FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(new_part)) << PTR_ERR(new_part);
    EXPECT_NE(new_part, old_part);
    EXPECT_EQ(new_part->bd_disk, host::gendisk_of(b));
    EXPECT_NE(new_part->bd_contains, old_whole);
    EXPECT_EQ(new_part->bd_contains->bd_disk, host::gendisk_of(b));
    {
        Node node("/dev/replaced-test", part_dev);
        int fd = sys::open("/dev/replaced-test", O_RDWR);
        EXPECT_GE(fd, 0) << sys::get_errno();
        if (fd >= 0) {
            EXPECT_EQ(sys::close(fd), 0);
        }
    }
    struct super_block *sb = host::mount(part_dev, 4096);
    EXPECT_NE(sb, nullptr);
    if (sb) {
        EXPECT_EQ(host::umount(sb), 0);
    }
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    bio_set_dev(bio, new_part);
    bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
    EXPECT_EQ(submit_bio_wait(bio), 0);
    bio_put(bio);

    // The old structures stay offline for their holders: a new open on one of them is
    // refused while its opens hold the deleted disk.
    EXPECT_EQ(old_part->bd_disk, nullptr);
    EXPECT_EQ(blkdev_get(bdgrab(old_part), FMODE_READ, NULL), -ENXIO);
    EXPECT_EQ(account_delta("gendisk"), 2) << "the deleted disk lives while it is seen";
    blkdev_put(old_part, FMODE_READ);
    bdput(held);
    EXPECT_EQ(account_delta("gendisk"), 1);

    // Their last references leave the newer structures where bdget finds them.
    struct block_device *again = bdget(part_dev);
    EXPECT_EQ(again, new_part);
    bdput(again);
    blkdev_put(new_part, FMODE_READ);
}

// The kernel's model of bdget and bd_disk, for the scope.
struct KernelModel {
    host::bdev_model before = host::set_bdev_model(host::bdev_model::kernel);
    ~KernelModel()
    {
        host::set_bdev_model(before);
    }
};

TEST_F(BdevTest, InTheKernelsModelBdgetAlwaysGivesADeviceAndItsDiskIsKnownWhileOpen)
{
    KernelModel model;
    host::disk_config c;
    c.sectors = 8192;
    c.mbr_partitions = {{2048, 4096}};
    HostDisk d(host::create_memory_disk(c));
    ASSERT_EQ(host::partition_count(d), 1);

    // Any number, a disk behind it or not.
    struct block_device *none = bdget(MKDEV(kTestMajor, 200));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->bd_disk, nullptr);
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(kTestMajor, 200), FMODE_READ, NULL)), -ENXIO);
    bdput(none);

    // These two references last until the end of the test. They keep the structures in place so
    // that their pointers can be watched as opens come and go; by themselves they fill nothing in.
    struct block_device *whole = bdget(host::devt(d));
    struct block_device *part = bdget(host::devt(d, 1));
    EXPECT_EQ(whole->bd_disk, nullptr);
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_part, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);

    // A bio addressed through a device never opened has no disk.
    host::log_clear();
    struct bio *bio = bio_alloc(GFP_KERNEL, 0);
    // bio_set_dev copies the disk from bd_disk at this moment, and that is NULL because part was
    // looked up but not opened. The submission then fails with -EIO and logs one message.
    bio_set_dev(bio, part);
    bio->bi_opf = REQ_OP_WRITE | REQ_PREFLUSH;
    EXPECT_EQ(submit_bio_wait(bio), -EIO);
    bio_put(bio);
    EXPECT_EQ(host::log_count("Trying to access nonexistent block-device"), 1u);

    // A mount holds an open: the disk is known until the unmount.
    struct super_block *sb = host::mount(host::devt(d, 1), 4096);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(part->bd_disk, host::gendisk_of(d));
    ASSERT_NE(part->bd_part, nullptr);
    EXPECT_EQ(part->bd_part->start_sect, 2048u);
    EXPECT_EQ(part->bd_contains, whole);
    EXPECT_EQ(whole->bd_disk, host::gendisk_of(d)); // opened by the partition's first open
    EXPECT_EQ(whole->bd_contains, whole);
    EXPECT_EQ(host::umount(sb), 0);
    // The unmount was the last open of the partition and so of the whole disk, and the pointers of
    // both are cleared although the references from bdget remain.
    EXPECT_EQ(part->bd_disk, nullptr);
    EXPECT_EQ(part->bd_contains, nullptr);
    EXPECT_EQ(whole->bd_disk, nullptr);

    // And again: the second first open finds the disk anew.
    struct block_device *again = blkdev_get_by_dev(host::devt(d, 1), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(again));
    // The same structure as before, because the test still holds its reference to it.
    EXPECT_EQ(again, part);
    EXPECT_EQ(part->bd_disk, host::gendisk_of(d));
    blkdev_put(again, FMODE_READ);
    EXPECT_EQ(part->bd_disk, nullptr);
    bdput(part);
    bdput(whole);
}

TEST_F(BdevTest, APartitionsFirstOpenOpensTheWholeDiskOnce)
{
    host::disk_config c;
    c.sectors = 8192;
    c.mbr_partitions = {{2048, 4096}};
    HostDisk d(host::create_memory_disk(c));
    ASSERT_EQ(host::partition_count(d), 1);
    sector_t start = 0, len = 0;
    ASSERT_TRUE(host::partition_geometry(d, 1, &start, &len));
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(len, 4096u);
    // Looked up without an open, so every opener counted on it below comes from the partition.
    struct block_device *whole = bdget(host::devt(d));
    struct block_device *part = blkdev_get_by_dev(host::devt(d, 1), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(part));
    EXPECT_EQ(whole->bd_openers, 1);
    char name[BDEVNAME_SIZE];
    // The partition number is appended to the disk's name, as in sda and sda1.
    EXPECT_EQ(std::string(bdevname(part, name)), std::string(host::gendisk_of(d)->disk_name) + "1");
    int partno = -1;
    // Resolves the number to the disk and its partition, and takes a reference that put_disk must
    // return.
    struct gendisk *gd = get_gendisk(host::devt(d, 1), &partno);
    EXPECT_EQ(gd, host::gendisk_of(d));
    EXPECT_EQ(partno, 1);
    put_disk(gd);
    struct block_device *again = blkdev_get_by_dev(host::devt(d, 1), FMODE_READ, NULL);
    ASSERT_FALSE(IS_ERR(again));
    // The second open counts on the partition alone: 2 there and still 1 on the whole disk. The
    // disk's count falls to 0 only with the partition's last put.
    EXPECT_EQ(part->bd_openers, 2);
    EXPECT_EQ(whole->bd_openers, 1);
    blkdev_put(again, FMODE_READ);
    EXPECT_EQ(whole->bd_openers, 1);
    blkdev_put(part, FMODE_READ);
    EXPECT_EQ(whole->bd_openers, 0);
    bdput(whole);
}

TEST_F(BdevTest, ReadsAndWritesByOffsetAreCutToTheQueueLimits)
{
    host::disk_config c;
    c.sectors = 4096;
    // Eight sectors are 4096 bytes, so the 65536 bytes read below must be cut into 16 requests,
    // each with a single segment.
    c.max_hw_sectors = 8;
    c.max_segments = 1;
    HostDisk d(host::create_memory_disk(c));
    Node node("/dev/limits-test", host::devt(d));
    std::vector<u8> pattern(65536);
    // i * 7 alone repeats every 256 bytes and would make all pages equal. Adding the page index
    // tells them apart: byte 0 is 0 and byte 4096 is 1, so swapped pieces are noticed.
    for (size_t i = 0; i < pattern.size(); i++)
        pattern[i] = (u8)(i * 7 + i / 4096);
    ASSERT_TRUE(host::write_data(d, 4096 * 3, pattern.data(), pattern.size()));

    int fd = sys::open("/dev/limits-test", O_RDWR);
    ASSERT_GE(fd, 0);
    UserBuf buf(pattern.size());
    // The host's own write must not be counted among the requests of the read.
    host::clear_log(d);
    EXPECT_EQ(sys::pread(fd, buf.addr, pattern.size(), 4096 * 3), (ssize_t)pattern.size());
    std::vector<u8> got(pattern.size());
    host::user_read(buf.addr, got.data(), got.size());
    EXPECT_EQ(got, pattern);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 16u);
    for (size_t i = 0; i < log.size(); i++) {
        EXPECT_EQ(log[i].opf, (unsigned)REQ_OP_READ);
        EXPECT_EQ(log[i].size, 4096u);
        EXPECT_EQ(log[i].segments, 1u);
        // Offset 12288 is sector 24, and each piece moves on by 8, so the last of the 16 starts at
        // sector 144.
        EXPECT_EQ(log[i].sector, 24 + 8 * i);
        // The requests are submitted in the context of the process that reads.
        EXPECT_EQ(log[i].pid, current->pid);
    }

    // Writes go the same way; the data lands where it was written.
    host::clear_log(d);
    std::vector<u8> ones(8192, 0x11);
    host::user_write(buf.addr, ones.data(), ones.size());
    // The offset needs only sector alignment, not page alignment. The 16 sectors from sector 1
    // become two writes, at sectors 1 and 9.
    EXPECT_EQ(sys::pwrite(fd, buf.addr, 8192, 512), 8192);
    EXPECT_EQ(host::log(d).size(), 2u);
    EXPECT_EQ(host::log(d)[0].sector, 1u);
    std::vector<u8> direct(8192);
    // Read back through the host interface and not the node, so that a mistake in the node's
    // offsets cannot cancel itself out.
    host::read_data(d, 512, direct.data(), direct.size());
    EXPECT_EQ(direct, ones);

    // fsync flushes: an empty write with REQ_PREFLUSH.
    host::clear_log(d);
    EXPECT_EQ(sys::fsync(fd), 0);
    ASSERT_EQ(host::log(d).size(), 1u);
    EXPECT_EQ(host::log(d)[0].opf & (REQ_OP_MASK | REQ_PREFLUSH),
              (unsigned)(REQ_OP_WRITE | REQ_PREFLUSH));
    EXPECT_EQ(host::log(d)[0].size, 0u);

    // The disk ends at byte 2097152. A transfer that starts 1024 bytes before it is shortened to
    // 1024; one that starts exactly there gives 0 for a read and ENOSPC for a write. err is
    // compared only when the result is negative.
    struct {
        const char *what;
        size_t count;
        loff_t pos;
        bool write;
        ssize_t result;
        int err;
    } cases[] = {
        {"unaligned offset", 512, 100, false, -1, EINVAL},
        {"unaligned length", 100, 0, false, -1, EINVAL},
        {"read at the end", 512, 4096 * 512, false, 0, 0},
        {"read over the end", 4096, 4096 * 512 - 1024, false, 1024, 0},
        {"write at the end", 512, 4096 * 512, true, -1, ENOSPC},
        {"write over the end", 4096, 4096 * 512 - 1024, true, 1024, 0},
    };
    for (auto &tc : cases) {
        ssize_t r = tc.write ? sys::pwrite(fd, buf.addr, tc.count, tc.pos)
                             : sys::pread(fd, buf.addr, tc.count, tc.pos);
        EXPECT_EQ(r, tc.result) << tc.what;
        if (r < 0) {
            EXPECT_EQ(sys::get_errno(), tc.err) << tc.what;
        }
    }

    // A device error reaches the process as EIO.
    host::disk_fault f;
    // The read of 16384 bytes from offset 0 covers sectors 0 to 31 in four pieces, and the bad
    // sector 16 lies in the third. The whole call fails; the two pieces before it are not reported
    // as a short read.
    f.op = REQ_OP_READ;
    f.sector = 16;
    f.nr_sects = 1;
    host::add_fault(d, f);
    EXPECT_EQ(sys::pread(fd, buf.addr, 4096 * 4, 0), -1);
    EXPECT_EQ(sys::get_errno(), EIO);
    EXPECT_EQ(sys::close(fd), 0);
}

TEST_F(BdevTest, RegisterBlkdevRefusesATakenMajor)
{
    EXPECT_EQ(register_blkdev(kTestMajor, "first"), 0);
    // The major alone decides; a different name does not help.
    EXPECT_EQ(register_blkdev(kTestMajor, "second"), -EBUSY);
    // Major 0 asks for a free number, which is the return value and has to be kept for
    // unregistering.
    int dynamic = register_blkdev(0, "dynamic");
    EXPECT_GT(dynamic, 0);
    EXPECT_NE(dynamic, kTestMajor);
    EXPECT_EQ(register_blkdev(512, "big"), -EINVAL);
    // The name must be the one given at registration.
    unregister_blkdev(kTestMajor, "first");
    unregister_blkdev((unsigned)dynamic, "dynamic");
    EXPECT_EQ(register_blkdev(kTestMajor, "again"), 0);
    unregister_blkdev(kTestMajor, "again");
}

TEST_F(BdevTest, EveryFailedBioAllocationOfAReadFailsItCleanly)
{
    host::disk_config c;
    c.sectors = 2048;
    c.max_hw_sectors = 8;
    HostDisk d(host::create_memory_disk(c));
    Node node("/dev/sweep-test", host::devt(d));
    int fd = sys::open("/dev/sweep-test", O_RDONLY);
    ASSERT_GE(fd, 0);
    UserBuf buf(16384);
    // Taken with the descriptor open and the buffer mapped, so neither counts as a leak.
    host::AccountSnapshot before = host::account_snapshot();
    // The first function ignores its result because it is meant to fail. The second runs after
    // each failure and checks that a full read works again and that the accounts are back at the
    // snapshot.
    unsigned long n = host::fault_sweep(
        "bio", [&] { sys::pread(fd, buf.addr, 16384, 0); },
        [&](unsigned long i) {
            EXPECT_EQ(sys::pread(fd, buf.addr, 16384, 0), 16384) << "after run " << i;
            EXPECT_EQ(host::leak_check(before), "") << i;
        });
    EXPECT_EQ(n, 4u); // one bio per page
    // Fails the third of four allocations, when two pieces already have their bios: the read still
    // returns -1 and not the 8192 bytes before the failure.
    host::fault_fail_nth("bio", 3);
    EXPECT_EQ(sys::pread(fd, buf.addr, 16384, 0), -1);
    EXPECT_EQ(sys::get_errno(), ENOMEM);
    host::fault_clear_all();
    EXPECT_EQ(sys::close(fd), 0);
}

} // namespace
