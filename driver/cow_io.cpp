// Unit cow: the I/O thread, its request queue and the backing-file layout. Rules and the
// producers' contract are in cow_io.h, the decisions in docs/driver.md.
#include "cow_io.h"
#include "cow.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/bitops.h>
#include <linux/printk.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/file.h>
#include <linux/falloc.h>
#include <linux/uaccess.h>
#include <linux/vmstat.h>

#include "chunk.h"
#include "kfc.h"
#include "session.h"

// Queue length below which a take wakes queue_wait.
#define IO_QUEUE_LOW_MARK 256
// The idle sleep: 5 s at 250 Hz. It only bounds how late an error alone is noticed.
#define IO_THREAD_IDLE_JIFFIES 1250
#define IO_THREAD_NICE -19
// Every queued page counts this many times toward NR_FILE_DIRTY while it waits.
#define BIO_PAGE_DIRTY_COUNT 3

// ---- Queue ----------------------------------------------------------------------------------

int calc_thread_id(struct cow_session *cs, u64 blk)
{
    (void)cs;
    (void)blk;
    return 0;
}

void inc_bio_page_state(struct bio *bio)
{
    for (unsigned short i = 0; i < bio->bi_vcnt; i++)
        for (int n = 0; n < BIO_PAGE_DIRTY_COUNT; n++)
            inc_node_page_state(bio->bi_io_vec[i].bv_page, NR_FILE_DIRTY);
}

void dec_bio_page_state(struct bio *bio)
{
    for (unsigned short i = 0; i < bio->bi_vcnt; i++)
        for (int n = 0; n < BIO_PAGE_DIRTY_COUNT; n++)
            dec_node_page_state(bio->bi_io_vec[i].bv_page, NR_FILE_DIRTY);
}

static void complete_unprocessed(struct bio *bio)
{
    bio_io_error(bio);
}

int submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio)
{
    struct io_thread_info *ti = cs->thread_info;
    unsigned long flags;

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    if (iot->closed) {
        // The thread made its final check: nobody would ever take the bio off.
        spin_unlock_irqrestore(&ti->io_threads_lock, flags);
        dec_bio_page_state(bio);
        complete_unprocessed(bio);
        return 0;
    }
    bio->bi_next = NULL;
    if (iot->bio_list.tail)
        iot->bio_list.tail->bi_next = bio;
    else
        iot->bio_list.head = bio;
    iot->bio_list.tail = bio;
    if (atomic_inc_return(&iot->bio_list_count) > iot->bio_list_peak)
        WRITE_ONCE(iot->bio_list_peak, atomic_read(&iot->bio_list_count));
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    // The session outlives this: every producer holds it (a user count, or a request of a
    // snapshot device that is removed before the session goes).
    wake_up(&iot->io_wait);
    return 1;
}

