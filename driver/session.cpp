// Unit session: records, counts, registry, creation. See session.h for the rules and the
// decisions.
#include "session.h"
#include "vsk_log.h"

#include <linux/blkdev.h>
#include <linux/kdev_t.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/err.h>

#include "chunk.h"
#include "clone.h"
#include "cow.h"
#include "cow_io.h"
#include "mrf.h"
#include <vsk/vskdriver.h>

// ---- Records -------------------------------------------------------------------------------

struct cow_session *alloc_cow_session(void)
{
    struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);

    if (cs)
        spin_lock_init(&cs->claim_lock);
    return cs;
}

// A new record is unlinked and has started at 0, which is how put_unlisted_cts recognises one that
// still belongs to its session.
struct ct_session *alloc_cts_session(void)
{
    struct ct_session *cts = (struct ct_session *)kzalloc(sizeof(*cts), GFP_KERNEL);

    if (cts)
        INIT_LIST_HEAD(&cts->list);
    return cts;
}

int drain_io_thread(struct io_thread *iot)
{
    struct bio_list left;
    struct bio *bio;
    int n = 0;

    if (!iot)
        return 0;
    // No producer or consumer is left, but take the queue in one step all the same: the
    // completions run outside any lock.
    left = iot->bio_list;
    bio_list_init(&iot->bio_list);
    iot->closed = 1;
    atomic_set(&iot->bio_list_count, 0);
    while ((bio = bio_list_pop(&left))) {
        dec_bio_page_state(bio);
        bio_io_error(bio);
        n++;
    }
    return n;
}

// Releases the one slot in use. The slot is nulled afterwards, so a second call, or a call from
// new_io_threads before a thread was stored, does nothing.
void free_io_threads(struct io_thread **io_threads)
{
    if (!io_threads || !io_threads[0])
        return;
    drain_io_thread(io_threads[0]);
    kfree(io_threads[0]);
    io_threads[0] = NULL;
}

// A tracking record that no start listed is referred to by its creating session alone: it
// goes with the session, its mapping and smrf reference first. No lock held; may sleep.
static void put_unlisted_cts(struct ct_session *cts)
{
    // Once start_cts has set started, the record outlives its session and stop_all_cts frees it.
    // The flag is read from the record itself, so the record must still exist when its session is
    // put.
    if (!cts || atomic_read(&cts->started))
        return;
    if (cts->smrf) {
        // The mapping goes before the reference: put_smrf refuses to free a record that is still
        // mapped.
        if (atomic_read(&cts->mapped))
            unset_mrf(cts->smrf);
        put_smrf(cts->smrf);
    }
    kfree(cts);
}

void put_cow_session(struct cow_session *cs)
{
    if (!cs) {
        pr_err("ERROR: %s: cs == NULL!\n", "put_cow_session");
        return;
    }
    kfree(cs->errorMsg);
    if (cs->thread_info) {
        free_io_threads(cs->thread_info->io_threads);
        kfree(cs->thread_info);
    }
    kfree(cs->snap_info);
    kfree(cs->other_info);
    put_unlisted_cts(cs->cts);
    if (cs->smrf)
        put_smrf(cs->smrf);
    free_spbm(cs->copying);
    free_spbm(cs->cowed);
    free_spbm(cs->reading);
    free_extent_map(cs->em);
    if (cs->bdev)
        blkdev_put(cs->bdev, FMODE_READ);
    kfree(cs);
}

// ---- Counts and flags ----------------------------------------------------------------------

// Where a stop waits for a session's last user (wait_for_no_users). Module-wide rather than
// per session: the stopper may release the session as soon as it sees no user, while the
// last user is still on its way to the wake-up.
static DECLARE_WAIT_QUEUE_HEAD(cs_users_wait);

