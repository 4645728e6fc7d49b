// Unit cow: the change-record queue, its retrieval by the agent, and its flushes. Rules are
// in cow.h ("Change-record queue"), decisions in docs/driver.md.
#include "cow.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/bio.h>
#include <linux/sched.h>

#include "session.h"

// ---- Record memory ----------------------------------------------------------------------------

void *alloc_common(struct kmem_cache *cache, size_t size)
{
    // With a cache the object comes from it and size is ignored; without one, size bytes come from
    // kmalloc. GFP_ATOMIC keeps the allocation from sleeping, and null is returned when both
    // attempts fail.
    void *ptr;

    ptr = cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
    if (ptr)
        return ptr;
    return cache ? kmem_cache_alloc(cache, GFP_ATOMIC) : kmalloc(size, GFP_ATOMIC);
}

// The cache must be the same one, or null, that was given to alloc_common, since it alone decides
// which allocator gets the memory back.
void free_common(struct kmem_cache *cache, void *ptr)
{
    if (cache)
        kmem_cache_free(cache, ptr);
    else
        kfree(ptr);
}

// The memory comes back uninitialised, so the caller has to clear or fill it before use; null
// means no memory.
struct change_record *alloc_change_record(void)
{
    return (struct change_record *)alloc_common(record_cache, sizeof(struct change_record));
}

// This only releases the memory. A record that was queued must be taken off its list first.
void put_change_record(struct change_record *rec)
{
    free_common(record_cache, rec);
}

// ---- Recording ----------------------------------------------------------------------------------

void record_change(struct ct_session *cts, struct bio *bio)
{
    struct change_record *rec;
    sector_t first, count;
    unsigned long flags;

    if (!cts)
        return;
    if (atomic_read(&cts->missed_write)) {
        pr_err("ERROR: %s Error!\n", __func__);
        return;
    }
    // Only the part inside the tracked region is recorded; a write without data counts at
    // its sector, with length 0.
    if (!cts_match_bio(cts, bio))
        return;
    if (!bio->bi_iter.bi_size) {
        first = bio->bi_iter.bi_sector;
        count = 0;
    } else if (!region_clip_bio(bio, cts->start_sect, cts->nr_sects, &first, &count)) {
        return;
    }

    rec = alloc_change_record();
    if (!rec) {
        pr_err("ERROR: %s Error!\n", __func__);
        cts_set_error(cts);
        return;
    }
    memset(rec, 0, sizeof(*rec));
    rec->major = MAJOR(cts->dev);
    rec->minor = MINOR(cts->dev);
    rec->start_sector = first - cts->start_sect;
    rec->num_sectors = count;
    rec->cts = cts;

    spin_lock_irqsave(&record_list_lock, flags);
    list_add_tail(&rec->list, &record_list);
    atomic_inc(&record_list_lenght);
    wake_up_interruptible(&record_list_wait_queue);
    spin_unlock_irqrestore(&record_list_lock, flags);
}

// ---- Retrieval ----------------------------------------------------------------------------------

// Both layouts' requests are the same 24 bytes; only the entries differ.
static_assert(sizeof(struct change_recrod_request) == sizeof(struct change_recrod_request_v2),
              "one request layout");

static void fill_usr(void *cru, int i, const struct change_record *rec)
{
    // The casts keep the low 16 bits of the device numbers in this layout; fill_usr_v2 stores them
    // without narrowing.
    struct change_record_usr *e = (struct change_record_usr *)cru + i;

    e->major = (u16)rec->major;
    e->minor = (u16)rec->minor;
    e->start_sector = rec->start_sector;
    e->num_sectors = rec->num_sectors;
}

static void fill_usr_v2(void *cru, int i, const struct change_record *rec)
{
    struct change_record_usr_v2 *e = (struct change_record_usr_v2 *)cru + i;

    e->major = rec->major;
    e->minor = rec->minor;
    e->start_sector = rec->start_sector;
    e->num_sectors = rec->num_sectors;
}

