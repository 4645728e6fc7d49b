// Request queues: allocation, limits, entering and teardown.
#include <new>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/printk.h>

#include "internal.h"

using namespace vsk_block;

struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
    return blk_alloc_queue_node(gfp_mask, -1);
}

struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id)
{
    // The mask serves only this context check; the allocations below do not use it.
    might_sleep_if(gfp_mask & __GFP_DIRECT_RECLAIM);
    if (fault_hit("request_queue")) // out of memory
        return NULL;
    struct request_queue *q = new (std::nothrow) request_queue();

    if (!q)
        return NULL;
    // The new state starts with refs at 1, the creator's reference, which blk_cleanup_queue drops,
    // and usage at 0.
    q->vsk_state = new (std::nothrow) vsk_queue_state();
    if (!q->vsk_state) {
        delete q;
        return NULL;
    }
    q->make_request_fn = NULL;
    spin_lock_init(&q->__queue_lock);
    q->queue_lock = &q->__queue_lock;
    q->node = node_id;
    q->dma_alignment = 511;
    q->nr_requests = BLKDEV_MAX_RQ;
    blk_set_default_limits(&q->limits);
    // Counted only once both allocations have succeeded, so it pairs with the -1 in blk_put_queue.
    account(kAccountQueue, 1);
    return q;
}

// Resets every limit to its default, so a driver must call this before the limit setters below;
// values set earlier are lost.
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn)
{
    q->nr_requests = BLKDEV_MAX_RQ;
    WRITE_ONCE(q->make_request_fn, mfn);
    blk_queue_dma_alignment(q, 511);
    blk_set_default_limits(&q->limits);
}

// A reference keeps the queue's memory, not its service: blk_cleanup_queue waits for usage, not
// for refs. On false there is nothing to put.
bool blk_get_queue(struct request_queue *q)
{
    if (blk_queue_dying(q))
        return false;
    q->vsk_state->refs.fetch_add(1);
    return true;
}

void blk_put_queue(struct request_queue *q)
{
    // fetch_sub returns the count before the drop: 2 means a holder remains, 1 means this was the
    // last.
    if (q->vsk_state->refs.fetch_sub(1) != 1)
        return;
    delete q->vsk_state;
    delete q;
    account(kAccountQueue, -1);
}

// On 0 the caller owes one blk_queue_exit; on -ENODEV it owes none.
int blk_queue_enter(struct request_queue *q, blk_mq_req_flags_t flags)
{
    (void)flags;
    vsk_queue_state *s = q->vsk_state;

    // Counted first, then the dying test: blk_cleanup_queue sets the flag first, then waits
    // for the count, so one of the two always sees the other.
    s->usage.fetch_add(1);
    if (blk_queue_dying(q)) {
        // Undone through blk_queue_exit, not a bare decrement, since this may be the drop to zero
        // that a waiting blk_cleanup_queue needs to hear of.
        blk_queue_exit(q);
        return -ENODEV;
    }
    return 0;
}

void blk_queue_exit(struct request_queue *q)
{
    vsk_queue_state *s = q->vsk_state;

    if (s->usage.fetch_sub(1) == 1 && blk_queue_dying(q)) {
        // The count changes outside the mutex. Without the lock, the notify could fall between the
        // waiter's test of the count and its sleep, and be lost.
        std::lock_guard<std::mutex> lock(s->m);
        s->cv.notify_all();
    }
}

void blk_cleanup_queue(struct request_queue *q)
{
    might_sleep();
    vsk_queue_state *s = q->vsk_state;

    // Must precede the wait: the flag turns new entries away, and blk_queue_exit notifies only
    // when it is set.
    queue_flag_set(QUEUE_FLAG_DYING, q);
    {
        std::unique_lock<std::mutex> lock(s->m);
        // Plugged requests count too: blk_queue_request takes a usage for each, released when the
        // plug is flushed.
        s->cv.wait(lock, [s] { return s->usage.load() == 0; });
    }
    queue_flag_set(QUEUE_FLAG_DEAD, q);
    // Drops the creator's reference; holders from blk_get_queue keep the memory until their own
    // put.
    blk_put_queue(q);
}

// Limits, with the kernel's defaults and corrections.

void blk_set_default_limits(struct queue_limits *lim)
{
    *lim = queue_limits{};
    // Fields not listed here stay zero from the reset above, among them the discard and
    // write-zeroes maximums, which blk_queue_split reads as "do not split".
    lim->max_segments = BLK_MAX_SEGMENTS;
    lim->max_discard_segments = 1;
    lim->max_integrity_segments = 0;
    lim->seg_boundary_mask = BLK_SEG_BOUNDARY_MASK;
    lim->virt_boundary_mask = 0;
    lim->max_segment_size = BLK_MAX_SEGMENT_SIZE;
    lim->max_sectors = lim->max_hw_sectors = BLK_SAFE_MAX_SECTORS;
    lim->max_dev_sectors = 0;
    lim->chunk_sectors = 0;
    lim->logical_block_size = 512;
    lim->physical_block_size = lim->io_min = 512;
    lim->bounce_pfn = (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT);
    // Lets joins_segment count memory-contiguous pieces as one segment; at 0 each piece counts
    // alone.
    lim->cluster = 1;
    lim->zoned = BLK_ZONED_NONE;
}