void inc_users(struct cow_session *cs)
{
    unsigned long flags;

    // Interrupts are disabled because counts are also dropped from completion context, which could
    // otherwise interrupt a holder of this lock on the same CPU and spin forever.
    spin_lock_irqsave(&cs->users_lock, flags);
    cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs)
{
    unsigned long flags;
    bool wake;

    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->cs_users)
        cs->cs_users--;
    // Only a stop waits, and it raises sd before it looks at the count under this lock.
    wake = !cs->cs_users && atomic_read(&cs->sd);
    spin_unlock_irqrestore(&cs->users_lock, flags);
    if (wake)
        wake_up_all(&cs_users_wait);
}

void wait_for_no_users(struct cow_session *cs)
{
    might_sleep();
    wait_event(cs_users_wait, !get_users(cs));
}

// Reading under users_lock is what makes the wait in stop_cow_session reliable. A count taken by
// get_valid_session_node or inc_valid_users is either already visible here, or its lock section
// comes later and finds sd raised.
u64 get_users(struct cow_session *cs)
{
    unsigned long flags;
    u64 users;

    spin_lock_irqsave(&cs->users_lock, flags);
    users = cs->cs_users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users;
}

void set_close_files(struct cow_session *cs)
{
    atomic_inc(&cs->close_files);
}

// Reduces the counter to 0 or 1, so repeated calls of set_close_files make no difference to the
// caller.
int close_files(struct cow_session *cs)
{
    return atomic_read(&cs->close_files) ? 1 : 0;
}

int is_error(struct cow_session *cs)
{
    return atomic_read(&cs->error) ? 1 : 0;
}

int is_shutdown(struct cow_session *cs)
{
    return atomic_read(&cs->sd) ? 1 : 0;
}

// The two flags are read without a lock, so the answer can be out of date at once. To act on it,
// take a count in the same users_lock section, as inc_valid_users does.
int is_valid_session(struct cow_session *cs)
{
    return !atomic_read(&cs->sd) && !atomic_read(&cs->error);
}

void invalidate_session(struct cow_session *cs, const char *errorMsg)
{
    size_t i;

    if (!cs || atomic_read(&cs->error))
        return;
    if (atomic_xchg(&cs->error, 1) != 0)
        return;
    // Byte by byte with single stores: a reader may look at the text meanwhile. The last
    // byte of the zero-filled buffer is never written, so the text stays terminated.
    if (cs->errorMsg && errorMsg)
        for (i = 0; i < COW_ERROR_MSG_LEN - 1 && errorMsg[i]; i++)
            WRITE_ONCE(cs->errorMsg[i], errorMsg[i]);
    // Writes asleep on the session's blocks pass it over from now on.
    cow_wake_all_waiters();
}

