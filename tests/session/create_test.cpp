// Session creation: what a complete session holds, the geometry of two edge cases, the
// backing-file name, change-tracking creation, reuse and stale-record repair, the names of
// the request bounded by their fields, and the teardown of a partly built session at every
// failure point.
#include <set>

#include <sched.h>

#include <host/account.h>
#include <host/fault.h>
#include <host/task.h>

#include <linux/blkdev.h>
#include <linux/fs.h>

#include "chunk.h"
#include "clone.h"
#include "mrf.h"
#include "session_fixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace vsk_session_test
{
namespace
{

blk_qc_t forwarding_fn(struct request_queue *q, struct bio *bio)
{
    make_request_fn *fn = get_mrf_fn(bio->bi_disk);
    return fn ? fn(q, bio) : BLK_QC_T_NONE;
}

class CreateTest : public SessionTest
{
  protected:
    struct cow_session *create(const struct snap_shot_request &ssr)
    {
        struct snap_shot_request copy = ssr;
        down(&workLock);
        struct cow_session *cs = new_cow_session(&copy);
        up(&workLock);
        return cs;
    }

    // Unlists a session listed by list_session, gives back its hook when it has one (as its
    // stop would) and releases it.
    void stop_listed(struct cow_session *cs, bool hooked)
    {
        down(&workLock);
        down(&session_list_lock);
        list_del(&cs->list);
        up(&session_list_lock);
        listed_.erase(std::find(listed_.begin(), listed_.end(), cs));
        if (hooked)
            unset_mrf(cs->smrf);
        put_cow_session(cs);
        up(&workLock);
    }

    // Hooks cs's disk with cs's record and gives cs's tracking record its own mapping, as a
    // start does.
    void hook(struct cow_session *cs)
    {
        ASSERT_EQ(set_mrf(cs->smrf, cs->bdev, forwarding_fn), 0);
        if (cs->cts && !atomic_read(&cs->cts->mapped)) {
            atomic_set(&cs->cts->mapped, 1);
            inc_mapped(cs->cts->smrf);
        }
    }
};

TEST_F(CreateTest, ACompleteSessionHoldsWhatTheRequestAndTheDeviceGive)
{
    mount_part(1, 4096);
    struct snap_shot_request ssr = request(1, VSK_MODE_IO_THREAD);
    struct cow_session *cs = create(ssr);
    ASSERT_NE(cs, nullptr);
    EXPECT_THAT(host::log_texts(), IsEmpty());
    EXPECT_EQ(cs->dev, host::devt(disk_, 1));
    EXPECT_EQ(cs->major, gd_->major);
    EXPECT_EQ(cs->first_minor, gd_->first_minor);
    EXPECT_EQ(cs->part.start_sect, kP1Start);
    EXPECT_EQ(cs->part.nr_sects, kP1Len);
    EXPECT_EQ(cs->hw_sector_size, 512u);
    EXPECT_EQ(cs->clone_id, 0);
    EXPECT_EQ(cs->mode, VSK_MODE_IO_THREAD);
    EXPECT_EQ(cs->cts, nullptr) << "no tracking asked for";
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(cs->bfree, 12345u);
    EXPECT_EQ(cs->blk_size, 4096u);
    EXPECT_EQ(cs->chunk_len, 32u);
    EXPECT_EQ(cs->copying->bits, kP1Len * 512 / 4096 + 1);
    EXPECT_EQ(cs->cowed->bits, cs->copying->bits);
    EXPECT_EQ(cs->reading->bits, cs->copying->bits);
    ASSERT_NE(cs->em, nullptr);
    ASSERT_NE(cs->smrf, nullptr);
    EXPECT_EQ(atomic_read(&cs->smrf->count), 1);
    EXPECT_EQ(atomic_read(&cs->sd), 0);
    EXPECT_EQ(atomic_read(&cs->error), 0);
    EXPECT_EQ(get_users(cs), 0u);
    EXPECT_EQ(cs->errorMsg[0], '\0');
    struct io_thread *iot = cs->thread_info->io_threads[0];
    ASSERT_NE(iot, nullptr);
    EXPECT_EQ(atomic_read(&iot->started), 0);
    EXPECT_EQ(atomic_read(&iot->bio_list_count), 0);
    EXPECT_TRUE(bio_list_empty(&iot->bio_list));
    EXPECT_EQ(iot->closed, 0);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_started), 0);
    EXPECT_EQ(atomic_read(&cs->thread_info->io_threads_stop), 0);
    EXPECT_EQ(cs->snap_info->snap_time, 0u);
    EXPECT_STREQ(cs->other_info->device_name, "sda");
    EXPECT_STREQ(cs->other_info->device_path, "/dev/sda");
    EXPECT_STREQ(cs->other_info->backing_device, "/dev/sdb1");
    EXPECT_TRUE(list_empty(&session_list_head)) << "creation lists nothing";
    put_cow_session(cs);
}

