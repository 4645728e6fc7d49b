// File systems: mounting with a given or on-disk block size (real partition tables and file
// systems made by the real tools), get_super, write-back and flush, freezing and the write
// gate.
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <host/mount.h>
#include <host/task.h>
#include <linux/delay.h>
#include <linux/err.h>

#include "block_test.h"

using namespace vsk_test;

namespace
{

class FsTest : public vsk::PlatformTest
{
};

struct Mounted {
    struct super_block *sb;
    explicit Mounted(struct super_block *s) : sb(s) {}
    ~Mounted()
    {
        if (sb) {
            EXPECT_EQ(host::umount(sb), 0);
        }
    }
};

struct FsCase {
    const char *name;
    const char *label; // sfdisk label
    bool image_disk;   // image file underneath, else a memory disk loaded from it
    const char *mkfs1; // file system of partition 1 ("%s" is the partition's image)
    unsigned blocksize1;
    const char *type1;
    const char *mkfs2;
    unsigned blocksize2;
    const char *type2;
    unsigned long long p2_len; // sectors
};

class FsProbeTest : public vsk::PlatformTest, public ::testing::WithParamInterface<FsCase>
{
};

// Two partitions made with sfdisk, each holding a file system made by mkfs in an image of
// its own and copied into place.
TEST_P(FsProbeTest, PartitionsAndOnDiskBlockSizesAreFound)
{
    const FsCase &p = GetParam();
    TempDir dir;
    std::string disk = dir.file("disk.img");
    const unsigned long long p1_start = 2048, p1_len = 65536, p2_start = 2048 + 65536,
                             p2_len = p.p2_len;
    ASSERT_TRUE(
        run("truncate -s " + std::to_string((p2_start + p2_len + 2048) * 512) + " " + disk));
    ASSERT_TRUE(run("printf 'label: " + std::string(p.label) +
                    "\\nstart=" + std::to_string(p1_start) + ", size=" + std::to_string(p1_len) +
                    "\\nstart=" + std::to_string(p2_start) + ", size=" + std::to_string(p2_len) +
                    "\\n' | sfdisk -q " + disk));
    struct {
        const char *mkfs;
        unsigned long long start, len;
    } parts[] = {{p.mkfs1, p1_start, p1_len}, {p.mkfs2, p2_start, p2_len}};
    for (int i = 0; i < 2; i++) {
        std::string fs = dir.file("part" + std::to_string(i + 1) + ".img");
        ASSERT_TRUE(run("truncate -s " + std::to_string(parts[i].len * 512) + " " + fs));
        char cmd[512];
        snprintf(cmd, sizeof(cmd), parts[i].mkfs, fs.c_str());
        ASSERT_TRUE(run(cmd)) << cmd;
        ASSERT_TRUE(run("dd if=" + fs + " of=" + disk + " bs=512 seek=" +
                        std::to_string(parts[i].start) + " conv=notrunc,sparse status=none"));
    }
    host::disk_config c;
    host::disk *raw;
    if (p.image_disk) {
        raw = host::open_image_disk(disk, c);
    } else {
        c.image = disk;
        raw = host::create_memory_disk(c);
    }
    ASSERT_NE(raw, nullptr);
    HostDisk d(raw);
    ASSERT_EQ(host::partition_count(d), 2);
    sector_t start, len;
    ASSERT_TRUE(host::partition_geometry(d, 2, &start, &len));
    EXPECT_EQ(start, p2_start);
    EXPECT_EQ(len, p2_len);

    int err = 0;
    EXPECT_EQ(host::mount(host::devt(d), 0, &err), nullptr); // the whole disk has no file system
    EXPECT_EQ(err, -EINVAL);
    struct {
        int partno;
        unsigned blocksize;
        const char *type;
    } want[] = {{1, p.blocksize1, p.type1}, {2, p.blocksize2, p.type2}};
    for (auto &w : want) {
        Mounted m(host::mount(host::devt(d, w.partno), 0, &err));
        ASSERT_NE(m.sb, nullptr) << err;
        EXPECT_EQ(m.sb->s_blocksize, w.blocksize);
        EXPECT_EQ(1UL << m.sb->s_blocksize_bits, m.sb->s_blocksize);
        EXPECT_STREQ(m.sb->vsk_fstype, w.type);
        EXPECT_EQ(m.sb->s_bdev->bd_partno, w.partno);
        EXPECT_EQ(m.sb->s_bdev->bd_super, m.sb);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, FsProbeTest,
    // XFS needs at least 300 MiB: its case runs on a (sparse) image file.
    ::testing::Values(FsCase{"mbr_memory", "dos", false, "mkfs.ext4 -q -F -b 2048 %s", 2048, "ext4",
                             "mkfs.ext3 -q -F -b 4096 %s", 4096, "ext3", 65536},
                      FsCase{"gpt_image", "gpt", true, "mkfs.ext2 -q -F -b 1024 %s", 1024, "ext2",
                             "mkfs.xfs -q -f -b size=4096 %s", 4096, "xfs", 655360}),
    [](const ::testing::TestParamInfo<FsCase> &info) { return info.param.name; });

TEST_F(FsTest, GetSuperHoldsTheMountedFileSystemOnly)
{
    HostDisk d = memory_disk(8192);
    struct block_device *bdev = bdget(host::devt(d));
    EXPECT_EQ(get_super(bdev), nullptr);
    int err = 0;
    EXPECT_EQ(host::mount(host::devt(d), 3000, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(host::mount(host::devt(d), 8192, &err), nullptr); // above a page
    struct super_block *sb = host::mount(host::devt(d), 1024);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(host::mount(host::devt(d), 1024, &err), nullptr);
    EXPECT_EQ(err, -EBUSY);

    struct super_block *held = get_super(bdev);
    EXPECT_EQ(held, sb);
    // Unmounting waits for the holder.
    std::atomic<bool> unmounted{false};
    host::Thread t = host::spawn_kthread("umount", [&] {
        EXPECT_EQ(host::umount(sb), 0);
        unmounted = true;
    });
    msleep(2000); // 20 ms at the tests' clock scale
    EXPECT_FALSE(unmounted.load());
    drop_super(held);
    t.join();
    EXPECT_EQ(get_super(bdev), nullptr);
    EXPECT_EQ(bdev->bd_super, nullptr);
    bdput(bdev);
}

TEST_F(FsTest, FsyncBdevWritesBackPendingDataThenFlushes)
{
    HostDisk d = memory_disk(8192);
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    Mounted m(sb);
    std::vector<u8> a(4096, 'a'), b(4096, 'b'), got(4096);
    ASSERT_EQ(host::fs_write(sb, 3, a.data(), host::FS_WRITE_BUFFERED), 0);
    ASSERT_EQ(host::fs_write(sb, 5, b.data(), host::FS_WRITE_BUFFERED), 0);
    EXPECT_EQ(host::fs_pending(sb), 2u);
    ASSERT_EQ(host::fs_read(sb, 5, got.data()), 0);
    EXPECT_EQ(got, b);
    host::clear_log(d);
    EXPECT_EQ(fsync_bdev(sb->s_bdev), 0);
    EXPECT_EQ(host::fs_pending(sb), 0u);
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].sector, 24u);
    EXPECT_EQ(log[1].sector, 40u);
    EXPECT_EQ(log[2].opf & (REQ_OP_MASK | REQ_PREFLUSH), (unsigned)(REQ_OP_WRITE | REQ_PREFLUSH));
    EXPECT_EQ(log[2].size, 0u);
    host::read_data(d, 5 * 4096, got.data(), got.size());
    EXPECT_EQ(got, b);
}

// The data of a block's writes, each buffered or direct, in order; then a write-back. The
// device holds the newest, whatever the order: a direct write first writes back the block's
// pending data (as the kernel's direct I/O writes back its range before it writes), and a
// buffered write replaces pending data.
TEST_F(FsTest, TheNewestWriteOfABlockWinsInEveryOrderOfBufferedAndDirectWrites)
{
    constexpr unsigned B = host::FS_WRITE_BUFFERED, D = host::FS_WRITE_SYNC;
    struct Write {
        unsigned flags;
        u8 fill;
    };
    struct {
        const char *name;
        std::vector<Write> writes;
        size_t disk_writes; // writes of block 3 reaching the disk
    } cases[] = {
        {"buffered_then_direct", {{B, 'a'}, {D, 'b'}}, 2},
        {"direct_then_buffered", {{D, 'a'}, {B, 'b'}}, 2},
        {"buffered_twice", {{B, 'a'}, {B, 'b'}}, 1},
        {"direct_twice", {{D, 'a'}, {D, 'b'}}, 2},
        {"buffered_direct_buffered", {{B, 'a'}, {D, 'b'}, {B, 'c'}}, 3},
        {"direct_buffered_direct", {{D, 'a'}, {B, 'b'}, {D, 'c'}}, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostDisk d = memory_disk(8192);
        struct super_block *sb = host::mount(host::devt(d), 4096);
        ASSERT_NE(sb, nullptr);
        Mounted m(sb);
        std::vector<u8> got(4096);
        host::clear_log(d);
        for (const Write &w : c.writes) {
            std::vector<u8> data(4096, w.fill);
            ASSERT_EQ(host::fs_write(sb, 3, data.data(), w.flags), 0);
            ASSERT_EQ(host::fs_read(sb, 3, got.data()), 0);
            EXPECT_EQ(got, data);
        }
        EXPECT_EQ(fsync_bdev(sb->s_bdev), 0);
        EXPECT_EQ(host::fs_pending(sb), 0u);
        host::read_data(d, 3 * 4096, got.data(), got.size());
        EXPECT_EQ(got, std::vector<u8>(4096, c.writes.back().fill));
        size_t n = 0;
        for (const auto &r : host::log(d)) {
            if ((r.opf & REQ_OP_MASK) != REQ_OP_WRITE || r.size == 0)
                continue; // a read of fs_read's, or the flush
            EXPECT_EQ(r.sector, 24u);
            n++;
        }
        EXPECT_EQ(n, c.disk_writes);
    }
}

namespace
{

// Completes the disk's newest held request, over and over, until done() (so that a write
// reaching the disk after an older one of the same block would overwrite it); requests keep
// arriving meanwhile as the writers go on.
void complete_newest_first(host::disk *d, const std::function<bool()> &done)
{
    while (!done()) {
        auto h = host::held(d);
        if (h.empty())
            msleep(1);
        else
            host::complete_held(d, h.back().seq);
    }
}

bool writes_only_flushes(const std::vector<host::disk_request> &requests)
{
    for (const auto &r : requests)
        if (r.size != 0)
            return false;
    return true;
}

} // namespace

// A write-back of block 3's older buffered data is in flight (held at the disk) when newer
// data of the block come, directly or buffered and then written back by a second sync: the
// newer data wait for the write-back in flight, so they reach the disk after it.
TEST_F(FsTest, ANewerWriteOfABlockWaitsForAWriteBackInFlight)
{
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "buffered and synced");
        HostDisk d = memory_disk(8192);
        struct super_block *sb = host::mount(host::devt(d), 4096);
        ASSERT_NE(sb, nullptr);
        Mounted m(sb);
        std::vector<u8> a(4096, 'a'), b(4096, 'b'), got(4096);
        ASSERT_EQ(host::fs_write(sb, 3, a.data(), host::FS_WRITE_BUFFERED), 0);

        host::set_completion(d, host::completion::held);
        std::atomic<bool> synced{false}, written{false};
        host::Thread syncer = host::spawn_kthread("syncer", [&] {
            EXPECT_EQ(fsync_bdev(sb->s_bdev), 0);
            synced = true;
        });
        ASSERT_TRUE(host::wait_held(d, 1));
        host::Thread writer;
        if (direct) {
            writer = host::spawn_kthread("writer", [&] {
                EXPECT_EQ(host::fs_write(sb, 3, b.data(), host::FS_WRITE_SYNC), 0);
                written = true;
            });
        } else {
            ASSERT_EQ(host::fs_write(sb, 3, b.data(), host::FS_WRITE_BUFFERED), 0);
            ASSERT_EQ(host::fs_read(sb, 3, got.data()), 0);
            EXPECT_EQ(got, b); // the newest, not the data in flight
            EXPECT_EQ(host::fs_pending(sb), 1u);
            writer = host::spawn_kthread("syncer2", [&] {
                EXPECT_EQ(fsync_bdev(sb->s_bdev), 0);
                written = true;
            });
        }
        msleep(2000); // 20 ms at the tests' clock scale
        EXPECT_EQ(host::held(d).size(), 1u) << "the newer write did not wait";
        EXPECT_FALSE(written.load());

        complete_newest_first(d, [&] { return synced && written; });
        syncer.join();
        writer.join();
        host::set_completion(d, host::completion::sync);
        EXPECT_EQ(host::fs_pending(sb), 0u);
        host::read_data(d, 3 * 4096, got.data(), got.size());
        EXPECT_EQ(got, b);
    }
}

// A freeze waits for a direct write in flight, with the write-back of the block's pending
// data it does first; then nothing is left to write back. A direct write while frozen waits
// at the gate, as every write does, and lands after the thaw.
TEST_F(FsTest, AFreezeWaitsForADirectWriteWithItsWriteBackAndTheNextForTheThaw)
{
    HostDisk d = memory_disk(8192);
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    Mounted m(sb);
    struct block_device *bdev = sb->s_bdev;
    std::vector<u8> a(4096, 'a'), b(4096, 'b'), c(4096, 'c'), got(4096);
    ASSERT_EQ(host::fs_write(sb, 3, a.data(), host::FS_WRITE_BUFFERED), 0);

    host::clear_log(d);
    host::set_completion(d, host::completion::held);
    std::atomic<bool> written{false}, frozen{false};
    host::Thread writer = host::spawn_kthread("writer", [&] {
        EXPECT_EQ(host::fs_write(sb, 3, b.data(), host::FS_WRITE_SYNC), 0);
        written = true;
    });
    ASSERT_TRUE(host::wait_held(d, 1)); // the write-back of 'a'
    host::Thread freezer = host::spawn_kthread("freezer", [&] {
        EXPECT_EQ(freeze_bdev(bdev), sb);
        frozen = true;
    });
    while (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE) == SB_UNFROZEN)
        msleep(1);
    msleep(2000); // 20 ms at the tests' clock scale
    EXPECT_FALSE(frozen.load());
    EXPECT_EQ(host::held(d).size(), 1u);

