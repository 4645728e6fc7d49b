// Request-function hooking: the table of saved request functions, one record per hooked
// whole disk. Rules and decisions are in mrf.h.
#include "mrf.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/hash.h>
#include <linux/kdev_t.h>
#include <linux/slab.h>
#include <linux/gfp.h>
#include <linux/printk.h>

struct list_head *mrf_hash;
DEFINE_SPINLOCK(mrf_mapping_lock);

int init_mrf_hash(void)
{
    struct list_head *table;
    unsigned long flags;
    int i;

    table = (struct list_head *)kzalloc(sizeof(*table) * MRF_HASH_SIZE, GFP_KERNEL);
    if (table) {
        for (i = 0; i < MRF_HASH_SIZE; i++)
            INIT_LIST_HEAD(&table[i]);
    }
    // Published and withdrawn under the lock that every walk holds.
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    mrf_hash = table;
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    return table ? 1 : 0;
}

void free_mrf_hash(void)
{
    struct list_head *table;
    unsigned long flags;

    spin_lock_irqsave(&mrf_mapping_lock, flags);
    table = mrf_hash;
    mrf_hash = NULL;
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    kfree(table);
}

u32 mrf_bucket(int major, int minor)
{
    u32 key = ((u32)major << MINORBITS) | (u32)minor;

    return hash_64((u64)key, MRF_HASH_BITS);
}

struct saved_mrf *search_mrf(int major, int minor)
{
    struct list_head *head;
    struct saved_mrf *smrf;

    lockdep_assert_held(&mrf_mapping_lock);

    // After the unload command the module stays loaded without a table; a request that
    // still reaches a hook (one another party stacked on ours) finds nothing instead of
    // walking freed memory.
    if (!mrf_hash)
        return NULL;
    head = &mrf_hash[mrf_bucket(major, minor)];
    list_for_each_entry(smrf, head, list) {
        if (smrf->major == major && smrf->minor == minor)
            return smrf;
    }
    return NULL;
}

struct saved_mrf *search_mrf_disk(struct gendisk *disk)
{
    struct saved_mrf *smrf;

    lockdep_assert_held(&mrf_mapping_lock);

    if (!mrf_hash)
        return NULL;
    list_for_each_entry(smrf, &mrf_hash[mrf_bucket(disk->major, disk->first_minor)], list) {
        if (smrf->major == disk->major && smrf->minor == disk->first_minor && smrf->disk == disk)
            return smrf;
    }
    return NULL;
}

struct saved_mrf *find_smrf(struct gendisk *disk)
{
    struct saved_mrf *smrf;
    unsigned long flags;

    if (!disk) {
        pr_err("ERROR: get_smrf: no disk!\n");
        return NULL;
    }
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    smrf = search_mrf_disk(disk);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    return smrf;
}

struct saved_mrf *alloc_mrf(void)
{
    struct saved_mrf *smrf;

    smrf = (struct saved_mrf *)kzalloc(sizeof(*smrf), GFP_KERNEL);
    if (!smrf)
        return NULL;
    INIT_LIST_HEAD(&smrf->list);
    return smrf;
}

void free_mrf(struct saved_mrf *smrf)
{
    if (smrf->disk)
        put_disk(smrf->disk);
    kfree(smrf);
}

// Closes the whole disk the record holds open, if it holds it; once however it is reached.
// No spin lock held; may sleep (blkdev_put).
static void mrf_close_disk(struct saved_mrf *smrf)
{
    struct block_device *whole = xchg(&smrf->bdev, (struct block_device *)NULL);

    if (whole)
        blkdev_put(whole, FMODE_READ);
}

struct saved_mrf *get_smrf(struct gendisk *disk)
{
    struct saved_mrf *smrf;
    unsigned long flags;

    if (!disk) {
        pr_err("ERROR: get_smrf: no disk!\n");
        return NULL;
    }
    // The reference is taken under the lock, so that a concurrent last put_smrf, which
    // re-checks the count under the same lock, cannot free the record found here.
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    smrf = search_mrf_disk(disk);
    if (smrf)
        atomic_inc(&smrf->count);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    if (smrf)
        return smrf;

