// Request-function hooking: the table of saved request functions, hooking and unhooking a
// disk's queue, the failure paths, and submissions racing with hook and unhook.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <host/disk.h>
#include <host/fault.h>
#include <host/log.h>
#include <host/mount.h>
#include <host/task.h>

#include <linux/bio.h>
#include <linux/err.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/hash.h>
#include <linux/printk.h>

#include "mrf.h"
#include "platform_test.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

// The hook the tests install: counts calls and forwards to the saved function, as the
// write interception does. A lookup that finds nothing is counted and, so that the request
// still completes, forwarded to the function the test saw on the queue before hooking.
std::atomic<int> hook_calls;
std::atomic<int> hook_misses;
std::atomic<int> hook_misses_while_hooked;
std::atomic<int> phase; // 0 idle, 1 hooking or hooked, 2 unhooking
make_request_fn *original_fn;

blk_qc_t hook_fn(struct request_queue *q, struct bio *bio)
{
    make_request_fn *fn;

    hook_calls++;
    fn = get_mrf_fn(bio->bi_disk);
    if (!fn) {
        hook_misses++;
        if (phase.load() == 1)
            hook_misses_while_hooked++;
        fn = original_fn;
    }
    return fn(q, bio);
}

blk_qc_t other_fn(struct request_queue *q, struct bio *bio)
{
    return original_fn(q, bio);
}

blk_qc_t third_fn(struct request_queue *q, struct bio *bio)
{
    return original_fn(q, bio);
}

// An image file with an MBR holding two partitions: 1 at sector 2048 and 2 at 6144, 4096
// sectors each, on a 16384-sector disk.
std::string make_partitioned_image()
{
    static std::atomic<int> seq;
    std::string path =
        "/tmp/vsk_mrf_" + std::to_string(getpid()) + "_" + std::to_string(seq++) + ".img";
    unsigned char mbr[512] = {};
    const unsigned starts[2] = {2048, 6144};
    for (int i = 0; i < 2; i++) {
        unsigned char *e = mbr + 446 + 16 * i;
        e[4] = 0x83;
        for (int b = 0; b < 4; b++) {
            e[8 + b] = (unsigned char)(starts[i] >> (8 * b));
            e[12 + b] = (unsigned char)(4096u >> (8 * b));
        }
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, mbr, sizeof(mbr), 0), (ssize_t)sizeof(mbr));
    EXPECT_EQ(::ftruncate(fd, 16384 * 512), 0);
    ::close(fd);
    return path;
}

// One read of a page at sector of bdev; the completion status as an errno (0 for success).
int read_page(struct block_device *bdev, sector_t sector)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    struct page *page = alloc_page(GFP_KERNEL);
    int ret;

    bio_set_dev(bio, bdev);
    bio->bi_iter.bi_sector = sector;
    bio->bi_opf = REQ_OP_READ;
    bio_add_page(bio, page, 4096, 0);
    ret = submit_bio_wait(bio);
    bio_put(bio);
    __free_page(page);
    return ret;
}