    complete_newest_first(d, [&] { return frozen.load(); });
    freezer.join();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(host::fs_pending(sb), 0u);
    EXPECT_TRUE(writes_only_flushes(host::held(d)));
    auto log = host::log(d);
    ASSERT_EQ(log.size(), 3u); // 'a' written back, 'b', the freeze's flush
    EXPECT_EQ(log[0].sector, 24u);
    EXPECT_EQ(log[1].sector, 24u);
    EXPECT_EQ(log[2].size, 0u);
    host::read_data(d, 3 * 4096, got.data(), got.size());
    EXPECT_EQ(got, b);

    host::set_completion(d, host::completion::sync);
    std::atomic<bool> written2{false};
    host::Thread writer2 = host::spawn_kthread("writer2", [&] {
        EXPECT_EQ(host::fs_write(sb, 3, c.data(), host::FS_WRITE_SYNC), 0);
        written2 = true;
    });
    msleep(2000); // 20 ms at the tests' clock scale
    EXPECT_FALSE(written2.load());
    EXPECT_EQ(host::log(d).size(), 3u) << "a write reached the disk while frozen";
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    writer2.join();
    host::read_data(d, 3 * 4096, got.data(), got.size());
    EXPECT_EQ(got, c);
}

// A direct write whose write-back of the block's pending data fails returns that error and
// writes nothing; the pending data stay, and the next direct write writes them back first.
TEST_F(FsTest, ADirectWriteFailsWithTheWriteBackOfThePendingData)
{
    HostDisk d = memory_disk(8192);
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    Mounted m(sb);
    std::vector<u8> a(4096, 'a'), b(4096, 'b'), got(4096);
    ASSERT_EQ(host::fs_write(sb, 3, a.data(), host::FS_WRITE_BUFFERED), 0);
    host::disk_fault f;
    f.op = REQ_OP_WRITE;
    f.sector = 24;
    f.nr_sects = 8;
    f.count = 1;
    host::add_fault(d, f);
    host::clear_log(d);
    EXPECT_EQ(host::fs_write(sb, 3, b.data(), host::FS_WRITE_SYNC), -EIO);
    EXPECT_EQ(host::log(d).size(), 1u); // the write-back only
    EXPECT_EQ(host::fs_pending(sb), 1u);
    ASSERT_EQ(host::fs_read(sb, 3, got.data()), 0);
    EXPECT_EQ(got, a);

    host::clear_log(d);
    EXPECT_EQ(host::fs_write(sb, 3, b.data(), host::FS_WRITE_SYNC), 0);
    EXPECT_EQ(host::log(d).size(), 2u);
    EXPECT_EQ(host::fs_pending(sb), 0u);
    host::read_data(d, 3 * 4096, got.data(), got.size());
    EXPECT_EQ(got, b);
}

