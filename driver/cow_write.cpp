// Unit cow: write interception (cow_request) and the block copy. Rules are in cow.h
// ("Write interception and block copy"), decisions in docs/driver.md.
#include "cow.h"
#include "cow_io.h"
#include "vsk_log.h"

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
#include <linux/hash.h>
#include <linux/wait.h>

#include "chunk.h"
#include "mrf.h"
#include "session.h"

// ---- Waits for copies ------------------------------------------------------------------------

unsigned int cow_queue_bound = COW_QUEUE_BOUND;

static struct cow_block_wait cow_block_waits[1 << COW_WAIT_BITS];
// Moved by every wake of all buckets, before the buckets: read by a look before it tests any
// session's validity, so that an invalidation or a stop after that test is seen.
static atomic_t cow_wait_epoch = ATOMIC_INIT(0);

void cow_block_waits_init(void)
{
    int i;

    for (i = 0; i < (1 << COW_WAIT_BITS); i++) {
        init_waitqueue_head(&cow_block_waits[i].wq);
        atomic_set(&cow_block_waits[i].seq, 0);
    }
}

static struct cow_block_wait *cow_block_wait_of(struct cow_session *cs, u64 blk)
{
    return &cow_block_waits[hash_64((u64)(uintptr_t)cs ^ (blk * 0x9e3779b97f4a7c15ULL),
                                    COW_WAIT_BITS)];
}

// Moves w's sequence and wakes its sleepers. Any context.
static void cow_wake(struct cow_block_wait *w)
{
    // The bit was cleared before the sequence moves; a sleeper that queued itself before
    // this point sees the move, one that queues itself after it finds the sequence moved.
    smp_mb__before_atomic();
    atomic_inc(&w->seq);
    smp_mb__after_atomic();
    if (waitqueue_active(&w->wq))
        wake_up_all(&w->wq);
}

void cow_wake_block(struct cow_session *cs, u64 blk)
{
    cow_wake(cow_block_wait_of(cs, blk));
}

static struct cow_block_wait *cow_queue_wait_of(struct io_thread *iot)
{
    return &cow_block_waits[hash_64((u64)(uintptr_t)iot, COW_WAIT_BITS)];
}

void cow_wake_queue(struct io_thread *iot)
{
    cow_wake(cow_queue_wait_of(iot));
}

void cow_wake_all_waiters(void)
{
    int i;

    smp_mb__before_atomic();
    atomic_inc(&cow_wait_epoch);
    for (i = 0; i < (1 << COW_WAIT_BITS); i++)
        cow_wake(&cow_block_waits[i]);
}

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

// Sets bio up as the read of cs's blocks from blk on, on the whole disk, for a copy.
static void copy_read_init(struct bio *bio, struct cow_session *cs, u64 blk, struct gendisk *disk,
                           bio_end_io_t *end_io, void *private_)
{
    bio->bi_iter.bi_sector = ((u64)cs->blk_size * blk) / 512 + cs->part.start_sect;
    bio->bi_opf = 0;
    bio->bi_end_io = end_io;
    bio->bi_private = private_;
    bio->bi_disk = disk;
    bio->bi_partno = 0;
}

// A copy of n blocks from blk with its read set up: the run's info, the read with one page
// per block, and for a run of two or more one one-page write per block, which the completion
// fills (a single block's read becomes its own write). Null, with nothing held, when an
// allocation failed; *what then names it for the caller's line.
static struct cow_run_info *copy_alloc(struct cow_session *cs, u64 blk, unsigned int n,
                                       struct gendisk *disk, struct bio **readp, const char **what)
{
    unsigned int len = cs->blk_size < PAGE_SIZE ? cs->blk_size : (unsigned int)PAGE_SIZE;
    struct cow_run_info *ri;
    struct bio_vec *bv;
    unsigned int i, noio;
    struct bio *bio;
    int k;