    smrf = alloc_mrf();
    if (!smrf) {
        pr_err("ERROR: Failed to allocate saved_mrf, size: %lu.\n", (unsigned long)sizeof(*smrf));
        return NULL;
    }
    atomic_set(&smrf->mapped, 0);
    smrf->major = disk->major;
    smrf->minor = disk->first_minor;
    get_disk(disk);
    smrf->disk = disk;
    atomic_set(&smrf->count, 1);
    return smrf;
}

void grab_smrf(struct saved_mrf *smrf)
{
    atomic_inc(&smrf->count);
}

void put_smrf(struct saved_mrf *smrf)
{
    unsigned long flags;

    // The count goes down under mrf_mapping_lock, in one step with its test: get_smrf takes
    // its reference under the same lock, so a record it found is never freed under it, and
    // of two racing puts only one sees the count reach zero.
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    if (!atomic_dec_and_test(&smrf->count)) {
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return;
    }
    if (atomic_read(&smrf->mapped) > 0) {
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        pr_err("ERROR: Freeing of smrf while mapped, will not allow!\n");
        return;
    }
    // Never free a linked record: unset_mrf leaves it in the table when the device, its
    // disk or its queue was gone.
    list_del_init(&smrf->list);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    // Only when the hook was never given back by an unset_mrf (it closes the disk).
    mrf_close_disk(smrf);
    free_mrf(smrf);
}

void inc_mapped(struct saved_mrf *smrf)
{
    if (!smrf)
        return;
    atomic_inc(&smrf->mapped);
}

int add_mrf_safe(struct saved_mrf *smrf)
{
    struct list_head *head;
    struct saved_mrf *pos;
    unsigned long flags;

    spin_lock_irqsave(&mrf_mapping_lock, flags);
    if (!mrf_hash) {
        // Only after unload, when no session can start.
        spin_unlock_irqrestore(&mrf_mapping_lock, flags);
        return 0;
    }
    head = &mrf_hash[mrf_bucket(smrf->major, smrf->minor)];
    list_for_each_entry(pos, head, list) {
        if (pos == smrf) {
            spin_unlock_irqrestore(&mrf_mapping_lock, flags);
            return 0;
        }
    }
    list_add(&smrf->list, head);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    return 0;
}

int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF)
{
    struct request_queue *q;
    struct gendisk *disk;
    spinlock_t *qlock;
    unsigned long flags = 0;

    if (!smrf) {
        pr_err("ERROR: Starting mapping with no smrf!\n");
        return 1;
    }
    if (!newMRF) {
        pr_err("ERROR: Starting mappig to NULL!.\n");
        return 1;
    }
    if (!bdev) {
        pr_err("ERROR: Can not start mapping: No block device!\n");
        return 1;
    }
    if (bdev->bd_contains && bdev->bd_contains != bdev) {
        pr_info("INFO: Using parent block device for mapping.\n");
        bdev = bdev->bd_contains;
    }
    disk = bdev->bd_disk;
    if (!disk) {
        pr_err("ERROR: Can not start mapping: No disk!\n");
        return 1;
    }
    q = disk->queue;
    if (!q) {
        pr_err("ERROR: Can not start mapping: No queue!\n");
        return 1;
    }
    if (disk->major != smrf->major || disk->first_minor != smrf->minor)
        pr_warn("INFO: Starting mapping MRF with mismatched device numbers (%llu,%llu) -> "
                "(%d,%d).\n",
                (unsigned long long)disk->major, (unsigned long long)disk->first_minor, smrf->major,
                smrf->minor);

    // The whole disk stays open while hooked: its disk is known only while it is open.
    if (!READ_ONCE(smrf->bdev)) {
        // blkdev_get takes over the grabbed reference and drops it when the open fails.
        struct block_device *whole = bdgrab(bdev);

        if (blkdev_get(whole, FMODE_READ, NULL)) {
            pr_err("ERROR: Can not start mapping: No disk!\n");
            return 1;
        }
        if (cmpxchg(&smrf->bdev, (struct block_device *)NULL, whole) != NULL)
            blkdev_put(whole, FMODE_READ); // another set_mrf opened it meanwhile
    }

    // Linked before the swap: a request entering newMRF must find its forwarding target.
    add_mrf_safe(smrf);

    qlock = q->queue_lock;
    if (qlock)
        spin_lock_irqsave(qlock, flags);
    if (READ_ONCE(q->make_request_fn) == newMRF) {
        pr_info("INFO: Mapping unchanged.\n");
    } else {
        if (atomic_read(&smrf->mapped) == 0) {
            pr_info("INFO: Starting mapping.\n");
        } else {
            if (newMRF != READ_ONCE(smrf->omrf))
                pr_warn("INFO: New mapping differs from old!\n");
            pr_info("INFO: Restarting mapping.\n");
        }
        WRITE_ONCE(smrf->mrf, READ_ONCE(q->make_request_fn));
        WRITE_ONCE(q->make_request_fn, newMRF);
        WRITE_ONCE(smrf->omrf, newMRF);
    }
    if (qlock)
        spin_unlock_irqrestore(qlock, flags);

    atomic_inc(&smrf->mapped);
    return 0;
}

