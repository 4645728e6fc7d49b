// Per-task plugging of request-based queues, merging on the plug, and splitting by queue
// limits.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/gfp.h>
#include <linux/list.h>
#include <linux/sched.h>

#include <host/task.h>

#include "internal.h"

using namespace vsk_block;

namespace
{

unsigned int bio_phys_segs(struct request_queue *q, struct bio *bio);

void plug_flush_from_sched(struct task_struct *tsk, bool from_schedule)
{
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, from_schedule);
}

// Requests of q on the plug, and the last of them (null when none).
unsigned int plug_queued(struct blk_plug *plug, struct request_queue *q, struct request **last)
{
    unsigned int n = 0;
    struct request *rq;

    *last = NULL;
    list_for_each_entry(rq, &plug->mq_list, queuelist)
    {
        if (rq->q != q)
            continue;
        n++;
        *last = rq;
    }
    return n;
}

} // namespace

void blk_start_plug(struct blk_plug *plug)
{
    struct task_struct *tsk = current;

    INIT_LIST_HEAD(&plug->mq_list);
    // The scheduler flushes plugs through this library: registered once, not by every start
    // (a store to one shared word from every submitting task).
    static const bool hooked = (host::set_plug_flush_hook(plug_flush_from_sched), true);
    (void)hooked;
    if (!tsk->plug)
        tsk->plug = plug;
}

void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule)
{
    LIST_HEAD(list);

    // Taken off first: a request function that the flush reaches may plug again, and a sleep
    // inside the flush must find nothing left to send.
    list_splice_init(&plug->mq_list, &list);
    while (!list_empty(&list)) {
        struct request *rq = list_first_entry(&list, struct request, queuelist);
        struct request_queue *q = rq->q;

        if (!q->vsk_state->queue_rqs) {
            list_del_init(&rq->queuelist);
            q->vsk_state->queue_rq(rq, from_schedule);
            blk_queue_exit(q);
            continue;
        }
        // Every request of this queue, in order, as one batch (the kernel sorts a plug's
        // requests by queue and inserts each queue's at once).
        LIST_HEAD(batch);
        struct request *pos, *next;
        long n = 0;

        list_for_each_entry_safe(pos, next, &list, queuelist)
        {
            if (pos->q != q)
                continue;
            list_move_tail(&pos->queuelist, &batch);
            n++;
        }
        q->vsk_state->queue_rqs(&batch, from_schedule);
        while (n--)
            blk_queue_exit(q);
    }
}

void blk_finish_plug(struct blk_plug *plug)
{
    if (plug != current->plug)
        return;
    blk_flush_plug_list(plug, false);
    current->plug = NULL;
}

bool blk_needs_flush_plug(struct task_struct *tsk)
{
    return tsk->plug && !list_empty(&tsk->plug->mq_list);
}

void blk_flush_plug(struct task_struct *tsk)
{
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, false);
}

void blk_schedule_flush_plug(struct task_struct *tsk)
{
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, true);
}

namespace vsk_block
{

void blk_queue_request_based(struct request_queue *q,
                             void (*queue_rq)(struct request *rq, bool from_schedule),
                             void (*queue_rqs)(struct list_head *rqs, bool from_schedule))
{
    q->vsk_state->queue_rq = queue_rq;
    q->vsk_state->queue_rqs = queue_rqs;
}

bool blk_queue_request(struct request *rq)
{
    struct request_queue *q = rq->q;
    struct blk_plug *plug = current->plug;
    struct request *last;

    if (!plug) {
        q->vsk_state->queue_rq(rq, false);
        return false;
    }
    unsigned int n = plug_queued(plug, q, &last);

    // Counted here, for the requests that may take merges: a request started at once never
    // needs it.
    rq->nr_phys_segments = bio_phys_segs(q, rq->bio);

    // Requests count, not bios: one that took merged bios counts once (its bytes may reach
    // the size threshold instead).
    if (n >= BLK_MAX_REQUEST_COUNT || (last && blk_rq_bytes(last) >= BLK_PLUG_FLUSH_SIZE))
        blk_flush_plug_list(plug, false);
    // The request keeps the queue entered until it is started, as the kernel's requests hold
    // the queue's usage count: teardown waits for plugged requests.
    q->vsk_state->usage.fetch_add(1);
    list_add_tail(&rq->queuelist, &plug->mq_list);
    return true;
}

} // namespace vsk_block