    bio = alloc_bio((int)n);
    if (!bio) {
        *what = "COPY_BIO: Failed to allocate bio";
        return NULL;
    }
    // Room for the writes a run needs only: a single block's read is its own write.
    ri = (struct cow_run_info *)kmalloc(
        offsetof(struct cow_run_info, writes) + (n > 1 ? n : 0) * sizeof(ri->writes[0]), GFP_NOIO);
    if (!ri) {
        *what = "COPY_BIO: Failed to allocate cbi.";
        goto out_bio;
    }
    ri->cs = cs;
    ri->blk = blk;
    ri->n = n;
    for (i = 0; n > 1 && i < n; i++)
        ri->writes[i] = NULL;
    // The queued writes are had here, where allocations may wait: the completion only fills
    // them.
    for (i = 0; n > 1 && i < n; i++) {
        ri->writes[i] = alloc_bio(1);
        if (!ri->writes[i]) {
            *what = "COPY_BIO: Failed to allocate bio";
            goto out_writes;
        }
    }
    copy_read_init(bio, cs, blk, disk, copy_block_endIO, ri);

    // Called from a request function: the page allocations must not start I/O.
    noio = memalloc_noio_save();
    for (i = 0; i < n; i++) {
        unsigned int inside = block_bytes_inside(cs, blk + i, len);
        struct page *page = alloc_one_page();

        if (!page) {
            *what = "COPY_BIO: Failed to allocate page!";
            break;
        }
        // A last block cut short by the partition's end: read what exists, the rest is zeros.
        if (inside < len)
            zero_user(page, inside, PAGE_SIZE - inside);
        // Only the partition's last block may be short: nothing may follow it in the run.
        if (!inside || (inside < len && i + 1 < n) ||
            (unsigned int)bio_add_page(bio, page, inside, 0) != inside) {
            *what = "COPY_BIO: Failed to add page!";
            __free_page(page);
            break;
        }
    }
    memalloc_noio_restore(noio);
    if (i < n)
        goto out_pages;
    *readp = bio;
    return ri;

out_pages:
    bio_for_each_segment_all(bv, bio, k)
        __free_page(bv->bv_page);
out_writes:
    for (i = 0; n > 1 && i < n && ri->writes[i]; i++)
        bio_put(ri->writes[i]);
    kfree(ri);
out_bio:
    bio_put(bio);
    return NULL;
}

int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk)
{
    struct cow_run_info *ri;
    const char *what = NULL;
    struct bio *bio;

    ri = copy_alloc(cs, blk, 1, disk, &bio, &what);
    if (!ri) {
        pr_err("ERROR: %s\n", what);
        return 0;
    }
    inc_users(cs);
    generic_make_request(bio);
    return 1;
}

int cow_block_run(struct cow_session *cs, u64 blk, unsigned int n, struct gendisk *disk)
{
    struct cow_run_info *ri;
    const char *what;
    struct bio *bio;

    if (n < 2 || n > COW_CLAIM_BATCH)
        return 0;
    ri = copy_alloc(cs, blk, n, disk, &bio, &what);
    if (!ri)
        return 0;
    inc_users(cs);
    generic_make_request(bio);
    return 1;
}

void cow_wake_run(struct cow_session *cs, u64 blk, u64 n)
{
    for (u64 i = 0; i < n; i++)
        cow_wake_block(cs, blk + i);
}

// The bit functions of a single block where the run is one: they are the cheaper ones.
static u64 copy_set_cowed(struct cow_session *cs, u64 blk, unsigned int n)
{
    return n == 1 ? (u64)(spbm_set_bit(cs->cowed, blk) ? 1 : 0) : spbm_set_range(cs->cowed, blk, n);
}

// Clears the run's copying bits and wakes its waits. Any context (the bitmap's lock inside).
static void copy_clear_copying(struct cow_session *cs, u64 blk, unsigned int n)
{
    if (n == 1)
        spbm_unset_bit(cs->copying, blk);
    else
        spbm_unset_range(cs->copying, blk, n);
    cow_wake_run(cs, blk, n);
}