// Spins (yielding) until cond holds or about ten real seconds pass.
bool wait_until(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<int> levels_of(const std::string &text)
{
    std::vector<int> levels;
    for (const auto &r : host::log_records())
        if (r.text == text)
            levels.push_back(r.level);
    return levels;
}

class MrfTest : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        vsk::PlatformTest::SetUp();
        hook_calls = 0;
        hook_misses = 0;
        hook_misses_while_hooked = 0;
        phase = 0;
        ASSERT_EQ(init_mrf_hash(), 1);
        image_ = make_partitioned_image();
        host::disk_config cfg;
        cfg.image = image_;
        disk_ = host::create_memory_disk(cfg);
        ASSERT_NE(disk_, nullptr);
        ASSERT_EQ(host::partition_count(disk_), 2);
        gd_ = host::gendisk_of(disk_);
        q_ = gd_->queue;
        original_fn = READ_ONCE(q_->make_request_fn);
        // Held open, as a real caller holds the device it hooks: a block device's disk is
        // known only while it is open.
        whole_ = open_bdev(host::devt(disk_, 0));
        part1_ = open_bdev(host::devt(disk_, 1));
        part2_ = open_bdev(host::devt(disk_, 2));
        ASSERT_TRUE(whole_ && part1_ && part2_);
    }

    void TearDown() override
    {
        close_bdevs();
        if (disk_)
            host::destroy_disk(disk_);
        for (auto *d : extra_disks_)
            host::destroy_disk(d);
        free_mrf_hash();
        ::unlink(image_.c_str());
        vsk::PlatformTest::TearDown();
    }

    // The table's first record of the numbers, whatever its disk.
    static struct saved_mrf *lookup(int major, int minor)
    {
        unsigned long flags;
        spin_lock_irqsave(&mrf_mapping_lock, flags);
        struct saved_mrf *smrf = search_mrf(major, minor);
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return smrf;
    }

    // A non-exclusive read open of dev, or null.
    static struct block_device *open_bdev(dev_t dev)
    {
        struct block_device *bdev = blkdev_get_by_dev(dev, FMODE_READ, NULL);
        return IS_ERR(bdev) ? nullptr : bdev;
    }

    void close_bdevs()
    {
        for (struct block_device **b : {&part2_, &part1_, &whole_}) {
            if (*b)
                blkdev_put(*b, FMODE_READ);
            *b = nullptr;
        }
    }

    void drop_disk()
    {
        close_bdevs();
        host::destroy_disk(disk_);
        disk_ = nullptr;
    }

    std::string image_;
    host::disk *disk_ = nullptr;
    std::vector<host::disk *> extra_disks_;
    struct gendisk *gd_ = nullptr;
    struct request_queue *q_ = nullptr;
    struct block_device *whole_ = nullptr, *part1_ = nullptr, *part2_ = nullptr;
};

TEST_F(MrfTest, PartitionHookLandsOnWholeDiskAndIsSharedUntilTheLastHolder)
{
    // A file system with unwritten data on each partition shows which minors are flushed.
    struct super_block *sb1 = host::mount(host::devt(disk_, 1), 4096);
    struct super_block *sb2 = host::mount(host::devt(disk_, 2), 4096);
    ASSERT_TRUE(sb1 && sb2);
    std::vector<unsigned char> block(4096, 0xab);
    ASSERT_EQ(host::fs_write(sb1, 3, block.data(), host::FS_WRITE_BUFFERED), 0);
    ASSERT_EQ(host::fs_write(sb2, 5, block.data(), host::FS_WRITE_BUFFERED), 0);
    host::log_clear();

    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_NE(smrf, nullptr);
    EXPECT_EQ(smrf->major, gd_->major);
    EXPECT_EQ(smrf->minor, gd_->first_minor);
    EXPECT_EQ(atomic_read(&smrf->count), 1);
    EXPECT_EQ(lookup(gd_->major, gd_->first_minor), nullptr) << "created, not yet linked";

    ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: Using parent block device for mapping.",
                                               "vsk: INFO: Starting mapping."));
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn);
    EXPECT_EQ(smrf->mrf, original_fn);
    EXPECT_EQ(smrf->omrf, &hook_fn);
    EXPECT_EQ(atomic_read(&smrf->mapped), 1);
    EXPECT_EQ(find_smrf(gd_), smrf);
    EXPECT_EQ(get_mrf_fn(gd_), original_fn);

    // Requests on either partition pass through the hook and reach the disk.
    EXPECT_EQ(read_page(part2_, 0), 0);
    EXPECT_EQ(read_page(part1_, 8), 0);
    EXPECT_EQ(hook_calls.load(), 2);
    EXPECT_EQ(hook_misses.load(), 0);

    // A second session on the other partition finds the same record.
    host::log_clear();
    struct saved_mrf *again = get_smrf(gd_);
    EXPECT_EQ(again, smrf);
    EXPECT_EQ(atomic_read(&smrf->count), 2);
    ASSERT_EQ(set_mrf(again, part2_, hook_fn), 0);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: Using parent block device for mapping.",
                                               "vsk: INFO: Mapping unchanged."));
    EXPECT_EQ(atomic_read(&smrf->mapped), 2);

    // The first holder leaves: nothing changes.
    host::log_clear();
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_TRUE(host::log_texts().empty());
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn);
    EXPECT_EQ(find_smrf(gd_), smrf);

    // The last holder: restored, every minor flushed (not through the hook), unlinked.
    int calls_before = hook_calls.load();
    EXPECT_EQ(unset_mrf(smrf), 0);
    char flushing[64];
    snprintf(flushing, sizeof(flushing), "vsk: INFO: Flushing devices (%d,%d)->(%d)", gd_->major,
             gd_->first_minor, gd_->first_minor + gd_->minors - 1);
    char stopping[64];
    snprintf(stopping, sizeof(stopping), "vsk: INFO: Stopping mapping (%d,%d).", gd_->major,
             gd_->first_minor);
    EXPECT_THAT(host::log_texts(),
                ElementsAre(stopping, flushing, "vsk: INFO: Done flushing devices."));
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    EXPECT_EQ(hook_calls.load(), calls_before);
    EXPECT_EQ(host::fs_pending(sb1), 0u);
    EXPECT_EQ(host::fs_pending(sb2), 0u);
    std::vector<unsigned char> on_disk(4096);
    ASSERT_TRUE(host::read_data(disk_, (2048 + 3 * 8) * 512ULL, on_disk.data(), 4096));
    EXPECT_EQ(on_disk, block);
    ASSERT_TRUE(host::read_data(disk_, (6144 + 5 * 8) * 512ULL, on_disk.data(), 4096));
    EXPECT_EQ(on_disk, block);
    EXPECT_EQ(find_smrf(gd_), nullptr);
    EXPECT_EQ(atomic_read(&smrf->mapped), 0);

    put_smrf(smrf);
    EXPECT_EQ(atomic_read(&smrf->count), 1);
    put_smrf(smrf); // freed: the leak check in TearDown sees it
    EXPECT_EQ(host::umount(sb1), 0);
    EXPECT_EQ(host::umount(sb2), 0);
}