TEST_F(CreateTest, GeometryEdgeCases)
{
    struct Case {
        u64 sectors;
        unsigned blocksize;
        u32 chunk_len;
        u64 bits;
    } cases[] = {
        {1ULL << 20, 4096, 32, (1ULL << 17) + 1},
        {2047, 1024, 128, 1024},
    };
    for (const auto &c : cases) {
        host::disk_config cfg;
        cfg.sectors = c.sectors;
        host::disk *d = host::create_memory_disk(cfg);
        ASSERT_NE(d, nullptr);
        struct super_block *sb = host::mount(host::devt(d, 0), c.blocksize);
        ASSERT_NE(sb, nullptr);
        struct snap_shot_request ssr = request(0, VSK_MODE_IO_THREAD);
        ssr.major = MAJOR(host::devt(d, 0));
        ssr.minor = MINOR(host::devt(d, 0));
        struct cow_session *cs = create(ssr);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(cs->part.start_sect, 0u);
        EXPECT_EQ(cs->part.nr_sects, c.sectors);
        EXPECT_EQ(cs->blk_size, c.blocksize);
        EXPECT_EQ(cs->chunk_len, c.chunk_len);
        for (struct sp_bitmap *b : {cs->copying, cs->cowed, cs->reading})
            EXPECT_EQ(b->bits, c.bits) << c.sectors;
        put_cow_session(cs);
        EXPECT_EQ(host::umount(sb), 0);
        host::destroy_disk(d);
    }
}

TEST_F(CreateTest, BackingFileNameCarriesTheFirstFreeSlot)
{
    mount_part(1, 4096);
    // Slots 1 and 2 taken, 3 the first free one.
    struct blkdev_replica *taken = (struct blkdev_replica *)0x1;
    replicas[1] = replicas[2] = taken;
    struct cow_session *cs = create(request(1, VSK_MODE_IO_THREAD, "/backup/sda1"));
    replicas[1] = replicas[2] = nullptr;
    ASSERT_NE(cs, nullptr);
    EXPECT_STREQ(cs->other_info->backing_file, "/backup/sda1.cow_vsk3");
    put_cow_session(cs);

    // A name that fills its field is cut so that the suffix still ends in a NUL.
    struct snap_shot_request ssr = request(1, VSK_MODE_IO_THREAD);
    std::memset(ssr.backing_file, 'b', sizeof(ssr.backing_file));
    cs = create(ssr);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(std::strlen(cs->other_info->backing_file), 4095u);
    EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(4095, 'b'));
    put_cow_session(cs);
}

TEST_F(CreateTest, NamesWithoutTerminatorAreBoundedByTheirFields)
{
    mount_part(1, 4096);
    struct snap_shot_request ssr = request(1, VSK_MODE_IO_THREAD);
    std::memset(ssr.device_name, 'n', sizeof(ssr.device_name));
    std::memset(ssr.device_path, 'p', sizeof(ssr.device_path));
    std::memset(ssr.backing_file, 'f', 10);
    ssr.backing_file[10] = '\0';
    std::memset(ssr.backing_dev, 'd', sizeof(ssr.backing_dev));
    struct cow_session *cs = create(ssr);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(std::string(cs->other_info->device_name), std::string(255, 'n'));
    EXPECT_EQ(std::string(cs->other_info->device_path), std::string(4095, 'p'));
    EXPECT_EQ(std::string(cs->other_info->backing_file), std::string(10, 'f') + ".cow_vsk1");
    EXPECT_EQ(std::string(cs->other_info->backing_device), std::string(4095, 'd'));
    put_cow_session(cs);
}