// Turns w into the queued copy of block blk of cs, carrying the whole block from its page.
static void copy_write_init(struct bio *w, struct cow_session *cs, u64 blk)
{
    w->bi_iter.bi_sector = ((u64)cs->blk_size * blk) / 512;
    w->bi_iter.bi_idx = 0;
    w->bi_iter.bi_bvec_done = 0;
    w->bi_iter.bi_size = cs->blk_size;
    w->bi_opf = REQ_OP_WRITE;
    w->bi_end_io = write_block_endIO;
    w->bi_private = NULL;
    w->bi_partno = 0;
    // A short last block was read in part; the zeroed rest of the page is the block's tail.
    w->bi_io_vec[0].bv_len = cs->blk_size;
}

void copy_block_endIO(struct bio *bio)
{
    struct cow_run_info *ri = (struct cow_run_info *)bio->bi_private;
    struct bio **writes = ri->writes, *ri_single[1];
    struct cow_session *cs = ri->cs;
    struct io_thread *iot = cs->thread_info->io_threads[calc_thread_id(cs, ri->blk)];
    unsigned int n = ri->n, i = 0;
    u64 blk = ri->blk;
    struct bio_vec *bv;
    int k;

    bio->bi_private = NULL;
    // Old contents that could not be read are not saved: the snapshot can no longer be
    // trusted, and nothing waits on the run any more.
    if (bio->bi_status != BLK_STS_OK) {
        pr_err("ERROR: Failed to read block for copy!\n");
        invalidate_session(cs, "COPY BLOCK ENDIO READ");
        write_block_endIO(bio);
        for (i = 0; n > 1 && i < n; i++)
            bio_put(ri->writes[i]);
        copy_clear_copying(cs, blk, n);
        kfree(ri);
        dec_users(cs);
        return;
    }

    if (n == 1) {
        ri_single[0] = bio;
        writes = ri_single;
        copy_write_init(bio, cs, blk);
    } else {
        // Each block goes to the I/O thread as its own one-page copy; the pages are the
        // writes' now.
        bio_for_each_segment_all(bv, bio, k) {
            struct bio *w = ri->writes[i];

            w->bi_disk = bio->bi_disk;
            bio_add_page(w, bv->bv_page, cs->blk_size, 0);
            copy_write_init(w, cs, blk + i);
            i++;
        }
        bio_put(bio);
    }

    // The order is the snapshot's correctness: every block queued, then cowed, then copying
    // cleared.
    for (i = 0; i < n; i++) {
        inc_bio_page_state(writes[i]);
        (void)submit(cs, iot, writes[i]);
    }
    if (copy_set_cowed(cs, blk, n) != n) {
        pr_err("ERROR: Failed to set cowed bit on endIO!\n");
        invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
    }
    copy_clear_copying(cs, blk, n);
    kfree(ri);
    dec_users(cs);
}