void cts_set_error(struct ct_session *cts)
{
    if (!cts)
        return;
    pr_info("INFO: CTS has been disabled %d.%d[%llu+%llu]\n", cts->major, cts->first_minor,
            (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
    atomic_set(&cts->missed_write, 1);
}

void cts_clear_error(struct ct_session *cts)
{
    if (cts)
        atomic_set(&cts->missed_write, 0);
}

// Copies the region that identifies the record and resets its state flags. The hook fields smrf
// and mapped are left to attach_cts.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts)
{
    if (!cs || !cts)
        return;
    cts->dev = cs->dev;
    cts->major = cs->major;
    cts->first_minor = cs->first_minor;
    cts->start_sect = cs->part.start_sect;
    cts->nr_sects = cs->part.nr_sects;
    atomic_set(&cts->missed_write, 0);
    atomic_set(&cts->started, 0);
    atomic_set(&cts->reset, 0);
}

void start_cts(struct ct_session *cts)
{
    lockdep_assert_held_exclusive(&session_walk_lock);
    if (atomic_read(&cts->started))
        return;
    if (!atomic_read(&cts->reset))
        list_add_tail(&cts->list, &ct_list_head);
    atomic_set(&cts->started, 1);
}

int is_tlm_process(void)
{
    char comm[TASK_COMM_LEN];

    get_task_comm(comm, current);
    // Three characters are compared, so any task name beginning with them matches. The name is
    // that of the current task, which means the caller in process context but an unrelated task in
    // an interrupt.
    return strncmp(comm, "tlm", 3) == 0;
}

// ---- Region matching -----------------------------------------------------------------------

// Sectors a request covers; a partial last sector counts.
static sector_t bio_sectors_covered(struct bio *bio)
{
    // Rounds up: 4096 bytes give 8 sectors, 513 give 2 and 0 give 0. The cast widens the size
    // first, so that adding 511 cannot overflow 32 bits.
    return ((sector_t)bio->bi_iter.bi_size + 511) >> 9;
}

// Whether the bio touches [start, start + len) on the given whole disk. Sectors are counted from
// the start of the disk, not of a partition. A null bio or one without a disk never matches.
int region_match_bio(struct bio *bio, int major, int first_minor, sector_t start, sector_t len)
{
    sector_t first, n;

    if (!bio || !bio->bi_disk)
        return 0;
    if (bio->bi_disk->major != major || bio->bi_disk->first_minor != first_minor)
        return 0;
    first = bio->bi_iter.bi_sector;
    n = bio_sectors_covered(bio);
    // A request without data covers no sector, so it is matched by its start position alone.
    if (!n)
        return first >= start && first - start < len;
    // Overlap of [first, first + n) with [start, start + len), written without sums that
    // could wrap.
    if (first >= start)
        return first - start < len;
    // For a region starting at 2048, a bio at 2040 with 16 sectors matches (8 < 16), while one
    // with 8 sectors ends just before the region and does not (8 < 8 is false).
    return start - first < n && len > 0;
}

// Cuts the bio to the region and returns 1, or returns 0 with both outputs zero when nothing is
// left. The disk is not compared, so match the bio first.
int region_clip_bio(struct bio *bio, sector_t start, sector_t len, sector_t *first, sector_t *count)
{
    sector_t s = bio->bi_iter.bi_sector, n = bio_sectors_covered(bio);
    sector_t lo, hi;

    *first = 0;
    *count = 0;
    // A bio at 2040 with 16 sectors against the region 2048 + 1000 gives lo = 2048 and hi = 2056,
    // so 8 sectors from 2048.
    lo = s > start ? s : start;
    hi = (s + n < start + len) ? s + n : start + len;
    if (hi <= lo)
        return 0;
    *first = lo;
    *count = hi - lo;
    return 1;
}

// Major and first minor name the whole disk, which its partitions share; it is the sector range
// that tells sessions on different partitions apart.
int cs_match_bio(struct cow_session *cs, struct bio *bio)
{
    return region_match_bio(bio, cs->major, cs->first_minor, cs->part.start_sect,
                            cs->part.nr_sects);
}

int cts_match_bio(struct ct_session *cts, struct bio *bio)
{
    return region_match_bio(bio, cts->major, cts->first_minor, cts->start_sect, cts->nr_sects);
}

// ---- Registry ------------------------------------------------------------------------------

void session_list_write_lock(void)
{
    down(&session_list_lock);
    down_write(&session_walk_lock);
}

void session_list_write_unlock(void)
{
    up_write(&session_walk_lock);
    up(&session_list_lock);
}

void __session_list_del(struct cow_session *cs)
{
    down_write(&session_walk_lock);
    list_del_init(&cs->list);
    up_write(&session_walk_lock);
}

void session_list_del(struct cow_session *cs)
{
    down(&session_list_lock);
    __session_list_del(cs);
    up(&session_list_lock);
}

struct cow_session *get_cow_session_by_id(int id)
{
    struct cow_session *cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->clone_id == id)
            return cs;
    }
    return NULL;
}

// A node (GFP_NOIO, tried twice), or null. May sleep.
static struct session_node *alloc_session_node(void)
{
    struct session_node *cn;

    cn = (struct session_node *)kmalloc(sizeof(*cn), GFP_NOIO);
    if (!cn)
        cn = (struct session_node *)kmalloc(sizeof(*cn), GFP_NOIO);
    return cn;
}

// Counts the session whatever its state, unlike get_valid_session_node. The count follows the
// allocation, so a failure leaves nothing to undo.
struct session_node *get_session_node(struct cow_session *cs)
{
    struct session_node *cn = alloc_session_node();