// The head bio, or null when the queue is empty. Wakes queue_wait when fewer than the low
// mark remain. Takes and releases io_threads_lock; does not sleep.
static struct bio *take_bio(struct io_thread_info *ti, struct io_thread *iot)
{
    unsigned long flags;
    struct bio *bio;
    int left = 0;

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    bio = iot->bio_list.head;
    if (bio) {
        iot->bio_list.head = bio->bi_next;
        if (!iot->bio_list.head)
            iot->bio_list.tail = NULL;
        bio->bi_next = NULL;
        left = atomic_dec_return(&iot->bio_list_count);
        if (left < IO_QUEUE_LOW_MARK)
            wake_up_all(&iot->queue_wait);
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    // Writers that met the queue's bound claim again.
    if (bio && left < COW_QUEUE_RESUME)
        cow_wake_queue(iot);
    return bio;
}

// The head bio without taking it, or null. Only the I/O thread takes bios off, so the head
// stays queued, and its fields (but for the link a producer may set) unchanged, until the
// thread takes it.
static struct bio *peek_bio(struct io_thread_info *ti, struct io_thread *iot)
{
    unsigned long flags;
    struct bio *bio;

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    bio = iot->bio_list.head;
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    return bio;
}

// The final emptiness check: closes the queue when it is empty. 1 when closed. Called with
// session_work_lock held; takes io_threads_lock.
static int close_if_empty(struct io_thread_info *ti, struct io_thread *iot)
{
    unsigned long flags;
    int closed = 0;

    spin_lock_irqsave(&ti->io_threads_lock, flags);
    if (atomic_read(&iot->bio_list_count) == 0) {
        iot->closed = 1;
        closed = 1;
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);
    return closed;
}

int close_threadless_queue(struct cow_session *cs)
{
    struct io_thread_info *ti = cs->thread_info;
    struct io_thread *iot = ti ? ti->io_threads[0] : NULL;
    struct bio_list queued;
    unsigned long flags;
    struct bio *bio;
    int n = 0;

    if (!iot)
        return 0;
    bio_list_init(&queued);
    // Tested with the attach's own lock: a thread that attaches after this finds the queue
    // closed and leaves at the stop; one attached before keeps the queue.
    spin_lock_irqsave(&ti->io_threads_lock, flags);
    if (atomic_read(&ti->io_threads_started) <= 0 && !iot->closed) {
        iot->closed = 1;
        queued = iot->bio_list;
        bio_list_init(&iot->bio_list);
        atomic_set(&iot->bio_list_count, 0);
    }
    spin_unlock_irqrestore(&ti->io_threads_lock, flags);

    while ((bio = bio_list_pop(&queued))) {
        dec_bio_page_state(bio);
        complete_unprocessed(bio);
        n++;
    }
    return n;
}

// ---- The thread -----------------------------------------------------------------------------

void adjust_thread_properites(int id, int thread_id)
{
    struct task_struct *t = current;

    task_lock(t);
    t->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
    snprintf(t->comm, sizeof(t->comm), "vsk_io/%d/%d", id, thread_id);
    task_unlock(t);

    set_user_nice(t, IO_THREAD_NICE);

    spin_lock_irq(&t->sighand->siglock);
    for (int sig = 1; sig <= _NSIG; sig++)
        t->sighand->action[sig - 1].sa.sa_handler = SIG_IGN;
    spin_unlock_irq(&t->sighand->siglock);

    clear_thread_flag(TIF_SIGPENDING);
}

// Logs the file error and invalidates cs with "FILE ERROR". Any context.
static void disable_for_file_error(struct cow_session *cs)
{
    pr_err("ERROR: Disabling VSK session (%d) due to file error.\n", cs->clone_id);
    invalidate_session(cs, VSK_ERR_FILE);
}

// Whether the staging buffer can hold the two halves; logs why not. No lock; does not sleep.
static int staging_buffer_ok(const struct j4_thread_info *ti, u32 blk_size)
{
    if ((s64)ti->buffer_size < 2 * (s64)blk_size) {
        pr_err(
            "ERROR: vsk_io: staging buffer of %d bytes is shorter than two blocks of %u bytes.\n",
            ti->buffer_size, blk_size);
        return 0;
    }
    if (!access_ok(VERIFY_WRITE, ti->user_addr, (unsigned long)ti->buffer_size)) {
        pr_err("ERROR: vsk_io: staging buffer at %p + %d is not in user space.\n",
               (void *)(uintptr_t)ti->user_addr, ti->buffer_size);
        return 0;
    }
    return 1;
}

// The backing file behind fd if it is a regular file open for reading and writing (and
// not appending), with one reference; else null. May sleep (fput).
static struct file *get_backing_file(int fd)
{
    struct file *file = fget((unsigned int)fd);

    if (!file)
        return NULL;
    if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) != (FMODE_READ | FMODE_WRITE) ||
        !file_inode(file) || !S_ISREG(file_inode(file)->i_mode) || (file->f_flags & O_APPEND)) {
        fput(file);
        return NULL;
    }
    return file;
}

// Whether the thread may sleep on its queue: empty, no stop asked, cs valid and its files not
// to be closed. Plain atomic reads, no lock.
static int io_thread_may_sleep(struct cow_session *cs, struct io_thread *iot)
{
    return atomic_read(&iot->bio_list_count) <= 0 &&
           atomic_read(&cs->thread_info->io_threads_stop) <= 0 && !is_error(cs) && !close_files(cs);
}