void write_block_endIO(struct bio *bio)
{
    struct bio_vec *bv;
    int i;

    bio_for_each_segment_all(bv, bio, i)
        __free_page(bv->bv_page);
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
// session_walk_lock held for reading; never sleeps, allocates nothing.
static void get_cow_refs(struct bio *bio, struct cow_refs *refs)
{
    struct cow_session *cs;

    lockdep_assert_held(&session_walk_lock);
    refs->n = 0;
    refs->missed = 0;
    list_for_each_entry(cs, &session_list_head, list) {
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

// Drops every count the request carries (dec_users) and empties refs. Any context.
static void put_cow_refs(struct cow_refs *refs)
{
    int i;

    for (i = 0; i < refs->n; i++)
        dec_users(refs->cs[i]);
    refs->n = 0;
}

// One block claimed by a decision pass, to be copied after session_walk_lock is released.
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
// started, intact tracking record the write overlaps. session_walk_lock held for reading.
static void record_write(struct ct_session *chosen, struct bio *bio)
{
    struct ct_session *cts;

    lockdep_assert_held(&session_walk_lock);
    if (chosen)
        record_change(chosen, bio);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts == chosen || !atomic_read(&cts->started) || atomic_read(&cts->missed_write))
            continue;
        if (!cts_match_bio(cts, bio))
            continue;
        record_change(cts, bio);
    }
}

// Where a held write sleeps: the bucket of the first block it found being copied or read,
// with the bucket's sequence and the epoch as they were before the block was looked at.
struct cow_wait_at {
    struct cow_block_wait *w; // null: nothing to sleep on, the write polls
    int seq;
    int epoch;
};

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
static int cow_first_look(struct bio *bio, struct ct_session **cts, struct cow_wait_at *at)
{
    struct ct_session *chosen = NULL;
    struct cow_block_wait *w;
    struct cow_session *cs;
    u64 blk, first, last;
    int n = 0, wait = 0, seq;

    lockdep_assert_held(&session_walk_lock);
    at->w = NULL;
    at->epoch = atomic_read(&cow_wait_epoch);
    smp_rmb();

    list_for_each_entry(cs, &session_list_head, list) {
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
            w = cow_block_wait_of(cs, blk);
            seq = atomic_read(&w->seq);
            smp_rmb();
            if (!spbm_check_bit(cs->reading, blk) && !spbm_check_bit(cs->copying, blk))
                return COW_LOOK_DECIDE;
            if (!at->w) {
                at->w = w;
                at->seq = seq;
            }
            wait = 1;
        }
    }
    if (wait)
        return COW_LOOK_WAIT;
    *cts = chosen;
    return COW_LOOK_SAVED;
}

// A held write sleeps until the block it waited on is no longer copied or read (or every
// wait was woken), then comes back. A task with bios of its own pending may hold the awaited
// read among them, and one that found nothing to sleep on has no wake to come: both come
// back as cow_resubmit_waiting sends them. May sleep.
static blk_qc_t cow_wait_and_resubmit(struct bio *bio, struct cow_wait_at *at)
{
    struct cow_block_wait *w = at->w;
    DEFINE_WAIT(wait);

    if (!w || !current->bio_list || !bio_list_empty(&current->bio_list[0]) ||
        !bio_list_empty(&current->bio_list[1]))
        return cow_resubmit_waiting(bio);
    // The awaited read may be held in the task's plug.
    blk_flush_plug(current);
    for (;;) {
        prepare_to_wait(&w->wq, &wait, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&w->seq) != at->seq || atomic_read(&cow_wait_epoch) != at->epoch)
            break;
        io_schedule();
    }
    finish_wait(&w->wq, &wait);
    generic_make_request(bio);
    return BLK_QC_T_NONE;
}

// ---- Data-less writes ---------------------------------------------------------------------

// Writes that carry a range but no data of their own (write-same one block's worth): their
// copies are bounded by the I/O thread's pace, and their blocks are walked once (cow_walk).
static int cow_is_bulk(struct bio *bio)
{
    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
    case REQ_OP_WRITE_SAME:
        return 1;
    default:
        return 0;
    }
}

#define COW_NO_BLOCK (~0ULL)

// One session's part of a data-less write.
struct cow_span {
    struct cow_session *cs;
    sector_t from, to; // whole-disk sectors of the write inside cs's partition: [from, to)
    u64 blk;           // block met last, COW_NO_BLOCK before the first
};

// The blocks a data-less write touches in every session it overlaps, met in the order of
// their sectors, each (session, block) once: sessions of other geometries go in step, so
// that the front found saved is saved in all of them and no session is walked past it.
struct cow_walk {
    struct cow_span span[COW_MAX_REFS];
    int n;
    sector_t pos; // the write's sector reached: every block before it has been met
    sector_t end;
};

