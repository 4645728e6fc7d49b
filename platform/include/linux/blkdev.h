// Request queues, their limits, and submission.
//
// Submission (generic_make_request, submit_bio). A bio is first checked in the submitting
// task: a partition's sector is remapped to the whole disk and bi_partno cleared (so a bio
// that is resubmitted is not remapped twice); a bio past the end of its partition or disk,
// or one whose disk has no queue, completes with BLK_STS_IOERR; an operation the queue does
// not support completes with BLK_STS_NOTSUPP; flush flags on a queue without a write cache
// are dropped, and an empty flush there completes at once with success.
// Then, if the task is already inside a request function (current->bio_list is set), the bio
// is appended to current->bio_list[0] and generic_make_request returns: nothing recurses.
// Otherwise the task becomes the dispatcher: for each bio it enters the bio's queue
// (blk_queue_enter), calls the queue's make_request_fn, and exits the queue. What that call
// submitted is sorted into bios for other queues, then bios for the same queue, each group
// in submission order, and put ahead of what was pending before the call
// (current->bio_list[1] while the call runs). So a request function's own submissions are
// dispatched after it returns, those for other queues first, before older pending bios.
// A queue being torn down (blk_cleanup_queue has started) is not entered: its bios complete
// with BLK_STS_IOERR.
//
// Replacing make_request_fn while other tasks submit. The field is a plain pointer read with
// READ_ONCE and replaced with WRITE_ONCE: every dispatch loads it once, after entering the
// queue, so a submitter calls either the old or the new function, never a torn value, and
// never one of a queue whose teardown has begun. Code that swaps it takes the queue's lock
// (*q->queue_lock) around its read and store, so that two swappers do not interleave;
// submitters take no lock. A request function that was replaced may still be running in tasks
// that loaded it before the swap: the swapper must keep what the old function uses alive until
// those calls have returned (blk_cleanup_queue waits for every dispatch in progress, for
// instance).
//
// What completes where. A bio's bi_end_io runs in whatever context calls bio_endio:
//  - the stand-in's disks (host/disk.h) always complete in atomic context: inline in the
//    submitting task for a synchronous memory disk and an image disk in the submitter mode
//    (a request a plug sends when its task sleeps: on the completion task), on the disk's
//    completion task for the
//    threaded memory disk and for image files, on the host task that releases a held
//    request for the held memory disk. Sleeping there is caught (checked builds abort).
//  - a bio that fails its submission checks or meets a dying queue completes in the
//    submitting task, in the context the submitter is in.
//  - a request function that completes a bio itself does so in its own (process) context.
#pragma once

#include <atomic>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/blk_types.h>
#include <linux/bio.h>
#include <linux/genhd.h>
#include <linux/list.h>

struct request_queue;
struct block_device;
struct task_struct;

typedef blk_qc_t(make_request_fn)(struct request_queue *q, struct bio *bio);

#define BLK_MAX_SEGMENTS 128
#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 2560
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL

#define BLK_BOUNCE_ANY (-1ULL)
#define BLK_BOUNCE_HIGH (-1ULL)
#define BLK_BOUNCE_ISA (0xFFFFFFULL)

#define BLKDEV_MAX_RQ 128

enum blk_zoned_model {
    BLK_ZONED_NONE,
    BLK_ZONED_HA,
    BLK_ZONED_HM,
};

// What a queue accepts. Sizes of segments and boundaries are in bytes, the others in 512-byte
// sectors unless named otherwise.
struct queue_limits {
    unsigned long bounce_pfn;
    unsigned long seg_boundary_mask;  // a segment must not cross an address boundary + 1
    unsigned long virt_boundary_mask; // segments after the first start on this boundary

    unsigned int max_hw_sectors;
    unsigned int max_dev_sectors;
    unsigned int chunk_sectors;
    unsigned int max_sectors; // largest bio the block device file operations build
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_hw_discard_sectors;
    unsigned int max_write_same_sectors;
    unsigned int max_write_zeroes_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;

    unsigned short logical_block_size;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned short max_discard_segments;

    unsigned char misaligned;
    unsigned char discard_misaligned;
    unsigned char cluster;
    unsigned char raid_partial_stripes_expensive;
    enum blk_zoned_model zoned;
};