// Splitting.
namespace
{

struct bio_set split_set = {"bio_split", 0};

// Largest piece at sector: max_sectors, cut at a chunk boundary, in whole logical blocks.
unsigned int max_io_sectors(struct request_queue *q, sector_t sector)
{
    unsigned int sectors = queue_max_sectors(q);
    unsigned int chunk = q->limits.chunk_sectors;
    unsigned int lbs_mask = (queue_logical_block_size(q) - 1u) >> 9;

    if (chunk)
        sectors = min_t(unsigned int, sectors, chunk - (unsigned int)(sector & (chunk - 1)));
    sectors &= ~lbs_mask;
    return max_t(unsigned int, sectors, lbs_mask + 1);
}

unsigned long bvec_addr(const struct bio_vec &bv)
{
    return (unsigned long)bvec_data(bv);
}

// Whether bv continues the physical segment that ends with prev (seg_size bytes so far), as
// the block layer joins segments that are contiguous in memory within the queue's limits.
bool joins_segment(struct request_queue *q, const struct bio_vec &prev, const struct bio_vec &bv,
                   unsigned int seg_size, unsigned int max_seg_size, unsigned long boundary)
{
    return q->limits.cluster && seg_size + bv.bv_len <= max_seg_size &&
           bvec_addr(prev) + prev.bv_len == bvec_addr(bv) &&
           (bvec_addr(prev) | boundary) == ((bvec_addr(bv) + bv.bv_len - 1) | boundary);
}

// Sectors of the front part that the queue takes at once, or 0 when all of it fits.
unsigned int segment_split_sectors(struct request_queue *q, struct bio *bio)
{
    struct bio_vec bv, prev = {};
    struct bvec_iter iter;
    bool have_prev = false;
    unsigned int max_sectors = max_io_sectors(q, bio->bi_iter.bi_sector);
    unsigned int max_segs = max_t(unsigned int, queue_max_segments(q), 1);
    unsigned int max_seg_size = queue_max_segment_size(q);
    unsigned long boundary = queue_segment_boundary(q);
    unsigned long virt = queue_virt_boundary(q);
    unsigned int sectors = 0, nsegs = 0, seg_size = 0;

    bio_for_each_segment(bv, bio, iter)
    {
        // A gap against the virtual boundary ends the piece before this segment.
        if (have_prev && virt && ((bv.bv_offset & virt) || ((prev.bv_offset + prev.bv_len) & virt)))
            return sectors;
        if (sectors + (bv.bv_len >> 9) > max_sectors) {
            // Cut inside this segment when there is room for it, else before it.
            if (nsegs < max_segs && sectors < max_sectors)
                return max_sectors;
            return sectors;
        }
        bool merge = have_prev && joins_segment(q, prev, bv, seg_size, max_seg_size, boundary);
        if (merge) {
            seg_size += bv.bv_len;
        } else {
            if (nsegs == max_segs)
                return sectors;
            nsegs++;
            seg_size = bv.bv_len;
        }
        sectors += bv.bv_len >> 9;
        prev = bv;
        have_prev = true;
    }
    return 0;
}

// Data-less operations split at their own maximum (0: unlimited here; the submission checks
// refuse what the queue does not accept at all).
unsigned int sized_split_sectors(struct bio *bio, unsigned int max)
{
    if (!max || bio_sectors(bio) <= max)
        return 0;
    return max;
}

} // namespace

namespace vsk_block
{

struct bio_set *split_bio_set()
{
    return &split_set;
}

} // namespace vsk_block

void blk_queue_split(struct request_queue *q, struct bio **bio)
{
    struct bio *b = *bio;
    unsigned int sectors;

    if (!bio_sectors(b))
        return;
    switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE: {
        unsigned int max = q->limits.max_discard_sectors;
        unsigned int gran = q->limits.discard_granularity >> 9;

        if (gran > 1 && max > gran)
            max -= max % gran;
        sectors = sized_split_sectors(b, max);
        break;
    }
    case REQ_OP_WRITE_ZEROES:
        sectors = sized_split_sectors(b, q->limits.max_write_zeroes_sectors);
        break;
    case REQ_OP_WRITE_SAME:
        sectors = sized_split_sectors(b, q->limits.max_write_same_sectors);
        break;
    default:
        sectors = segment_split_sectors(q, b);
        break;
    }
    if (!sectors || sectors >= bio_sectors(b))
        return;
    struct bio *split = bio_split(b, (int)sectors, GFP_NOIO, &split_set);

    // The reserve does not fail; a failure here would be a bug in the stand-in.
    BUG_ON(!split);
    split->bi_opf |= REQ_NOMERGE;
    bio_chain(split, b);
    generic_make_request(b);
    *bio = split;
}

// Merging on the plug, as 4.15's blk_attempt_plug_merge with the legacy request path's
// checks (blk_rq_merge_ok, blk_try_merge, ll_back_merge_fn / ll_front_merge_fn).
namespace
{

// Physical segments of a bio as the queue counts them: contiguous memory within
// max_segment_size and the segment boundary is one (blk_recount_segments).
unsigned int bio_phys_segs(struct request_queue *q, struct bio *bio)
{
    struct bio_vec bv, prev = {};
    struct bvec_iter iter;
    bool have_prev = false;
    unsigned int max_seg_size = queue_max_segment_size(q);
    unsigned long boundary = queue_segment_boundary(q);
    unsigned int nsegs = 0, seg_size = 0;

    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        return 0;
    case REQ_OP_WRITE_SAME:
        return 1;
    default:
        break;
    }
    bio_for_each_segment(bv, bio, iter)
    {
        bool merge = have_prev && joins_segment(q, prev, bv, seg_size, max_seg_size, boundary);
        if (merge) {
            seg_size += bv.bv_len;
        } else {
            nsegs++;
            seg_size = bv.bv_len;
        }
        prev = bv;
        have_prev = true;
    }
    return nsegs;
}

