// Disks and partitions.
//
// A gendisk owns minors [first_minor, first_minor + minors) of its major. part0 is the whole
// disk; partitions 1.. are found from the partition table when the disk is added (unless the
// disk has one minor or GENHD_FL_NO_PART_SCAN), and each becomes a device number
// MKDEV(major, first_minor + partno). add_disk makes the numbers known to bdget; del_gendisk
// removes them, takes every block device of the disk offline (bd_disk and bd_part null),
// unhashes them (the next bdget of a number makes a fresh one) and forgets the partitions. The disk
// itself is reference counted: alloc_disk gives one reference, put_disk drops it; a block device
// that was opened or looked up while the disk was added keeps the memory alive until it is
// released, so a late reader of bd_disk finds valid memory, never a reused one.
#pragma once

#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/atomic.h>

struct module;
struct block_device;
struct request_queue;
struct gendisk;
struct device;

#define DISK_NAME_LEN 32
#define DISK_MAX_PARTS 256

// disk->flags
#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16 // added and not yet deleted
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512
#define GENHD_FL_HIDDEN 1024

// One partition, or the whole disk (partno 0, start_sect 0).
struct hd_struct {
    sector_t start_sect; // first sector on the whole disk
    sector_t nr_sects;   // length in sectors
    int partno;
    int policy;               // read-only when set
    struct gendisk *vsk_disk; // the disk it belongs to (stand-in bookkeeping; a copy keeps it)
};

struct block_device_operations {
    // Runs for every open of the whole disk and for the first open of each partition (then
    // with the whole disk's block device), with bd_mutex held. A negative result refuses the
    // open. -ERESTARTSYS (-512) on the first open of the whole disk (no opener yet) makes the
    // block layer start over, looking the disk up again by number, as 4.15 does; from a later
    // open the code goes back to the caller (a process on 4.15 sees errno 512), so a driver
    // returns a plain error there.
    int (*open)(struct block_device *bdev, fmode_t mode);
    // Runs for every close that matches a successful open, with the disk of that open (kept
    // alive while open, even after del_gendisk and its driver's put_disk).
    void (*release)(struct gendisk *disk, fmode_t mode);
    int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                        unsigned long arg);
    struct module *owner;
};

struct disk_part_tbl {
    int len;                                // entries in part[]
    struct hd_struct *part[DISK_MAX_PARTS]; // part[0] is &disk->part0
};

struct vsk_disk_state; // the stand-in's reference count and host data (src/block)

struct gendisk {
    int major;
    int first_minor;
    int minors; // 1: no partitions
    char disk_name[DISK_NAME_LEN];

    struct disk_part_tbl *part_tbl; // valid while the disk is added
    struct hd_struct part0;

    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;

    int flags; // GENHD_FL_*
    int node_id;

    struct vsk_disk_state *vsk_state;
};

// A disk with room for minors minors (1 to 256), one reference; null when out of memory.
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
// References: get_disk adds one, put_disk drops one and frees the disk with the last.
struct gendisk *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);

// Makes the disk's device numbers known (bdget finds them), scans its partition table, and
// takes a reference on its queue. The major need not be registered. A disk whose numbers
// overlap an added disk's is refused with a warning.
void device_add_disk(struct device *parent, struct gendisk *disk);
static inline void add_disk(struct gendisk *disk)
{
    device_add_disk(NULL, disk);
}
// Writes back the file systems mounted on the disk (they stay mounted, their I/O failing,
// until the host unmounts them), removes the device numbers, takes the disk's block devices
// offline and forgets the partitions.
void del_gendisk(struct gendisk *disk);

static inline sector_t get_capacity(const struct gendisk *disk)
{
    return __atomic_load_n(&disk->part0.nr_sects, __ATOMIC_RELAXED);
}
static inline void set_capacity(struct gendisk *disk, sector_t size)
{
    __atomic_store_n(&disk->part0.nr_sects, size, __ATOMIC_RELAXED);
}

static inline dev_t disk_devt(const struct gendisk *disk)
{
    return MKDEV(disk->major, disk->first_minor);
}
static inline int disk_max_parts(const struct gendisk *disk)
{
    return disk->minors;
}
// Partition partno of the disk (0: part0), or null.
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
static inline void disk_put_part(struct hd_struct *part)
{
    (void)part;
}
static inline sector_t part_nr_sects_read(const struct hd_struct *part)
{
    return __atomic_load_n(&part->nr_sects, __ATOMIC_RELAXED);
}
static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
    return part ? part->vsk_disk : NULL;
}
static inline dev_t part_devt(const struct hd_struct *part)
{
    return part->vsk_disk ? MKDEV(part->vsk_disk->major, part->vsk_disk->first_minor + part->partno)
                          : 0;
}

// The added disk that provides dev, with a reference (put_disk), and the partition number
// of dev on it; null when none does.
struct gendisk *get_gendisk(dev_t dev, int *partno);

// A counted reference to the block device of partition partno of the disk, or null.
struct block_device *bdget_disk(struct gendisk *disk, int partno);

// Block majors. register_blkdev(0, name) picks a free major from 254 down and returns it;
// a given major returns 0, or -EBUSY when it is taken (-EINVAL when out of range).
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);

// The name of a disk or partition ("sda", "sda1", "vsk1") into buf (BDEVNAME_SIZE bytes).
#define BDEVNAME_SIZE 32
const char *disk_name(struct gendisk *hd, int partno, char *buf);
