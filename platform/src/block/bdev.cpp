// Block devices: the table by device number (a deleted disk's numbers are unhashed from it),
// references, offline devices, opens, and the file operations of an opened block-device node.
#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

#include <host/devnode.h>
#include <host/disk.h>

#include "internal.h"

using namespace vsk_block;

namespace
{

struct bdev_state {
    std::vector<struct gendisk *> disk_refs; // every disk it was attached to; put when freed
    struct gendisk *open_disk = nullptr;     // the disk the current opens were made on
};

// Under devs_lock(). g_bdevs: the hashed structure of each number, what bdget finds.
// g_live: every structure until its last reference, hashed or not (deletion takes each one
// attached to the disk offline).
std::unordered_map<dev_t, struct block_device *> g_bdevs;
std::unordered_set<struct block_device *> g_live;

// host::set_bdev_model: true for the kernel's (a block device for any number, its disk known
// only while it is open).
std::atomic<bool> g_kernel_model{true};

bool kernel_model()
{
    return g_kernel_model.load(std::memory_order_relaxed);
}

bdev_state *state_of(struct block_device *bdev)
{
    return static_cast<bdev_state *>(bdev->vsk_state);
}

struct gendisk *bdev_disk(struct block_device *bdev)
{
    return __atomic_load_n(&bdev->bd_disk, __ATOMIC_ACQUIRE);
}

struct block_device *bdget_locked(dev_t dev);

void attach_locked(struct block_device *bdev, struct gendisk *disk, int partno)
{
    bdev_state *s = state_of(bdev);

    get_disk(disk);
    s->disk_refs.push_back(disk);
    bdev->bd_partno = (u8)partno;
    bdev->bd_queue = disk->queue;
    bdev->bd_block_size = disk->queue ? queue_logical_block_size(disk->queue) : 512;
    if (!bdev->bd_contains)
        bdev->bd_contains = partno ? bdget_locked(MKDEV(disk->major, disk->first_minor)) : bdev;
    __atomic_store_n(&bdev->bd_part, disk_get_part(disk, partno), __ATOMIC_RELEASE);
    __atomic_store_n(&bdev->bd_disk, disk, __ATOMIC_RELEASE);
}

struct block_device *bdev_alloc_locked(dev_t dev, bool whole)
{
    struct block_device *bdev = new (std::nothrow) block_device();

    if (!bdev)
        return NULL;
    bdev->vsk_state = new (std::nothrow) bdev_state();
    if (!bdev->vsk_state) {
        delete bdev;
        return NULL;
    }
    bdev->bd_dev = dev;
    bdev->bd_block_size = 512;
    // Two classes, so that opening a partition (its mutex, then the whole disk's) is a
    // nesting the lock-order checker knows.
    if (whole)
        mutex_init(&bdev->bd_mutex);
    else
        mutex_init(&bdev->bd_mutex);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    atomic_set(&bdev->vsk_refs, 0);
    return bdev;
}

// A referenced block device of dev, or null: the hashed one (online, offline, or brought
// back online when a disk provides dev again), else a new one (in the simple model only if an
// added disk provides dev).
struct block_device *bdget_locked(dev_t dev)
{
    int partno = 0;
    struct gendisk *disk = find_disk_locked(dev, &partno);
    auto it = g_bdevs.find(dev);
    struct block_device *bdev;

    // The kernel's model attaches the disk at the first open only (blkdev_get).
    bool attach = disk && !kernel_model();

    if (it != g_bdevs.end()) {
        bdev = it->second;
        if (!bdev->bd_disk && attach)
            attach_locked(bdev, disk, partno);
    } else {
        if (!disk && !kernel_model())
            return NULL;
        bdev = bdev_alloc_locked(dev, partno == 0);
        if (!bdev)
            return NULL;
        g_bdevs[dev] = bdev;
        g_live.insert(bdev);
        if (attach)
            attach_locked(bdev, disk, partno);
    }
    atomic_inc(&bdev->vsk_refs);
    account(kAccountBdev, 1);
    return bdev;
}

} // namespace

