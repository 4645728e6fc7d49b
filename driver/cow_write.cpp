// Unit cow: write interception (cow_request) and the block copy. Rules and decisions are in
// cow.h ("Write interception and block copy").
#include "cow.h"

#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/highmem.h>
#include <linux/sched.h>
#include <linux/sched/mm.h>

#include "chunk.h"
#include "mrf.h"
#include "session.h"

#define LOG_ERR(fmt, ...) printk(KERN_ERR "vsk: ERROR: " fmt "\n", ##__VA_ARGS__)

// ---- Block copy -----------------------------------------------------------------------------

struct bio *alloc_bio(int max_pages)
{
    struct bio *bio;

    bio = bio_alloc_bioset(GFP_NOIO, max_pages, fs_bio_set);
    if (bio)
        return bio;
    return bio_alloc_bioset(GFP_NOIO, max_pages, fs_bio_set);
}

// Bytes of block blk (of len bytes) that lie inside cs's partition: len except for a last
// block that the partition's end cuts short.
static unsigned int block_bytes_inside(struct cow_session *cs, u64 blk, unsigned int len)
{
    u64 part_bytes = (u64)cs->part.nr_sects * 512;
    u64 start = (u64)cs->blk_size * blk;

    if (start >= part_bytes)
        return 0;
    return part_bytes - start < len ? (unsigned int)(part_bytes - start) : len;
}

int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk)
{
    unsigned int len = cs->blk_size < PAGE_SIZE ? cs->blk_size : (unsigned int)PAGE_SIZE;
    unsigned int inside = block_bytes_inside(cs, blk, len);
    sector_t sector = ((u64)cs->blk_size * blk) / 512 + cs->part.start_sect;
    struct cow_block_info *cbi;
    unsigned int noio;
    struct page *page;
    struct bio *bio;

    bio = alloc_bio(1);
    if (!bio) {
        LOG_ERR("COPY_BIO: Failed to allocate bio");
        return 0;
    }
    cbi = (struct cow_block_info *)kmalloc(sizeof(*cbi), GFP_NOIO);
    if (!cbi) {
        LOG_ERR("COPY_BIO: Failed to allocate cbi.");
        bio_put(bio);
        return 0;
    }
    cbi->cs = cs;
    cbi->page = NULL;
    cbi->tid = 0;
    cbi->blk = blk;
    bio->bi_iter.bi_sector = sector;
    bio->bi_opf = 0;
    bio->bi_end_io = copy_block_endIO;
    bio->bi_private = cbi;
    bio->bi_disk = disk;
    bio->bi_partno = 0;

    // Called from a request function: the page allocation must not start I/O.
    noio = memalloc_noio_save();
    page = alloc_one_page();
    memalloc_noio_restore(noio);
    if (!page) {
        LOG_ERR("COPY_BIO: Failed to allocate page!");
        kfree(cbi);
        bio_put(bio);
        return 0;
    }
    cbi->page = page;
    // A last block cut short by the partition's end: read what exists, the rest is zeros.
    if (inside < len)
        zero_user(page, inside, PAGE_SIZE - inside);
    if (!inside || (unsigned int)bio_add_page(bio, page, inside, 0) != inside) {
        LOG_ERR("COPY_BIO: Failed to add page!");
        __free_page(page);
        kfree(cbi);
        bio_put(bio);
        return 0;
    }

    inc_users(cs);
    generic_make_request(bio);
    return 1;
}

void copy_block_endIO(struct bio *bio)
{
    struct cow_block_info *cbi = (struct cow_block_info *)bio->bi_private;
    struct cow_session *cs = cbi->cs;
    u64 blk = cbi->blk;
    struct io_thread *iot = cs->thread_info->io_threads[cbi->tid];

    kfree(cbi);
    bio->bi_private = NULL;

    // Old contents that could not be read are not saved: the snapshot can no longer be
    // trusted, and nothing waits on the block any more.
    if (bio->bi_status != BLK_STS_OK) {
        LOG_ERR("Failed to read block for copy!");
        invalidate_session(cs, "COPY BLOCK ENDIO READ");
        write_block_endIO(bio);
        spbm_unset_bit(cs->copying, blk);
        dec_users(cs);
        return;
    }

    bio->bi_end_io = write_block_endIO;
    bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) / 512;
    bio->bi_iter.bi_idx = 0;
    bio->bi_iter.bi_bvec_done = 0;
    bio->bi_opf = REQ_OP_WRITE;
    bio->bi_iter.bi_size = cs->blk_size;
    // A short last block was read in part; the zeroed rest of the page is the block's tail.
    bio->bi_io_vec[0].bv_len = cs->blk_size;

    // The order is the snapshot's correctness: queued, then cowed, then copying cleared.
    inc_bio_page_state(bio);
    (void)submit(cs, iot, bio);
    if (!spbm_set_bit(cs->cowed, blk)) {
        LOG_ERR("Failed to set cowed bit on endIO!");
        invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
    }
    spbm_unset_bit(cs->copying, blk);
    dec_users(cs);
}

