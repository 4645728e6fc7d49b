// Block devices and the file systems mounted on them (included at the end of linux/fs.h).
//
// Block devices, as 4.15 has them (the default model, host::set_bdev_model in host/disk.h).
// bdget(dev) returns a counted reference to the one block_device of a device number, made
// if need be whether or not a disk provides the number (null only when out of memory); bdput
// drops it. bd_disk, bd_part, bd_queue and bd_contains are set by the first open (blkdev_get;
// a mounted file system holds an open) and cleared by the last close; a bio addressed through
// a device that is not open finds no disk. Code that needs a device's disk therefore holds an
// open for as long as it needs it. The structure lives while it is referenced (bdget
// references, openers, a mounted file system). When its disk is deleted (del_gendisk) the
// block devices of the whole disk and its partitions are unhashed, as 4.15's are: bdget of
// such a number makes a fresh one, which a disk added later on the number opens at once. The
// old structures stay for their holders, "offline": bd_disk and bd_part become null, new
// opens on them fail with -ENXIO while their opens hold the deleted disk, and new bios cannot
// be addressed to them. A partition's bd_contains is the whole disk's block device (held by
// the partition's while open); a whole disk's is itself.
// The simple model (the stand-in's former form, for its own tests) returns null for a number
// nothing provides and fills the disk fields at the look-up; docs/platform.md ("bdget and
// bd_disk against 4.15") says where the two differ.
//
// File systems. A super_block is made by the host's mount (host/mount.h) on a block device,
// which it keeps open; bd_super points to it while mounted. get_super returns it held (its
// s_umount taken for reading, so it cannot be unmounted meanwhile), drop_super releases it.
//
// Freezing (freeze_bdev / thaw_bdev) nests as the kernel's does: bd_fsfreeze_count counts
// freezes under bd_fsfreeze_mutex, the first freezes the file system, the last thaw thaws
// it. Like the kernel's, a freeze that finds nothing mounted returns null but still counts;
// thaw_bdev(bdev, NULL) undoes that count. While a freeze is counted, a mount of the device
// is refused with -EBUSY, as the kernel's mount_bdev does. Freezing a file system stops new writes
// at sb_start_write (they sleep until the thaw), waits for the writes in flight to finish, then
// writes back its pending data and flushes the device.
//
// Lock order: bd_fsfreeze_mutex, then s_umount (get_super may be called with
// bd_fsfreeze_mutex held); neither is taken in completion context.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/ioctl.h>

struct gendisk;
struct hd_struct;
struct super_block;
struct request_queue;

struct block_device {
    dev_t bd_dev;
    int bd_openers;                   // opens in progress (guarded by bd_mutex)
    struct mutex bd_mutex;            // open and close
    struct super_block *bd_super;     // the mounted file system, or null
    struct block_device *bd_contains; // the whole disk's block device
    struct gendisk *bd_disk;          // null when offline
    struct hd_struct *bd_part;        // this partition (part0 for the whole disk), null offline
    u8 bd_partno;
    unsigned int bd_block_size; // logical block size of the device, 512 by default
    struct request_queue *bd_queue;
    // Nesting count of freeze_bdev, guarded by bd_fsfreeze_mutex.
    struct mutex bd_fsfreeze_mutex;
    int bd_fsfreeze_count;

    atomic_t vsk_refs; // references: bdget, opens, the partition of a whole disk
    void *vsk_state;   // the stand-in's bookkeeping
};

// Block-device node ioctls the block layer answers itself; others go to the disk's ioctl.
#define BLKGETSIZE _IO(0x12, 96)             // size in sectors (unsigned long)
#define BLKFLSBUF _IO(0x12, 97)              // write back (fsync_bdev)
#define BLKSSZGET _IO(0x12, 104)             // logical block size (int)
#define BLKGETSIZE64 _IOR(0x12, 114, size_t) // size in bytes (u64)
#define BLKPBSZGET _IO(0x12, 123)            // physical block size (unsigned int)

// The file operations of an opened block-device node: read and write by offset in whole
// logical blocks (-EINVAL otherwise; reads end at the device's end, writes past it fail with
// -ENOSPC), cut into bios that respect the queue's limits and waited for; an I/O error is
// -EIO. fsync flushes the device. Opening runs the disk's open (see linux/genhd.h).
extern const struct file_operations def_blk_fops;

struct block_device *bdget(dev_t dev);
void bdput(struct block_device *bdev);
// The device's name ("sda1"; "(none)" offline) into buf of BDEVNAME_SIZE bytes.
const char *bdevname(struct block_device *bdev, char *buf);
// A reference to the same block device (bdev must be referenced already).
struct block_device *bdgrab(struct block_device *bdev);

// Kernel-side opens (the file-system mount uses them; processes open nodes through the
// system-call layer). blkdev_get takes over the caller's reference: on failure it drops it.
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder); // or ERR_PTR
void blkdev_put(struct block_device *bdev, fmode_t mode);

// Writes back what the device's file system (if any) holds, then flushes the device.
int fsync_bdev(struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);

// Freeze and thaw (see above). freeze_bdev returns the frozen super block, null when nothing
// is mounted, or an ERR_PTR. thaw_bdev returns 0, or -EINVAL when the device is not frozen.
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);

// Freeze levels of a super block (s_writers.frozen).
enum {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,
    SB_FREEZE_PAGEFAULT = 2,
    SB_FREEZE_FS = 3,
    SB_FREEZE_COMPLETE = 4,
};

struct vsk_sb_state; // dirty blocks, writers in flight, freeze wait (src/block)

struct sb_writers {
    int frozen; // SB_* level; read with READ_ONCE outside s_umount
};

struct super_block {
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    unsigned long s_flags;
    struct block_device *s_bdev;
    struct rw_semaphore s_umount; // held for reading by get_super, for writing by (un)mount
    int s_count;                  // references (get_super); guarded by the stand-in's sb lock
    struct sb_writers s_writers;
    char s_id[32];          // the device's name
    const char *vsk_fstype; // "ext4", "xfs", ... or "raw" when the block size was given
    struct vsk_sb_state *vsk_state;
};

#define SB_RDONLY 1
#define SB_BORN (1 << 29)
#define SB_ACTIVE (1 << 30)

// The held super block of the file system mounted on bdev, or null.
struct super_block *get_super(struct block_device *bdev);
void drop_super(struct super_block *sb);

int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
// Writes back the file system's pending data, then flushes the device (an empty write with
// REQ_PREFLUSH). 0 or the first negative errno.
int sync_filesystem(struct super_block *sb);

// The freeze gate of file-system writes: sb_start_write sleeps while the file system is
// frozen (or freezing) and counts the writer; sb_end_write ends it. The freeze waits for all
// counted writers.
void sb_start_write(struct super_block *sb);
bool sb_start_write_trylock(struct super_block *sb);
void sb_end_write(struct super_block *sb);