namespace vsk_block
{

void bdevs_offline_locked(struct gendisk *disk)
{
    for (struct block_device *bdev : g_live) {
        if (bdev_disk(bdev) != disk)
            continue;
        __atomic_store_n(&bdev->bd_disk, (struct gendisk *)NULL, __ATOMIC_RELEASE);
        __atomic_store_n(&bdev->bd_part, (struct hd_struct *)NULL, __ATOMIC_RELEASE);
        bdev->bd_queue = NULL;
    }
    if (!kernel_model())
        return;
    // 4.15's del_gendisk unhashes the block devices of the whole disk and of every partition
    // (bdev_unhash_inode): the structures live on for those who hold them, and the next
    // bdget of a number makes a fresh one, which a disk added on the number later opens.
    for (int partno = 0; partno < disk->minors; partno++) {
        if (partno && !disk_get_part(disk, partno))
            continue;
        g_bdevs.erase(MKDEV(disk->major, disk->first_minor + partno));
    }
}

} // namespace vsk_block

struct block_device *bdget(dev_t dev)
{
    if (fault_hit("bdget")) // out of memory for a new block device
        return NULL;
    std::lock_guard<std::mutex> lock(devs_lock());

    return bdget_locked(dev);
}

struct block_device *bdgrab(struct block_device *bdev)
{
    atomic_inc(&bdev->vsk_refs);
    account(kAccountBdev, 1);
    return bdev;
}

void bdput(struct block_device *bdev)
{
    if (!bdev)
        return;
    struct block_device *contains = NULL;
    std::vector<struct gendisk *> disks;

    {
        std::lock_guard<std::mutex> lock(devs_lock());

        account(kAccountBdev, -1);
        if (!atomic_dec_and_test(&bdev->vsk_refs))
            return;
        // An unhashed structure leaves the table alone: the number may have a newer one.
        auto it = g_bdevs.find(bdev->bd_dev);

        if (it != g_bdevs.end() && it->second == bdev)
            g_bdevs.erase(it);
        g_live.erase(bdev);
        if (bdev->bd_contains != bdev)
            contains = bdev->bd_contains;
        disks.swap(state_of(bdev)->disk_refs);
    }
    delete state_of(bdev);
    delete bdev;
    for (struct gendisk *disk : disks)
        put_disk(disk);
    if (contains)
        bdput(contains);
}

const char *bdevname(struct block_device *bdev, char *buf)
{
    return disk_name(bdev_disk(bdev), bdev->bd_partno, buf);
}

struct request_queue *bdev_get_queue(struct block_device *bdev)
{
    struct gendisk *disk = bdev_disk(bdev);

    return disk ? disk->queue : NULL;
}

unsigned int bdev_logical_block_size(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);

    return q ? queue_logical_block_size(q) : 512;
}

unsigned int bdev_physical_block_size(struct block_device *bdev)
{
    struct request_queue *q = bdev_get_queue(bdev);

    return q ? queue_physical_block_size(q) : 512;
}

