// Unit clone: the snapshot block devices, their table and their open policy. Rules and
// decisions are in clone.h.
#include "clone.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/kdev_t.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>

#include "session.h"

// Slot 0 stays empty, since next_replica starts at 1; an id below 1 can thus mean failure.
struct blkdev_replica *replicas[VSK_MAX_REPLICAS];
atomic_t clone_count;
DECLARE_RWSEM(rw_mutex);
bool clone_registered;

const struct block_device_operations clone_bd_op = {
    .open = clone_open_blkdev,
    .release = clone_close_blkdev_void,
    .ioctl = clone_ioctl,
    .compat_ioctl = NULL,
    .owner = THIS_MODULE,
};

struct device_users *device_users_head;
// Counts opens, not list entries: a second open of a device by the same thread raises it without
// adding an entry.
atomic_t device_users_count;
DEFINE_SPINLOCK(device_users_lock);

static bool valid_id(int id)
{
    return id >= 0 && id < VSK_MAX_REPLICAS;
}

// ---- Table and disks -------------------------------------------------------------------

int clone_init(void)
{
    int i;

    lockdep_assert_held_exclusive(&rw_mutex);

    for (i = 0; i < VSK_MAX_REPLICAS; i++)
        WRITE_ONCE(replicas[i], (struct blkdev_replica *)NULL);
    if (clone_registered)
        return 0;
    if (register_blkdev(VSK_CLONE_MAJOR, VSK_CLONE_NAME) < 0)
        return 1;
    clone_registered = true;
    return 0;
}

// With rw_mutex held for writing: the major goes with the last record.
static void clone_unregister_if_empty(void)
{
    lockdep_assert_held_exclusive(&rw_mutex);
    if (atomic_read(&clone_count) == 0 && clone_registered) {
        unregister_blkdev(VSK_CLONE_MAJOR, VSK_CLONE_NAME);
        clone_registered = false;
    }
}

void clone_exit(void)
{
    down_write(&rw_mutex);
    clone_unregister_if_empty();
    up_write(&rw_mutex);
    free_device_users();
}

int next_replica(void)
{
    int id;

    // The lowest free number wins: with 1, 2 and 4 taken the result is 3. Nothing is reserved
    // here; rw_mutex, held for writing by blkdev_clone, keeps the slot free until new_replica
    // fills it.
    for (id = 1; id < VSK_MAX_REPLICAS; id++) {
        if (!READ_ONCE(replicas[id]))
            return id;
    }
    return VSK_MAX_REPLICAS;
}

int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs)
{
    struct blkdev_replica *clone;
    int id;

    (void)q;
    id = next_replica();
    if (id >= VSK_MAX_REPLICAS)
        return -ENOMEM;
    clone = (struct blkdev_replica *)kzalloc(sizeof(*clone), GFP_KERNEL);
    if (!clone)
        return -ENOMEM;

    clone->bdev = bdget(dev);
    if (!clone->bdev) {
        pr_err("ERROR: %s: bdget(dev) == NULL!\n", __func__);
        goto free_clone;
    }
    clone->disk = alloc_disk(1);
    if (!clone->disk) {
        pr_err("ERROR: %s: clone->disk == NULL!\n", __func__);
        goto put_bdev;
    }
    clone->q = blk_alloc_queue(GFP_KERNEL);
    if (!clone->q) {
        pr_err("ERROR: %s: clone->q == NULL!\n", __func__);
        goto put_disk;
    }
    if (!clone->q->queue_lock)
        clone->q->queue_lock = &clone->q->__queue_lock;
    clone->q->queuedata = clone;

    mutex_init(&clone->open_mutex);
    clone->dev = dev;
    clone->cs = cs;
    clone->owner = get_task_pid(current, PIDTYPE_PID);
    clone->nr_sects = cs->part.nr_sects;
    clone->disk->private_data = clone;
    atomic_set(&clone->users, 0);
    atomic_set(&clone->users_tlm, 0);
    atomic_set(&clone->sd, 0);
    kref_init(&clone->refs); // the table's

    atomic_inc(&clone_count);
    WRITE_ONCE(replicas[id], clone);
    return id;

put_disk:
    put_disk(clone->disk);
put_bdev:
    bdput(clone->bdev);
free_clone:
    kfree(clone);
    return -ENOMEM;
}