// The retrieval of either version: fill writes entry i. Takes and releases record_list_lock.
// May sleep (the wait).
static int get_changed_records(struct change_recrod_request *crr, void *cru,
                               void (*fill)(void *cru, int i, const struct change_record *rec))
{
    struct change_record *rec;
    unsigned long flags;
    int filled = 0;

    // A signal ends the wait early; the call then goes on as if woken.
    (void)wait_event_interruptible(record_list_wait_queue,
                                   crr->size <= atomic_read(&record_list_lenght) ||
                                       atomic_read(&record_list_unblock));
    // Several unblock requests collapse into one here. One that arrived while nobody waited stays
    // set and lets the next retrieval through at once.
    atomic_set(&record_list_unblock, 0);
    crr->tracking = any_cts_has_error() ? 0 : 1;

    spin_lock_irqsave(&record_list_lock, flags);
    // Takes the oldest records first. A request for 10 with 25 queued returns 10 and leaves
    // inqueue at 15; one unblocked with 4 queued returns 4 and leaves 0.
    while (filled < crr->size && !list_empty(&record_list)) {
        rec = list_first_entry(&record_list, struct change_record, list);
        list_del(&rec->list);
        // The record's session is dereferenced here, so it must outlive its queued records.
        if (rec->cts && atomic_read(&rec->cts->missed_write) == 1)
            crr->tracking = 0;
        // The entry goes into a kernel buffer because the spinlock is held, and copying to user
        // memory may sleep. It must be filled before the record is released.
        fill(cru, filled++, rec);
        put_change_record(rec);
        atomic_dec(&record_list_lenght);
    }
    crr->inqueue = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return filled;
}

int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru)
{
    return get_changed_records(crr, cru, fill_usr);
}

int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru)
{
    // The cast needs both request types to keep the same field order; the assertion above checks
    // only their size.
    return get_changed_records((struct change_recrod_request *)crr, cru, fill_usr_v2);
}

// The handlers of both versions: copy in, allocate the entries, retrieve, copy out. No lock
// held on entry; may sleep.
static int handle_get_changed_records(unsigned long arg, size_t entry_size, int v2)
{
    void __user *uarg = (void __user *)arg;
    struct change_recrod_request crr;
    void *cru = NULL;
    s64 bytes;
    int filled;

    memset(&crr, 0, sizeof(crr));
    if (copy_from_user(&crr, uarg, sizeof(crr))) {
        pr_err("ERROR: Could not copy request from user space.");
        return -1;
    }
    bytes = (s64)crr.size * (s64)entry_size;
    if (bytes < 0 || bytes > (s64)KMALLOC_MAX_SIZE) {
        pr_err("ERROR: Could not allocate cru.\n");
        return -1;
    }
    if (bytes) {
        cru = kzalloc((size_t)bytes, GFP_KERNEL | __GFP_NOWARN);
        if (!cru) {
            pr_err("ERROR: Could not allocate cru.\n");
            return -1;
        }
    }

    if (v2)
        filled = ioctl_get_changed_records_v2((struct change_recrod_request_v2 *)&crr,
                                              (struct change_record_usr_v2 *)cru);
    else
        filled = ioctl_get_changed_records(&crr, (struct change_record_usr *)cru);

    // The records taken are gone from the queue: a failed copy-out has lost them, and the
    // tracking is marked as no longer intact.
    if (copy_to_user(uarg, &crr, sizeof(crr))) {
        pr_err("ERROR: Failed to copy crr to user space, change tracking is now being disabled.\n");
        goto err_disable;
    }
    if (bytes && copy_to_user((void __user *)(unsigned long)crr.cru, cru, (size_t)bytes)) {
        pr_err("ERROR: failed to copy cru to user space, change tracking is now being disabled.\n");
        goto err_disable;
    }
    kfree(cru);
    return filled;

err_disable:
    error_all_cts();
    kfree(cru);
    return -1;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
    // The entry size and the version flag must agree: the first sizes the buffer, the second picks
    // the layout written into it.
    return handle_get_changed_records(arg, sizeof(struct change_record_usr), 0);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
    return handle_get_changed_records(arg, sizeof(struct change_record_usr_v2), 1);
}

int handle_ioctlUnblockChangeRecords(unsigned long arg)
{
    (void)arg;
    // The flag is raised before the wake-up, otherwise a waiter would find its condition still
    // false and sleep on.
    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);
    return 0;
}

int handle_ioctlErrorCTS(unsigned long arg)
{
    (void)arg;
    error_all_cts();
    return 0;
}

// ---- Flushes ------------------------------------------------------------------------------------

void safe_flush_changed_records(void)
{
    struct change_record *rec, *tmp;
    unsigned long flags;
    LIST_HEAD(dropped);

    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        list_move_tail(&rec->list, &dropped);
        if (rec->cts)
            atomic_set(&rec->cts->missed_write, 1);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);

    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);

    list_for_each_entry_safe(rec, tmp, &dropped, list) {
        list_del(&rec->list);
        put_change_record(rec);
    }
}

void shutdown_flush_changed_recores(void)
{
    struct change_record *rec, *tmp;
    unsigned long flags;

    atomic_inc(&record_list_unblock);
    wake_up_interruptible(&record_list_wait_queue);

    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry_safe(rec, tmp, &record_list, list) {
        list_del(&rec->list);
        put_change_record(rec);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}