// Opens. The whole disk's open runs for every open of it; a partition's first open opens
// the whole disk (and so runs its open), its last close closes it. The first open takes a
// reference on the disk (open_disk) that the last close drops, so a disk deleted and put by
// its driver while open stays valid for its release.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
    (void)holder;
    might_sleep();
    for (;;) {
        mutex_lock(&bdev->bd_mutex);
        struct gendisk *disk = state_of(bdev)->open_disk;
        int ret = 0;

        if (!disk) {
            // A first open looks the disk up by number, as the kernel's does: a device taken
            // offline by a deleted disk comes back with the disk that provides it now.
            std::lock_guard<std::mutex> lock(devs_lock());
            int partno = 0;
            struct gendisk *now = find_disk_locked(bdev->bd_dev, &partno);

            if (!bdev_disk(bdev) && now)
                attach_locked(bdev, now, partno);
            disk = bdev_disk(bdev);
        }
        // Offline, or opens of a deleted disk still hold it while a new disk took its number.
        if (!disk || !(__atomic_load_n(&disk->flags, __ATOMIC_ACQUIRE) & GENHD_FL_UP) ||
            bdev_disk(bdev) != disk) {
            mutex_unlock(&bdev->bd_mutex);
            bdput(bdev);
            return -ENXIO;
        }
        struct module *owner = disk->fops ? disk->fops->owner : NULL;

        if (!try_module_get(owner)) {
            mutex_unlock(&bdev->bd_mutex);
            bdput(bdev);
            return -ENXIO;
        }
        bool whole = bdev->bd_contains == bdev;

        if (whole) {
            if (disk->fops && disk->fops->open)
                ret = disk->fops->open(bdev, mode);
        } else if (!bdev->bd_openers) {
            ret = blkdev_get(bdgrab(bdev->bd_contains), mode, holder);
        }
        if (ret == -ERESTARTSYS && whole && !bdev->bd_openers) {
            // The disk's open asked to be repeated (it lost a race with its own teardown): a
            // first open of the whole disk looks the disk up again, as 4.15's does. A later
            // open, or a partition's whose whole-disk open returned the code, gives it back
            // to the caller (docs/platform.md, "Opens").
            mutex_unlock(&bdev->bd_mutex);
            module_put(owner);
            cond_resched();
            continue;
        }
        if (ret) {
            mutex_unlock(&bdev->bd_mutex);
            module_put(owner);
            bdput(bdev);
            return ret;
        }
        if (!bdev->bd_openers++)
            state_of(bdev)->open_disk = get_disk(disk);
        mutex_unlock(&bdev->bd_mutex);
        return 0;
    }
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
    struct block_device *bdev = bdget(dev);

    if (!bdev)
        return (struct block_device *)ERR_PTR(-ENXIO);
    int err = blkdev_get(bdev, mode, holder);

    if (err)
        return (struct block_device *)ERR_PTR(err);
    return bdev;
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
    might_sleep();
    mutex_lock(&bdev->bd_mutex);
    bdev_state *s = state_of(bdev);
    struct gendisk *disk = s->open_disk;

    if (WARN_ON(!bdev->bd_openers || !disk)) {
        mutex_unlock(&bdev->bd_mutex);
        return;
    }
    bool last = --bdev->bd_openers == 0;

    if (bdev->bd_contains == bdev) {
        if (disk->fops && disk->fops->release)
            disk->fops->release(disk, mode);
    } else if (last) {
        blkdev_put(bdev->bd_contains, mode);
    }
    struct block_device *victim = NULL;

    if (last) {
        s->open_disk = NULL;
        if (kernel_model()) {
            // The kernel's last close forgets the disk and lets go of the whole disk.
            std::lock_guard<std::mutex> lock(devs_lock());

            __atomic_store_n(&bdev->bd_disk, (struct gendisk *)NULL, __ATOMIC_RELEASE);
            __atomic_store_n(&bdev->bd_part, (struct hd_struct *)NULL, __ATOMIC_RELEASE);
            bdev->bd_queue = NULL;
            if (bdev->bd_contains != bdev)
                victim = bdev->bd_contains;
            bdev->bd_contains = NULL;
        }
    }
    mutex_unlock(&bdev->bd_mutex);
    module_put(disk->fops ? disk->fops->owner : NULL);
    if (last)
        put_disk(disk);
    bdput(victim);
    bdput(bdev);
}

// Reading and writing an opened block device by offset: the transfer is cut into bios that
// respect the queue's limits, submitted, and waited for together, a window at a time.
namespace
{

constexpr size_t kWindowPages = 256; // 1 MiB in flight per window

struct rw_wait {
    std::atomic<int> pending{1};
    std::atomic<int> status{BLK_STS_OK};
    struct completion done;
};

void rw_endio(struct bio *bio)
{
    rw_wait *w = static_cast<rw_wait *>(bio->bi_private);
    int expected = BLK_STS_OK;

    if (bio->bi_status)
        w->status.compare_exchange_strong(expected, bio->bi_status);
    bio_put(bio);
    if (w->pending.fetch_sub(1) == 1)
        complete(&w->done);
}

// The bios of one window [pos, pos + len) over pages: each bio holds at most max_segments
// segments and max_sectors sectors; a segment is at most max_segment_size bytes within one
// page and does not cross the segment boundary. Returns 0 or a negative errno.
int rw_window(struct block_device *bdev, struct gendisk *disk, struct page **pages, loff_t pos,
              size_t len, bool write)
{
    struct request_queue *q = disk->queue;
    unsigned int lbs = queue_logical_block_size(q);
    size_t max_bytes = max_t(size_t, (size_t)queue_max_sectors(q) << 9, lbs);
    unsigned int max_segs = clamp_t(unsigned int, queue_max_segments(q), 1, BIO_MAX_PAGES);
    unsigned int seg_max = clamp_t(unsigned int, queue_max_segment_size(q), lbs, PAGE_SIZE);
    unsigned long boundary = queue_segment_boundary(q);
    rw_wait w;
    size_t done = 0;
    struct blk_plug plug;

    init_completion(&w.done);
    max_bytes -= max_bytes % lbs;
    // The window's bios are submitted under a plug, as the kernel's direct I/O does, and sent
    // together when it is finished, before the wait.
    blk_start_plug(&plug);
    while (done < len) {
        struct bio *bio = bio_alloc(GFP_KERNEL, max_segs);

        if (!bio) {
            int expected = BLK_STS_OK;
            w.status.compare_exchange_strong(expected, BLK_STS_RESOURCE);
            break;
        }
        bio_set_dev(bio, bdev);
        bio->bi_iter.bi_sector = (sector_t)(pos + (loff_t)done) >> 9;
        bio->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
        bio->bi_end_io = rw_endio;
        bio->bi_private = &w;
        while (done < len && bio->bi_vcnt < max_segs && bio->bi_iter.bi_size < max_bytes) {
            size_t page_off = done % PAGE_SIZE;
            size_t seg = min_t(size_t, seg_max, PAGE_SIZE - page_off);
            unsigned long addr = (unsigned long)page_off;

            seg = min_t(size_t, seg, (addr | boundary) - addr + 1);
            seg = min_t(size_t, seg, len - done);
            seg = min_t(size_t, seg, max_bytes - bio->bi_iter.bi_size);
            seg -= seg % lbs;
            if (!seg || bio_add_page(bio, pages[done / PAGE_SIZE], (unsigned int)seg,
                                     (unsigned int)page_off) != (int)seg)
                break;
            done += seg;
        }
        if (!bio->bi_iter.bi_size) {
            bio_put(bio);
            int expected = BLK_STS_OK;
            w.status.compare_exchange_strong(expected, BLK_STS_IOERR);
            break;
        }
        w.pending.fetch_add(1);
        submit_bio(bio);
    }
    blk_finish_plug(&plug);
    if (w.pending.fetch_sub(1) != 1)
        wait_for_completion_io(&w.done);
    return blk_status_to_errno((blk_status_t)w.status.load());
}

} // namespace