    if (!cn)
        return NULL;
    inc_users(cs);
    cn->cs = cs;
    INIT_LIST_HEAD(&cn->list);
    return cn;
}

// Returns null for two reasons, and nomem tells them apart: 1 when memory ran out, 0 when the
// session is stopping or in error.
struct session_node *get_valid_session_node(struct cow_session *cs, int *nomem)
{
    struct session_node *cn;
    unsigned long flags;
    int valid;

    if (nomem)
        *nomem = 0;
    // Allocated before the lock is taken, since the allocation may sleep and a spin lock holder
    // must not.
    cn = alloc_session_node();
    if (!cn) {
        if (nomem)
            *nomem = 1;
        return NULL;
    }
    // The test and the count in one section of the lock through which stop reads the count
    // after raising sd (session.h, "Taking a count").
    spin_lock_irqsave(&cs->users_lock, flags);
    valid = is_valid_session(cs);
    if (valid)
        cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    if (!valid) {
        kfree(cn);
        return NULL;
    }
    cn->cs = cs;
    INIT_LIST_HEAD(&cn->list);
    return cn;
}

// The same test and count as get_valid_session_node, but without a node. On a nonzero result the
// caller owes a dec_users; on 0 nothing was counted.
int inc_valid_users(struct cow_session *cs)
{
    unsigned long flags;
    int valid;

    spin_lock_irqsave(&cs->users_lock, flags);
    valid = is_valid_session(cs);
    if (valid)
        cs->cs_users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return valid;
}

// The node must already be off its list. Once the count is dropped, a waiting stop_cow_session may
// finish and the session be freed, so cn->cs must not be used after dec_users.
void put_session_node(struct session_node *cn)
{
    dec_users(cn->cs);
    kfree(cn);
}

u64 get_cow_sessions(struct bio *bio, struct list_head *lh)
{
    struct cow_session *cs;
    struct session_node *cn;
    u64 n = 0;
    int nomem;

    list_for_each_entry(cs, &session_list_head, list) {
        if (!cs_match_bio(cs, bio) || !is_valid_session(cs))
            continue;
        cn = get_valid_session_node(cs, &nomem);
        if (!cn) {
            if (nomem)
                pr_err("ERROR: Could not allocate session node!\n");
            continue;
        }
        list_add_tail(&cn->list, lh);
        n++;
    }
    return n;
}

u64 count_cow_sessions(struct bio *bio)
{
    struct cow_session *cs;
    u64 n = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs_match_bio(cs, bio) && is_valid_session(cs))
            n++;
    }
    return n;
}

void put_cow_sessions(struct list_head *lh)
{
    struct session_node *cn, *tmp;

    list_for_each_entry_safe(cn, tmp, lh, list) {
        list_del(&cn->list);
        put_session_node(cn);
    }
    INIT_LIST_HEAD(lh);
}

struct ct_session *get_cts_session_bio(struct bio *bio)
{
    struct ct_session *cts;

    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts_match_bio(cts, bio))
            return atomic_read(&cts->missed_write) ? NULL : cts;
    }
    return NULL;
}

struct ct_session *get_cts_session_cs(struct cow_session *cs)
{
    struct ct_session *cts;

    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->major == cs->major && cts->first_minor == cs->first_minor &&
            cts->start_sect == cs->part.start_sect && cts->nr_sects == cs->part.nr_sects)
            return cts;
    }
    return NULL;
}

int get_all_sessions(struct list_head *lh)
{
    struct cow_session *cs;
    struct session_node *cn;
    int n = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        cn = get_session_node(cs);
        if (!cn) {
            pr_err("ERROR: Could not allocate session node!\n");
            continue;
        }
        list_add_tail(&cn->list, lh);
        n++;
    }
    return n;
}

struct cow_session *get_cow_session(struct bio *bio)
{
    struct cow_session *cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs_match_bio(cs, bio) && !is_error(cs))
            return cs;
    }
    return NULL;
}