TEST_F(FsTest, FreezeNestsAndFindsNothingOnAnUnmountedDevice)
{
    HostDisk d = memory_disk(8192);
    struct block_device *bdev = bdget(host::devt(d));
    EXPECT_EQ(freeze_bdev(bdev), nullptr); // nothing mounted: null, but counted
    EXPECT_EQ(bdev->bd_fsfreeze_count, 1);
    EXPECT_EQ(thaw_bdev(bdev, NULL), 0);
    EXPECT_EQ(thaw_bdev(bdev, NULL), -EINVAL); // not frozen

    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(freeze_bdev(bdev), sb);
    EXPECT_EQ(freeze_bdev(bdev), sb);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(host::umount(sb), -EBUSY);
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE); // one freeze left
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(host::umount(sb), 0);
    bdput(bdev);
}

// What the freeze observer saw: the device, freeze or thaw, and the file system's level then.
struct ObservedFreeze {
    dev_t dev;
    bool freeze;
    int level; // -1: nothing mounted
    bool operator==(const ObservedFreeze &) const = default;
};
static std::vector<ObservedFreeze> g_observed;
static struct super_block *g_observed_sb;

static void observe_freeze(dev_t dev, bool freeze)
{
    g_observed.push_back({dev, freeze, g_observed_sb ? g_observed_sb->s_writers.frozen : -1});
}

