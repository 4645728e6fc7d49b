// Disks: allocation and references, adding and deleting, partitions, block majors.
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/printk.h>

#include "internal.h"

using namespace vsk_block;

// Allocates, shares, publishes and frees disks, and keeps the table of block majors. A disk starts
// with one reference and no visibility; adding it checks its device numbers, takes a queue
// reference, reads its partitions and only then lists it for lookup by number. Deleting it
// flushes, unlists it and empties its partition slots, but memory goes only with the last
// reference. So the order is allocate, fill in numbers, capacity and queue, add, delete, put. One
// mutex covers the list and the majors, while partition slots are read without it through atomic
// loads.
struct vsk_disk_state {
    std::atomic<int> refs{1};
    bool holds_queue = false; // took a queue reference when added
    int probe_fd = -1;        // where the partition table is read from, -1: not scanned
    std::vector<struct hd_struct *> parts; // every partition ever found; freed with the disk
};

namespace
{

// Guards the added disks, the block majors and (bdev.cpp) the block-device table. Innermost:
// nothing that sleeps or calls out of the library runs under it.
std::mutex g_devs;
// Plain pointers with no reference of their own: a listed disk must go through del_gendisk before
// its last put_disk.
std::vector<struct gendisk *> g_added;
std::map<unsigned int, std::string> g_majors;

// Minor ranges are half-open, so neighbours do not clash: 0 to 15 and 16 to 31 fail the second
// test, as 16 < 0 + 16 is false.
bool overlaps(const struct gendisk *a, const struct gendisk *b)
{
    return a->major == b->major && a->first_minor < b->first_minor + b->minors &&
           b->first_minor < a->first_minor + a->minors;
}

} // namespace

namespace vsk_block
{

std::mutex &devs_lock()
{
    return g_devs;
}

// The caller holds devs_lock() and gets no reference, so the result is good only under that lock
// unless get_disk follows. With first_minor 16, minor 19 gives partition 3. *partno is written
// only on success.
struct gendisk *find_disk_locked(dev_t dev, int *partno)
{
    int major = (int)MAJOR(dev), minor = (int)MINOR(dev);

    for (struct gendisk *disk : g_added) {
        if (disk->major != major || minor < disk->first_minor ||
            minor >= disk->first_minor + disk->minors)
            continue;
        int p = minor - disk->first_minor;

        if (p && !disk_get_part(disk, p))
            return NULL;
        *partno = p;
        return disk;
    }
    return NULL;
}

// Has an effect only before device_add_disk, the one place that scans. The descriptor is not
// closed here or in put_disk.
void set_disk_probe_fd(struct gendisk *disk, int fd)
{
    disk->vsk_state->probe_fd = fd;
}

} // namespace vsk_block

struct gendisk *alloc_disk(int minors)
{
    return alloc_disk_node(minors, -1);
}

struct gendisk *alloc_disk_node(int minors, int node_id)
{
    might_sleep();
    if (minors < 1 || minors > DISK_MAX_PARTS)
        return NULL;
    if (fault_hit("gendisk")) // out of memory, as the kernel's allocation can be
        return NULL;
    struct gendisk *disk = new (std::nothrow) gendisk();

    if (!disk)
        return NULL;
    disk->vsk_state = new (std::nothrow) vsk_disk_state();
    disk->part_tbl = new (std::nothrow) disk_part_tbl();
    // Either allocation may have failed alone; deleting a null pointer does nothing, so one path
    // cleans up every case.
    if (!disk->vsk_state || !disk->part_tbl) {
        delete disk->vsk_state;
        delete disk->part_tbl;
        delete disk;
        return NULL;
    }
    disk->minors = minors;
    disk->node_id = node_id;
    disk->part_tbl->len = minors;
    // Slot 0 is the whole disk, embedded in the gendisk, so it is not in parts and put_disk does
    // not delete it separately.
    disk->part_tbl->part[0] = &disk->part0;
    disk->part0.partno = 0;
    disk->part0.vsk_disk = disk;
    account(kAccountDisk, 1);
    return disk;
}