static void cow_walk_init(struct cow_walk *w, struct bio *bio)
{
    w->n = 0;
    w->pos = bio->bi_iter.bi_sector;
    w->end = w->pos;
}

// Adds cs's part of bio, clipped to its partition as cow_bio_blocks clips it; at most
// COW_MAX_REFS sessions.
static void cow_walk_add(struct cow_walk *w, struct cow_session *cs, struct bio *bio)
{
    struct cow_span *sp = &w->span[w->n];
    sector_t count;

    if (!bio->bi_iter.bi_size)
        return;
    if (!region_clip_bio(bio, cs->part.start_sect, cs->part.nr_sects, &sp->from, &count) || !count)
        return;
    sp->cs = cs;
    sp->to = sp->from + count;
    sp->blk = COW_NO_BLOCK;
    if (sp->to > w->end)
        w->end = sp->to;
    w->n++;
}

// The next (session, block): 1 with the span's index in *i and the block in *blk, w->pos
// being the sector where the block was met; 0 once every block has been met.
static int cow_walk_next(struct cow_walk *w, int *i, u64 *blk)
{
    while (w->pos < w->end) {
        sector_t next = w->end;
        int k;

        for (k = 0; k < w->n; k++) {
            struct cow_span *sp = &w->span[k];
            struct cow_session *cs = sp->cs;
            sector_t stop;
            u64 b;

            if (w->pos < sp->from) {
                if (sp->from < next)
                    next = sp->from;
                continue;
            }
            if (w->pos >= sp->to)
                continue;
            b = ((u64)(w->pos - cs->part.start_sect) * 512) / cs->blk_size;
            if (b != sp->blk) {
                sp->blk = b;
                *i = k;
                *blk = b;
                return 1;
            }
            stop = cs->part.start_sect + ((b + 1) * cs->blk_size) / 512;
            if (stop <= w->pos)
                stop = w->pos + 1;
            if (stop > sp->to)
                stop = sp->to;
            if (stop < next)
                next = stop;
        }
        w->pos = next;
    }
    return 0;
}

// The first look at a data-less write, as cow_first_look, with the write's blocks met in
// step over the valid sessions it overlaps (cow_walk). Besides the answer: *saved, the
// sector up to which every block is cowed in all of them, and *front, the blocks met before
// it. It meets at most COW_BULK_LOOKS blocks past that front, and waits for a block it could
// claim while its session's I/O queue holds COW_BULK_QUEUE_BOUND copies, as the full pass
// would. *cts: the record the full pass would choose, whatever the answer.
// session_walk_lock held for reading.
static int cow_bulk_first_look(struct bio *bio, struct ct_session **cts, sector_t *saved,
                               unsigned int *front)
{
    struct ct_session *chosen = NULL;
    unsigned int looks = 0;
    int n = 0, wait = 0, fronted = 0, i;
    struct cow_session *cs;
    struct cow_walk w;
    u64 blk;

    lockdep_assert_held(&session_walk_lock);
    cow_walk_init(&w, bio);
    *saved = w.pos;
    *front = 0;
    list_for_each_entry(cs, &session_list_head, list) {
        if (!cs_match_bio(cs, bio) || !is_valid_session(cs))
            continue;
        if (++n > COW_MAX_REFS)
            return COW_LOOK_DECIDE;
        if (!chosen)
            chosen = cs->cts;
        cow_walk_add(&w, cs, bio);
    }
    *cts = chosen;
    while (cow_walk_next(&w, &i, &blk)) {
        // The block that ended the front was waited for: the write polls.
        if (fronted && looks - *front >= COW_BULK_LOOKS)
            return COW_LOOK_WAIT;
        looks++;
        cs = w.span[i].cs;
        if (spbm_bit_is_set_lockless(cs->cowed, blk))
            continue;
        if (!fronted) {
            fronted = 1;
            *saved = w.pos;
            *front = looks - 1;
        }
        if (!spbm_check_bit(cs->reading, blk) && !spbm_check_bit(cs->copying, blk) &&
            atomic_read(&cs->thread_info->io_threads[0]->bio_list_count) < COW_BULK_QUEUE_BOUND)
            return COW_LOOK_DECIDE;
        wait = 1;
    }
    if (wait)
        return COW_LOOK_WAIT;
    *saved = w.end;
    *front = looks;
    return COW_LOOK_SAVED;
}