void write_block_endIO(struct bio *bio)
{
    struct bio_vec *bv;
    int i;

    bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
    bio_put(bio);
}

// ---- Write interception --------------------------------------------------------------------

int current_outstanding_writes(void)
{
    struct bio *bio;
    int writes = 0;

    if (!current->bio_list)
        return 0;
    for (bio = current->bio_list[0].head; bio; bio = bio->bi_next)
        if (op_is_write(bio_op(bio)))
            writes++;
    return writes;
}

blk_qc_t cow_resubmit_waiting(struct bio *bio)
{
    if (!current_outstanding_writes()) {
        // io_schedule alone would hand the plug to the disk's worker (a flush from the
        // scheduler); sent here, the read the request waits for is usually done before the
        // next pass instead of a task hand-over later.
        blk_flush_plug(current);
        io_schedule();
    }
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

// Counted references to the valid sessions a request overlaps, carried on the stack.
struct cow_refs {
    struct cow_session *cs[COW_MAX_REFS];
    int n;
    int missed; // matching valid sessions no count could be carried for
};

// Takes a count on every listed session that overlaps bio and is valid, in list order.
// session_list_lock held; never sleeps, allocates nothing.
static void get_cow_refs(struct bio *bio, struct cow_refs *refs)
{
    struct cow_session *cs;

    refs->n = 0;
    refs->missed = 0;
    list_for_each_entry(cs, &session_list_head, list)
    {
        if (!cs_match_bio(cs, bio) || !is_valid_session(cs))
            continue;
        if (refs->n == COW_MAX_REFS) {
            refs->missed++;
            continue;
        }
        if (inc_valid_users(cs))
            refs->cs[refs->n++] = cs;
    }
}

static void put_cow_refs(struct cow_refs *refs)
{
    int i;

    for (i = 0; i < refs->n; i++)
        dec_users(refs->cs[i]);
    refs->n = 0;
}

// One block claimed by a decision pass, to be copied after session_list_lock is released.
struct cow_claim {
    struct cow_session *cs;
    u64 blk;
};

// The blocks of cs that bio touches, clipped to cs's partition: 1 with [*first, *last], or 0
// when there is none (no data, or no overlap).
static int cow_bio_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last)
{
    sector_t start, count;

    if (!bio->bi_iter.bi_size)
        return 0;
    if (!region_clip_bio(bio, cs->part.start_sect, cs->part.nr_sects, &start, &count) || !count)
        return 0;
    *first = ((u64)(start - cs->part.start_sect) * 512) / cs->blk_size;
    *last = ((u64)(start - cs->part.start_sect + count) * 512 - 1) / cs->blk_size;
    return 1;
}

// Records a write that passes: the chosen tracking (first valid session's), and every other
// started, intact tracking record the write overlaps. session_list_lock held.
static void record_write(struct ct_session *chosen, struct bio *bio)
{
    struct ct_session *cts;

    if (chosen)
        record_change(chosen, bio);
    list_for_each_entry(cts, &ct_list_head, list)
    {
        if (cts == chosen || !atomic_read(&cts->started) || atomic_read(&cts->missed_write))
            continue;
        if (!cts_match_bio(cts, bio))
            continue;
        record_change(cts, bio);
    }
}

// What the first look found.
#define COW_LOOK_DECIDE 0 // a block may be claimable: the full pass decides from scratch
#define COW_LOOK_SAVED 1  // every block saved: record and pass down
#define COW_LOOK_WAIT 2   // no block claimable, some being copied or read: wait

// The common passes, decided without counts and without claiming. COW_LOOK_SAVED when every
// valid session the write overlaps (at most COW_MAX_REFS of them) has every block it touches
// cowed, so that the full pass would claim nothing and wait for nothing; *cts is then the
// record that pass would choose. COW_LOOK_WAIT when every block not cowed is being copied or
// read, so that the full pass would claim nothing and wait: a held write polls here. A set
// cowed bit read without its lock is final (cowed is never cleared while the session is
// listed), and so is a set copying or reading bit for this pass's purpose: the write may only
// come back once more than it needed to. session_walk_lock held for reading.
static int cow_first_look(struct bio *bio, struct ct_session **cts)
{
    struct ct_session *chosen = NULL;
    struct cow_session *cs;
    u64 blk, first, last;
    int n = 0, wait = 0;

    list_for_each_entry(cs, &session_list_head, list)
    {
        if (!cs_match_bio(cs, bio) || !is_valid_session(cs))
            continue;
        if (++n > COW_MAX_REFS)
            return COW_LOOK_DECIDE;
        if (!chosen)
            chosen = cs->cts;
        if (!cow_bio_blocks(cs, bio, &first, &last))
            continue;
        for (blk = first; blk <= last; blk++) {
            if (spbm_bit_is_set_lockless(cs->cowed, blk))
                continue;
            if (!spbm_check_bit(cs->reading, blk) && !spbm_check_bit(cs->copying, blk))
                return COW_LOOK_DECIDE;
            wait = 1;
        }
    }
    if (wait)
        return COW_LOOK_WAIT;
    *cts = chosen;
    return COW_LOOK_SAVED;
}