struct gendisk *get_disk(struct gendisk *disk)
{
    if (disk)
        disk->vsk_state->refs.fetch_add(1);
    return disk;
}

void put_disk(struct gendisk *disk)
{
    // fetch_sub returns the count before the decrement, so 1 means this caller dropped the last
    // reference.
    if (!disk || disk->vsk_state->refs.fetch_sub(1) != 1)
        return;
    vsk_disk_state *s = disk->vsk_state;

    for (struct hd_struct *p : s->parts)
        delete p;
    if (s->holds_queue && disk->queue)
        blk_put_queue(disk->queue);
    delete s;
    delete disk->part_tbl;
    delete disk;
    account(kAccountDisk, -1);
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
    if (!disk || !disk->part_tbl || partno < 0 || partno >= disk->part_tbl->len)
        return NULL;
    // Pairs with the release store in scan_partitions: whoever sees the pointer sees its fields
    // filled in. No reference is taken; the caller must keep the disk alive.
    return __atomic_load_n(&disk->part_tbl->part[partno], __ATOMIC_ACQUIRE);
}

// Reads the partition table from the disk's backing file, sd-style: partitions 1 to
// minors - 1; entries beyond the disk's minors are ignored, as are entries past its end.
static void scan_partitions(struct gendisk *disk)
{
    vsk_disk_state *s = disk->vsk_state;
    std::vector<vsk_probe::part> found;
    sector_t capacity = get_capacity(disk);

    if (disk->minors < 2 || (disk->flags & GENHD_FL_NO_PART_SCAN) || s->probe_fd < 0)
        return;
    // Sectors are 512 bytes, hence the shift by 9.
    if (!vsk_probe::partitions(s->probe_fd, (unsigned long long)capacity << 9, &found))
        return;
    for (const vsk_probe::part &f : found) {
        if (f.partno < 1 || f.partno >= disk->minors || f.start >= capacity)
            continue;
        struct hd_struct *p = new (std::nothrow) hd_struct();

        if (!p)
            break;
        p->start_sect = f.start;
        // Cuts a partition that runs past the end: capacity 1000, start 900 and length 200 leave
        // 100 sectors. The check above keeps the subtraction from wrapping.
        p->nr_sects = min_t(sector_t, f.length, capacity - f.start);
        p->partno = f.partno;
        p->vsk_disk = disk;
        // Ownership lies here, not in the slot, which del_gendisk clears.
        s->parts.push_back(p);
        __atomic_store_n(&disk->part_tbl->part[f.partno], p, __ATOMIC_RELEASE);
    }
}

void device_add_disk(struct device *parent, struct gendisk *disk)
{
    (void)parent;
    might_sleep();
    register_blockdev_opener();
    {
        std::lock_guard<std::mutex> lock(g_devs);
        for (struct gendisk *other : g_added) {
            if (other == disk || overlaps(other, disk)) {
                char b[BDEVNAME_SIZE];

                printk(KERN_WARNING "%s: device numbers (%d,%d) already in use\n",
                       disk_name(disk, 0, b), disk->major, disk->first_minor);
                // Nothing is returned to the caller; a refused disk shows only by GENHD_FL_UP
                // staying clear.
                return;
            }
        }
    }
    // Remembered so that put_disk drops a queue reference only if one was taken.
    if (disk->queue && blk_get_queue(disk->queue))
        disk->vsk_state->holds_queue = true;
    // Runs without g_devs because it reads a file, and before listing, so a lookup never finds the
    // disk with its partitions still missing.
    scan_partitions(disk);
    std::lock_guard<std::mutex> lock(g_devs);
    __atomic_fetch_or(&disk->flags, GENHD_FL_UP, __ATOMIC_RELEASE);
    g_added.push_back(disk);
}