// The last reference's release: frees the record. Any context the last put_replica runs in.
static void release_replica(struct kref *kref)
{
    struct blkdev_replica *clone = container_of(kref, struct blkdev_replica, refs);

    mutex_destroy(&clone->open_mutex);
    put_pid(clone->owner);
    kfree(clone);
}

void put_replica(struct blkdev_replica *clone)
{
    kref_put(&clone->refs, release_replica);
}

void destroy_replica(int id)
{
    struct blkdev_replica *clone;
    struct gendisk *disk;
    struct request_queue *q;

    lockdep_assert_held_exclusive(&rw_mutex);

    if (!valid_id(id))
        return;
    clone = replicas[id];
    if (!clone)
        return;

    // Under open_mutex, so that an open in progress is either counted before the disk goes
    // or finds it gone.
    mutex_lock(&clone->open_mutex);
    disk = clone->disk;
    q = clone->q;
    if (disk) {
        del_gendisk(disk);
        if (q)
            blk_cleanup_queue(q);
        put_disk(disk);
    } else if (q) {
        blk_cleanup_queue(q);
    }
    WRITE_ONCE(clone->disk, (struct gendisk *)NULL);
    WRITE_ONCE(clone->q, (struct request_queue *)NULL);
    mutex_unlock(&clone->open_mutex);

    if (clone->bdev) {
        bdput(clone->bdev);
        clone->bdev = NULL;
    }
    WRITE_ONCE(replicas[id], (struct blkdev_replica *)NULL);
    atomic_dec(&clone_count);
    // Opens still counted keep the record, out of the table, until their last close.
    put_replica(clone);
    clone_unregister_if_empty();
}

int init_replica(int id, make_request_fn *mrf)
{
    struct blkdev_replica *clone = valid_id(id) ? replicas[id] : NULL;
    struct request_queue *q;
    struct gendisk *disk;

    lockdep_assert_held_exclusive(&rw_mutex);

    if (!clone) {
        pr_err("ERROR: %s: !replicas[clone_id]\n", __func__);
        return 1;
    }
    q = clone->q;
    disk = clone->disk;

    // Whole pages, up to VSK_CLONE_MAX_SEGMENTS of them per request, whatever the snapshotted
    // device accepts: a run of intact blocks is forwarded as one piece.
    blk_queue_make_request(q, mrf);
    blk_set_default_limits(&q->limits);
    blk_queue_max_integrity_segments(q, 0);
    blk_queue_max_segment_size(q, 4096);
    blk_queue_max_hw_sectors(q, VSK_CLONE_MAX_SECTORS);
    q->limits.max_sectors = VSK_CLONE_MAX_SECTORS;
    q->limits.max_hw_sectors = VSK_CLONE_MAX_SECTORS;
    q->limits.max_dev_sectors = VSK_CLONE_MAX_SECTORS;
    blk_queue_virt_boundary(q, 4095);
    blk_queue_dma_alignment(q, 4095);
    blk_queue_bounce_limit(q, BLK_BOUNCE_ANY);
    blk_queue_segment_boundary(q, 4095);
    blk_queue_max_segments(q, VSK_CLONE_MAX_SEGMENTS);

    disk->major = VSK_CLONE_MAJOR;
    disk->first_minor = id;
    disk->minors = 1;
    disk->fops = &clone_bd_op;
    disk->queue = q;
    disk->flags |= GENHD_FL_NO_PART_SCAN;
    set_capacity(disk, clone->nr_sects);
    snprintf(disk->disk_name, sizeof(disk->disk_name), "%s%d", VSK_CLONE_PREFIX, id);
    return 0;
}

int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf)
{
    struct block_device *bdev;
    struct gendisk *disk;
    struct request_queue *q;
    int id;
    int ret = -1;

    down_write(&rw_mutex);
    if (atomic_read(&clone_count) == 0 && clone_init()) {
        pr_err("ERROR: could not init clone devices driver.\n");
        up_write(&rw_mutex);
        return -1;
    }

    bdev = bdget(dev);
    if (!bdev) {
        pr_err("ERROR: could not get block device for (%d,%d).\n", MAJOR(dev), MINOR(dev));
        goto fail;
    }
    disk = bdev->bd_disk;
    if (!disk) {
        pr_err("ERROR: disk was NULL, device (%d,%d) not mounted.\n", MAJOR(dev), MINOR(dev));
        goto fail;
    }
    q = disk->queue;
    if (!q) {
        pr_err("ERROR: could not get q for (%d,%d).\n", MAJOR(dev), MINOR(dev));
        goto fail;
    }

    id = new_replica(dev, q, cs);
    if (id < 1) {
        pr_err("ERROR: could not create new replica for device (%d,%d).\n", MAJOR(dev), MINOR(dev));
        ret = id;
        goto fail;
    }
    if (init_replica(id, mrf)) {
        destroy_replica(id);
        pr_err("ERROR: could initialize replica for device!\n");
        goto fail;
    }
    device_add_disk(NULL, replicas[id]->disk);

    bdput(bdev);
    up_write(&rw_mutex);
    return id;

fail:
    if (bdev)
        bdput(bdev);
    // The next creation registers the major afresh.
    clone_unregister_if_empty();
    up_write(&rw_mutex);
    return ret;
}