void runIOThread(struct j4_thread_info ti)
{
    struct user_buffer ubread, ubwrite;
    struct extent_map *em = NULL;
    struct file *file = NULL;
    struct io_thread_info *tinfo;
    struct io_thread *iot;
    struct cow_session *cs;
    unsigned long flags;
    int killed = 0;
    int thread_id;
    u64 pos = 0;

    if (!init_extent_map(&em)) {
        pr_err("ERROR: could not allocate extent map!\n");
        goto out;
    }
    if (add_cow_thread()) {
        pr_err("ERROR: could not add thread!\n");
        goto out_em;
    }

    down(&workLock);
    cs = get_cow_session_by_id(ti.session_id);
    if (!cs) {
        up(&workLock);
        pr_err("ERROR: started new thread without a session, thread exiting.\n");
        goto out_em;
    }
    inc_users(cs);
    up(&workLock);

    tinfo = cs->thread_info;
    spin_lock_irqsave(&tinfo->io_threads_lock, flags);
    thread_id = atomic_inc_return(&tinfo->io_threads_started) - 1;
    if (thread_id >= 1) {
        // The session has (or had) its thread: this one is turned away, silently.
        spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);
        complete(&tinfo->io_thread_done);
        dec_users(cs);
        goto out_em;
    }
    iot = tinfo->io_threads[thread_id];
    atomic_inc(&iot->started);
    spin_unlock_irqrestore(&tinfo->io_threads_lock, flags);

    init_user_buffers(&ubread, &ubwrite, ti.user_addr, ti.buffer_size, (s32)cs->blk_size);
    if (!staging_buffer_ok(&ti, cs->blk_size))
        disable_for_file_error(cs);

    file = get_backing_file(ti.file_fd);
    if (!file) {
        pr_err("ERROR: COW Thread (%d) could not get file handle.\n", ti.id);
        disable_for_file_error(cs);
    }

    adjust_thread_properites(cs->clone_id, thread_id);

    complete(&tinfo->io_thread_done);
    pr_info("INFO: vsk_io: Thread(%d) with user space address %p + %d\n", thread_id,
            (void *)(uintptr_t)ti.user_addr, ti.buffer_size);

    for (;;) {
        cond_resched();
        if (io_thread_may_sleep(cs, iot))
            wait_event_interruptible_timeout(iot->io_wait, !io_thread_may_sleep(cs, iot),
                                             IO_THREAD_IDLE_JIFFIES);
        // Checked on the pending set itself: the attach cleared TIF_SIGPENDING, which would
        // hide a kill that came before it.
        if (!killed && __fatal_signal_pending(current)) {
            killed = 1;
            pr_err("ERROR: Disabling VSK session (%d) due to a fatal signal to its I/O thread.\n",
                   cs->clone_id);
            invalidate_session(cs, VSK_ERR_IO_THREAD_KILLED);
        }

        if (serveQueue(cs, iot, &pos, &ubread, &ubwrite, em, file))
            cond_resched();

        if (!atomic_read(&tinfo->io_threads_stop) && !is_error(cs))
            continue;
        down(&session_work_lock);
        if (close_if_empty(tinfo, iot))
            break;
        up(&session_work_lock);
    }
    up(&session_work_lock);

    // What the write buffer still holds is dropped with the session.
    kernel_close_file(file);
    free_extent_map(em);
    dec_users(cs);
    goto out;

out_em:
    free_extent_map(em);
out:
    remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg)
{
    struct j4_thread_info ti;

    memset(&ti, 0, sizeof(ti));
    if (copy_from_user(&ti, (const void __user *)arg, sizeof(ti))) {
        pr_err("ERROR: Could not get session ID from user space.\n");
        return 1;
    }
    runIOThread(ti);
    return 0;
}

// ---- Backing-file layout --------------------------------------------------------------------

struct page *alloc_one_page(void)
{
    // Inside a request function an allocation that may start I/O could wait on the queue
    // being served.
    gfp_t gfp = (current->bio_list ? GFP_NOIO : GFP_NOFS) | __GFP_NOWARN;
    struct page *page;

    page = alloc_page(gfp);
    if (page)
        return page;
    return alloc_page(gfp | GFP_ATOMIC);
}

// Before a range is zeroed behind the buffers' backs: no window of ub or its peer may keep
// bytes of it. A dirty window is written out first (its other bytes are still needed), so
// the zeros land after it. 0 when that write failed. The I/O thread only; may sleep.
static int drop_windows(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len)
{
    struct user_buffer *bufs[2] = {ub, ub->peer};

    for (struct user_buffer *b : bufs) {
        if (!b || !ub_overlaps(b, pos, len))
            continue;
        if (b->dirty) {
            if (flush_ub(file, b, 1) < 0)
                return 0;
        } else {
            empty_ub(b);
        }
    }
    return 1;
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, u32 size, int count)
{
    struct bio_vec bvec;
    struct page *page;

    if (file && file->f_op->fallocate && count > 0) {
        loff_t len = (loff_t)size * count;

        if (!drop_windows(file, ub, pos, len))
            return 0;
        if (vfs_fallocate(file, FALLOC_FL_ZERO_RANGE, pos, len) == 0)
            return 1;
        pr_err("ERROR: FALLOCATE FAILED!\n");
    }

    page = alloc_one_page();
    if (!page) {
        pr_err("ERROR: zeroBlock: Failed to allocate page!\n");
        return 0;
    }
    memset(page_address(page), 0, size);
    for (int i = 0; i < count; i++) {
        bvec.bv_page = page;
        bvec.bv_len = size;
        bvec.bv_offset = 0;
        if (bvec_to_file_f_op(1, file, ub, &bvec, pos) != (ssize_t)size) {
            __free_page(page);
            return 0;
        }
        pos += size;
    }
    __free_page(page);
    return 1;
}