namespace vsk_block
{

ssize_t bdev_transfer(struct block_device *bdev, loff_t pos, size_t count, bool write,
                      const copy_fn &copy)
{
    struct gendisk *disk = bdev_disk(bdev);
    struct hd_struct *part = __atomic_load_n(&bdev->bd_part, __ATOMIC_ACQUIRE);

    if (!disk || !part || !disk->queue)
        return -EIO;
    unsigned int lbs = queue_logical_block_size(disk->queue);
    loff_t size = (loff_t)part_nr_sects_read(part) << 9;

    if (pos < 0 || pos % lbs || count % lbs)
        return -EINVAL;
    if (pos >= size)
        return write ? -ENOSPC : 0;
    count = min_t(size_t, count, (size_t)(size - pos));
    count = min_t(size_t, count, (size_t)MAX_RW_COUNT);

    struct page *pages[kWindowPages];
    size_t done = 0;
    ssize_t ret = 0;

    while (done < count) {
        size_t len = min_t(size_t, count - done, kWindowPages * PAGE_SIZE);
        size_t npages = DIV_ROUND_UP(len, PAGE_SIZE);
        size_t got = 0;

        for (; got < npages; got++) {
            pages[got] = alloc_page(GFP_KERNEL);
            if (!pages[got])
                break;
        }
        if (got < npages) {
            ret = -ENOMEM;
        } else if (write) {
            for (size_t i = 0; i < npages && !ret; i++) {
                size_t n = min_t(size_t, PAGE_SIZE, len - i * PAGE_SIZE);
                if (!copy(done + i * PAGE_SIZE, pages[i]->virtual_, n, true))
                    ret = -EFAULT;
            }
        }
        if (!ret)
            ret = rw_window(bdev, disk, pages, pos + (loff_t)done, len, write);
        if (!ret && !write) {
            for (size_t i = 0; i < npages && !ret; i++) {
                size_t n = min_t(size_t, PAGE_SIZE, len - i * PAGE_SIZE);
                if (!copy(done + i * PAGE_SIZE, pages[i]->virtual_, n, false))
                    ret = -EFAULT;
            }
        }
        for (size_t i = 0; i < got; i++)
            __free_page(pages[i]);
        if (ret)
            break;
        done += len;
    }
    return done ? (ssize_t)done : ret;
}

int bdev_kernel_rw(struct block_device *bdev, loff_t pos, void *buf, size_t len, bool write)
{
    char *p = static_cast<char *>(buf);
    ssize_t n =
        bdev_transfer(bdev, pos, len, write, [p](size_t off, void *kaddr, size_t n, bool to_pages) {
            if (to_pages)
                std::memcpy(kaddr, p + off, n);
            else
                std::memcpy(p + off, kaddr, n);
            return true;
        });

    if (n < 0)
        return (int)n;
    return (size_t)n == len ? 0 : -EIO;
}

} // namespace vsk_block