blk_qc_t cow_request(struct request_queue *q, struct bio *bio)
{
    struct cow_claim claims[COW_CLAIM_BATCH];
    int write = op_is_write(bio_op(bio));
    // Data-less writes over a range: their copies are bounded by the I/O thread's pace.
    int bulk = bio_op(bio) == REQ_OP_DISCARD || bio_op(bio) == REQ_OP_SECURE_ERASE ||
               bio_op(bio) == REQ_OP_WRITE_ZEROES;
    struct ct_session *cts = NULL;
    struct cow_refs refs;
    int nclaims = 0, waits = 0;
    make_request_fn *mrf;
    u64 blk, first, last;
    blk_qc_t ret;
    int i, s;

    // A read looks at no session: only the saved function, whose lookup has its own lock.
    if (!write) {
        mrf = get_mrf_fn(bio->bi_disk);
        if (!mrf)
            goto no_mrf;
        return mrf(q, bio);
    }
    // Writes whose blocks are all saved, and held writes polling for their copies, pass a
    // first look that claims nothing, so it needs the lists kept still but not the claims
    // serialised: it shares session_walk_lock with the other writers. Nothing of a session is
    // used once the lock is released.
    down_read(&session_walk_lock);
    mrf = get_mrf_fn(bio->bi_disk);
    if (!mrf) {
        up_read(&session_walk_lock);
        goto no_mrf;
    }
    switch (cow_first_look(bio, &cts)) {
    case COW_LOOK_SAVED:
        // Only the recording tells an I/O thread's write from any other one here. record_change
        // has its own lock; the tracking records cannot go away under session_walk_lock.
        if ((cts || !list_empty(&ct_list_head)) && !is_cow_thread())
            record_write(cts ? cts : get_cts_session_bio(bio), bio);
        up_read(&session_walk_lock);
        return mrf(q, bio);
    case COW_LOOK_WAIT:
        // An I/O thread's own write is never held: the full pass lets it through.
        if (is_cow_thread())
            break;
        up_read(&session_walk_lock);
        // Held without counts: nothing of a session is used from here on.
        return cow_resubmit_waiting(bio);
    }
    up_read(&session_walk_lock);

    down(&session_list_lock);
    mrf = get_mrf_fn(bio->bi_disk);
    if (!mrf) {
        up(&session_list_lock);
        goto no_mrf;
    }
    get_cow_refs(bio, &refs);

    if (is_cow_thread()) {
        up(&session_list_lock);
        ret = mrf(q, bio);
        put_cow_refs(&refs);
        return ret;
    }

    // A valid session that no count could be carried for is not skipped: the write comes
    // back.
    if (refs.missed)
        waits++;

    // Decision pass. The bit order is the claim protocol: cowed first, then reading and
    // copying, then cowed again (a copy may have completed meanwhile), then claim.
    for (s = 0; s < refs.n; s++) {
        struct cow_session *cs = refs.cs[s];

        if (is_shutdown(cs) || is_error(cs))
            continue;
        if (!cts)
            cts = cs->cts;
        if (!cow_bio_blocks(cs, bio, &first, &last))
            continue;
        for (blk = first; blk <= last; blk++) {
            if (nclaims == COW_CLAIM_BATCH || waits >= COW_CLAIM_BATCH) {
                // The write comes back for the rest.
                waits++;
                goto decided;
            }
            if (spbm_check_bit(cs->cowed, blk))
                continue;
            if (spbm_check_bit(cs->reading, blk) || spbm_check_bit(cs->copying, blk)) {
                waits++;
                continue;
            }
            if (spbm_check_bit(cs->cowed, blk))
                continue;
            if (bulk && atomic_read(&cs->thread_info->io_threads[0]->bio_list_count) >=
                            COW_BULK_QUEUE_BOUND) {
                // The write comes back once the I/O thread has caught up.
                waits++;
                goto decided;
            }
            if (!spbm_set_bit(cs->copying, blk)) {
                LOG_ERR("Failed to set cow bit!");
                invalidate_session(cs, "COW_REQ COPYING SET BIT");
                continue;
            }
            claims[nclaims].cs = cs;
            claims[nclaims].blk = blk;
            nclaims++;
        }
    }
decided:
    // Recorded before the lock is released: the tracking records cannot go away under it.
    if (!nclaims && !waits)
        record_write(cts ? cts : get_cts_session_bio(bio), bio);
    up(&session_list_lock);

    if (nclaims) {
        for (i = 0; i < nclaims; i++) {
            if (!cow_block(claims[i].cs, claims[i].blk, bio->bi_disk))
                invalidate_session(claims[i].cs, "COW_REQ COWED SET BIT");
        }
        generic_make_request(bio);
        put_cow_refs(&refs);
        return BLK_QC_T_NONE;
    }
    if (waits) {
        ret = cow_resubmit_waiting(bio);
        put_cow_refs(&refs);
        return ret;
    }

    ret = mrf(q, bio);
    put_cow_refs(&refs);
    return ret;

no_mrf:
    LOG_ERR("MRF not found!");
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
    return BLK_QC_T_NONE;
}