TEST_F(MrfTest, ChangeTrackingHolderKeepsTheHookAfterTheSessionLeaves)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    grab_smrf(smrf); // the change-tracking record's reference
    ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
    inc_mapped(smrf);
    inc_mapped(NULL); // nothing
    EXPECT_EQ(atomic_read(&smrf->mapped), 2);

    EXPECT_EQ(unset_mrf(smrf), 0); // the session ends
    put_smrf(smrf);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn);
    EXPECT_EQ(get_mrf_fn(gd_), original_fn);

    EXPECT_EQ(unset_mrf(smrf), 0); // unload: tracking ends
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    put_smrf(smrf);
}

// A block device's disk is known only while it is open. The callers' opens (a session's, a
// mount's) may all go while the disk is hooked; the record's own open of the whole disk keeps
// it known, so the last holder still finds the disk and restores the queue.
TEST_F(MrfTest, TheHookedWholeDiskIsHeldOpenUntilTheFunctionIsGivenBack)
{
    int openers = whole_->bd_openers;
    struct saved_mrf *smrf = get_smrf(gd_);
    grab_smrf(smrf); // a second session's reference
    ASSERT_EQ(set_mrf(smrf, part1_, hook_fn), 0);
    EXPECT_EQ(smrf->bdev, whole_);
    EXPECT_EQ(whole_->bd_openers, openers + 1);
    ASSERT_EQ(set_mrf(smrf, part2_, hook_fn), 0); // mapping unchanged
    EXPECT_EQ(whole_->bd_openers, openers + 1) << "one open per record";
    inc_mapped(smrf); // a change-tracking holder
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(unset_mrf(smrf), 0); // both sessions leave
    EXPECT_EQ(whole_->bd_openers, openers + 1);

    struct block_device *whole = bdgrab(whole_);
    close_bdevs();
    EXPECT_EQ(whole->bd_disk, gd_) << "still known: the record holds the whole disk open";
    EXPECT_EQ(whole->bd_openers, 1);

    host::log_clear();
    EXPECT_EQ(unset_mrf(smrf), 0); // tracking ends
    EXPECT_EQ(host::log_count("is offline"), 0u);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    EXPECT_EQ(find_smrf(gd_), nullptr);
    EXPECT_EQ(smrf->bdev, nullptr);
    EXPECT_EQ(whole->bd_openers, 0) << "closed with the last holder";
    EXPECT_EQ(whole->bd_disk, nullptr);
    put_smrf(smrf);
    put_smrf(smrf);
    bdput(whole);
}