// Queue flags (bit numbers in queue_flags).
#define QUEUE_FLAG_QUEUED 0
#define QUEUE_FLAG_STOPPED 1
#define QUEUE_FLAG_DYING 2 // blk_cleanup_queue has begun: the queue is not entered any more
#define QUEUE_FLAG_NOMERGES 5
#define QUEUE_FLAG_NONROT 9
#define QUEUE_FLAG_IO_STAT 10
#define QUEUE_FLAG_DISCARD 11 // discards accepted
#define QUEUE_FLAG_SECERASE 14
#define QUEUE_FLAG_DEAD 16 // teardown finished
#define QUEUE_FLAG_INIT_DONE 17
#define QUEUE_FLAG_WC 20  // the device has a write cache: flushes reach it
#define QUEUE_FLAG_FUA 21 // the device honours REQ_FUA

struct vsk_queue_state; // the stand-in's usage count and teardown wait (src/block)

struct request_queue {
    // Called for every bio dispatched to the queue. See "Replacing make_request_fn" above.
    ::make_request_fn *make_request_fn;

    // Guards changes of make_request_fn (and what its owner keeps with it). blk_alloc_queue
    // points it at __queue_lock; a driver may point it at a lock of its own, or set it to null,
    // and then code that swaps the function has no queue lock to take ("use the queue's own
    // lock when it has none" means pointing it back at __queue_lock).
    spinlock_t *queue_lock;
    spinlock_t __queue_lock;

    void *queuedata;           // the queue owner's
    unsigned long queue_flags; // QUEUE_FLAG_* bits; changed atomically
    struct queue_limits limits;
    unsigned int dma_alignment; // mask of the buffer alignment the device needs
    gfp_t bounce_gfp;
    unsigned long nr_requests;
    int node;

    struct vsk_queue_state *vsk_state;
};

// A queue with default limits and no request function; null when out of memory.
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
// Installs the request function and resets limits to the defaults (DMA alignment 511).
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
// Marks the queue dying (new dispatches fail with BLK_STS_IOERR), waits until every dispatch
// in progress has left its request function, then drops the owner's reference. Sleeps.
void blk_cleanup_queue(struct request_queue *q);
// References on a queue: a disk holds one while it is added; the last put frees the queue.
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);

// Entering a queue counts a dispatch in progress; it fails (-ENODEV) once the queue is dying.
#define BLK_MQ_REQ_NOWAIT (1U << 0)
typedef unsigned int blk_mq_req_flags_t;
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags);
void blk_queue_exit(struct request_queue *q);

blk_qc_t generic_make_request(struct bio *bio);
blk_qc_t submit_bio(struct bio *bio);

// Per-task plugging. A task that is about to submit a batch starts a plug on its stack; while
// it is the task's plug (current->plug), a request-based queue (the stand-in's disks, see
// host/disk.h) keeps each bio it is given on the plug's list instead of starting it (merged
// into a request already there when it continues or precedes one, as 4.15 does: see
// docs/platform.md, "Merging"), and the plug sends its requests, in submission order, when it
// is flushed:
//  - blk_finish_plug, blk_flush_plug: in the calling task (a synchronous disk completes them
//    there, in atomic context);
//  - io_schedule (always) and any sleep of the task (schedule() in a state other than
//    TASK_RUNNING: mutexes, semaphores, waits, msleep...): handed to the disk's own task, as
//    the kernel's kblockd runs a queue unplugged from the scheduler;
//  - a queue that already holds BLK_MAX_REQUEST_COUNT requests on the plug, or whose last one
//    there is BLK_PLUG_FLUSH_SIZE bytes or more, flushes the plug before it adds the next
//    (requests count, not bios: a merged bio adds none).
// A bio-based request function (the driver's own, a hook installed over a disk's) never
// waits on a plug: only the disk's function, when the bio reaches it, does. So a read that a
// hooked request function submits from a plugged writer reaches the disk only when the
// writer finishes its plug, sleeps or calls io_schedule; a writer that keeps resubmitting
// without either waits for that read for ever.
// A nested blk_start_plug (the task has a plug already) does nothing, and its blk_finish_plug
// does nothing either: the outer plug stays in charge.
#define BLK_MAX_REQUEST_COUNT 16
#define BLK_PLUG_FLUSH_SIZE (128 * 1024)

struct blk_plug {
    struct list_head mq_list; // requests waiting, oldest first
};