TEST_F(FsTest, TheFreezeObserverSeesTheFirstFreezeBeforeAndTheLastThawAfter)
{
    HostDisk d = memory_disk(8192);
    dev_t dev = host::devt(d);
    struct block_device *bdev = bdget(dev);
    g_observed.clear();
    g_observed_sb = nullptr;
    host::set_freeze_observer(observe_freeze);
    // Nothing mounted: still a freeze and a thaw of the device.
    EXPECT_EQ(freeze_bdev(bdev), nullptr);
    EXPECT_EQ(thaw_bdev(bdev, NULL), 0);
    struct super_block *sb = host::mount(dev, 4096);
    ASSERT_NE(sb, nullptr);
    g_observed_sb = sb;
    EXPECT_EQ(freeze_bdev(bdev), sb);
    EXPECT_EQ(freeze_bdev(bdev), sb); // nested: not seen
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    EXPECT_EQ(thaw_bdev(bdev, sb), -EINVAL); // not frozen: not seen
    host::set_freeze_observer(nullptr);
    EXPECT_EQ(freeze_bdev(bdev), sb); // removed: not seen
    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    std::vector<ObservedFreeze> want = {
        {dev, true, -1}, {dev, false, -1}, {dev, true, SB_UNFROZEN}, {dev, false, SB_UNFROZEN}};
    EXPECT_EQ(g_observed, want);
    EXPECT_EQ(host::umount(sb), 0);
    bdput(bdev);
}