struct user_buffer *pickUB(struct cow_session *cs, int rw, loff_t file_pos, u32 len,
                           struct user_buffer *ubread, struct user_buffer *ubwrite)
{
    (void)cs;
    if (rw)
        return ubwrite;
    if (ubwrite->pos != 0 && file_pos >= ubwrite->file_pos - ubwrite->pos &&
        file_pos + (loff_t)len <= ubwrite->file_pos)
        return ubwrite;
    return ubread;
}

static loff_t slot_offset(struct cow_session *cs, u64 slot)
{
    return (loff_t)((u64)cs->chunk_len * cs->blk_size * slot);
}

u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                 u64 blk, struct bio_vec *bvec)
{
    u64 chunk = blk / cs->chunk_len;
    u64 chunkoff = blk % cs->chunk_len;
    struct extent_node *en;
    loff_t file_pos;

    en = extent_search(em, chunk);
    if (!en && rw) {
        u64 slot = *pos;

        if (!extent_add(em, chunk, slot)) {
            pr_err("ERROR: processBlocks: Failed to add extent %llu -> %llu \n", chunk, slot);
            return (u32)-1;
        }
        (*pos)++;
        if (!zeroBlocks(file, ubwrite, slot_offset(cs, slot), cs->blk_size, (int)cs->chunk_len)) {
            pr_err("ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", chunk, slot);
            return (u32)-1;
        }
        file_pos = slot_offset(cs, slot) + (loff_t)(chunkoff * cs->blk_size);
        return (u32)bvec_to_file_f_op(1, file, ubwrite, bvec, file_pos);
    }
    if (!en) {
        pr_err("ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", blk, (u64)rw,
               (s64)*pos);
        return (u32)-1;
    }
    file_pos = slot_offset(cs, en->value) + (loff_t)(chunkoff * cs->blk_size);
    return (u32)bvec_to_file_f_op(rw, file, pickUB(cs, rw, file_pos, bvec->bv_len, ubread, ubwrite),
                                  bvec, file_pos);
}

u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                  sector_t sector, struct bio_vec *bvec)
{
    u64 blk = ((u64)sector * 512) / cs->blk_size;
    u32 r;

    r = processBlock(cs, pos, ubread, ubwrite, em, file, rw, blk, bvec);
    if (r != cs->blk_size) {
        pr_err("ERROR: Failed to do IO on block, return value %d expected %d\n", (int)r,
               (int)bvec->bv_len);
        return 0;
    }
    return r;
}

u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                   sector_t sector, struct bio_vec *bvec)
{
    u32 per_block = cs->blk_size / 512;
    u32 pieces = bvec->bv_len / 512;
    u32 done = 0;

    for (u32 n = 0; n < pieces; n++) {
        u64 i = (u64)sector + n;
        u64 blk = (i * 512) / cs->blk_size;
        u64 offset = i % per_block;
        u64 chunk = blk / cs->chunk_len;
        u64 chunkoff = blk % cs->chunk_len;
        struct extent_node *en;
        struct bio_vec piece;
        loff_t file_pos;
        u64 slot;
        ssize_t r;

        en = extent_search(em, chunk);
        if (!en && rw) {
            slot = *pos;
            if (!extent_add(em, chunk, slot)) {
                pr_err("ERROR: processSectors: Failed to add extent %llu -> %llu\n", chunk, slot);
                return (u32)-1;
            }
            (*pos)++;
            if (!zeroBlocks(file, ubwrite, slot_offset(cs, slot), cs->blk_size,
                            (int)cs->chunk_len)) {
                pr_err("ERROR: processSectors: Failed to zero out extent %llu -> %llu\n", chunk,
                       slot);
                return (u32)-1;
            }
        } else if (!en) {
            pr_err("ERROR: READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", blk, (u64)rw,
                   (s64)*pos);
            return (u32)-1;
        } else {
            slot = en->value;
        }

        piece.bv_page = bvec->bv_page;
        piece.bv_len = 512;
        piece.bv_offset = bvec->bv_offset + done;
        file_pos =
            slot_offset(cs, slot) + (loff_t)(chunkoff * cs->blk_size) + (loff_t)(offset * 512);
        r = bvec_to_file_f_op(rw, file, pickUB(cs, rw, file_pos, 512, ubread, ubwrite), &piece,
                              file_pos);
        if (r != 512) {
            pr_err("ERROR: Failed to do IO on sector, return value %d\n", (int)r);
            return done;
        }
        done += 512;
    }
    return done;
}