TEST_F(CreateTest, NewTrackingRecordIsFilledButNotListed)
{
    mount_part(2, 4096);
    struct cow_session *cs = create(request(2, VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD));
    ASSERT_NE(cs, nullptr);
    struct ct_session *cts = cs->cts;
    ASSERT_NE(cts, nullptr);
    EXPECT_EQ(cts->dev, host::devt(disk_, 2));
    EXPECT_EQ(cts->major, gd_->major);
    EXPECT_EQ(cts->first_minor, gd_->first_minor);
    EXPECT_EQ(cts->start_sect, kP2Start);
    EXPECT_EQ(cts->nr_sects, kP2Len);
    EXPECT_EQ(cts->smrf, cs->smrf);
    EXPECT_EQ(atomic_read(&cs->smrf->count), 2)
        << "one reference for the session, one for the record";
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    EXPECT_EQ(atomic_read(&cts->started), 0);
    EXPECT_EQ(atomic_read(&cts->missed_write), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    // Never started: the session is its only holder, and its release frees it.
    put_cow_session(cs);
    EXPECT_EQ(fixture_leaks(), "");
}

TEST_F(CreateTest, SecondSessionReusesTheListedRecordUnchanged)
{
    mount_part(1, 4096);
    const int mode = VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD;
    struct cow_session *first = create(request(1, mode));
    ASSERT_NE(first, nullptr);
    hook(first);
    list_session(first, 1);
    struct ct_session *cts = first->cts;
    atomic_set(&cts->missed_write, 1);
    host::log_clear();

    struct cow_session *second = create(request(1, mode));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->smrf, first->smrf);
    EXPECT_EQ(second->cts, cts);
    EXPECT_EQ(list_length(&ct_list_head), 1u);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1) << "creation leaves the flags alone";
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    EXPECT_EQ(atomic_read(&cts->started), 1);
    EXPECT_THAT(host::log_texts(), IsEmpty());

    put_cow_session(second); // a listed record stays
    EXPECT_EQ(list_length(&ct_list_head), 1u);
    stop_listed(first, true);
    // The record keeps the device hooked until unload.
    EXPECT_EQ(READ_ONCE(gd_->queue->make_request_fn), forwarding_fn);
}

TEST_F(CreateTest, StaleRecordIsRepairedWithoutDroppingAMappingItDoesNotHold)
{
    mount_part(1, 4096);
    mount_part(2, 4096);
    const int mode = VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD;
    // A listed record of partition 1 whose request-function record is no longer in the table.
    struct cow_session *old = create(request(1, mode));
    ASSERT_NE(old, nullptr);
    list_session(old, 1);
    struct ct_session *cts = old->cts;
    struct saved_mrf *stale = cts->smrf;
    stop_listed(old, false);
    EXPECT_EQ(atomic_read(&stale->count), 1) << "only the record holds it now";

    // A live session on partition 2 hooks the disk with the current record.
    struct cow_session *live = create(request(2, VSK_MODE_IO_THREAD));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(live->smrf, stale);
    hook(live);
    list_session(live, 2);
    struct saved_mrf *current_smrf = live->smrf;
    ASSERT_EQ(atomic_read(&current_smrf->mapped), 1);
    host::log_clear();

    struct cow_session *cs = create(request(1, mode));
    ASSERT_NE(cs, nullptr);
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: INFO: Found old chage tracking with stale smrf!",
                            "vsk: INFO: Attempting to unmapp stale smrf!",
                            "vsk: INFO: CTS has been disabled 8.0[2048+4096]"));
    EXPECT_EQ(cs->cts, cts);
    EXPECT_EQ(cts->smrf, current_smrf);
    EXPECT_EQ(atomic_read(&cts->missed_write), 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    // The live session's hook is untouched: the record held no mapping to give back.
    EXPECT_EQ(atomic_read(&current_smrf->mapped), 1);
    EXPECT_EQ(READ_ONCE(gd_->queue->make_request_fn), forwarding_fn);
    EXPECT_EQ(atomic_read(&current_smrf->count), 3) << "live, the new session, the record";

    put_cow_session(cs);
    stop_listed(live, true);
    EXPECT_NE(READ_ONCE(gd_->queue->make_request_fn), forwarding_fn);
}