TEST_F(MrfTest, ReplacedFunctionIsNotPutBack)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    EXPECT_EQ(host::log_count("Using parent block device"), 0u) << "the whole disk is its own";
    WRITE_ONCE(q_->make_request_fn, &other_fn); // another party takes over the queue

    host::log_clear();
    EXPECT_EQ(unset_mrf(smrf), 0);
    char text[128];
    snprintf(text, sizeof(text),
             "vsk: INFO: Not resetting mapping because mapping has changed on device (%d,%d)!",
             gd_->major, gd_->first_minor);
    EXPECT_EQ(host::log_count(text), 1u);
    EXPECT_EQ(host::log_count("Done flushing devices."), 1u) << "still flushed";
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &other_fn);
    EXPECT_EQ(find_smrf(gd_), nullptr) << "still unlinked";
    put_smrf(smrf);
    WRITE_ONCE(q_->make_request_fn, original_fn);
}

TEST_F(MrfTest, RestartingAfterAReplacementSavesTheNewTarget)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    WRITE_ONCE(q_->make_request_fn, &other_fn);

    host::log_clear();
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: Restarting mapping."));
    EXPECT_EQ(smrf->mrf, &other_fn);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn);
    EXPECT_EQ(atomic_read(&smrf->mapped), 2);

    // A different function while mapped: reported at warning level, installed all the same.
    host::log_clear();
    ASSERT_EQ(set_mrf(smrf, whole_, third_fn), 0);
    EXPECT_THAT(host::log_texts(), ElementsAre("vsk: INFO: New mapping differs from old!",
                                               "vsk: INFO: Restarting mapping."));
    EXPECT_THAT(levels_of("vsk: INFO: New mapping differs from old!"),
                ElementsAre(LOGLEVEL_WARNING));
    EXPECT_THAT(levels_of("vsk: INFO: Restarting mapping."), ElementsAre(LOGLEVEL_INFO));
    EXPECT_EQ(smrf->mrf, &hook_fn);
    EXPECT_EQ(smrf->omrf, &third_fn);

    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn) << "the saved target goes back";
    put_smrf(smrf);
    WRITE_ONCE(q_->make_request_fn, original_fn);
}

TEST_F(MrfTest, PutRefusesToFreeAMappedRecord)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);

    host::log_clear();
    put_smrf(smrf);
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: ERROR: Freeing of smrf while mapped, will not allow!"));
    EXPECT_THAT(levels_of("vsk: ERROR: Freeing of smrf while mapped, will not allow!"),
                ElementsAre(LOGLEVEL_ERR));
    EXPECT_EQ(find_smrf(gd_), smrf) << "still allocated and linked";
    EXPECT_EQ(atomic_read(&smrf->count), 0);

    // A later holder finds it again and can take the hook down.
    EXPECT_EQ(get_smrf(gd_), smrf);
    EXPECT_EQ(unset_mrf(smrf), 0);
    put_smrf(smrf);
}

TEST_F(MrfTest, LookupsOfUnhookedAndNullDisks)
{
    char text[96];
    snprintf(text, sizeof(text), "vsk: ERROR: Could not find mrf for device (%d,%d)", gd_->major,
             gd_->first_minor);
    EXPECT_EQ(get_mrf_fn(gd_), nullptr);
    EXPECT_EQ(get_mrf_fn(NULL), nullptr);
    EXPECT_EQ(find_smrf(NULL), nullptr);
    EXPECT_EQ(get_smrf(NULL), nullptr);
    EXPECT_THAT(host::log_texts(),
                ElementsAre(text, "vsk: ERROR: Get make request function for null disk!",
                            "vsk: ERROR: get_smrf: no disk!", "vsk: ERROR: get_smrf: no disk!"));
}