void del_gendisk(struct gendisk *disk)
{
    might_sleep();
    // Write back what file systems on the disk hold, while the disk still works.
    for (int partno = 0; partno < disk->minors; partno++) {
        // Partition 0 needs no slot check: the whole disk is flushed even when it has no
        // partitions.
        if (partno && !disk_get_part(disk, partno))
            continue;
        struct block_device *bdev = bdget_disk(disk, partno);

        if (!bdev)
            continue;
        // May sleep, so this loop comes before g_devs is taken.
        fsync_bdev(bdev);
        bdput(bdev);
    }

    std::lock_guard<std::mutex> lock(g_devs);
    bool found = false;

    for (auto it = g_added.begin(); it != g_added.end(); ++it) {
        if (*it == disk) {
            g_added.erase(it);
            found = true;
            break;
        }
    }
    // A disk never added, or already deleted, stops here with its slots and flags untouched.
    if (!found)
        return;
    bdevs_offline_locked(disk);
    // Only lookups end here. The hd_structs live until the last put_disk, so pointers fetched
    // earlier stay valid while a reference is held.
    for (int partno = 1; partno < disk->part_tbl->len; partno++)
        __atomic_store_n(&disk->part_tbl->part[partno], (struct hd_struct *)NULL, __ATOMIC_RELEASE);
    __atomic_fetch_and(&disk->flags, ~GENHD_FL_UP, __ATOMIC_RELEASE);
}

// Major 0 asks for a free one, searched from 254 down to 1, and returns it: with 254 taken, 253. A
// fixed major returns 0 on success, so callers test for a negative result.
int register_blkdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> lock(g_devs);

    if (major == 0) {
        for (unsigned int m = 254; m > 0; m--) {
            if (!g_majors.count(m)) {
                g_majors[m] = name ? name : "";
                return (int)m;
            }
        }
        printk(KERN_ERR "%s: failed to get major for %s\n", __func__, name ? name : "");
        return -EBUSY;
    }
    if (major >= 512) {
        printk(KERN_ERR "%s: major requested (%u) is greater than the maximum (511) for %s\n",
               __func__, major, name ? name : "");
        return -EINVAL;
    }
    if (g_majors.count(major)) {
        printk(KERN_ERR "%s: cannot get major %u for %s\n", __func__, major, name ? name : "");
        return -EBUSY;
    }
    g_majors[major] = name ? name : "";
    return 0;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    std::lock_guard<std::mutex> lock(g_devs);
    auto it = g_majors.find(major);

    // The name must match the registered one, with null counting as empty; otherwise the entry
    // stays.
    if (WARN_ON(it == g_majors.end() || it->second != (name ? name : "")))
        return;
    g_majors.erase(it);
}

// A name ending in a digit gets a "p" before the number: "sda" gives "sda1", "loop0" gives
// "loop0p1". buf must hold BDEVNAME_SIZE bytes. The mask keeps the number to four digits.
const char *disk_name(struct gendisk *hd, int partno, char *buf)
{
    if (!hd) {
        std::snprintf(buf, BDEVNAME_SIZE, "(none)");
        return buf;
    }
    size_t len = std::strlen(hd->disk_name);

    // Room for the partition suffix: names are cut to 24 characters first.
    int n = (int)min_t(size_t, len, 24);

    if (!partno)
        std::snprintf(buf, BDEVNAME_SIZE, "%.*s", n, hd->disk_name);
    else if (len && hd->disk_name[len - 1] >= '0' && hd->disk_name[len - 1] <= '9')
        std::snprintf(buf, BDEVNAME_SIZE, "%.*sp%d", n, hd->disk_name, partno & 0xfff);
    else
        std::snprintf(buf, BDEVNAME_SIZE, "%.*s%d", n, hd->disk_name, partno & 0xfff);
    return buf;
}

// The inverse of find_disk_locked's arithmetic: first_minor 16 and partition 3 give minor 19. The
// partition need not exist, and the caller releases the result with bdput.
struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
    if (!disk || partno < 0 || partno >= disk->minors)
        return NULL;
    return bdget(MKDEV(disk->major, disk->first_minor + partno));
}

struct gendisk *get_gendisk(dev_t dev, int *partno)
{
    std::lock_guard<std::mutex> lock(g_devs);
    int p = 0;
    struct gendisk *disk = find_disk_locked(dev, &p);

    if (disk) {
        // Taken while g_devs is still held, so the disk cannot be unlisted and freed between
        // lookup and reference. The caller owes a put_disk.
        get_disk(disk);
        *partno = p;
    }
    return disk;
}