// Starts these limits at their widest, so that taking the minimum with each underlying device's
// limits yields the device's own. Limits not raised here keep their defaults.
void blk_set_stacking_limits(struct queue_limits *lim)
{
    blk_set_default_limits(lim);
    lim->max_segments = USHRT_MAX;
    lim->max_discard_segments = 1;
    lim->max_hw_sectors = UINT_MAX;
    lim->max_segment_size = UINT_MAX;
    lim->max_sectors = UINT_MAX;
    lim->max_dev_sectors = UINT_MAX;
    lim->max_write_same_sectors = UINT_MAX;
    lim->max_write_zeroes_sectors = UINT_MAX;
}

void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr)
{
    q->bounce_gfp = GFP_NOIO;
    q->limits.bounce_pfn = (unsigned long)(max_addr >> PAGE_SHIFT);
}

// Zero stands for "no limit", not for the smallest value: (0, 8) gives 8, and (0, 0) stays 0.
static unsigned int min_not_zero_u(unsigned int a, unsigned int b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return a < b ? a : b;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors)
{
    struct queue_limits *limits = &q->limits;

    // Sectors are 512 bytes and a request must be able to hold a page: with 4 KiB pages, 4 sectors
    // are raised to 8.
    if ((max_hw_sectors << 9) < PAGE_SIZE) {
        max_hw_sectors = 1 << (PAGE_SHIFT - 9);
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_hw_sectors);
    }
    limits->max_hw_sectors = max_hw_sectors;
    unsigned int max_sectors = min_not_zero_u(max_hw_sectors, limits->max_dev_sectors);
    // max_hw_sectors keeps what the device can do, while max_sectors, the limit for ordinary I/O,
    // is also capped at the block layer's default.
    limits->max_sectors = min_t(unsigned int, max_sectors, BLK_DEF_MAX_SECTORS);
}

// Must be a power of two, or 0 for none, because the splitting code masks with chunk_sectors - 1.
// With 256, I/O at sector 1000 is 232 into its chunk and gets at most 24 sectors.
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
    q->limits.chunk_sectors = chunk_sectors;
}

void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors)
{
    q->limits.max_hw_discard_sectors = max_discard_sectors;
    q->limits.max_discard_sectors = max_discard_sectors;
}

void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_sectors)
{
    q->limits.max_write_same_sectors = max_sectors;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max_sectors)
{
    q->limits.max_write_zeroes_sectors = max_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments)
{
    // With no segments allowed a request could carry no data, so 0 becomes 1.
    if (!max_segments) {
        max_segments = 1;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, (unsigned int)max_segments);
    }
    q->limits.max_segments = max_segments;
}

void blk_queue_max_discard_segments(struct request_queue *q, unsigned short max_segments)
{
    q->limits.max_discard_segments = max_segments;
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
    if (max_size < PAGE_SIZE) {
        max_size = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, max_size);
    }
    q->limits.max_segment_size = max_size;
}

// Keeps logical <= physical <= io_min by raising the larger ones. On default limits, 4096 lifts
// all three to 4096; a later 512 lowers only the logical size.
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size)
{
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size)
{
    q->limits.physical_block_size = size;
    // Raised to the logical size when below it: 512 on a queue with 4096-byte logical blocks
    // becomes 4096.
    if (q->limits.physical_block_size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_alignment_offset(struct request_queue *q, unsigned int alignment)
{
    // Reduced to an offset within one physical block, a power of two: 7168 with 4096-byte blocks
    // gives 3072. The physical size in force now is used, so set that first.
    q->limits.alignment_offset = alignment & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
    q->limits.io_min = min;
    if (q->limits.io_min < q->limits.logical_block_size)
        q->limits.io_min = q->limits.logical_block_size;
    // A wish below the physical block size is raised to it: 512 on 4096-byte physical blocks gives
    // 4096.
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
    q->limits.io_opt = opt;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
    // This is a mask, not a size. The smallest one accepted spans a page, so a segment within one
    // page does not cross a boundary.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->limits.seg_boundary_mask = mask;
}

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
    // Zero turns the gap checks off. With 4095, a segment ending at page offset 512 cannot be
    // followed by another in the same request, and segment_split_sectors cuts there.
    q->limits.virt_boundary_mask = mask;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask)
{
    q->dma_alignment = (unsigned int)mask;
}

void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
    // Only tightens, unlike blk_queue_dma_alignment: from 511, a mask of 3 changes nothing and
    // 4095 takes effect.
    if ((unsigned int)mask > q->dma_alignment)
        q->dma_alignment = (unsigned int)mask;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua)
{
    // Both flags are written on each call, so passing false clears what an earlier call set.
    if (wc)
        queue_flag_set(QUEUE_FLAG_WC, q);
    else
        queue_flag_clear(QUEUE_FLAG_WC, q);
    if (fua)
        queue_flag_set(QUEUE_FLAG_FUA, q);
    else
        queue_flag_clear(QUEUE_FLAG_FUA, q);
}