// A record is found by its disk's numbers and by the disk itself: a disk added on the numbers
// of a deleted one, whose record is still in the table, is another disk with another record.
TEST_F(MrfTest, RecordsSharingABucketAreToldApartByNumbersAndDisk)
{
    // Two device numbers with the same bucket.
    int a_major = 8, a_minor = 0, b_minor = -1;
    for (int m = 16; m < (1 << 20) && b_minor < 0; m += 16)
        if (mrf_bucket(a_major, m) == mrf_bucket(a_major, a_minor))
            b_minor = m;
    ASSERT_GE(b_minor, 0);
    EXPECT_EQ(mrf_bucket(8, 0), hash_64((u64)MKDEV(8, 0), 12));

    // Disks that are never added; each record takes over the reference of its own.
    const long disks = host::account_value("gendisk");
    auto disk = [](int major, int minor) {
        struct gendisk *d = alloc_disk(1);
        d->major = major;
        d->first_minor = minor;
        return d;
    };
    struct gendisk *da = disk(a_major, a_minor), *db = disk(a_major, b_minor);
    struct gendisk *dc = disk(a_major, a_minor); // on a's numbers, a disk of its own
    struct saved_mrf *a = alloc_mrf(), *b = alloc_mrf(), *c = alloc_mrf();
    ASSERT_TRUE(a && b && c);
    struct {
        struct saved_mrf *smrf;
        struct gendisk *disk;
        make_request_fn *fn;
    } recs[] = {{a, da, other_fn}, {b, db, third_fn}, {c, dc, hook_fn}};
    for (auto &r : recs) {
        r.smrf->major = r.disk->major;
        r.smrf->minor = r.disk->first_minor;
        r.smrf->disk = r.disk;
        r.smrf->mrf = r.fn;
        atomic_set(&r.smrf->count, 1);
    }
    EXPECT_EQ(add_mrf_safe(a), 0);
    EXPECT_EQ(add_mrf_safe(b), 0);
    EXPECT_EQ(add_mrf_safe(a), 0); // already there: not linked twice

    EXPECT_EQ(lookup(a_major, a_minor), a);
    EXPECT_EQ(lookup(a_major, b_minor), b);
    EXPECT_EQ(get_mrf_fn(db), &third_fn);
    EXPECT_EQ(get_mrf_fn(da), &other_fn);
    host::log_clear();
    EXPECT_EQ(get_mrf_fn(dc), nullptr) << "a's numbers, not a's disk";
    EXPECT_EQ(find_smrf(dc), nullptr);
    EXPECT_EQ(host::log_count("Could not find mrf for device (8,0)"), 1u);

    // Linked in front of a, c answers for its own disk only.
    EXPECT_EQ(add_mrf_safe(c), 0);
    EXPECT_EQ(lookup(a_major, a_minor), c);
    EXPECT_EQ(get_mrf_fn(dc), &hook_fn);
    EXPECT_EQ(get_mrf_fn(da), &other_fn);
    EXPECT_EQ(find_smrf(da), a);
    struct saved_mrf *got = get_smrf(da);
    EXPECT_EQ(got, a);
    EXPECT_EQ(atomic_read(&a->count), 2);
    put_smrf(got);

    // Unlinked by the last put, each once: the bucket keeps the others.
    put_smrf(a);
    EXPECT_EQ(lookup(a_major, a_minor), c);
    EXPECT_EQ(lookup(a_major, b_minor), b);
    EXPECT_EQ(get_mrf_fn(dc), &hook_fn);
    put_smrf(c);
    EXPECT_EQ(lookup(a_major, a_minor), nullptr);
    put_smrf(b);
    EXPECT_EQ(lookup(a_major, b_minor), nullptr);
    EXPECT_EQ(host::account_value("gendisk"), disks) << "each record dropped its disk";
}

