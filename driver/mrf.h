// Request-function hooking.
//
// The driver sees every request submitted to a snapshotted disk by replacing the
// make_request_fn of the disk's request queue. All partitions of a disk share its queue, so
// the hook is per whole disk: one saved_mrf per disk holds the function the queue carried
// before (the forwarding target, put back at the end) and the function installed, and counts
// the holders (sessions, change tracking) that need the hook to stay. The records live in a
// hash table keyed by device number so that every intercepted request finds its forwarding
// target in constant time, without sleeping and without allocating.
//
// Life of a record: get_smrf creates it (not in the table); set_mrf installs the hook and
// links the record; inc_mapped adds a holder; unset_mrf drops a holder and, with the last one,
// restores the queue, flushes every minor of the disk and unlinks the record; put_smrf drops
// a reference and frees the record with the last one.
//
// Decisions where the design leaves a choice:
// - A record is never freed while it is linked in the table. The three failure paths of
//   unset_mrf (device, disk or queue not found) leave it linked, so put_smrf takes it out of
//   its bucket, under mrf_mapping_lock, before the memory is returned. put_smrf lowers the
//   count and tests it in one step under that lock, and get_smrf takes its reference under
//   it: a record a lookup found is never freed under it, and of two racing last puts only
//   one frees. The count stays an atomic_t, not a kref: a record whose free was refused
//   while mapped stays linked at zero, and a later get_smrf may take it up again.
// - set_mrf links the record into the table before it swaps the queue's function, so that a
//   request entering the new function on another CPU always finds its forwarding target.
//   Linking it afterwards leaves a window in which requests on any partition of the disk
//   find no record and fail.
// - The queue's make_request_fn and the record's mrf/omrf are read and replaced with single
//   (READ_ONCE/WRITE_ONCE) accesses, the queue's under its queue lock where it has one: a
//   submitter racing with a swap sees the old or the new function, never a torn value. The
//   forwarding target (mrf) is stored before the new function is published.
// - The hooked whole disk is held open. A block device's disk is known only while the device
//   is open (a mount holds an open); a partition unmounted while its disk is hooked would
//   otherwise leave the whole disk's block device without a disk, so that unset_mrf found it
//   "offline" and left the hook on the queue. The set_mrf that installs the hook on a record
//   holding no open opens the whole disk (blkdev_get, FMODE_READ, not exclusive) into bdev;
//   the unset_mrf that drops the last holder closes it (blkdev_put) after restoring the queue,
//   on its failure paths too (then the disk is gone or unusable); put_smrf closes one still
//   held before freeing. set_mrf's caller holds an open of bdev itself (the session's), which
//   gives the whole disk's block device. Calls of set_mrf and unset_mrf on one record are
//   serialised by their callers (workLock); bdev is taken and given back with atomic
//   exchanges, so that an open is never leaked or closed twice even so.
// - A record is the record of one disk, not of its numbers. A disk may be deleted and another
//   added on the same numbers while a record (a change-tracking one) still hooks the first;
//   the new disk's requests and sessions must not take that record for theirs, and giving it
//   back must not touch the new disk's queue. So find_smrf, get_smrf and get_mrf_fn match the
//   disk itself as well as its numbers, and unset_mrf restores the queue only when the block
//   device of the numbers still has the record's disk ("Device (%d,%d) is offline." when not:
//   the record's disk is gone). The record holds a reference on its disk (get_disk), so the
//   disk it is compared with cannot be freed and its memory handed to another meanwhile.
// - The stand-in's request queues, bdget/bdput, blkdev_get/blkdev_put and fsync_bdev are used
//   directly; the logic needs only: read and replace a queue's function under its lock, look
//   up a block device by number, hold a block device open, write a block device back.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/fs.h>

// One hooked whole disk.
struct saved_mrf {
    atomic_t mapped;       // holders that need the installed function on the queue
    atomic_t count;        // references to this record (get_smrf, grab_smrf / put_smrf)
    int major;             // whole disk's major
    int minor;             // whole disk's first minor, not a partition's
    make_request_fn *mrf;  // forwarding target: the queue's function before ours
    make_request_fn *omrf; // the function this record installed
    struct list_head list; // bucket link, guarded by mrf_mapping_lock; empty when unlinked
    // The whole disk, held open (FMODE_READ) while the record has holders of its hook: opened
    // by the set_mrf that finds it null, closed by the unset_mrf that drops the last holder.
    struct block_device *bdev;
    // The disk the record was made for, referenced (get_disk) until the record is freed: the
    // record stands for this disk only, not for another added later on its numbers.
    struct gendisk *disk;
};