TEST_F(CreateTest, StaleRecordHoldingAMappingGivesItBack)
{
    mount_part(1, 4096);
    const int mode = VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD;
    // A record that holds a mapping on a record that left the table while still mapped.
    struct cow_session *old = create(request(1, mode));
    ASSERT_NE(old, nullptr);
    hook(old); // the session's and the record's mappings
    list_session(old, 1);
    struct ct_session *cts = old->cts;
    struct saved_mrf *stale = cts->smrf;
    // Take the record out of the table behind everyone's back, as a lost disk would.
    unsigned long flags;
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    list_del_init(&stale->list);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    make_request_fn *before = stale->mrf;
    // The session's own mapping goes with its stop.
    atomic_dec(&stale->mapped);
    down(&workLock);
    down(&session_list_lock);
    list_del(&old->list);
    up(&session_list_lock);
    listed_.clear();
    put_cow_session(old);
    up(&workLock);
    host::log_clear();

    struct cow_session *cs = create(request(1, mode));
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->cts, cts);
    EXPECT_NE(cts->smrf, stale);
    EXPECT_EQ(atomic_read(&cts->mapped), 0);
    EXPECT_EQ(host::log_count("Found old chage tracking with stale smrf!"), 1u);
    // The record's mapping was given back: the queue has its original function again.
    EXPECT_EQ(READ_ONCE(gd_->queue->make_request_fn), before);
    put_cow_session(cs);
}

TEST_F(CreateTest, MissingDeviceAndMissingFileSystem)
{
    struct snap_shot_request ssr = request(1, VSK_MODE_IO_THREAD);
    ssr.minor = 9; // no such partition
    EXPECT_EQ(create(ssr), nullptr);
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: ERROR: could not get block device info for (8,9).",
                            "vsk: ERROR: please check that the device (8,9) is mounted!"));
    EXPECT_EQ(fixture_leaks(), "");

    host::log_clear();
    EXPECT_EQ(create(request(1, VSK_MODE_IO_THREAD)), nullptr); // nothing mounted
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: ERROR: please check that the device (8,1) is mounted!"));
    EXPECT_EQ(fixture_leaks(), "");

    // A mounted device whose block device cannot be had.
    mount_part(1, 4096);
    host::log_clear();
    host::fault_fail_nth("bdget", 1);
    EXPECT_EQ(create(request(1, VSK_MODE_IO_THREAD)), nullptr);
    host::fault_clear_all();
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: ERROR: could not get block device info for (8,1).",
                            "vsk: ERROR: please check that the device (8,1) is mounted!"));
    EXPECT_EQ(fixture_leaks(), "");
}

// A block device's disk is known only while it is open. The session holds its device open
// from creation to release, and its hooked disk is held by the request-function record, so
// an unmount while the session lives takes neither away: the hook is still given back.
TEST_F(CreateTest, TheSessionHoldsItsDeviceOpenSoAnUnmountLeavesItsDiskKnown)
{
    struct super_block *sb = host::mount(host::devt(disk_, 1), 4096);
    ASSERT_NE(sb, nullptr);
    make_request_fn *original = READ_ONCE(gd_->queue->make_request_fn);
    struct cow_session *cs = create(request(1, VSK_MODE_IO_THREAD));
    ASSERT_NE(cs, nullptr);
    struct block_device *bdev = bdgrab(cs->bdev);
    EXPECT_EQ(bdev->bd_openers, 2) << "the mount's and the session's";
    hook(cs);

    ASSERT_EQ(host::umount(sb), 0);
    EXPECT_EQ(bdev->bd_openers, 1);
    EXPECT_EQ(bdev->bd_disk, gd_);
    ASSERT_NE(bdev->bd_part, nullptr);
    EXPECT_EQ(bdev->bd_part->start_sect, kP1Start);

    host::log_clear();
    EXPECT_EQ(unset_mrf(cs->smrf), 0);
    EXPECT_EQ(host::log_count("is offline"), 0u);
    EXPECT_EQ(READ_ONCE(gd_->queue->make_request_fn), original);
    put_cow_session(cs);
    EXPECT_EQ(bdev->bd_openers, 0) << "closed once, by the release";
    EXPECT_EQ(bdev->bd_disk, nullptr);
    bdput(bdev);
    EXPECT_EQ(fixture_leaks(), "");
}