TEST_F(MrfTest, EveryRefusalOfSetMrfChangesNothing)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    struct gendisk *saved_disk = whole_->bd_disk;
    struct request_queue *saved_queue = gd_->queue;

    struct Case {
        const char *text;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"vsk: ERROR: Starting mapping with no smrf!",
         [&] { return set_mrf(NULL, whole_, hook_fn); }},
        {"vsk: ERROR: Starting mappig to NULL!.", [&] { return set_mrf(smrf, whole_, NULL); }},
        {"vsk: ERROR: Can not start mapping: No block device!",
         [&] { return set_mrf(smrf, NULL, hook_fn); }},
        {"vsk: ERROR: Can not start mapping: No disk!",
         [&] {
             whole_->bd_disk = NULL; // as an offline device has
             int ret = set_mrf(smrf, whole_, hook_fn);
             whole_->bd_disk = saved_disk;
             return ret;
         }},
        {"vsk: ERROR: Can not start mapping: No queue!",
         [&] {
             gd_->queue = NULL;
             int ret = set_mrf(smrf, whole_, hook_fn);
             gd_->queue = saved_queue;
             return ret;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        host::log_clear();
        EXPECT_EQ(c.call(), 1);
        EXPECT_THAT(host::log_texts(), ElementsAre(c.text));
        EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
        EXPECT_EQ(atomic_read(&smrf->mapped), 0);
        EXPECT_EQ(find_smrf(gd_), nullptr);
    }
    put_smrf(smrf);
}

TEST_F(MrfTest, MismatchedNumbersAreReportedAndTheGivenDiskIsHooked)
{
    host::disk_config cfg;
    cfg.sectors = 2048;
    host::disk *other = host::create_memory_disk(cfg);
    ASSERT_NE(other, nullptr);
    extra_disks_.push_back(other);
    struct gendisk *ogd = host::gendisk_of(other);
    struct block_device *obdev = open_bdev(host::devt(other, 0));
    ASSERT_NE(obdev, nullptr);
    make_request_fn *ofn = READ_ONCE(ogd->queue->make_request_fn);

    struct saved_mrf *smrf = get_smrf(gd_);
    host::log_clear();
    ASSERT_EQ(set_mrf(smrf, obdev, hook_fn), 0);
    char text[128];
    snprintf(text, sizeof(text),
             "vsk: INFO: Starting mapping MRF with mismatched device numbers (%d,%d) -> (%d,%d).",
             ogd->major, ogd->first_minor, gd_->major, gd_->first_minor);
    EXPECT_THAT(host::log_texts(), ElementsAre(text, "vsk: INFO: Starting mapping."));
    EXPECT_THAT(levels_of(text), ElementsAre(LOGLEVEL_WARNING));
    EXPECT_EQ(READ_ONCE(ogd->queue->make_request_fn), &hook_fn);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);

    // The record's own numbers name the disk it restores: the other disk keeps the hook.
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(host::log_count("Not resetting mapping"), 1u);
    WRITE_ONCE(ogd->queue->make_request_fn, ofn);
    put_smrf(smrf);
    blkdev_put(obdev, FMODE_READ);
}

// The record holds the whole disk open, so its block device is always there while hooked;
// only a failed look-up (out of memory) finds none.
TEST_F(MrfTest, UnsetThatCannotGetTheDeviceKeepsTheRecordUntilItsLastPut)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    int openers = whole_->bd_openers;
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    EXPECT_EQ(whole_->bd_openers, openers + 1);
    int major = gd_->major, minor = gd_->first_minor;

    host::log_clear();
    host::fault_fail_nth("bdget", 1);
    EXPECT_EQ(unset_mrf(smrf), 0);
    char stopping[64], gone[64];
    snprintf(stopping, sizeof(stopping), "vsk: INFO: Stopping mapping (%d,%d).", major, minor);
    snprintf(gone, sizeof(gone), "vsk: INFO: Could not find (%d,%d) for unmapping!", major, minor);
    EXPECT_THAT(host::log_texts(), ElementsAre(stopping, gone));
    EXPECT_THAT(levels_of(gone), ElementsAre(LOGLEVEL_WARNING));
    EXPECT_EQ(lookup(major, minor), smrf) << "left linked";
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn) << "the queue is not touched";
    EXPECT_EQ(smrf->bdev, nullptr) << "no holder is left: the disk's open is closed";
    EXPECT_EQ(whole_->bd_openers, openers) << "the test's own opens only";

    // The last put takes it out of the table before freeing it.
    put_smrf(smrf);
    EXPECT_EQ(lookup(major, minor), nullptr);
    WRITE_ONCE(q_->make_request_fn, original_fn);
}