void bdev_flush_all(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    struct block_device *part;
    int m;

    pr_info("INFO: Flushing devices (%llu,%llu)->(%llu)\n", (unsigned long long)disk->major,
            (unsigned long long)disk->first_minor,
            (unsigned long long)(disk->first_minor + disk->minors - 1));
    for (m = disk->first_minor; m < disk->first_minor + disk->minors; m++) {
        part = bdget(MKDEV(disk->major, m));
        if (!part)
            continue;
        fsync_bdev(part);
        bdput(part);
    }
    pr_info("INFO: Done flushing devices.\n");
}

int unset_mrf(struct saved_mrf *smrf)
{
    struct block_device *bdev;
    struct request_queue *q;
    spinlock_t *qlock;
    unsigned long flags = 0;
    int ret = 1;

    atomic_dec(&smrf->mapped);
    if (atomic_read(&smrf->mapped) > 0)
        return 0;

    pr_info("INFO: Stopping mapping (%d,%d).\n", smrf->major, smrf->minor);
    // While the record's disk is there this is the block device the record holds open (until
    // the end of this call), with its disk; a deleted disk's was unhashed.
    bdev = bdget(MKDEV(smrf->major, smrf->minor));
    if (!bdev) {
        pr_warn("INFO: Could not find (%d,%d) for unmapping!\n", smrf->major, smrf->minor);
        ret = 0;
        goto close;
    }
    // The numbers may lead to a disk added after the record's was deleted: its queue is not
    // ours to restore. The record's own disk is gone, as offline as can be.
    if (!bdev->bd_disk || bdev->bd_disk != smrf->disk) {
        pr_warn("INFO: Device (%d,%d) is offline.\n", smrf->major, smrf->minor);
        goto put;
    }
    q = bdev->bd_disk->queue;
    if (!q) {
        pr_err("ERROR: Could not get device queue for (%d,%d)!\n", smrf->major, smrf->minor);
        goto put;
    }

    qlock = q->queue_lock;
    if (qlock)
        spin_lock_irqsave(qlock, flags);
    if (READ_ONCE(q->make_request_fn) == READ_ONCE(smrf->omrf))
        WRITE_ONCE(q->make_request_fn, READ_ONCE(smrf->mrf));
    else
        pr_info("INFO: Not resetting mapping because mapping has changed on device (%d,%d)!\n",
                smrf->major, smrf->minor);
    if (qlock)
        spin_unlock_irqrestore(qlock, flags);

    // After the restore, so the flush's own writes are not intercepted.
    bdev_flush_all(bdev);

    spin_lock_irqsave(&mrf_mapping_lock, flags);
    list_del_init(&smrf->list);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    ret = 0;
put:
    bdput(bdev);
close:
    // No holder is left: the disk is not needed any more (on the failure paths it is gone or
    // unusable, and a later set_mrf opens it again).
    mrf_close_disk(smrf);
    return ret;
}

make_request_fn *get_mrf_fn(struct gendisk *disk)
{
    struct saved_mrf *smrf;
    make_request_fn *fn = NULL;
    unsigned long flags;

    if (!disk) {
        pr_err("ERROR: Get make request function for null disk!\n");
        return NULL;
    }
    // The bucket walk of find_smrf, with the target read before the lock is dropped.
    spin_lock_irqsave(&mrf_mapping_lock, flags);
    smrf = search_mrf_disk(disk);
    if (smrf)
        fn = READ_ONCE(smrf->mrf);
    spin_unlock_irqrestore(&mrf_mapping_lock, flags);
    if (!smrf) {
        pr_err("ERROR: Could not find mrf for device (%d,%d)\n", disk->major, disk->first_minor);
        return NULL;
    }
    return fn;
}
