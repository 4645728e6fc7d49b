// Unit clone: the snapshot block devices vsk<N> (block major 121, driver name "clone"), one
// per started session, their table, and the policy of who may open them.
//
// The table `replicas` is indexed by the session id, which is also the device's minor
// (1..255; slot 0 is never used). Each record owns its disk, its request queue and a
// reference on the snapshotted device. The major is registered with the first record
// created into an empty table and unregistered when the last record is destroyed.
//
// Lock order: workLock, then rw_mutex, then a record's open_mutex. rw_mutex is never taken
// with session_list_lock. Creation, shutdown and destruction all run under workLock (the
// session start and stop commands), so the table changes only there.
//
// Decisions where the design leaves a choice:
// - Record lifetime. A record is reference counted (`refs`): the table slot holds one and
//   every counted open holds one until its close. find_clone hands its caller a reference
//   taken under rw_mutex, so an open never uses a record that a stop freed meanwhile. A close
//   finds its record through the disk's private data, never through the slot: the block
//   layer keeps an open disk alive, so a close after the device was removed reaches the
//   record the open was counted in (kept as an orphan, out of the table, until that last
//   close), never a newer session's record in the same slot.
// - Opens against removal. j4_open_blkdev checks again, under open_mutex, that the record
//   still has its disk and that the disk is still added. If not, the open is not counted
//   and fails with -19 (-ENODEV), silently: the device is gone for good. (-512 would have
//   the block layer repeat only a first open; an open beside others that are still held
//   would get the restart code back.) So shutdown's test of `users` under the same mutex
//   sees every open that will ever be counted on the disk. destroy_replica takes the disk
//   and queue away under open_mutex too (nested inside rw_mutex; nothing takes rw_mutex
//   under open_mutex).
// - A disk that does not match. The block layer repeats an open that returns -512 only when it
//   is the device's first open (no opener yet: it then looks the disk up again); a later open
//   would get -512 back, and the opening process errno 512. So "Open where disk do not
//   match!" returns -512 on a first open, as the design has it, and -19 (-ENODEV) on a later
//   one: the disk the device is open on was removed. Only a caller that already held that
//   block device gets there: the removal unhashed it, so an open by number reaches a newer
//   session's device on the same number at once, through a fresh block device.
// - Which counter a close lowers. Each device-user entry records how many of its opens were
//   counted as the agent's own (`tlm_count`); the close lowers the counter its entry's open
//   raised, whatever the closer's name is now (a renamed task, a descriptor inherited across
//   exec). The entry is the closer's own (dev, pid), else one of its process (dev, tgid):
//   the last thread of a process closes what its other threads opened. When an entry holds
//   opens of both kinds, the close lowers users_tlm first, so a stop stays refused while an
//   ordinary open may still be there. A close by a process with no entry of dev (the last
//   close of a descriptor passed or inherited from the opener) lowers another entry of dev,
//   preferring one with an open of the closer's kind (agent or not), and that open's
//   counter: otherwise the opener's entry would outlive its opens. Only when dev has no
//   entry at all (its allocation failed at open) is the closer's name used. A counter at 0
//   is never lowered: the close lowers the other one, since every close matches a counted
//   open of the record.
// - Module removal frees whatever the device-user list still holds (clone_exit): no
//   snapshot device is open then, so no close can come for it.
// - The owner is held as a struct pid, not a number: the number of an owner that exited may
//   be given to an unrelated process. The open policy walks the real parents (a tracer is
//   no ancestor) under rcu_read_lock, as an ancestor may exit and be reaped meanwhile.
// - device_users_count moves only with an entry made, found or removed, under
//   device_users_lock; an open whose entry could not be allocated is counted in the record
//   only.
// - The stand-in has no credentials: the open policy looks at parentage only, so a process
//   run by the administrator is treated as any other unrelated process.
// - clone_exit unregisters the major only when it is registered (clone_registered) and the
//   table is empty; after a clean unload it is already gone and clone_exit does nothing.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/kref.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>
#include <linux/genhd.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/pid.h>

struct cow_session;

#define VSK_CLONE_MAJOR 121
#define VSK_CLONE_NAME "clone"
#define VSK_CLONE_PREFIX "vsk"
#define VSK_MAX_REPLICAS 256 // slots 1..255 are ids; 256 from next_replica means full
// A snapshot device's requests: at most 512 KiB, in one-page segments.
#define VSK_CLONE_MAX_SECTORS 1024
#define VSK_CLONE_MAX_SEGMENTS 128

// One snapshot device.
struct blkdev_replica {
    struct pid *owner;          // thread that ran the start, referenced; governs opens
    struct gendisk *disk;       // owned; null after shutdown (changed under open_mutex)
    struct request_queue *q;    // owned; null after shutdown (changed under open_mutex)
    struct hd_struct p;         // left zero
    struct cow_session *cs;     // the session whose image it presents; not owned
    dev_t dev;                  // the snapshotted device; key of the device-user list
    struct mutex open_mutex;    // orders counted opens against shutdown and destruction
    atomic_t sd;                // shutdown requests received
    atomic_t users;             // current opens by ordinary processes
    atomic_t users_tlm;         // current opens by the agent's own processes
    struct block_device *bdev;  // reference on the snapshotted device, for the record's life
    sector_t nr_sects;          // size: the session's part.nr_sects at creation
    struct queue_limits limits; // left zero
    // References: the table slot's and one per counted open; the last put_replica frees the
    // record.
    struct kref refs;
};

