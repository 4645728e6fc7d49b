// The stand-in's disks: sd numbering, the queue and gendisk of a disk, its teardown, and
// the host's queries of a disk's geometry.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <set>
#include <string>

#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace
{

// Builds the block-layer side of a disk and takes it down again. setup_disk claims an sd index,
// makes the queue and gendisk, applies the configured limits and starts the worker; the code that
// creates a disk calls it before add_disk. teardown undoes this in stages and skips what was never
// made, so fail can use it on a half-built disk. The set of used indices is shared by the disks
// under one lock, and its being empty decides when the major is registered and released.
constexpr int kSdMajor = 8;
constexpr int kSdMinors = 16;
constexpr int kSdMaxDisks = 16; // major 8 holds 256 minors

std::mutex g_sd_lock; // sd indices and the major's registration
std::set<int> g_sd_used;

std::string sd_name(int index)
{
    std::string s;

    // Letters count without a zero digit, hence the minus one: index 25 gives sdz, and 26 gives a,
    // then 26 / 26 - 1 = 0 and another a, so sdaa.
    for (int i = index;; i = i / 26 - 1) {
        s.insert(s.begin(), (char)('a' + i % 26));
        if (i < 26)
            break;
    }
    return "sd" + s;
}

} // namespace

namespace vsk_hostdisk
{

// On an error the disk is left partly built, and the caller must pass it to fail.
int setup_disk(disk *d, const host::disk_config &c)
{
    {
        std::lock_guard<std::mutex> lock(g_sd_lock);
        int index = 0;

        while (index < kSdMaxDisks && g_sd_used.count(index))
            index++;
        if (index == kSdMaxDisks)
            return -ENOSPC;
        // The first disk registers the major for all. If that fails the set is still empty, so the
        // next disk tries again.
        if (g_sd_used.empty()) {
            int ret = register_blkdev(kSdMajor, "sd");
            if (ret < 0)
                return ret;
        }
        g_sd_used.insert(index);
        d->index = index;
    }
    d->q = blk_alloc_queue(GFP_KERNEL);
    d->gd = alloc_disk(kSdMinors);
    // Tested only after both are stored in the disk, so that teardown releases the one that was
    // made.
    if (!d->q || !d->gd)
        return -ENOMEM;
    d->q->queuedata = d;
    d->request_based = c.request_based;
    blk_queue_make_request(d->q, hostdisk_make_request);
    if (d->request_based)
        blk_queue_request_based(d->q, hostdisk_queue_rq, hostdisk_queue_rqs);
    blk_queue_logical_block_size(d->q, (unsigned short)c.logical_block_size);
    // Zero in this and the next three settings keeps the queue's default limit.
    if (c.physical_block_size)
        blk_queue_physical_block_size(d->q, c.physical_block_size);
    if (c.max_hw_sectors)
        blk_queue_max_hw_sectors(d->q, c.max_hw_sectors);
    if (c.max_segments)
        blk_queue_max_segments(d->q, (unsigned short)c.max_segments);
    if (c.max_segment_size)
        blk_queue_max_segment_size(d->q, c.max_segment_size);
    blk_queue_write_cache(d->q, c.write_cache, c.write_cache);
    if (c.discard) {
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, d->q);
        // The largest sector count whose size in bytes still fits in 32 bits.
        blk_queue_max_discard_sectors(d->q, UINT_MAX >> 9);
        blk_queue_max_write_zeroes_sectors(d->q, UINT_MAX >> 9);
    }
    d->gd->major = kSdMajor;
    // Index 2 (sdc) starts at minor 32, which leaves 33 to 47 for its partitions.
    d->gd->first_minor = d->index * kSdMinors;
    std::snprintf(d->gd->disk_name, sizeof(d->gd->disk_name), "%s", sd_name(d->index).c_str());
    static const struct block_device_operations sd_fops = {};
    d->gd->fops = &sd_fops;
    d->gd->queue = d->q;
    d->gd->private_data = d;
    if (!c.partition_scan)
        d->gd->flags |= GENHD_FL_NO_PART_SCAN;
    set_capacity(d->gd, d->bytes >> 9);
    set_disk_probe_fd(d->gd, host_fd(d));
    std::string name = "vsk_disk/" + std::string(d->gd->disk_name);
    d->worker = host::spawn_kthread(name, [d] { worker_main(d); });
    return 0;
}