u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                sector_t sector, struct bio_vec *bvec)
{
    if (((u64)sector * 512) % cs->blk_size == 0 && bvec->bv_len == cs->blk_size)
        return processBlocks(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
    return processSectors(cs, pos, ubread, ubwrite, em, file, rw, sector, bvec);
}

static int read_bio_stretches(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                              struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                              struct bio *bio);

void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio)
{
    struct bvec_iter iter;
    struct bio_vec bvec;
    u64 bytes = 0;
    int rw;

    if (!is_valid_session(cs)) {
        complete_unprocessed(bio);
        return;
    }
    // Only reads and writes carry data to move; the rest is not the backing file's business.
    if (bio_op(bio) != REQ_OP_READ && bio_op(bio) != REQ_OP_WRITE) {
        bio->bi_status = BLK_STS_NOTSUPP;
        bio_endio(bio);
        return;
    }
    rw = bio_data_dir(bio) == WRITE ? 1 : 0;
    if (!rw && read_bio_stretches(cs, pos, ubread, ubwrite, em, file, bio))
        return;

    bio_for_each_segment(bvec, bio, iter) {
        sector_t sector = bio->bi_iter.bi_sector + (sector_t)(bytes / 512);

        if (processBVEC(cs, pos, ubread, ubwrite, em, file, rw, sector, &bvec) != bvec.bv_len) {
            pr_err("ERROR: Failed to do file io!\n");
            invalidate_session(cs, VSK_ERR_FILE_IO);
            complete_unprocessed(bio);
            return;
        }
        bytes += bvec.bv_len;
    }
    bio_endio(bio);
}

// ---- Batched reads --------------------------------------------------------------------------

// A run of queued reads of consecutive whole blocks of one chunk, served with one file read.
struct read_run {
    struct bio_list bios; // taken off the queue, in queue order
    int n;                // bios in the run
    int max;              // the most it may hold: what the spare part and the chunk's rest hold
    u64 blk;              // its first block
    loff_t file_pos;      // the first block's file offset
    u64 spare;            // user address of the write buffer's spare part
};

// Whether bio is an op (REQ_OP_READ or REQ_OP_WRITE) of one whole aligned block in one
// segment, as processBIO would serve it with processBlocks; its block in *blk.
static int whole_block_io(struct cow_session *cs, struct bio *bio, enum req_opf op, u64 *blk)
{
    u64 byte = (u64)bio->bi_iter.bi_sector * 512;

    if (bio_op(bio) != op || bio->bi_iter.bi_size != cs->blk_size ||
        bio->bi_iter.bi_idx >= bio->bi_vcnt || bio_iovec(bio).bv_len != cs->blk_size ||
        byte % cs->blk_size)
        return 0;
    *blk = byte / cs->blk_size;
    return 1;
}

// Starts a run with bio when a read of it would fill the read buffer from the file, the
// session is served, and the spare part holds two blocks or more. 0: serve bio on its own.
static int read_run_start(struct cow_session *cs, struct user_buffer *ubread,
                          struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                          struct read_run *run, struct bio *bio)
{
    u32 bs = cs->blk_size;
    struct extent_node *en;
    loff_t file_pos;
    ssize_t spare;
    u64 blk, left;

    if (!whole_block_io(cs, bio, REQ_OP_READ, &blk) ||
        atomic_read(&cs->thread_info->io_threads_stop) || !is_valid_session(cs) || !file ||
        (!file->f_op->read && !file->f_op->read_iter))
        return 0;
    // Block by block, each of these reads is a fill of the one-block read buffer.
    if (ubread->size != (s32)bs || ubread->dirty || ubread->peer != ubwrite ||
        ubwrite->peer != ubread)
        return 0;
    spare = ub_spare(ubwrite, &run->spare);
    if (spare < 2 * (ssize_t)bs)
        return 0;
    en = extent_search(em, blk / cs->chunk_len);
    if (!en)
        return 0;
    file_pos = slot_offset(cs, en->value) + (loff_t)((blk % cs->chunk_len) * bs);
    if (ub_covers(ubread, file_pos, bs) || ub_overlaps(ubwrite, file_pos, bs))
        return 0;
    left = cs->chunk_len - blk % cs->chunk_len;
    run->max = (int)min((u64)spare / bs, left);
    if (run->max < 2)
        return 0;
    bio_list_init(&run->bios);
    bio_list_add(&run->bios, bio);
    run->n = 1;
    run->blk = blk;
    run->file_pos = file_pos;
    return 1;
}

// Whether bio, still queued, continues the run: the next block, in the same chunk, outside the
// write buffer's window (which a block-by-block pass would read or write out).
static int read_run_accepts(struct cow_session *cs, struct user_buffer *ubwrite,
                            struct read_run *run, struct bio *bio)
{
    u64 blk;