TEST_F(CreateTest, DeviceThatLosesItsDiskHasNoGeometry)
{
    struct super_block *sb = host::mount(host::devt(disk_, 1), 4096);
    ASSERT_NE(sb, nullptr);
    struct block_device *bdev = bdget(host::devt(disk_, 1));
    ASSERT_NE(bdev, nullptr);
    // Creation opens the device, then sleeps on the freeze mutex (its only sleep) while the
    // disk goes.
    lock_bdev(bdev);
    struct cow_session *made = (struct cow_session *)0x1;
    struct snap_shot_request ssr = request(1, VSK_MODE_IO_THREAD);
    host::Thread t = host::spawn_thread(current, "creator", [&] { made = create(ssr); });
    while (__atomic_load_n(&t.task()->state, __ATOMIC_ACQUIRE) == TASK_RUNNING)
        sched_yield();
    host::destroy_disk(disk_);
    disk_ = nullptr;
    unlock_bdev(bdev);
    t.join();
    EXPECT_EQ(made, nullptr);
    EXPECT_THAT(host::log_texts(),
                ElementsAre("vsk: ERROR: could not get disk capacity from the disk for (8,1).",
                            "vsk: ERROR: please check that the device (8,1) is mounted!"));
    bdput(bdev);
    host::umount(sb);
}

// Every allocation of a creation fails once, in turn: each failure gives its lines, and
// everything taken before is released exactly once.
TEST_F(CreateTest, EveryAllocationFailureUnwindsCleanly)
{
    mount_part(1, 4096);
    const char *E = "vsk: ERROR: ";
    auto err = [&](const std::string &s) { return std::string(E) + s; };
    const std::vector<std::vector<std::string>> table = {
        {err("could not allocate new cow session for (8,1).")},
        {err("could not allocate error message storage!")},
        {err("cound not allocate thread info storage for (8,1).")},
        {err("could not allocate snap info storage for (8,1).")},
        {err("could not allocate other info storage for (8,1).")},
        {err("Failed to allocate saved_mrf, size: " + std::to_string(sizeof(struct saved_mrf)) +
             "."),
         err("Could not get smrf for device!")},
        {err("could not create em for (8,1).")},
        {err("could not create copying spbm for (8,1).")},
        {err("could not create cowed spbm for (8,1).")},
        {err("could not create reading spbm for (8,1).")},
        {err("Failed to alloc 0th iothread"), err("could not allocate io thread info for (8,1).")},
        {err("could not create new change tracking session for device:(8,1).")},
    };
    std::set<size_t> seen;
    host::AccountSnapshot before = host::account_snapshot();
    struct snap_shot_request ssr = request(1, VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD);
    struct cow_session *made = nullptr;
    host::log_clear();
    unsigned long n = host::fault_sweep(
        "kmalloc",
        [&] {
            host::log_clear();
            made = create(ssr);
            if (made && host::fault_injected("kmalloc") == 0) {
                put_cow_session(made);
                made = nullptr;
            }
        },
        [&](unsigned long i) {
            EXPECT_EQ(made, nullptr) << "failure " << i;
            std::vector<std::string> lines = host::log_texts();
            size_t row = 0;
            while (row < table.size() && table[row] != lines)
                row++;
            EXPECT_LT(row, table.size())
                << "failure " << i << ": " << ::testing::PrintToString(lines);
            seen.insert(row);
            EXPECT_EQ(host::leak_check(before), "") << "failure " << i;
            EXPECT_TRUE(list_empty(&ct_list_head));
            EXPECT_TRUE(list_empty(&session_list_head));
        });
    EXPECT_GE(n, table.size());
    EXPECT_EQ(seen.size(), table.size()) << "every failure point was reached";
}

} // namespace
} // namespace vsk_session_test