TEST_F(FsTest, MountIsRefusedWhileAFreezeIsCountedAndAllowedAfterItsThaw)
{
    HostDisk d = memory_disk(8192);
    struct block_device *bdev = bdget(host::devt(d));
    int err = 0;

    // A freeze that found nothing mounted still counts, and keeps a mount out.
    EXPECT_EQ(freeze_bdev(bdev), nullptr);
    EXPECT_EQ(freeze_bdev(bdev), nullptr);
    host::clear_log(d);
    EXPECT_EQ(host::mount(host::devt(d), 4096, &err), nullptr);
    EXPECT_EQ(err, -EBUSY);
    EXPECT_EQ(host::mount(host::devt(d), 0, &err), nullptr);
    EXPECT_EQ(err, -EBUSY);
    EXPECT_TRUE(host::log(d).empty()) << "a refused mount read the device";
    EXPECT_EQ(bdev->bd_super, nullptr);
    EXPECT_EQ(thaw_bdev(bdev, NULL), 0);
    err = 0;
    EXPECT_EQ(host::mount(host::devt(d), 4096, &err), nullptr); // one freeze is still counted
    EXPECT_EQ(err, -EBUSY);
    EXPECT_EQ(thaw_bdev(bdev, NULL), 0);

    struct super_block *sb = host::mount(host::devt(d), 4096, &err);
    ASSERT_NE(sb, nullptr) << err;
    EXPECT_EQ(bdev->bd_super, sb);
    EXPECT_EQ(host::umount(sb), 0);
    bdput(bdev);
}