#define MRF_HASH_BITS 12
#define MRF_HASH_SIZE (1 << MRF_HASH_BITS)

// The table: MRF_HASH_SIZE circular bucket lists, from init_mrf_hash (module load) to
// free_mrf_hash (unload). Null outside that time. The pointer is set and cleared under
// mrf_mapping_lock, and every walk checks it under that lock.
extern struct list_head *mrf_hash;
// Guards every bucket list and each record's list link. A leaf spin lock taken with local
// interrupts saved and disabled; never held together with a queue's queue_lock, never held
// across a sleep or an allocation.
extern spinlock_t mrf_mapping_lock;

// Table set-up at load: 1 on success, 0 when the table cannot be allocated. May sleep.
int init_mrf_hash(void);
// Frees the table if present and forgets it; a repeated call does nothing. Load failure or
// unload only, when no request function can reach it.
void free_mrf_hash(void);

// Bucket of a whole disk: hash_64 of (major << 20) | minor with MRF_HASH_BITS bits. Any
// context.
u32 mrf_bucket(int major, int minor);

// The first record of the numbers (major, first minor) in the table, whatever its disk, or
// null (also when there is no table, after unload); no reference taken. Caller holds
// mrf_mapping_lock.
struct saved_mrf *search_mrf(int major, int minor);
// The record of disk itself (its numbers and its identity) in the table, or null; no
// reference taken. Caller holds mrf_mapping_lock.
struct saved_mrf *search_mrf_disk(struct gendisk *disk);
// The record of disk, or null ("get_smrf: no disk!" for a null disk); no reference taken.
// Takes and releases mrf_mapping_lock; does not sleep.
struct saved_mrf *find_smrf(struct gendisk *disk);
// The record of disk, found or newly created (not linked, holding a reference on disk), with
// one more reference; null when a new record cannot be allocated, and for a null disk
// ("get_smrf: no disk!"), which must not go on to build a record from it. Takes and releases
// mrf_mapping_lock. May sleep (GFP_KERNEL allocation of a new record).
struct saved_mrf *get_smrf(struct gendisk *disk);
// A zero-filled record with an empty list link, or null. May sleep (GFP_KERNEL).
struct saved_mrf *alloc_mrf(void);
// One more reference on a record the caller already holds one on. Any context.
void grab_smrf(struct saved_mrf *smrf);
// Drops a reference; frees the record (unlinking it first, closing a whole disk it still
// holds open, dropping its disk) with the last one, unless it is still mapped ("Freeing of
// smrf while mapped, will not allow!"). Takes mrf_mapping_lock; may sleep with the last one.
void put_smrf(struct saved_mrf *smrf);
// Frees an unlinked record and drops its disk reference (put_disk); no count looked at.
// May sleep.
void free_mrf(struct saved_mrf *smrf);
// One more holder of the installed function; nothing for null. Any context.
void inc_mapped(struct saved_mrf *smrf);

// Installs newMRF on the queue of bdev's whole disk (or leaves it when already there), adds
// a holder and links the record; the first time, opens the whole disk into smrf->bdev. bdev
// must be open (its disk is known only then). 0 on success, 1 when smrf, newMRF, bdev, the
// disk or its queue is missing, or the whole disk cannot be opened ("Can not start mapping:
// No disk!"); then nothing changed. May be called with a file system frozen; sleeps only in
// the open (process context, no spin lock held).
int set_mrf(struct saved_mrf *smrf, struct block_device *bdev, make_request_fn *newMRF);
// Links smrf at the head of its bucket unless it is already there; always 0. Takes and
// releases mrf_mapping_lock; does not sleep.
int add_mrf_safe(struct saved_mrf *smrf);
// Drops a holder; with the last one restores the queue (unless another party replaced our
// function), flushes every minor of the disk, unlinks the record and closes the whole disk
// (closed on the failure paths too). 0 when other holders remain, when the queue was
// restored, or when the device is gone; 1 when the disk or its queue is missing, or the
// numbers now lead to another disk. Sleeps: process context, no spin lock held.
int unset_mrf(struct saved_mrf *smrf);
// Writes back every minor of bdev's disk ("Flushing devices ..."). Sleeps.
void bdev_flush_all(struct block_device *bdev);
// The forwarding target for a request on disk, or null (with an error line). Called on every
// intercepted request; takes only mrf_mapping_lock and never sleeps.
make_request_fn *get_mrf_fn(struct gendisk *disk);