void teardown(disk *d)
{
    // A disk that failed before add_disk is not up and has nothing to delete.
    if (d->gd && (__atomic_load_n(&d->gd->flags, __ATOMIC_ACQUIRE) & GENHD_FL_UP))
        del_gendisk(d->gd);
    if (d->q)
        blk_cleanup_queue(d->q);
    // What is still held or queued fails; requests on the ring finish first.
    std::deque<pending> left;
    {
        std::unique_lock<std::mutex> lock(d->m);
        // The reaper lowers ring_inflight under this lock and signals cv after each request it
        // completes.
        d->cv.wait(lock, [d] { return d->ring_inflight == 0; });
        left.swap(d->held_q);
        d->stopping = true;
        d->cv.notify_all();
    }
    if (d->worker.joinable())
        d->worker.join();
    // With the worker joined, nothing else takes from its queue, so no lock is held here.
    for (pending &p : d->worker_q)
        left.push_back(std::move(p));
    d->worker_q.clear();
    for (const pending &p : left)
        for (const part &pt : p.parts)
            finish(d, pt.bio, pt.seq, BLK_STS_IOERR);
    if (d->ring) {
        // The null user pointer is the reaper's stop marker. The ring may go only after the reaper
        // has left its wait on it.
        if (vsk_uring::submit_nop(d->ring, nullptr) && d->reaper.joinable())
            d->reaper.join();
        vsk_uring::destroy(d->ring);
    }
    if (d->gd)
        put_disk(d->gd);
    if (d->mem)
        munmap(d->mem, d->bytes);
    if (d->fd >= 0)
        close(d->fd);
    if (d->cached_fd >= 0)
        close(d->cached_fd);
    // The index is given back after the gendisk is put, so that a new disk cannot claim the same
    // name and minors too early.
    if (d->index >= 0) {
        std::lock_guard<std::mutex> lock(g_sd_lock);
        g_sd_used.erase(d->index);
        if (g_sd_used.empty())
            unregister_blkdev(kSdMajor, "sd");
    }
    delete d;
}

// Frees d, so the caller must not touch it again. The null result lets a creating function return
// this call directly.
disk *fail(disk *d, int err, int *errp)
{
    if (errp)
        *errp = err;
    teardown(d);
    return nullptr;
}

} // namespace vsk_hostdisk

namespace host
{

void destroy_disk(disk *d)
{
    if (d) {
        might_sleep();
        teardown(d);
    }
}

struct gendisk *gendisk_of(disk *d)
{
    return d->gd;
}

dev_t devt(disk *d, int partno)
{
    // Partition 0 is the whole disk: for sdb, partno 3 gives 8:19.
    return MKDEV(d->gd->major, d->gd->first_minor + partno);
}

int partition_count(disk *d)
{
    int n = 0;

    for (int i = 1; i < d->gd->minors; i++)
        n += disk_get_part(d->gd, i) != nullptr;
    return n;
}

bool partition_geometry(disk *d, int partno, sector_t *start, sector_t *nr_sects)
{
    struct hd_struct *p = disk_get_part(d->gd, partno);

    if (!p)
        return false;
    *start = p->start_sect;
    *nr_sects = part_nr_sects_read(p);
    return true;
}

bool uses_uring(disk *d)
{
    return d->ring != nullptr;
}

u64 host_transfers(disk *d)
{
    // Counts host calls and ring submissions, not bios: a merged request may cost one, and a short
    // transfer adds another.
    return d->transfers.load(std::memory_order_relaxed);
}

} // namespace host