// Returns 0 even for an empty or out-of-range id. A record with opens still counted leaves the
// table now and is freed by its last close.
int blkdev_unclone(int id)
{
    down_write(&rw_mutex);
    destroy_replica(id);
    up_write(&rw_mutex);
    return 0;
}

int blkdev_shutdown(int id)
{
    struct blkdev_replica *clone;
    struct gendisk *disk;
    int sd, users_now, tlm_now;

    if (!valid_id(id))
        return 0;
    clone = READ_ONCE(replicas[id]);
    if (!clone)
        return 0;

    mutex_lock(&clone->open_mutex);
    sd = atomic_inc_return(&clone->sd);
    users_now = atomic_read(&clone->users);
    tlm_now = atomic_read(&clone->users_tlm);
    if (users_now > 0) {
        pr_info("INFO: Shutdown request %d on vsk%d with %d users and %d tlm users.\n", sd, id,
                users_now, tlm_now);
        mutex_unlock(&clone->open_mutex);
        kprint_device_users(clone->dev);
        return -EBUSY;
    }

    // The agent's own opens do not hold the device: their closes find the record through
    // the disk, which the block layer keeps while they are open.
    disk = clone->disk;
    if (disk)
        del_gendisk(disk);
    if (clone->q) {
        blk_cleanup_queue(clone->q);
        WRITE_ONCE(clone->q, (struct request_queue *)NULL);
    }
    if (disk) {
        put_disk(disk);
        WRITE_ONCE(clone->disk, (struct gendisk *)NULL);
    }
    mutex_unlock(&clone->open_mutex);
    return 0;
}

// Takes neither the lock nor a reference, so the caller has to make sure the record is not
// destroyed while it uses the pointer.
struct blkdev_replica *get_blkdev_replica(int id)
{
    return valid_id(id) ? READ_ONCE(replicas[id]) : NULL;
}

sector_t get_sects(int id)
{
    struct blkdev_replica *clone;
    sector_t sects = 0;

    if (!valid_id(id))
        return 0;
    down_read(&rw_mutex);
    clone = replicas[id];
    if (clone)
        sects = clone->nr_sects;
    up_read(&rw_mutex);
    return sects;
}

// Null for an empty slot and after a shutdown. The queue is returned without a reference of its
// own.
struct request_queue *get_clone_queue(int id)
{
    struct blkdev_replica *clone;
    struct request_queue *q = NULL;

    if (!valid_id(id))
        return NULL;
    down_read(&rw_mutex);
    clone = replicas[id];
    if (clone)
        q = READ_ONCE(clone->q);
    up_read(&rw_mutex);
    return q;
}

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    (void)bdev;
    (void)mode;
    (void)cmd;
    (void)arg;
    return 0;
}

// ---- Open policy -------------------------------------------------------------------------

struct blkdev_replica *find_clone(dev_t dev)
{
    struct blkdev_replica *clone;
    unsigned int minor = MINOR(dev);

    if (!dev || MAJOR(dev) != VSK_CLONE_MAJOR || minor < 1 || minor >= VSK_MAX_REPLICAS)
        return NULL;
    down_read(&rw_mutex);
    clone = replicas[minor];
    if (clone)
        kref_get(&clone->refs);
    up_read(&rw_mutex);
    return clone;
}

// The owner thread itself, or a task whose chain of real parents reaches it before pid 0.
// Ancestors may exit and be reaped meanwhile: rcu_read_lock keeps those we reach valid.
static bool descends_from_owner(struct pid *owner)
{
    struct task_struct *t = current;
    bool found = false;

    rcu_read_lock();
    for (;;) {
        if (task_pid(t) == owner) {
            found = true;
            break;
        }
        t = rcu_dereference(t->real_parent);
        if (!t || t->pid == 0)
            break;
    }
    rcu_read_unlock();
    return found;
}