// A block device that is still referenced when its disk goes stays, offline: the lookup
// finds it without a disk.
TEST_F(MrfTest, UnsetWithTheDiskOfflineFailsAndTheLastPutUnlinks)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    int major = gd_->major, minor = gd_->first_minor;
    struct block_device *held = bdgrab(whole_);
    drop_disk();
    ASSERT_EQ(held->bd_disk, nullptr);

    host::log_clear();
    EXPECT_EQ(unset_mrf(smrf), 1);
    char offline[64];
    snprintf(offline, sizeof(offline), "vsk: INFO: Device (%d,%d) is offline.", major, minor);
    EXPECT_EQ(host::log_count(offline), 1u);
    EXPECT_THAT(levels_of(offline), ElementsAre(LOGLEVEL_WARNING));
    EXPECT_EQ(lookup(major, minor), smrf) << "left linked";
    EXPECT_EQ(atomic_read(&smrf->mapped), 0);

    put_smrf(smrf);
    EXPECT_EQ(lookup(major, minor), nullptr);
    bdput(held);
}

// A disk deleted while hooked, and another added on its numbers: the new disk gets a record
// of its own, and giving back the old record (still holding its mapping) leaves the new
// disk's queue alone, hooked or not.
TEST_F(MrfTest, ADiskAddedOnTheNumbersOfAHookedOneIsAnotherRecordsDisk)
{
    struct saved_mrf *old = get_smrf(gd_);
    ASSERT_EQ(set_mrf(old, whole_, hook_fn), 0);
    int major = gd_->major, minor = gd_->first_minor;
    drop_disk();
    host::disk_config cfg;
    cfg.image = image_;
    disk_ = host::create_memory_disk(cfg);
    ASSERT_NE(disk_, nullptr);
    gd_ = host::gendisk_of(disk_);
    q_ = gd_->queue;
    ASSERT_EQ(gd_->major, major);
    ASSERT_EQ(gd_->first_minor, minor);
    whole_ = open_bdev(host::devt(disk_, 0));
    ASSERT_NE(whole_, nullptr);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);

    host::log_clear();
    char missing[64];
    snprintf(missing, sizeof(missing), "vsk: ERROR: Could not find mrf for device (%d,%d)", major,
             minor);
    EXPECT_EQ(get_mrf_fn(gd_), nullptr) << "the old record is not the new disk's";
    EXPECT_EQ(host::log_count(missing), 1u);
    struct saved_mrf *fresh = get_smrf(gd_);
    ASSERT_NE(fresh, old);
    ASSERT_EQ(set_mrf(fresh, whole_, hook_fn), 0); // the same function, as the driver's
    EXPECT_EQ(get_mrf_fn(gd_), original_fn);

    host::log_clear();
    char offline[64];
    snprintf(offline, sizeof(offline), "vsk: INFO: Device (%d,%d) is offline.", major, minor);
    EXPECT_EQ(unset_mrf(old), 1);
    EXPECT_EQ(host::log_count(offline), 1u);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn) << "the new disk's hook stays";
    EXPECT_EQ(old->bdev, nullptr) << "the deleted disk's open is closed";
    put_smrf(old);
    EXPECT_EQ(find_smrf(gd_), fresh);

    EXPECT_EQ(unset_mrf(fresh), 0);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    put_smrf(fresh);
}