int get_cow_session_count(void)
{
    struct cow_session *cs;
    int n = 0;

    list_for_each_entry(cs, &session_list_head, list)
        n++;
    return n;
}

// ---- Whole-list operations -----------------------------------------------------------------

int any_cts_has_error(void)
{
    struct ct_session *cts;
    int found = 0;

    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (atomic_read(&cts->started) && atomic_read(&cts->missed_write)) {
            found = 1;
            break;
        }
    }
    up(&session_list_lock);
    return found;
}

void error_all_cts(void)
{
    struct ct_session *cts;

    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (atomic_read(&cts->started))
            cts_set_error(cts);
    }
    up(&session_list_lock);
}

void clear_all_cts(void)
{
    struct cow_session *cs;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->cts)
            atomic_set(&cs->cts->missed_write, 1);
    }
    up(&session_list_lock);
}

void stop_all_cts(void)
{
    struct ct_session *cts, *tmp;
    LIST_HEAD(gone);

    // workLock keeps the list as it is (every insertion holds it); unset_mrf sleeps and
    // waits for writes that may hold session_list_lock, so it runs outside that lock.
    list_for_each_entry(cts, &ct_list_head, list) {
        if (atomic_read(&cts->mapped) && cts->smrf) {
            unset_mrf(cts->smrf);
            atomic_set(&cts->mapped, 0);
        }
    }
    session_list_write_lock();
    list_splice_init(&ct_list_head, &gone);
    session_list_write_unlock();
    // Queued change records point to their tracking records.
    shutdown_flush_changed_recores();
    list_for_each_entry_safe(cts, tmp, &gone, list) {
        list_del(&cts->list);
        if (cts->smrf)
            put_smrf(cts->smrf);
        kfree(cts);
    }
}

void stop_all_cow_sessions(void)
{
    struct cow_session *cs;

    list_for_each_entry(cs, &session_list_head, list)
        stop_cow_session(cs);
}

void put_all_cow_sessions(void)
{
    struct cow_session *cs, *tmp;

    list_for_each_entry_safe(cs, tmp, &session_list_head, list) {
        session_list_del(cs);
        put_cow_session(cs);
    }
}

// ---- Creation ------------------------------------------------------------------------------