// Cuts the sectors of bio before sector off as a request of its own, chained to bio (which
// then completes only after it), and returns it; null when there is nothing to cut or no
// request can be had, bio being left whole. May sleep (GFP_NOIO).
static struct bio *cow_split_front(struct bio *bio, sector_t sector)
{
    sector_t sectors = sector - bio->bi_iter.bi_sector;
    struct bio *front;

    if (!sectors || sectors >= bio_sectors(bio))
        return NULL;
    front = bio_split(bio, (int)sectors, GFP_NOIO, fs_bio_set);
    if (!front)
        return NULL;
    bio_chain(front, bio);
    return front;
}

// What the full pass found for one block.
#define COW_BLK_SAVED 0   // cowed, or its claim failed and invalidated the session
#define COW_BLK_WAIT 1    // being copied or read
#define COW_BLK_BOUND 2   // claimable, but the write waits for the I/O thread
#define COW_BLK_CLAIMED 3 // copying set by this pass: to be copied

// The claim protocol for one block: cowed first, then reading and copying, then cowed again
// (a copy may have completed meanwhile), then claim, in one claim_lock section: no other
// claim of the block comes between the looks and the claim. session_walk_lock held for
// reading.
static int cow_decide_block(struct cow_session *cs, u64 blk, int bulk)
{
    int ret = COW_BLK_CLAIMED;

    lockdep_assert_held(&session_walk_lock);
    spin_lock(&cs->claim_lock);
    if (spbm_check_bit(cs->cowed, blk))
        ret = COW_BLK_SAVED;
    else if (spbm_check_bit(cs->reading, blk) || spbm_check_bit(cs->copying, blk))
        ret = COW_BLK_WAIT;
    else if (spbm_check_bit(cs->cowed, blk))
        ret = COW_BLK_SAVED;
    else if (atomic_read(&cs->thread_info->io_threads[0]->bio_list_count) >=
             (bulk ? COW_BULK_QUEUE_BOUND : (int)READ_ONCE(cow_queue_bound)))
        ret = COW_BLK_BOUND;
    else if (!spbm_set_bit(cs->copying, blk)) {
        pr_err("ERROR: Failed to set cow bit!\n");
        invalidate_session(cs, "COW_REQ COPYING SET BIT");
        ret = COW_BLK_SAVED;
    }
    spin_unlock(&cs->claim_lock);
    return ret;
}

// The full pass's decisions, carried to the copies.
struct cow_decision {
    struct cow_claim claims[COW_CLAIM_BATCH];
    int nclaims;
    int waits;
    struct ct_session *cts;
    struct cow_wait_at at; // the queue a write met at its bound sleeps on
};