// The first and last segment of a bio (false when it has none).
bool bio_first_last(struct bio *bio, struct bio_vec *first, struct bio_vec *last)
{
    struct bio_vec bv;
    struct bvec_iter iter;
    bool any = false;

    bio_for_each_segment(bv, bio, iter)
    {
        if (!any)
            *first = bv;
        *last = bv;
        any = true;
    }
    return any;
}

// next cannot follow prev in one request on a queue with a virtual boundary when prev's end
// or next's start is inside it (bio_will_gap).
bool bio_will_gap(struct request_queue *q, struct bio *prev, struct bio *next)
{
    unsigned long virt = queue_virt_boundary(q);
    struct bio_vec pf, pl, nf, nl;

    if (!virt || !bio_first_last(prev, &pf, &pl) || !bio_first_last(next, &nf, &nl))
        return false;
    return ((pl.bv_offset + pl.bv_len) & virt) || (nf.bv_offset & virt);
}

bool rq_mergeable(const struct request *rq)
{
    switch (req_op(rq)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
    case REQ_OP_DISCARD:
        break;
    default: // flushes, write-zeroes; write-same (same buffer only) is not merged here
        return false;
    }
    return !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!rq_mergeable(rq) || (bio->bi_opf & REQ_NOMERGE_FLAGS))
        return false;
    if (req_op(rq) != bio_op(bio))
        return false;
    if (rq->rq_disk != bio->bi_disk)
        return false;
    return rq->write_hint == bio->bi_write_hint;
}

enum elv_merge blk_try_merge(struct request *rq, struct bio *bio)
{
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
        return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) >= bio_sectors(bio) &&
        blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// The most a request starting at offset may hold (blk_rq_get_max_sectors).
unsigned int blk_rq_get_max_sectors(struct request *rq, sector_t offset)
{
    struct request_queue *q = rq->q;
    unsigned int max =
        req_op(rq) == REQ_OP_DISCARD ? q->limits.max_discard_sectors : queue_max_sectors(q);
    unsigned int chunk = q->limits.chunk_sectors;

    if (!chunk || req_op(rq) == REQ_OP_DISCARD)
        return max;
    return min_t(unsigned int, max, chunk - (unsigned int)(offset & (chunk - 1)));
}

// ll_back_merge_fn / ll_front_merge_fn: a bio that does not fit marks the request unmergeable
// (req_set_nomerge), as the kernel does, so later bios stop trying it.
bool ll_merge_fits(struct request *rq, struct bio *bio, bool back)
{
    struct request_queue *q = rq->q;
    unsigned int segs;

    if (back ? bio_will_gap(q, rq->biotail, bio) : bio_will_gap(q, bio, rq->bio))
        return false;
    if (blk_rq_sectors(rq) + bio_sectors(bio) >
        blk_rq_get_max_sectors(rq, back ? blk_rq_pos(rq) : bio->bi_iter.bi_sector))
        goto no_merge;
    segs = bio_phys_segs(q, bio);
    if (rq->nr_phys_segments + segs > queue_max_segments(q))
        goto no_merge;
    rq->nr_phys_segments += segs;
    return true;

no_merge:
    rq->cmd_flags |= REQ_NOMERGE;
    return false;
}

} // namespace

namespace vsk_block
{

void blk_rq_init_from_bio(struct request *rq, struct request_queue *q, struct bio *bio)
{
    INIT_LIST_HEAD(&rq->queuelist);
    rq->q = q;
    rq->rq_disk = bio->bi_disk;
    rq->bio = rq->biotail = bio;
    rq->cmd_flags = bio->bi_opf;
    rq->write_hint = bio->bi_write_hint;
    rq->__sector = bio->bi_iter.bi_sector;
    rq->__data_len = bio->bi_iter.bi_size;
    rq->nr_phys_segments = 0; // counted when it is plugged
}

enum elv_merge blk_attempt_plug_merge(struct request_queue *q, struct bio *bio,
                                      struct request **merged)
{
    struct blk_plug *plug = current->plug;
    struct request *rq;

    *merged = NULL;
    if (!plug || blk_queue_nomerges(q))
        return ELEVATOR_NO_MERGE;
    // Newest first, as the kernel walks the plug: a run of consecutive bios meets its request
    // at once.
    list_for_each_entry_reverse(rq, &plug->mq_list, queuelist)
    {
        if (rq->q != q || !blk_rq_merge_ok(rq, bio))
            continue;
        enum elv_merge how = blk_try_merge(rq, bio);

        if (how == ELEVATOR_NO_MERGE || !ll_merge_fits(rq, bio, how == ELEVATOR_BACK_MERGE))
            continue;
        if (how == ELEVATOR_BACK_MERGE) {
            rq->biotail = bio;
        } else {
            rq->bio = bio;
            rq->__sector = bio->bi_iter.bi_sector;
        }
        rq->__data_len += bio->bi_iter.bi_size;
        *merged = rq;
        return how;
    }
    return ELEVATOR_NO_MERGE;
}

} // namespace vsk_block