void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
// Sends what the plug holds (from_schedule: to the disks' own tasks) and keeps it started.
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
// The task's plug, if it has one and it holds anything, flushed in the caller (blk_flush_plug)
// or as the scheduler does (blk_schedule_flush_plug).
void blk_flush_plug(struct task_struct *tsk);
void blk_schedule_flush_plug(struct task_struct *tsk);
bool blk_needs_flush_plug(struct task_struct *tsk);

// Splitting by the queue's limits, for request functions of queues with limits (the
// stand-in's disks call it first thing). When *bio exceeds what the queue takes at once (its
// max_sectors, chunk boundaries, max_segments, max_segment_size, the segment boundary and the
// virtual boundary; for discards, write-zeroes and write-same their own maximum), the front
// part that fits is split off and chained to the rest: the rest is resubmitted with
// generic_make_request (inside a request function it waits on current->bio_list, so it comes
// back through the queue's make_request_fn, a hook included, after the call returns) and
// *bio becomes the front part, to be handled now. The original's completion runs once both
// parts have completed, with the first error either part had. The split bio comes from a
// reserve that does not fail (no fault injection), as the kernel's per-queue bio set does.
void blk_queue_split(struct request_queue *q, struct bio **bio);

// An empty write with REQ_PREFLUSH to the device, waited for; 0 or a negative errno
// (-ENXIO without a disk or queue). error_sector may be null.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);

// Limits.
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int alignment);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);

static inline void blk_queue_max_integrity_segments(struct request_queue *q, unsigned int segs)
{
    q->limits.max_integrity_segments = (unsigned short)segs;
}

static inline bool blk_queue_flag_test(const struct request_queue *q, unsigned int flag)
{
    return (__atomic_load_n(&q->queue_flags, __ATOMIC_ACQUIRE) >> flag) & 1UL;
}
static inline void queue_flag_set_unlocked(unsigned int flag, struct request_queue *q)
{
    __atomic_fetch_or(&q->queue_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void queue_flag_clear_unlocked(unsigned int flag, struct request_queue *q)
{
    __atomic_fetch_and(&q->queue_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
#define queue_flag_set(flag, q) queue_flag_set_unlocked((flag), (q))
#define queue_flag_clear(flag, q) queue_flag_clear_unlocked((flag), (q))
#define blk_queue_dying(q) blk_queue_flag_test((q), QUEUE_FLAG_DYING)
#define blk_queue_dead(q) blk_queue_flag_test((q), QUEUE_FLAG_DEAD)
#define blk_queue_discard(q) blk_queue_flag_test((q), QUEUE_FLAG_DISCARD)
#define blk_queue_secure_erase(q) blk_queue_flag_test((q), QUEUE_FLAG_SECERASE)
#define blk_queue_nonrot(q) blk_queue_flag_test((q), QUEUE_FLAG_NONROT)
#define blk_queue_nomerges(q) blk_queue_flag_test((q), QUEUE_FLAG_NOMERGES)

static inline unsigned int queue_max_sectors(const struct request_queue *q)
{
    return q->limits.max_sectors;
}
static inline unsigned int queue_max_hw_sectors(const struct request_queue *q)
{
    return q->limits.max_hw_sectors;
}
static inline unsigned short queue_max_segments(const struct request_queue *q)
{
    return q->limits.max_segments;
}
static inline unsigned int queue_max_segment_size(const struct request_queue *q)
{
    return q->limits.max_segment_size;
}
static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
    return q->limits.logical_block_size;
}
static inline unsigned int queue_physical_block_size(const struct request_queue *q)
{
    return q->limits.physical_block_size;
}
static inline unsigned long queue_segment_boundary(const struct request_queue *q)
{
    return q->limits.seg_boundary_mask;
}
static inline unsigned long queue_virt_boundary(const struct request_queue *q)
{
    return q->limits.virt_boundary_mask;
}
static inline int queue_dma_alignment(const struct request_queue *q)
{
    return q ? (int)q->dma_alignment : 511;
}

// The queue of the block device's disk (null when it has none, an offline device say).
struct request_queue *bdev_get_queue(struct block_device *bdev);
unsigned int bdev_logical_block_size(struct block_device *bdev);
unsigned int bdev_physical_block_size(struct block_device *bdev);