// The decision pass over the counted sessions, each in list order, its blocks in ascending
// order; it stops once it holds COW_CLAIM_BATCH claims or has met as many blocks to wait
// for (the write comes back for the rest), and at the first block it could claim while its
// session's queue is at its bound (d->at: where it sleeps). session_walk_lock held for
// reading.
static void cow_decide(struct bio *bio, struct cow_refs *refs, struct cow_decision *d)
{
    struct cow_block_wait *qw;
    u64 blk, first, last;
    int s, qseq;

    lockdep_assert_held(&session_walk_lock);
    for (s = 0; s < refs->n; s++) {
        struct cow_session *cs = refs->cs[s];

        if (is_shutdown(cs) || is_error(cs))
            continue;
        if (!d->cts)
            d->cts = cs->cts;
        if (!cow_bio_blocks(cs, bio, &first, &last))
            continue;
        // Read before the queue's length: a take after it moves the sequence.
        qw = cow_queue_wait_of(cs->thread_info->io_threads[0]);
        qseq = atomic_read(&qw->seq);
        smp_rmb();
        for (blk = first; blk <= last; blk++) {
            if (d->nclaims == COW_CLAIM_BATCH || d->waits >= COW_CLAIM_BATCH) {
                d->waits++;
                return;
            }
            switch (cow_decide_block(cs, blk, 0)) {
            case COW_BLK_WAIT:
                d->waits++;
                break;
            case COW_BLK_BOUND:
                d->waits++;
                d->at.w = qw;
                d->at.seq = qseq;
                return;
            case COW_BLK_CLAIMED:
                d->claims[d->nclaims].cs = cs;
                d->claims[d->nclaims].blk = blk;
                d->nclaims++;
                break;
            }
        }
    }
}

// The decision pass over a data-less write: its blocks met in step over the counted sessions
// (cow_walk). The saved front is passed over without the bitmaps' locks (a set cowed bit is
// final); past it the pass meets at most COW_BULK_LOOKS blocks, stops as cow_decide stops,
// and also at the first block it could claim while its session's I/O queue holds
// COW_BULK_QUEUE_BOUND copies. session_walk_lock held for reading.
static void cow_bulk_decide(struct bio *bio, struct cow_refs *refs, struct cow_decision *d)
{
    unsigned int past = 0;
    struct cow_session *cs;
    struct cow_walk w;
    int s, i;
    u64 blk;

    lockdep_assert_held(&session_walk_lock);
    cow_walk_init(&w, bio);
    for (s = 0; s < refs->n; s++) {
        cs = refs->cs[s];
        if (is_shutdown(cs) || is_error(cs))
            continue;
        if (!d->cts)
            d->cts = cs->cts;
        cow_walk_add(&w, cs, bio);
    }
    while (cow_walk_next(&w, &i, &blk)) {
        if (d->nclaims == COW_CLAIM_BATCH || d->waits >= COW_CLAIM_BATCH ||
            past >= COW_BULK_LOOKS) {
            d->waits++;
            return;
        }
        cs = w.span[i].cs;
        if (spbm_bit_is_set_lockless(cs->cowed, blk)) {
            if (past)
                past++;
            continue;
        }
        past++;
        switch (cow_decide_block(cs, blk, 1)) {
        case COW_BLK_WAIT:
            d->waits++;
            break;
        case COW_BLK_BOUND:
            // The write comes back once the I/O thread has caught up.
            d->waits++;
            return;
        case COW_BLK_CLAIMED:
            d->claims[d->nclaims].cs = cs;
            d->claims[d->nclaims].blk = blk;
            d->nclaims++;
            break;
        }
    }
}

// Starts the copies of a decision's claims, consecutive claims of one session with one read;
// a block whose copy could not be set up puts its session in error. Called from the request
// function with no lock held; never waits.
static void cow_copy_claims(struct cow_decision *d, struct gendisk *disk)
{
    int i, k, n;

    for (i = 0; i < d->nclaims; i += n) {
        for (n = 1; i + n < d->nclaims && d->claims[i + n].cs == d->claims[i].cs &&
                    d->claims[i + n].blk == d->claims[i].blk + n;
             n++)
            ;
        if (n > 1 && cow_block_run(d->claims[i].cs, d->claims[i].blk, (unsigned int)n, disk))
            continue;
        // A run that could not be set up is copied block by block.
        for (k = i; k < i + n; k++)
            if (!cow_block(d->claims[k].cs, d->claims[k].blk, disk))
                invalidate_session(d->claims[k].cs, "COW_REQ COWED SET BIT");
    }
}