    return run->n < run->max && whole_block_io(cs, bio, REQ_OP_READ, &blk) &&
           blk == run->blk + run->n &&
           !ub_overlaps(ubwrite, run->file_pos + (loff_t)run->n * cs->blk_size, cs->blk_size);
}

// A bio off the queue under the thread's rules: completed unprocessed when the thread is
// stopping or the session in error, else processed. The I/O thread only, no lock held; may
// sleep.
static void serve_bio(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                      struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                      struct bio *bio)
{
    if (atomic_read(&cs->thread_info->io_threads_stop) || is_error(cs))
        complete_unprocessed(bio);
    else
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
}

// One file read of the whole run into the spare part, each block copied out of it, and the
// read buffer left holding the last block; then each bio completes as it would have alone.
// When any step fails (nothing is logged), the run is served again bio by bio, which finds
// the failing block and logs what it always logs.
static void processReadRun(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                           struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                           struct read_run *run)
{
    ssize_t len = (ssize_t)run->n * cs->blk_size;
    struct bio_vec bv;
    struct bio *bio;
    int ok, i = 0;

    ok = buf_read_quiet(file, (void __user *)(uintptr_t)run->spare, run->file_pos, len) == len;
    for (bio = run->bios.head; ok && bio; bio = bio->bi_next, i++) {
        bv = bio_iovec(bio);
        ok = bvec_from_user(&bv, run->spare + (u64)i * cs->blk_size) == 0;
    }
    if (ok) {
        bv = bio_iovec(run->bios.tail);
        ok = ub_fill_bvec(ubread, &bv, run->file_pos + len - cs->blk_size) == 0;
    }
    // The first bio passed the thread's checks when the run started; each later one is checked
    // once the one before it has completed, as the loop would check it.
    bio = bio_list_pop(&run->bios);
    if (ok)
        bio_endio(bio);
    else
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
    while ((bio = bio_list_pop(&run->bios))) {
        if (!ok)
            serve_bio(cs, pos, ubread, ubwrite, em, file, bio);
        else if (atomic_read(&cs->thread_info->io_threads_stop) || !is_valid_session(cs))
            complete_unprocessed(bio);
        else
            bio_endio(bio);
    }
}

// Serves, from it on, a stretch of bio's blocks from blk within one chunk with one file read
// into the write buffer's spare part, when a one-by-one pass would fill the read buffer from
// the file for each of them (as for a run of queued reads); the read buffer is left holding
// the stretch's last block. The blocks served, or 0 (nothing logged) when the stretch is
// shorter than two blocks or a step failed: the caller then serves the block the usual way.
static int read_stretch(struct cow_session *cs, struct user_buffer *ubread,
                        struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                        struct bio *bio, struct bvec_iter it, u64 blk)
{
    u32 bs = cs->blk_size;
    struct extent_node *en;
    struct bio_vec bv;
    loff_t file_pos;
    u64 max, spare_addr;
    ssize_t spare;
    int n, i;

    if (!file || (!file->f_op->read && !file->f_op->read_iter) || ubread->size != (s32)bs ||
        ubread->dirty || ubread->peer != ubwrite || ubwrite->peer != ubread)
        return 0;
    spare = ub_spare(ubwrite, &spare_addr);
    max = min3((u64)(spare > 0 ? spare : 0) / bs, cs->chunk_len - blk % cs->chunk_len,
               (u64)(it.bi_size / bs));
    if (max < 2)
        return 0;
    en = extent_search(em, blk / cs->chunk_len);
    if (!en)
        return 0;
    file_pos = slot_offset(cs, en->value) + (loff_t)((blk % cs->chunk_len) * bs);
    if (ub_covers(ubread, file_pos, bs))
        return 0;
    for (n = 0; (u64)n < max && !ub_overlaps(ubwrite, file_pos + (loff_t)n * bs, bs); n++)
        ;
    if (n < 2)
        return 0;
    if (buf_read_quiet(file, (void __user *)(uintptr_t)spare_addr, file_pos, (ssize_t)n * bs) !=
        (ssize_t)n * bs)
        return 0;
    for (i = 0; i < n; i++) {
        bv = bio_iter_iovec(bio, it);
        if (bvec_from_user(&bv, spare_addr + (u64)i * bs))
            return 0;
        if (i + 1 < n)
            bio_advance_iter(bio, &it, bs);
    }
    if (ub_fill_bvec(ubread, &bv, file_pos + (loff_t)(n - 1) * bs))
        return 0;
    return n;
}