void lock_bdev(struct block_device *bdev)
{
    // freeze_bdev and thaw_bdev take the same mutex, so no freeze can begin or end while it is
    // held. It must be released before start_cow_session freezes the device, or that call would
    // deadlock.
    mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void unlock_bdev(struct block_device *bdev)
{
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

int new_io_threads(struct io_thread **io_threads)
{
    struct io_thread *iot;

    iot = (struct io_thread *)kzalloc(sizeof(*iot), GFP_KERNEL);
    if (!iot) {
        pr_err("ERROR: Failed to alloc %dth iothread\n", 0);
        free_io_threads(io_threads);
        return 0;
    }
    atomic_set(&iot->started, 0);
    atomic_set(&iot->bio_list_count, 0);
    init_waitqueue_head(&iot->io_wait);
    init_waitqueue_head(&iot->queue_wait);
    spin_lock_init(&iot->bio_list_lock);
    iot->thread_pos = 0;
    bio_list_init(&iot->bio_list);
    iot->closed = 0;
    io_threads[0] = iot;
    return 1;
}

// Copies a text field of the start request, which need not be terminated: at most the
// source field and one byte less than the destination, always terminated.
static void copy_request_text(char *dst, size_t dst_len, const char *src, size_t src_len)
{
    // Never looks past the source field, even without a terminator. With a 4-byte destination,
    // "abcdef" becomes "abc" and the terminator. dst_len must be at least 1.
    size_t n = strnlen(src, src_len);

    if (n > dst_len - 1)
        n = dst_len - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Finds, repairs or creates the tracking record of cs's region (step 20 of creation). 0, or
// -1 when a new record cannot be allocated. Called with workLock held. May sleep.
static int attach_cts(struct cow_session *cs, int major, int minor)
{
    struct ct_session *cts = get_cts_session_cs(cs);

    if (cts && cts->smrf == cs->smrf) {
        cs->cts = cts;
        return 0;
    }
    if (cts) {
        pr_info("INFO: Found old chage tracking with stale smrf!\n");
        pr_info("INFO: Attempting to unmapp stale smrf!\n");
        // Only a mapping the record holds is given back: dropping one it does not hold could
        // restore the original request function under a live session.
        if (atomic_read(&cts->mapped))
            unset_mrf(cts->smrf);
        put_smrf(cts->smrf);
        cts_set_error(cts);
        cts->smrf = cs->smrf;
        grab_smrf(cs->smrf);
        atomic_set(&cts->mapped, 0);
        cs->cts = cts;
        cs->cts_repaired = 1;
        return 0;
    }
    cts = alloc_cts_session();
    if (!cts) {
        pr_err("ERROR: could not create new change tracking session for device:(%d,%d).\n", major,
               minor);
        return -1;
    }
    populate_cts_cs(cs, cts);
    cts->smrf = cs->smrf;
    grab_smrf(cs->smrf);
    atomic_set(&cts->mapped, 0);
    cs->cts = cts;
    return 0;
}

struct cow_session *new_cow_session(struct snap_shot_request *ssr)
{
    int major = ssr->major, minor = ssr->minor;
    struct block_device *bdev;
    struct super_block *sb;
    struct cow_session *cs;
    struct gendisk *disk;
    u32 blk_size;
    u64 bits;
    int slot;
    dev_t dev;

    slot = next_replica();
    // Numbers out of their fields are cut to them rather than bleeding into each other.
    dev = MKDEV((unsigned int)major & 0xfff, (unsigned int)minor & 0xfffff);

    // The session holds the device open for its life (put_cow_session closes it): its disk is
    // known only while it is open, and a mount's open may go while the session lives.
    // blkdev_get drops the bdget reference when the open fails.
    bdev = bdget(dev);
    if (bdev && blkdev_get(bdev, FMODE_READ, NULL))
        bdev = NULL;
    if (!bdev) {
        pr_err("ERROR: could not get block device info for (%d,%d).\n", major, minor);
        pr_err("ERROR: please check that the device (%d,%d) is mounted!\n", major, minor);
        return NULL;
    }
    lock_bdev(bdev);
    sb = get_super(bdev);
    if (!sb || !sb->s_blocksize) {
        if (sb)
            drop_super(sb);
        unlock_bdev(bdev);
        pr_err("ERROR: please check that the device (%d,%d) is mounted!\n", major, minor);
        goto err_put_bdev;
    }
    blk_size = (u32)sb->s_blocksize;
    drop_super(sb);
    unlock_bdev(bdev);

    cs = alloc_cow_session();
    if (!cs) {
        pr_err("ERROR: could not allocate new cow session for (%d,%d).\n", major, minor);
        goto err_put_bdev;
    }
    cs->errorMsg = (char *)kzalloc(COW_ERROR_MSG_LEN, GFP_KERNEL);
    if (!cs->errorMsg) {
        pr_err("ERROR: could not allocate error message storage!\n");
        goto err_put_cs;
    }
    cs->thread_info = (struct io_thread_info *)kzalloc(sizeof(struct io_thread_info), GFP_KERNEL);
    if (!cs->thread_info) {
        pr_err("ERROR: cound not allocate thread info storage for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }
    cs->snap_info = (struct snap_info *)kzalloc(sizeof(struct snap_info), GFP_KERNEL);
    if (!cs->snap_info) {
        pr_err("ERROR: could not allocate snap info storage for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }
    cs->other_info = (struct other_info *)kzalloc(sizeof(struct other_info), GFP_KERNEL);
    if (!cs->other_info) {
        pr_err("ERROR: could not allocate other info storage for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }

    disk = bdev->bd_disk;
    if (bdev->bd_part) {
        cs->part = *bdev->bd_part;
    } else if (disk) {
        cs->part = disk->part0;
    } else {
        pr_err("ERROR: could not get disk capacity from the disk for (%d,%d).\n", major, minor);
        pr_err("ERROR: please check that the device (%d,%d) is mounted!\n", major, minor);
        goto err_put_cs;
    }
    cs->dev = dev;
    cs->major = disk ? disk->major : 0;
    cs->first_minor = disk ? disk->first_minor : 0;
    cs->bdev = bdev;
    cs->blk_size = blk_size;
    cs->chunk_len = 131072 / blk_size;

    // A device that went offline has no disk: get_smrf refuses it with its own line.
    cs->smrf = get_smrf(disk);
    if (!cs->smrf) {
        pr_err("ERROR: Could not get smrf for device!\n");
        goto err_put_cs;
    }
    if (disk->queue)
        cs->hw_sector_size = disk->queue->limits.physical_block_size;

    copy_request_text(cs->other_info->device_name, sizeof(cs->other_info->device_name),
                      ssr->device_name, sizeof(ssr->device_name));
    snprintf(cs->other_info->backing_file, sizeof(cs->other_info->backing_file), "%.*s.cow_vsk%d",
             (int)strnlen(ssr->backing_file, sizeof(ssr->backing_file)), ssr->backing_file, slot);
    copy_request_text(cs->other_info->device_path, sizeof(cs->other_info->device_path),
                      ssr->device_path, sizeof(ssr->device_path));
    copy_request_text(cs->other_info->backing_device, sizeof(cs->other_info->backing_device),
                      ssr->backing_dev, sizeof(ssr->backing_dev));

    sema_init(&cs->em_lock, 1);
    if (!init_extent_map(&cs->em)) {
        pr_err("ERROR: could not create em for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }

    bits = (u64)cs->part.nr_sects * 512 / blk_size + 1;
    if (init_spbm(&cs->copying, bits)) {
        pr_err("ERROR: could not create copying spbm for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }
    if (init_spbm(&cs->cowed, bits)) {
        pr_err("ERROR: could not create cowed spbm for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }
    if (init_spbm(&cs->reading, bits)) {
        pr_err("ERROR: could not create reading spbm for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }

    if (!new_io_threads(cs->thread_info->io_threads)) {
        pr_err("ERROR: could not allocate io thread info for (%d,%d).\n", major, minor);
        goto err_put_cs;
    }
    atomic_set(&cs->thread_info->io_threads_started, 0);
    atomic_set(&cs->thread_info->io_threads_stop, 0);
    spin_lock_init(&cs->thread_info->io_threads_lock);
    init_completion(&cs->thread_info->io_thread_done);

    atomic_set(&cs->sd, 0);
    spin_lock_init(&cs->users_lock);
    cs->cs_users = 0;
    atomic_set(&cs->error, 0);
    cs->bfree = ssr->bfree;
    memset(cs->errorMsg, 0, COW_ERROR_MSG_LEN);
    cs->mode = ssr->mode;

    if (cs->mode & VSK_MODE_TRACK_CHANGES) {
        if (attach_cts(cs, major, minor))
            goto err_put_cs;
    } else {
        cs->cts = NULL;
    }
    cs->set_mrf = 0;
    return cs;

err_put_cs:
    // The open is closed once, whether or not the session took it over.
    cs->bdev = NULL;
    put_cow_session(cs);
err_put_bdev:
    blkdev_put(bdev, FMODE_READ);
    return NULL;
}

// ---- Start and stop ------------------------------------------------------------------------

int start_cow_session(struct cow_session *cs)
{
    struct super_block *sb;
    int missed = 0;
    int id;

    if (!cs->bdev) {
        pr_err("ERROR: could not get block device for device (%d,%d).\n", MAJOR(cs->dev),
               MINOR(cs->dev));
        return 1;
    }
    if (!cs->smrf) {
        pr_err("ERROR: could not get smrf for device (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
        return 1;
    }

    fsync_bdev(cs->bdev);
    fsync_bdev(cs->bdev);
    fsync_bdev(cs->bdev);

    sb = freeze_bdev(cs->bdev);
    if (IS_ERR_OR_NULL(sb)) {
        // Nothing was mounted to freeze, yet the freeze was counted: undo it, or every later
        // freeze of the device only nests and stops no writer.
        if (!sb)
            thaw_bdev(cs->bdev, NULL);
        pr_err("ERROR: could not freeze block device (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
        return 1;
    }

    if (set_mrf(cs->smrf, cs->bdev, cow_request)) {
        pr_err("ERROR: could not set MRF for new session on device (%d,%d)\n", MAJOR(cs->dev),
               MINOR(cs->dev));
        thaw_bdev(cs->bdev, sb);
        return 1;
    }
    cs->set_mrf |= CS_MAPPING_INSTALLED;

    // Stored before the session is listed: the queries read them under session_list_lock.
    cs->snap_info->sec_get_freez = 0;
    cs->snap_info->nsec_get_freez = 0;
    cs->snap_info->sec_froze = 0;
    cs->snap_info->nsec_froze = 0;

    // Listed while the file system is frozen: every write after the thaw sees the session.
    session_list_write_lock();
    list_add_tail(&cs->list, &session_list_head);
    if (cs->cts) {
        if (atomic_read(&cs->cts->mapped) == 0) {
            atomic_set(&cs->cts->mapped, 1);
            inc_mapped(cs->cts->smrf);
        }
        missed = atomic_read(&cs->cts->missed_write);
        if (!cs->cts_repaired)
            cts_clear_error(cs->cts);
        start_cts(cs->cts);
    }
    session_list_write_unlock();
    thaw_bdev(cs->bdev, sb);

    if (!(cs->mode & VSK_MODE_IO_THREAD)) {
        pr_err("ERROR: Error: USER_SPACE_FILE was not set!\n");
        goto fail_listed;
    }
    id = blkdev_clone(cs->dev, cs, virt_request);
    // Listed already: the queries read the id under session_list_lock alone.
    WRITE_ONCE(cs->clone_id, id);
    if (id < 0) {
        session_list_del(cs);
        pr_err("ERROR: could not set up clone device for device (%d,%d)\n", MAJOR(cs->dev),
               MINOR(cs->dev));
        goto fail_unlisted;
    }

    WRITE_ONCE(session_count, session_count + 1);
    cs->set_mrf |= CS_COUNTED;
    return 0;

fail_listed:
    session_list_del(cs);
fail_unlisted:
    // No snapshot was made: a tracking that had missed writes still has. Writes recorded
    // meanwhile stay queued; the flag only ever goes back up.
    if (cs->cts && missed)
        atomic_set(&cs->cts->missed_write, missed);
    return 1;
}

int stop_cow_session(struct cow_session *cs)
{
    struct io_thread *iot = cs->thread_info ? cs->thread_info->io_threads[0] : NULL;
    int ret = 0;

    atomic_inc(&cs->sd);
    // Writes asleep on the session's blocks pass it over from now on.
    cow_wake_all_waiters();
    blkdev_unclone(cs->clone_id);
    if (cs->set_mrf & CS_MAPPING_INSTALLED) {
        if (unset_mrf(cs->smrf)) {
            pr_err("ERROR: could not set MRF to original MRF for device (%d,%d)\n", MAJOR(cs->dev),
                   MINOR(cs->dev));
            ret = 1;
        }
        cs->set_mrf &= ~CS_MAPPING_INSTALLED;
    }
    if (cs->thread_info) {
        atomic_inc(&cs->thread_info->io_threads_stop);
        if (iot && atomic_read(&iot->started) > 0)
            wake_up(&iot->io_wait);
        // Without a thread nothing ever ends what is queued, and a user may wait on it: a
        // forwarded read that is the rest of a cut request completes only after its pieces.
        close_threadless_queue(cs);
    }

    // The users left are requests already under way and the I/O thread; they drop their
    // counts from completion context or their own task. This can last as long as a wait
    // command's 30 seconds.
    wait_for_no_users(cs);

    if (cs->set_mrf & CS_COUNTED) {
        WRITE_ONCE(session_count, session_count - 1);
        cs->set_mrf &= ~CS_COUNTED;
    }
    return ret;
}