blk_qc_t cow_request(struct request_queue *q, struct bio *bio)
{
    int write = op_is_write(bio_op(bio));
    int bulk = cow_is_bulk(bio);
    struct bio *front = NULL;
    struct cow_decision d;
    struct ct_session *cts = NULL;
    struct cow_refs refs;
    struct cow_wait_at at = {NULL, 0, 0};
    unsigned int front_looks = 0;
    make_request_fn *mrf;
    sector_t saved = 0;
    blk_qc_t ret;
    int look;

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
    look = bulk ? cow_bulk_first_look(bio, &cts, &saved, &front_looks)
                : cow_first_look(bio, &cts, &at);
    if (look == COW_LOOK_SAVED) {
        // Only the recording tells an I/O thread's write from any other one here. record_change
        // has its own lock; the tracking records cannot go away under session_walk_lock.
        if ((cts || !list_empty(&ct_list_head)) && !is_cow_thread())
            record_write(cts ? cts : get_cts_session_bio(bio), bio);
        up_read(&session_walk_lock);
        return mrf(q, bio);
    }
    // A long saved front of a data-less write goes down on its own, so that no later pass
    // meets its blocks again; it is recorded as any write that passes.
    if (bulk && front_looks >= COW_BULK_LOOKS && !is_cow_thread()) {
        front = cow_split_front(bio, saved);
        if (front && (cts || !list_empty(&ct_list_head)))
            record_write(cts ? cts : get_cts_session_bio(front), front);
    }
    // An I/O thread's own write is never held: the full pass lets it through.
    if (look == COW_LOOK_WAIT && (front || !is_cow_thread())) {
        up_read(&session_walk_lock);
        if (front)
            mrf(q, front);
        // Held without counts: nothing of a session is used from here on.
        return cow_wait_and_resubmit(bio, &at);
    }
    up_read(&session_walk_lock);
    if (front)
        mrf(q, front);

    // The claiming pass shares session_walk_lock too: claims are serialised per session by
    // its claim_lock, a spin-lock section per block, so writers to different blocks are never
    // handed a sleeping lock from one to the next.
    down_read(&session_walk_lock);
    mrf = get_mrf_fn(bio->bi_disk);
    if (!mrf) {
        up_read(&session_walk_lock);
        goto no_mrf;
    }
    // Before any session's validity is tested, as in the first look.
    d.at.epoch = atomic_read(&cow_wait_epoch);
    smp_rmb();
    get_cow_refs(bio, &refs);

    if (is_cow_thread()) {
        up_read(&session_walk_lock);
        ret = mrf(q, bio);
        put_cow_refs(&refs);
        return ret;
    }

    d.nclaims = 0;
    d.cts = NULL;
    // A valid session that no count could be carried for is not skipped: the write comes
    // back.
    d.waits = refs.missed ? 1 : 0;
    d.at.w = NULL;
    if (bulk)
        cow_bulk_decide(bio, &refs, &d);
    else
        cow_decide(bio, &refs, &d);
    // Recorded before the lock is released: the tracking records cannot go away under it.
    if (!d.nclaims && !d.waits)
        record_write(d.cts ? d.cts : get_cts_session_bio(bio), bio);
    up_read(&session_walk_lock);

    if (d.nclaims) {
        cow_copy_claims(&d, bio->bi_disk);
        generic_make_request(bio);
        put_cow_refs(&refs);
        return BLK_QC_T_NONE;
    }
    if (d.waits) {
        // Nothing of a session is used while it waits.
        put_cow_refs(&refs);
        return cow_wait_and_resubmit(bio, &d.at);
    }

    ret = mrf(q, bio);
    put_cow_refs(&refs);
    return ret;

no_mrf:
    pr_err("ERROR: MRF not found!\n");
    bio_io_error(bio);
    return BLK_QC_T_NONE;
}