// A read of several whole aligned blocks (a run of saved blocks the snapshot device queued
// as one request): its stretches within one chunk are read with one file read each
// (read_stretch), any other block as processBIO serves it, with processBIO's lines and
// completion. 0 when bio is no such read (processBIO serves it segment by segment).
static int read_bio_stretches(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                              struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                              struct bio *bio)
{
    u64 byte = (u64)bio->bi_iter.bi_sector * 512;
    u32 bs = cs->blk_size;
    struct bvec_iter it;
    struct bio_vec bv;
    u64 blk;
    int n;

    if (bio->bi_iter.bi_size <= bs || byte % bs)
        return 0;
    bio_for_each_segment(bv, bio, it)
        if (bv.bv_len != bs)
            return 0;
    blk = byte / bs;
    it = bio->bi_iter;
    while (it.bi_size) {
        n = read_stretch(cs, ubread, ubwrite, em, file, bio, it, blk);
        if (!n) {
            bv = bio_iter_iovec(bio, it);
            if (processBVEC(cs, pos, ubread, ubwrite, em, file, 0, (sector_t)(blk * bs / 512),
                            &bv) != bv.bv_len) {
                pr_err("ERROR: Failed to do file io!\n");
                invalidate_session(cs, VSK_ERR_FILE_IO);
                complete_unprocessed(bio);
                return 1;
            }
            n = 1;
        }
        bio_advance_iter(bio, &it, (unsigned int)n * bs);
        blk += (u64)n;
    }
    bio_endio(bio);
    return 1;
}

// ---- Batched writes -------------------------------------------------------------------------

// Most queued writes one batch takes, and most new slots it maps.
#define WRITE_BATCH_MAX 256
#define WRITE_BATCH_SLOTS 16
// Most blocks a chunk has (131072 bytes of 512-byte blocks).
#define WRITE_BATCH_CHUNK_BLOCKS 256

// Queued writes of whole blocks taken together, and the chunks without a slot they write.
struct write_batch {
    struct bio_list bios; // taken off the queue, in queue order
    int n;                // bios in the batch
    // New chunks in the order of their first write: chunks[i] gets slot first_slot + i when
    // that write is served, as processBlock would map it.
    int nslots;
    u64 first_slot;
    int mapped; // new chunks mapped so far
    int zeroed; // new slots from 0 on zeroed (or left unzeroed, being written whole)
    u64 chunks[WRITE_BATCH_SLOTS];
    // The blocks of each new chunk that a write of the batch covers, and how many they are.
    unsigned long covered[WRITE_BATCH_SLOTS][BITS_TO_LONGS(WRITE_BATCH_CHUNK_BLOCKS)];
    u32 ncovered[WRITE_BATCH_SLOTS];
};

// The index of chunk among the batch's new chunks, or -1.
static int write_batch_find(struct write_batch *wb, u64 chunk)
{
    for (int i = 0; i < wb->nslots; i++)
        if (wb->chunks[i] == chunk)
            return i;
    return -1;
}

// Makes room in the batch for a write of block blk: notes its chunk when it has no slot yet
// and the block as covered. 0 when the write cannot join: the batch holds as many new chunks
// as it may.
static int write_batch_add(struct cow_session *cs, struct extent_map *em, struct write_batch *wb,
                           u64 blk)
{
    u64 chunk = blk / cs->chunk_len;
    int i;

    if (extent_search(em, chunk))
        return 1;
    i = write_batch_find(wb, chunk);
    if (i < 0) {
        if (wb->nslots == WRITE_BATCH_SLOTS)
            return 0;
        i = wb->nslots++;
        wb->chunks[i] = chunk;
        memset(wb->covered[i], 0, sizeof(wb->covered[i]));
        wb->ncovered[i] = 0;
    }
    if (!__test_and_set_bit((long)(blk % cs->chunk_len), wb->covered[i]))
        wb->ncovered[i]++;
    return 1;
}

// Starts a batch with bio when it writes a whole block and the session is served. 0: serve
// bio on its own.
static int write_batch_start(struct cow_session *cs, u64 *pos, struct extent_map *em,
                             struct file *file, struct write_batch *wb, struct bio *bio)
{
    u64 blk;

    if (!whole_block_io(cs, bio, REQ_OP_WRITE, &blk) || cs->chunk_len > WRITE_BATCH_CHUNK_BLOCKS ||
        atomic_read(&cs->thread_info->io_threads_stop) || !is_valid_session(cs) || !file)
        return 0;
    bio_list_init(&wb->bios);
    wb->n = 0;
    wb->nslots = 0;
    wb->first_slot = *pos;
    wb->mapped = 0;
    wb->zeroed = 0;
    if (!write_batch_add(cs, em, wb, blk))
        return 0;
    bio_list_add(&wb->bios, bio);
    wb->n = 1;
    return 1;
}

