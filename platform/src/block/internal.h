// Internals shared by the block library's units. Not for the driver or tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/mm_types.h>

namespace vsk_block
{

// Accounting kinds this library adds.
inline constexpr const char *kAccountBio = "bio";
inline constexpr const char *kAccountBdev = "block_device";
inline constexpr const char *kAccountDisk = "gendisk";
inline constexpr const char *kAccountQueue = "request_queue";
inline constexpr const char *kAccountSuper = "super_block";
// Fault kind: the next allocation(s) of a bio fail.
inline constexpr const char *kFaultBio = "bio";

void account(const char *kind, long delta);
bool fault_hit(const char *kind);

// Completion context: entered around every bio_endio a disk performs.
void atomic_enter();
void atomic_leave();

// The scaled clock: sleep msecs (scaled, may sleep), now in scaled milliseconds.
void sleep_msecs(unsigned int msecs);
u64 now_msecs();

// The memory behind a segment (the page's own mapping: page_address fault injection models
// a driver's view, not the device's).
static inline u8 *bvec_data(const struct bio_vec &bv)
{
    return static_cast<u8 *>(bv.bv_page->virtual_) + bv.bv_offset;
}
} // namespace vsk_block

// What a request-based queue has taken, until the queue's driver starts it: one bio, or
// several merged into it on the task's plug (the stand-in's form of the kernel's struct
// request). The bios themselves are kept by the queue's driver, in sector order: bi_next
// stays the submitter's.
struct request {
    struct list_head queuelist; // on a plug's mq_list while plugged
    struct request_queue *q;
    struct gendisk *rq_disk;
    struct bio *bio;        // the first bio (lowest sector)
    struct bio *biotail;    // the last
    unsigned int cmd_flags; // the first bio's bi_opf; REQ_NOMERGE once a merge did not fit
    unsigned short write_hint;
    sector_t __sector;
    unsigned int __data_len;
    unsigned int nr_phys_segments; // counted once it is plugged (merges check it)
};

static inline sector_t blk_rq_pos(const struct request *rq)
{
    return rq->__sector;
}

static inline unsigned int blk_rq_bytes(const struct request *rq)
{
    return rq->__data_len;
}

static inline unsigned int blk_rq_sectors(const struct request *rq)
{
    return rq->__data_len >> 9;
}

enum elv_merge {
    ELEVATOR_NO_MERGE = 0,
    ELEVATOR_FRONT_MERGE = 1,
    ELEVATOR_BACK_MERGE = 2,
};

struct vsk_queue_state {
    std::atomic<long> usage{0};
    std::atomic<int> refs{1};
    std::mutex m;
    std::condition_variable cv;
    // Request-based queues: starts a request on the device. from_schedule: the task that
    // held it plugged is about to sleep (or calls io_schedule); the request must then be
    // started by another task, as kblockd would, and the call must not sleep.
    void (*queue_rq)(struct request *rq, bool from_schedule) = nullptr;
    // Optional: starts all of a plug's requests for the queue at once (a batch), taking each
    // off the list, in order; queue_rq's rules apply to each.
    void (*queue_rqs)(struct list_head *rqs, bool from_schedule) = nullptr;
};

// plug.cpp
namespace vsk_block
{
// Makes q request-based: blk_queue_request hands its requests to queue_rq.
void blk_queue_request_based(struct request_queue *q,
                             void (*queue_rq)(struct request *rq, bool from_schedule),
                             void (*queue_rqs)(struct list_head *rqs,
                                               bool from_schedule) = nullptr);
// From the queue's request function: with a plug in the task, rq waits there (holding the
// queue entered, so teardown waits for it); otherwise queue_rq(rq, false) starts it now.
// Returns true when rq was plugged.
bool blk_queue_request(struct request *rq);
// A request of q holding bio alone (blk_init_request_from_bio).
void blk_rq_init_from_bio(struct request *rq, struct request_queue *q, struct bio *bio);
// 4.15's blk_attempt_plug_merge: merges bio into a request of q on the task's plug when it
// continues one (back) or precedes one (front) within the queue's limits; *rq is then that
// request and the caller adds the bio at that end of its bios. ELEVATOR_NO_MERGE otherwise.
enum elv_merge blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
                                      struct request **rq);
// The split set: bios from it are never failed by fault injection.
struct bio_set *split_bio_set();
} // namespace vsk_block

#include "probe.h"

// genhd.cpp
namespace vsk_block
{
// Host disks attach a probe source (their backing file) to a disk before adding it.
void set_disk_probe_fd(struct gendisk *disk, int fd);
// Whole-disk block device lookup without the public checks; used by bdev.cpp.
std::mutex &devs_lock();
// With devs_lock held: the added disk providing dev (its partition number in *partno).
struct gendisk *find_disk_locked(dev_t dev, int *partno);
void bdevs_offline_locked(struct gendisk *disk);
// The block device file operations (for io's node table).
void register_blockdev_opener();
} // namespace vsk_block

// bdev.cpp: a transfer of whole logical blocks at pos through the block layer, a window of
// pages at a time; copy moves n bytes at offset off of the transfer into (to_pages) or out of
// the page memory kaddr. Returns bytes done (short at the device's end), or a negative errno.
namespace vsk_block
{
using copy_fn = std::function<bool(size_t off, void *kaddr, size_t n, bool to_pages)>;
ssize_t bdev_transfer(struct block_device *bdev, loff_t pos, size_t count, bool write,
                      const copy_fn &copy);
// The same from and to kernel memory: 0 when all len bytes moved, else a negative errno.
int bdev_kernel_rw(struct block_device *bdev, loff_t pos, void *buf, size_t len, bool write);
} // namespace vsk_block