int clone_open_blkdev(struct block_device *bdev, fmode_t mode)
{
    struct blkdev_replica *clone;
    struct gendisk *disk;
    char comm[TASK_COMM_LEN];
    int ret;

    (void)mode;
    clone = find_clone(bdev->bd_dev);
    if (!clone) {
        pr_info("INFO: Open without clone!\n");
        return -ENODEV;
    }
    disk = READ_ONCE(bdev->bd_disk);
    if (!disk || READ_ONCE(clone->disk) != disk) {
        pr_info("INFO: Open where disk do not match!\n");
        // The block layer repeats only a first open (bd_openers is guarded by bd_mutex, which
        // it holds); a later one would hand the restart code to the opener as errno 512. The
        // disk the device has open is gone, so a later open finds no device.
        ret = bdev->bd_openers ? -ENODEV : -ERESTARTSYS;
        goto put;
    }
    if (disk->private_data != clone) {
        pr_err("ERROR: Open where clone does not match!\n");
        ret = -1;
        goto put;
    }
    if (!descends_from_owner(clone->owner)) {
        get_task_comm(comm, current);
        pr_info("INFO: denying open on pid: %d, comm: %s\n", current->pid, comm);
        ret = -1;
        goto put;
    }
    ret = j4_open_blkdev(clone);
    if (ret == 0)
        return 0; // the open keeps the reference until its close
put:
    put_replica(clone);
    return ret;
}

int j4_open_blkdev(struct blkdev_replica *clone)
{
    struct gendisk *disk;
    int tlm;
    int ret;

    // A signal while waiting ends the open with -EINTR, before anything is counted.
    ret = mutex_lock_interruptible(&clone->open_mutex);
    if (ret)
        return ret;
    // A shutdown or destruction that took the disk away ran before us: count nothing.
    disk = clone->disk;
    if (!disk || !(READ_ONCE(disk->flags) & GENHD_FL_UP)) {
        mutex_unlock(&clone->open_mutex);
        return -ENODEV;
    }
    // Counted before open_mutex is released, so a shutdown that gets the mutex next sees this
    // open. The kind chosen here decides whether it blocks that shutdown.
    tlm = is_tlm_process();
    inc_device_users(clone->dev, tlm);
    atomic_inc(tlm ? &clone->users_tlm : &clone->users);
    mutex_unlock(&clone->open_mutex);
    return 0;
}

void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode)
{
    struct blkdev_replica *clone;

    (void)mode;
    if (!disk) {
        pr_err("ERROR: close without disk!\n");
        return;
    }
    clone = (struct blkdev_replica *)disk->private_data;
    if (!clone) {
        pr_err("ERROR: Close without clone!\n");
        return;
    }
    j4_close_blkdev(clone);
}

int j4_close_blkdev(struct blkdev_replica *clone)
{
    atomic_t *counter, *other;
    int tlm;

    // The list remembers the kind of open, since the closing task may differ from the opener. With
    // no entry, as after a failed allocation in inc_device_users, the current task decides.
    tlm = dec_device_users(clone->dev);
    if (tlm < 0)
        tlm = is_tlm_process();
    counter = tlm ? &clone->users_tlm : &clone->users;
    other = tlm ? &clone->users : &clone->users_tlm;
    // Neither counter goes below 0. If the chosen one is 0 the other is lowered: users 1 and
    // users_tlm 0, with a close judged tlm, end as 0 and 0.
    if (!atomic_add_unless(counter, -1, 0))
        atomic_add_unless(other, -1, 0);
    put_replica(clone); // the open's
    return 0;
}

// ---- Device users ------------------------------------------------------------------------