namespace
{

ssize_t blkdev_rw(struct block_device *bdev, char __user *ubuf, size_t count, loff_t *ppos,
                  bool write)
{
    ssize_t n = bdev_transfer(bdev, *ppos, count, write,
                              [ubuf](size_t off, void *kaddr, size_t n, bool to_pages) {
                                  if (to_pages)
                                      return copy_from_user(kaddr, ubuf + off, n) == 0;
                                  return copy_to_user(ubuf + off, kaddr, n) == 0;
                              });

    if (n > 0)
        *ppos += n;
    return n;
}

struct block_device *file_bdev(struct file *file)
{
    return static_cast<struct block_device *>(file->private_data);
}

int blkdev_open(struct inode *inode, struct file *filp)
{
    struct block_device *bdev = bdget(inode->i_rdev);

    if (!bdev)
        return -ENXIO;
    int ret = blkdev_get(bdev, filp->f_mode, filp);

    if (ret)
        return ret;
    filp->private_data = bdev;
    return 0;
}

int blkdev_close(struct inode *inode, struct file *filp)
{
    (void)inode;
    blkdev_put(file_bdev(filp), filp->f_mode);
    return 0;
}

ssize_t blkdev_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    return blkdev_rw(file_bdev(file), buf, count, pos, false);
}

ssize_t blkdev_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    return blkdev_rw(file_bdev(file), const_cast<char __user *>(buf), count, pos, true);
}

loff_t bdev_size(struct block_device *bdev)
{
    struct hd_struct *part = __atomic_load_n(&bdev->bd_part, __ATOMIC_ACQUIRE);

    return part ? (loff_t)part_nr_sects_read(part) << 9 : 0;
}

loff_t blkdev_llseek(struct file *file, loff_t offset, int whence)
{
    return fixed_size_llseek(file, offset, whence, bdev_size(file_bdev(file)));
}

int blkdev_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    (void)start;
    (void)end;
    (void)datasync;
    int ret = blkdev_issue_flush(file_bdev(file), GFP_KERNEL, NULL);

    // A device without a write cache has nothing to flush.
    return ret == -EOPNOTSUPP ? 0 : ret;
}

long blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct block_device *bdev = file_bdev(file);
    void __user *argp = (void __user *)arg;
    u64 size = (u64)bdev_size(bdev);

    switch (cmd) {
    case BLKGETSIZE64:
        return copy_to_user(argp, &size, sizeof(size)) ? -EFAULT : 0;
    case BLKGETSIZE: {
        unsigned long sectors = (unsigned long)(size >> 9);
        return copy_to_user(argp, &sectors, sizeof(sectors)) ? -EFAULT : 0;
    }
    case BLKSSZGET: {
        int lbs = (int)bdev_logical_block_size(bdev);
        return copy_to_user(argp, &lbs, sizeof(lbs)) ? -EFAULT : 0;
    }
    case BLKPBSZGET: {
        unsigned int pbs = bdev_physical_block_size(bdev);
        return copy_to_user(argp, &pbs, sizeof(pbs)) ? -EFAULT : 0;
    }
    case BLKFLSBUF:
        return fsync_bdev(bdev);
    default:
        break;
    }
    struct gendisk *disk = state_of(bdev)->open_disk;

    if (disk && disk->fops && disk->fops->ioctl)
        return disk->fops->ioctl(bdev, file->f_mode, cmd, arg);
    return -ENOTTY;
}

} // namespace

const struct file_operations def_blk_fops = {
    .owner = NULL,
    .llseek = blkdev_llseek,
    .read = blkdev_read,
    .write = blkdev_write,
    .read_iter = NULL,
    .write_iter = NULL,
    .poll = NULL,
    .unlocked_ioctl = blkdev_ioctl,
    .compat_ioctl = NULL,
    .mmap = NULL,
    .open = blkdev_open,
    .flush = NULL,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .fallocate = NULL,
};

namespace
{

int blkdev_node_open(struct inode *inode, struct file *file)
{
    file->f_op = fops_get(&def_blk_fops);
    if (!file->f_op)
        return -ENXIO;
    return blkdev_open(inode, file);
}

} // namespace

namespace host
{

bdev_model set_bdev_model(bdev_model model)
{
    return g_kernel_model.exchange(model == bdev_model::kernel) ? bdev_model::kernel
                                                                : bdev_model::simple;
}

} // namespace host

namespace vsk_block
{

void register_blockdev_opener()
{
    static std::once_flag once;

    std::call_once(once, [] { host::devnode_set_opener(host::node_type::blk, blkdev_node_open); });
}

} // namespace vsk_block