// The table; slot 0 unused. Changed under rw_mutex held for writing (and workLock).
extern struct blkdev_replica *replicas[VSK_MAX_REPLICAS];
// Records in the table (an orphan, out of the table, is not counted).
extern atomic_t clone_count;
// Guards replicas and clone_count: creation and destruction write, lookups read.
extern struct rw_semaphore rw_mutex;
// Whether major 121 is registered; changed under rw_mutex held for writing.
extern bool clone_registered;
// open clone_open_blkdev, release clone_close_blkdev_void, ioctl clone_ioctl, owner the
// module.
extern const struct block_device_operations clone_bd_op;

// ---- Table and disks -------------------------------------------------------------------

// Creates the snapshot device of dev for cs with mrf as its request function and adds it.
// The new id (1..255), -1 when a check fails, -12 when the record cannot be made. Takes
// rw_mutex for writing.
int blkdev_clone(dev_t dev, struct cow_session *cs, make_request_fn *mrf);
// Destroys record id if any (rw_mutex for writing); 0.
int blkdev_unclone(int id);
// Removes the disk and queue of record id and keeps the record: 0 when removed or there is
// nothing to remove, -16 (logged, with the device users) while ordinary users hold it open.
// Takes no table lock (workLock held by the caller).
int blkdev_shutdown(int id);
// The lowest free slot in 1..255, or 256. No lock (workLock held by the caller).
int next_replica(void);
// A new record in the lowest free slot: its number, or -12. q is not used.
int new_replica(dev_t dev, struct request_queue *q, struct cow_session *cs);
// Removes record id and all it owns; rw_mutex held for writing. The record itself is freed
// with its last reference.
void destroy_replica(int id);
// Queue limits and disk of record id (mrf as the request function); rw_mutex held for
// writing. 0, or 1 when the slot is empty.
int init_replica(int id, make_request_fn *mrf);
// Clears the table and registers major 121 as "clone": 0, or 1 when that fails. rw_mutex
// held for writing.
int clone_init(void);
// Unregisters major 121 when it is registered and the table is empty, and frees the
// device-user list. Takes rw_mutex. Module removal only: no snapshot device is open.
void clone_exit(void);
// The record in slot id, or null; no lock (the request path, while the disk exists).
struct blkdev_replica *get_blkdev_replica(int id);
// The record's nr_sects, or 0; rw_mutex for reading.
sector_t get_sects(int id);
// The record's queue, or null. Takes and releases rw_mutex (reading). May sleep.
struct request_queue *get_clone_queue(int id);
int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);

// Drops a reference on the record; the last frees it. Takes no lock; does not sleep.
void put_replica(struct blkdev_replica *clone);

// ---- Open policy and device users --------------------------------------------------------

// One opener of the snapshot devices of a snapshotted device.
struct device_users {
    dev_t dev;      // the record's dev
    pid_t pid;      // the opening task
    char comm[256]; // its name, NUL-terminated
    u64 count;      // current opens by this task on dev; the entry exists while >= 1
    struct device_users *next;
    u64 tlm_count; // of them, opens counted in users_tlm
    pid_t tgid;    // the opening task's process
};

// Newest first; null when empty. Guarded by device_users_lock.
extern struct device_users *device_users_head;
// Entries' counts summed: raised and lowered with an entry made, found or removed, under
// device_users_lock; sizes the listing.
extern atomic_t device_users_count;
// Guards the list and every entry's counts. Leaf spin lock, interrupts saved and disabled;
// nothing is allocated, freed or printed under it.
extern spinlock_t device_users_lock;

// The block layer's open: 0 when allowed and counted; -19 for no record or a device removed
// meanwhile, -512 when the block device's disk is not the record's on a first open (-19 on a
// later one, see above), -1 when the disk's record differs or the opener is neither the owner
// thread nor descended from it, or the interruption code.
int clone_open_blkdev(struct block_device *bdev, fmode_t mode);
// The block layer's release: undoes the count of one open.
void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode);
// Counts an open on the record in users_tlm (an agent's task) or users, and in the
// device-user list: 0; or the interruption code, or -19 when the disk is gone (see above).
int j4_open_blkdev(struct blkdev_replica *clone);
// Undoes the count of one open on the record; 0.
int j4_close_blkdev(struct blkdev_replica *clone);
// The record of snapshot device number dev, with a reference (put_replica), or null.
struct blkdev_replica *find_clone(dev_t dev);
// Counts an open by the calling task on dev; tlm is whether it was counted in users_tlm.
void inc_device_users(dev_t dev, int tlm);
// Undoes one count of the calling task (or its process, else another opener) on dev: 1 when
// that open was counted in users_tlm, 0 when in users, -1 when dev has no entry.
int dec_device_users(dev_t dev);
// Prints every entry, oldest first, at info level; dev does not filter.
void kprint_device_users(dev_t dev);
// Frees every entry and zeroes device_users_count.
void free_device_users(void);