void inc_device_users(dev_t dev, int tlm)
{
    struct device_users *entry, *pos;
    pid_t pid = current->pid;
    unsigned long flags;

    entry = (struct device_users *)kzalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry) {
        char comm[TASK_COMM_LEN];

        get_task_comm(comm, current);
        pr_err("ERROR: Could not create device_user for user: %d,%d,%s\n", MINOR(dev), pid, comm);
        return;
    }
    entry->dev = dev;
    entry->pid = pid;
    entry->tgid = current->tgid;
    get_task_comm(entry->comm, current);
    entry->count = 1;
    entry->tlm_count = tlm ? 1 : 0;

    spin_lock_irqsave(&device_users_lock, flags);
    for (pos = device_users_head; pos; pos = pos->next) {
        if (pos->dev == dev && pos->pid == pid) {
            pos->count++;
            if (tlm)
                pos->tlm_count++;
            atomic_inc(&device_users_count);
            spin_unlock_irqrestore(&device_users_lock, flags);
            kfree(entry);
            return;
        }
    }
    entry->next = device_users_head;
    device_users_head = entry;
    atomic_inc(&device_users_count);
    spin_unlock_irqrestore(&device_users_lock, flags);
}

// The entry of (dev, pid), else one of (dev, tgid), and the link that points to it; null when
// there is none. device_users_lock held.
static struct device_users **find_device_user(dev_t dev, pid_t pid, pid_t tgid)
{
    struct device_users **link;

    lockdep_assert_held(&device_users_lock);

    for (link = &device_users_head; *link; link = &(*link)->next) {
        if ((*link)->dev == dev && (*link)->pid == pid)
            return link;
    }
    for (link = &device_users_head; *link; link = &(*link)->next) {
        if ((*link)->dev == dev && (*link)->tgid == tgid)
            return link;
    }
    return NULL;
}

// For a closer with no entry of its own: an entry of dev holding an open of the kind tlm,
// else any entry of dev, and its link; null when dev has none. device_users_lock held.
static struct device_users **find_other_device_user(dev_t dev, int tlm)
{
    struct device_users **link, **any = NULL;

    lockdep_assert_held(&device_users_lock);

    for (link = &device_users_head; *link; link = &(*link)->next) {
        struct device_users *e = *link;

        if (e->dev != dev)
            continue;
        if (tlm ? e->tlm_count > 0 : e->count > e->tlm_count)
            return link;
        if (!any)
            any = link;
    }
    return any;
}

int dec_device_users(dev_t dev)
{
    struct device_users **link, *entry, *gone = NULL;
    unsigned long flags;
    int closer_tlm, tlm;

    // The name is read before device_users_lock: get_task_comm takes the task's lock.
    closer_tlm = is_tlm_process();
    spin_lock_irqsave(&device_users_lock, flags);
    link = find_device_user(dev, current->pid, current->tgid);
    if (link) {
        entry = *link;
        tlm = entry->tlm_count > 0;
    } else {
        // The last close of a descriptor that another process opened.
        link = find_other_device_user(dev, closer_tlm);
        if (!link) {
            spin_unlock_irqrestore(&device_users_lock, flags);
            return -1;
        }
        entry = *link;
        tlm = closer_tlm ? entry->tlm_count > 0 : entry->count == entry->tlm_count;
    }
    if (tlm)
        entry->tlm_count--;
    atomic_dec(&device_users_count);
    if (--entry->count == 0) {
        *link = entry->next;
        gone = entry;
    }
    spin_unlock_irqrestore(&device_users_lock, flags);
    kfree(gone);
    return tlm;
}

void kprint_device_users(dev_t dev)
{
    struct device_users *copies, *pos;
    unsigned long flags;
    int n, copied = 0;

    (void)dev;
    n = atomic_read(&device_users_count);
    if (n <= 0)
        return;
    copies =
        (struct device_users *)kmalloc_array((size_t)n, sizeof(*copies), GFP_KERNEL | __GFP_NOWARN);
    if (!copies) {
        pr_err("ERROR: Could not allocate buffer to print device users!\n");
        return;
    }

    spin_lock_irqsave(&device_users_lock, flags);
    for (pos = device_users_head; pos && copied < n; pos = pos->next)
        copies[copied++] = *pos;
    spin_unlock_irqrestore(&device_users_lock, flags);

    while (copied-- > 0)
        pr_info("INFO: DEVICE USER: %d,%d,%s : %llu\n", MINOR(copies[copied].dev),
                copies[copied].pid, copies[copied].comm, copies[copied].count);
    kfree(copies);
}

void free_device_users(void)
{
    struct device_users *entry, *next;
    unsigned long flags;

    spin_lock_irqsave(&device_users_lock, flags);
    entry = device_users_head;
    device_users_head = NULL;
    atomic_set(&device_users_count, 0);
    spin_unlock_irqrestore(&device_users_lock, flags);

    for (; entry; entry = next) {
        next = entry->next;
        kfree(entry);
    }
}
