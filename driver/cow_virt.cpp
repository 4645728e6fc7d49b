// Unit cow: the request function of the snapshot devices. Every request to vsk<N> is cut into
// pieces that each lie within one block of the session, and each piece is routed by its
// block's state: forwarded to the original device while the block is intact, queued to the
// session's I/O thread once the backing file holds it. Rules are in cow.h
// ("Snapshot-device routing"), decisions in docs/driver.md.
#include "cow.h"
#include "cow_io.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/kdev_t.h>

#include "chunk.h"
#include "clone.h"
#include "mrf.h"
#include "session.h"

// Fails a request of the snapshot device: no data, an I/O error for its submitter.
static blk_qc_t virt_fail(struct bio *bio)
{
    bio_io_error(bio);
    return BLK_QC_T_NONE;
}

blk_qc_t virt_request(struct request_queue *q, struct bio *bio)
{
    struct blkdev_replica *clone;
    struct cow_session *cs;
    struct gendisk *disk;
    struct bio *split;
    unsigned int spb, off;
    int cut = 0;

    (void)q;
    clone = get_blkdev_replica((int)(bio->bi_disk->first_minor & MINORMASK));
    if (!clone) {
        pr_err("ERROR: IO on virtual device without clone!\n");
        return virt_fail(bio);
    }
    if (!clone->bdev) {
        pr_err("ERROR: clone with no bdev!\n");
        return virt_fail(bio);
    }
    disk = clone->bdev->bd_disk;
    if (!disk || !disk->queue) {
        pr_err("ERROR: could not get target queue for read.\n");
        return virt_fail(bio);
    }
    if (!get_mrf_fn(disk)) {
        pr_err("ERROR: could not get target MRF.\n");
        return virt_fail(bio);
    }
    cs = clone->cs;
    if (!cs || !is_valid_session(cs))
        return virt_fail(bio);

    // Nothing of the image is addressed: done (a flush only reaches here when the queue
    // passes flushes, and the backing file is the I/O thread's to write).
    if (!bio->bi_iter.bi_size) {
        bio_endio(bio);
        return BLK_QC_T_NONE;
    }

    if (bio_op(bio) == REQ_OP_READ)
        return virt_read_run(cs, disk, bio);

    // Cut at every block boundary the request crosses: an unaligned start gives a first piece
    // up to the next boundary, then whole blocks. Each piece completes into the rest; the
    // pieces and then the rest come back through this function, each within one block.
    for (;;) {
        spb = cs->blk_size >> 9;
        off = (unsigned int)(bio->bi_iter.bi_sector % spb);
        if (bio_sectors(bio) <= spb - off)
            break;
        split = bio_split(bio, (int)(spb - off), GFP_NOIO, NULL);
        if (!split) {
            invalidate_session(cs, "VIRT FILE SPLIT");
            return virt_fail(bio);
        }
        bio_chain(split, bio);
        generic_make_request(split);
        cut = 1;
    }
    if (cut) {
        generic_make_request(bio);
        return BLK_QC_T_NONE;
    }
    return _virt_request(cs, disk, bio);
}

// The sectors of bio before the end of block blk, or all of them.
static unsigned int sectors_before_block_end(struct cow_session *cs, struct bio *bio, u64 blk)
{
    u64 end = (blk + 1) * (cs->blk_size >> 9);
    u64 left = end - bio->bi_iter.bi_sector;

    return left < bio_sectors(bio) ? (unsigned int)left : bio_sectors(bio);
}

// Cuts the front of bio before the end of block last as a request of its own, chained to
// bio; bio itself when it ends there. Null when no request could be had.
static struct bio *virt_cut_front(struct cow_session *cs, struct bio *bio, u64 last)
{
    unsigned int sectors = sectors_before_block_end(cs, bio, last);
    struct bio *front;

    if (sectors >= bio_sectors(bio))
        return bio;
    front = bio_split(bio, (int)sectors, GFP_NOIO, NULL);
    if (!front)
        return NULL;
    bio_chain(front, bio);
    return front;
}