TEST_F(MrfTest, UnsetWithoutQueueFailsAndCanBeRetried)
{
    char noqueue[64];
    snprintf(noqueue, sizeof(noqueue), "vsk: ERROR: Could not get device queue for (%d,%d)!",
             gd_->major, gd_->first_minor);
    struct saved_mrf *smrf = get_smrf(gd_);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    gd_->queue = NULL;
    host::log_clear();
    EXPECT_EQ(unset_mrf(smrf), 1);
    gd_->queue = q_;
    EXPECT_EQ(host::log_count(noqueue), 1u);
    EXPECT_THAT(levels_of(noqueue), ElementsAre(LOGLEVEL_ERR));
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn) << "queue untouched";
    EXPECT_EQ(find_smrf(gd_), smrf) << "left linked";
    EXPECT_EQ(atomic_read(&smrf->mapped), 0);

    // A retry: the next start finds the record and the hook in place, the next stop takes
    // it down.
    EXPECT_EQ(get_smrf(gd_), smrf);
    ASSERT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
    EXPECT_EQ(unset_mrf(smrf), 0);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    EXPECT_EQ(find_smrf(gd_), nullptr);
    put_smrf(smrf);
    put_smrf(smrf);
}

// The record is in the table before the queue carries the new function: a request that
// enters the hook on another CPU during set_mrf finds its target. Seen here by holding the
// queue lock, so that set_mrf stops right before the swap.
TEST_F(MrfTest, RecordIsLinkedBeforeTheFunctionIsSwapped)
{
    struct saved_mrf *smrf = get_smrf(gd_);
    spinlock_t *qlock = q_->queue_lock;
    ASSERT_NE(qlock, nullptr);
    std::atomic<bool> go{false}, done{false};

    host::Thread hooker = host::spawn_thread(current, "hooker", [&] {
        while (!go.load())
            std::this_thread::yield();
        EXPECT_EQ(set_mrf(smrf, whole_, hook_fn), 0);
        done = true;
    });
    unsigned long flags;
    spin_lock_irqsave(qlock, flags);
    go = true;
    bool linked = wait_until([&] {
        unsigned long f2;
        spin_lock_irqsave(&mrf_mapping_lock, f2);
        struct saved_mrf *found = search_mrf(gd_->major, gd_->first_minor);
        spin_unlock_irqrestore(&mrf_mapping_lock, f2);
        return found == smrf;
    });
    EXPECT_FALSE(done.load()) << "set_mrf waits for the queue lock";
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
    spin_unlock_irqrestore(qlock, flags);
    hooker.join();
    EXPECT_TRUE(linked);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), &hook_fn);

    EXPECT_EQ(unset_mrf(smrf), 0);
    put_smrf(smrf);
}

// Tasks keep reading from both partitions while the hook goes on and off: every request
// completes, and none that entered the hook while it was installed missed its target.
// After each unhook the readers are let finish what they started, so that a request that
// picked the hook up just before it was taken off cannot be counted in the next cycle.
TEST_F(MrfTest, SubmissionsDuringHookAndUnhookAllReachARequestFunction)
{
    constexpr int kReaders = 3;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::atomic<int> reads[kReaders] = {};
    std::vector<host::Thread> readers;
    for (int t = 0; t < kReaders; t++) {
        struct block_device *bdev = t % 2 ? part1_ : part2_;
        readers.push_back(host::spawn_thread(current, "reader", [&, bdev, t] {
            sector_t s = 8 * t;
            while (!stop.load()) {
                if (read_page(bdev, s % 4000))
                    failed++;
                reads[t]++;
                s += 8;
            }
        }));
    }
    auto each_reader_moves_on = [&](int by) {
        int snap[kReaders];
        for (int t = 0; t < kReaders; t++)
            snap[t] = reads[t].load();
        return wait_until([&] {
            for (int t = 0; t < kReaders; t++)
                if (reads[t].load() < snap[t] + by)
                    return false;
            return true;
        });
    };
    for (int cycle = 0; cycle < 30; cycle++) {
        struct saved_mrf *smrf = get_smrf(gd_);
        phase = 1;
        ASSERT_EQ(set_mrf(smrf, cycle % 2 ? part1_ : part2_, hook_fn), 0);
        ASSERT_TRUE(each_reader_moves_on(1));
        phase = 2;
        EXPECT_EQ(unset_mrf(smrf), 0);
        put_smrf(smrf);
        ASSERT_TRUE(each_reader_moves_on(2));
        phase = 0;
    }
    stop = true;
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(hook_misses_while_hooked.load(), 0);
    EXPECT_GT(hook_calls.load(), 0);
    EXPECT_EQ(READ_ONCE(q_->make_request_fn), original_fn);
}

} // namespace