// The first write to new chunk i is served: maps it to the next slot, then zeroes, with one
// transfer, the new slots from it on up to the next one the batch writes whole (which is not
// zeroed at all). 0 after processBlocks' lines when either failed.
static int write_batch_map(struct cow_session *cs, u64 *pos, struct user_buffer *ubwrite,
                           struct extent_map *em, struct file *file, struct write_batch *wb, int i)
{
    u64 slot = *pos;
    int end = i;

    if (!extent_add(em, wb->chunks[i], slot)) {
        pr_err("ERROR: processBlocks: Failed to add extent %llu -> %llu \n", wb->chunks[i], slot);
        return 0;
    }
    (*pos)++;
    wb->mapped++;
    if (i < wb->zeroed)
        return 1;
    while (end < wb->nslots && wb->ncovered[end] != cs->chunk_len)
        end++;
    wb->zeroed = end > i ? end : i + 1;
    if (end == i || zeroBlocks(file, ubwrite, slot_offset(cs, slot), cs->blk_size,
                               (int)(cs->chunk_len * (u64)(end - i))))
        return 1;
    pr_err("ERROR: processBlocks: Failed to zero out extent %llu -> %llu\n", wb->chunks[i], slot);
    return 0;
}

// Serves the batch in queue order, each bio as serve_bio would. A new chunk is mapped right
// before its first write, and its slot zeroed then (or not, when written whole), so the map,
// the slot counter, the file and the log come out as a bio-by-bio pass would leave them. The
// I/O thread only, no lock held; may sleep.
static void processWriteBatch(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                              struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                              struct write_batch *wb)
{
    struct bio *bio;
    u64 blk = 0; // every bio of a batch passed whole_block_io when it joined
    int i;

    while ((bio = bio_list_pop(&wb->bios))) {
        if (atomic_read(&cs->thread_info->io_threads_stop) || !is_valid_session(cs)) {
            complete_unprocessed(bio);
            continue;
        }
        whole_block_io(cs, bio, REQ_OP_WRITE, &blk);
        if (!extent_search(em, blk / cs->chunk_len)) {
            i = write_batch_find(wb, blk / cs->chunk_len);
            // New chunks are met in the order they were noted: i is the next to map.
            if (i != wb->mapped || !write_batch_map(cs, pos, ubwrite, em, file, wb, i)) {
                pr_err("ERROR: Failed to do IO on block, return value %d expected %d\n", -1,
                       (int)cs->blk_size);
                pr_err("ERROR: Failed to do file io!\n");
                invalidate_session(cs, VSK_ERR_FILE_IO);
                complete_unprocessed(bio);
                continue;
            }
        }
        processBIO(cs, pos, ubread, ubwrite, em, file, bio);
    }
}

int serveQueue(struct cow_session *cs, struct io_thread *iot, u64 *pos, struct user_buffer *ubread,
               struct user_buffer *ubwrite, struct extent_map *em, struct file *file)
{
    struct io_thread_info *ti = cs->thread_info;
    struct write_batch wb;
    struct read_run run;
    struct bio *bio;
    u64 blk;

    bio = take_bio(ti, iot);
    if (!bio)
        return 0;
    dec_bio_page_state(bio);
    if (write_batch_start(cs, pos, em, file, &wb, bio)) {
        // Only what is queued already joins: the thread never waits for a batch to grow.
        while (wb.n < WRITE_BATCH_MAX && (bio = peek_bio(ti, iot)) &&
               whole_block_io(cs, bio, REQ_OP_WRITE, &blk) && write_batch_add(cs, em, &wb, blk)) {
            bio = take_bio(ti, iot); // the one peeked at: nobody else takes bios off
            dec_bio_page_state(bio);
            bio_list_add(&wb.bios, bio);
            wb.n++;
        }
        processWriteBatch(cs, pos, ubread, ubwrite, em, file, &wb);
        return wb.n;
    }
    if (!read_run_start(cs, ubread, ubwrite, em, file, &run, bio)) {
        serve_bio(cs, pos, ubread, ubwrite, em, file, bio);
        return 1;
    }
    // Only what is queued already joins: the thread never waits for a run to grow.
    while ((bio = peek_bio(ti, iot)) && read_run_accepts(cs, ubwrite, &run, bio)) {
        bio = take_bio(ti, iot); // the one peeked at: nobody else takes bios off
        dec_bio_page_state(bio);
        bio_list_add(&run.bios, bio);
        run.n++;
    }
    if (run.n == 1)
        serve_bio(cs, pos, ubread, ubwrite, em, file, bio_list_pop(&run.bios));
    else
        processReadRun(cs, pos, ubread, ubwrite, em, file, &run);
    return run.n;
}