blk_qc_t virt_read_run(struct cow_session *cs, struct gendisk *disk, struct bio *bio)
{
    unsigned int spb = cs->blk_size >> 9;
    u64 first = bio->bi_iter.bi_sector / spb;
    u64 end = (bio->bi_iter.bi_sector + bio_sectors(bio) - 1) / spb + 1;
    u64 last = (bio->bi_iter.bi_sector + bio_sectors(bio) - 1) / spb + 1;
    int cowed = 0, reading = 0;
    struct bio *front;
    u64 set, saved;

    down_read(&session_walk_lock);
    spin_lock(&cs->claim_lock);
    // The run of intact blocks from first: none copying, cowed or reading. Under claim_lock a
    // clear copying or reading bit stays clear (only claims set them). cowed is read without
    // its lock: a set bit is final, and a clear one read after copying was found clear under
    // copying's lock is current, since a copy sets cowed before it clears copying.
    end = spbm_find_set(cs->copying, first, end);
    end = spbm_find_set_lockless(cs->cowed, first, end);
    end = spbm_find_set(cs->reading, first, end);
    if (end > first) {
        set = spbm_set_range(cs->reading, first, end - first);
        if (set != end - first) {
            pr_err("ERROR: Read failed to set reading bit %llu\n",
                   (unsigned long long)(first + set));
            invalidate_session(cs, "VIRT READ BIT");
            spbm_unset_range(cs->reading, first, set);
            spin_unlock(&cs->claim_lock);
            up_read(&session_walk_lock);
            cow_wake_run(cs, first, set);
            return virt_fail(bio);
        }
    } else {
        cowed = spbm_check_bit(cs->cowed, first);
        reading = spbm_check_bit(cs->reading, first);
    }
    spin_unlock(&cs->claim_lock);
    up_read(&session_walk_lock);

    // A saved first block: the saved blocks after it go to the I/O thread with it, as one
    // request. cowed is tested without its lock: a set bit is final, and a saved block is
    // never reading (a forwarded read claims only blocks neither cowed nor copying, a copy
    // only blocks not reading), so each of them would be queued alone as well.
    saved = first + 1;
    if (cowed && !reading)
        while (saved < last && spbm_bit_is_set_lockless(cs->cowed, saved))
            saved++;

    front = virt_cut_front(cs, bio, end > first ? end - 1 : saved - 1);
    if (!front) {
        invalidate_session(cs, "VIRT FILE SPLIT");
        if (end > first) {
            spbm_unset_range(cs->reading, first, end - first);
            cow_wake_run(cs, first, end - first);
        }
        return virt_fail(bio);
    }
    if (end > first)
        _virt_request_forward_run(cs, disk, first, (u32)(end - first), front);
    else if (cowed && !reading)
        _virt_request_submit(cs, first, front);
    else
        // A copy of the block, or another forwarded read of it, is in flight.
        cow_resubmit_waiting(front);
    // The rest comes back through virt_request, after the front.
    if (front != bio)
        generic_make_request(bio);
    return BLK_QC_T_NONE;
}

blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *disk, struct bio *bio)
{
    if (op_is_write(bio_op(bio)))
        return _virt_request_write(cs, disk, bio);
    return _virt_request_read(cs, disk, bio);
}

blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *disk, struct bio *bio)
{
    u64 blk = ((u64)bio->bi_iter.bi_sector << 9) / cs->blk_size;
    int copying, cowed, reading;

    down_read(&session_walk_lock);
    spin_lock(&cs->claim_lock);
    copying = spbm_check_bit(cs->copying, blk);
    cowed = spbm_check_bit(cs->cowed, blk);
    reading = spbm_check_bit(cs->reading, blk);

    if (!copying && !cowed && !reading) {
        if (!spbm_set_bit(cs->reading, blk)) {
            pr_err("ERROR: Read failed to set reading bit %llu\n", (unsigned long long)blk);
            invalidate_session(cs, "VIRT READ BIT");
            spin_unlock(&cs->claim_lock);
            up_read(&session_walk_lock);
            return virt_fail(bio);
        }
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return _virt_request_forward(cs, disk, blk, bio);
    }
    spin_unlock(&cs->claim_lock);
    up_read(&session_walk_lock);

    if (cowed && !reading)
        return _virt_request_submit(cs, blk, bio);
    // A copy of the block, or another forwarded read of it, is in flight.
    return cow_resubmit_waiting(bio);
}

blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *disk, struct bio *bio)
{
    u64 blk = ((u64)bio->bi_iter.bi_sector << 9) / cs->blk_size;
    unsigned int spb = cs->blk_size >> 9;
    int copying, cowed, reading;

    down_read(&session_walk_lock);
    spin_lock(&cs->claim_lock);
    copying = spbm_check_bit(cs->copying, blk);
    cowed = spbm_check_bit(cs->cowed, blk);
    reading = spbm_check_bit(cs->reading, blk);

    // A forwarded read of the block is in flight as well as a copy: claiming the block now
    // would let an original-device write pass before that read has its data.
    if (copying || reading) {
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return cow_resubmit_waiting(bio);
    }
    if (cowed) {
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return _virt_request_submit(cs, blk, bio);
    }

    if (bio->bi_iter.bi_sector % spb == 0 && bio->bi_iter.bi_size == cs->blk_size) {
        // The whole block is replaced: its old contents are not needed.
        if (!spbm_set_bit(cs->copying, blk)) {
            pr_err("ERROR: Write failed to set copying bit %llu\n", (unsigned long long)blk);
            invalidate_session(cs, "VIRT FWC COPY BIT");
            spin_unlock(&cs->claim_lock);
            up_read(&session_walk_lock);
            return virt_fail(bio);
        }
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return _virt_request_submit(cs, blk, bio);
    }

    if (!spbm_set_bit(cs->copying, blk)) {
        pr_err("ERROR: Write failed to set copying bit %llu\n", (unsigned long long)blk);
        invalidate_session(cs, "VIRT COPYING BIT");
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return virt_fail(bio);
    }
    if (!get_mrf_fn(disk)) {
        pr_err("ERROR: Write failed to get mrf!");
        invalidate_session(cs, "VIRT WRITE MRF");
        spin_unlock(&cs->claim_lock);
        up_read(&session_walk_lock);
        return virt_fail(bio);
    }
    spin_unlock(&cs->claim_lock);
    up_read(&session_walk_lock);

    // The rest of the block keeps its old contents: copy them first; the write comes back,
    // waits while the copy is in flight and is queued behind it.
    if (!cow_block(cs, blk, disk)) {
        pr_err("ERROR: Write failed to copy block %llu\n", (unsigned long long)blk);
        invalidate_session(cs, "VIRT WRITE COW");
        return virt_fail(bio);
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *disk, u64 blk,
                               struct bio *bio)
{
    return _virt_request_forward_run(cs, disk, blk, 1, bio);
}

blk_qc_t _virt_request_forward_run(struct cow_session *cs, struct gendisk *disk, u64 blk, u32 nblks,
                                   struct bio *bio)
{
    struct forward_info *fi;

    fi = (struct forward_info *)kmalloc(sizeof(*fi), GFP_NOIO);
    if (!fi) {
        pr_err("ERROR: VIRT_REQUEST_READ: Failed to allocate fi.\n");
        spbm_unset_range(cs->reading, blk, nblks);
        cow_wake_run(cs, blk, nblks);
        return virt_fail(bio);
    }
    fi->cs = cs;
    fi->blk = blk;
    fi->nblks = nblks;
    fi->end_io = bio->bi_end_io;
    fi->private_ = bio->bi_private;

    // Addressed to the whole disk: the partition start is added here.
    bio->bi_disk = disk;
    bio->bi_partno = 0;
    bio->bi_iter.bi_sector += cs->part.start_sect;
    bio->bi_end_io = forward_endIO;
    bio->bi_private = fi;

    inc_users(cs);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

void forward_endIO(struct bio *bio)
{
    struct forward_info *fi = (struct forward_info *)bio->bi_private;
    struct cow_session *cs = fi->cs;

    // A session shut down or in error no longer holds writes of the block: the data may be
    // newer than the freeze (docs/driver.md, "Snapshot life cycle").
    if (!is_valid_session(cs))
        bio->bi_status = BLK_STS_IOERR;
    spbm_unset_range(cs->reading, fi->blk, fi->nblks);
    cow_wake_run(cs, fi->blk, fi->nblks);
    bio->bi_private = fi->private_;
    bio->bi_end_io = fi->end_io;
    kfree(fi);

    // One more completion for the bio_endio below: the count is raised directly, without
    // marking the bio chained, so an unsplit bio (never chained) completes at once and a
    // chained rest (its chain already done) completes once more, into its submitter.
    atomic_inc(&bio->__bi_remaining);
    bio_endio(bio);
    dec_users(cs);
}

blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio)
{
    int write = op_is_write(bio_op(bio));
    struct io_thread *iot = cs->thread_info->io_threads[calc_thread_id(cs, blk)];

    // From here on the request is the I/O thread's.
    inc_bio_page_state(bio);
    submit(cs, iot, bio);
    if (!write)
        return BLK_QC_T_NONE;

    // The write is queued before the block is marked saved, and marked saved before it is
    // released: a read that finds the block cowed is queued behind it.
    if (!spbm_set_bit(cs->cowed, blk)) {
        pr_err("ERROR: Failed to set cowed bit on endIO!\n");
        invalidate_session(cs, "VIRT SUBMIT COPY BIT");
    }
    spbm_unset_bit(cs->copying, blk);
    cow_wake_block(cs, blk);
    return BLK_QC_T_NONE;
}