TEST_F(FsTest, FreezeWaitsForAWriteInFlightAndBlocksNewWritersUntilThaw)
{
    HostDisk d = memory_disk(8192);
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    Mounted m(sb);
    struct block_device *bdev = sb->s_bdev;
    std::vector<u8> one(4096, 1), two(4096, 2);

    // A writer whose write is in flight (held at the disk).
    host::set_completion(d, host::completion::held);
    std::atomic<bool> first_done{false};
    host::Thread writer = host::spawn_kthread("writer1", [&] {
        EXPECT_EQ(host::fs_write(sb, 1, one.data(), host::FS_WRITE_SYNC), 0);
        first_done = true;
    });
    ASSERT_TRUE(host::wait_held(d, 1, 600000));

    std::atomic<bool> frozen{false};
    host::Thread freezer = host::spawn_kthread("freezer", [&] {
        EXPECT_EQ(freeze_bdev(bdev), sb);
        frozen = true;
    });
    while (__atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE) == SB_UNFROZEN)
        msleep(1);
    msleep(2000);                // 20 ms at the tests' clock scale
    EXPECT_FALSE(frozen.load()); // still waiting for the writer

    // A new writer stops at the gate.
    std::atomic<bool> second_done{false};
    host::Thread writer2 = host::spawn_kthread("writer2", [&] {
        EXPECT_EQ(host::fs_write(sb, 2, two.data(), host::FS_WRITE_SYNC), 0);
        second_done = true;
    });

    host::set_completion(d, host::completion::sync);
    host::complete_all_held(d);
    writer.join();
    freezer.join();
    EXPECT_TRUE(first_done.load());
    EXPECT_TRUE(frozen.load());
    msleep(2000); // 20 ms at the tests' clock scale
    EXPECT_FALSE(second_done.load());
    for (const auto &r : host::log(d))
        EXPECT_NE(r.sector, 16u) << "the second write slipped past the freeze";

    EXPECT_EQ(thaw_bdev(bdev, sb), 0);
    writer2.join();
    EXPECT_TRUE(second_done.load());
    std::vector<u8> got(4096);
    host::read_data(d, 2 * 4096, got.data(), got.size());
    EXPECT_EQ(got, two);
}

TEST_F(FsTest, ManyWritersNeverSlipAWritePastAFreeze)
{
    HostDisk d = memory_disk(8192);
    struct super_block *sb = host::mount(host::devt(d), 4096);
    ASSERT_NE(sb, nullptr);
    Mounted m(sb);
    std::atomic<bool> stop{false};
    std::vector<host::Thread> writers;
    for (int t = 0; t < 3; t++) {
        writers.push_back(host::spawn_kthread("writer", [&, t] {
            std::vector<u8> buf(4096, (u8)t);
            for (u64 i = 0; !stop; i++)
                EXPECT_EQ(host::fs_write(sb, (u64)t * 100 + i % 100, buf.data(),
                                         i % 2 ? host::FS_WRITE_SYNC : host::FS_WRITE_BUFFERED),
                          0);
        }));
    }
    for (int round = 0; round < 5; round++) {
        msleep(5);
        ASSERT_EQ(freeze_bdev(sb->s_bdev), sb);
        // Frozen: everything written before is on the disk, and nothing new gets through.
        EXPECT_EQ(host::fs_pending(sb), 0u);
        host::clear_log(d);
        msleep(5);
        EXPECT_TRUE(host::log(d).empty()) << "a write reached the disk while frozen";
        EXPECT_EQ(host::fs_pending(sb), 0u);
        ASSERT_EQ(thaw_bdev(sb->s_bdev, sb), 0);
    }
    stop = true;
    for (auto &w : writers)
        w.join();
}

} // namespace
