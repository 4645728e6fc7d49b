// Unit cow: module entry and exit, the control device and its command handlers, and the
// module-wide state every other unit reaches through this header; the I/O-thread registry;
// the session commands and stop-all (cow_session_cmds.cpp); the snapshot devices' request
// routing (cow_virt.cpp). The I/O thread, its queue and the backing-file layout
// (cow_io.cpp) are declared in cow_io.h, for that file, the queue's producers and the tests.
//
// Module "vskdriver", "Linux Vesker Driver", version "4.6.474 build 151". Loading sets up
// the module-wide state below and registers the control character device (major 120, minors
// 0..255, "vskdriver", cow_file_opts). The driver creates no device node: the host creates
// one (see docs/driver.md), and every minor behaves alike. The agent gives its commands with
// ioctl on that node; the numbers and payloads are in vskdriver.h.
//
// Lock order, outermost first: workLock, a file system's freeze, session_list_lock,
// session_walk_lock, rw_mutex (never together with session_list_lock), session_work_lock;
// spin locks innermost and never held across a sleep or a sleeping allocation. Of the spin
// locks, a session's claim_lock is outermost: the bitmaps' locks, users_lock,
// mrf_mapping_lock, cow_thread_lock and record_list_lock may be taken inside it.
//
// Decisions: docs/driver.md, "Module-wide state and lifecycle (cow)".
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/semaphore.h>
#include <linux/rwsem.h>
#include <linux/wait.h>
#include <linux/slab.h>
#include <linux/fs.h>
#include <linux/blk_types.h>

#include <vsk/vskdriver.h>

struct ct_session;
struct cow_session;

#define VSK_DRIVER_NAME "vskdriver"
#define VSK_DESCRIPTION "Linux Vesker Driver"

// ---- Module-wide state: zero or empty before load; set up by vsk_init -------------------

// Serialises session start and stop, the session look-ups of the wait and no-thread
// commands and of an I/O thread's entry, and the unload sequence. Outermost lock.
extern struct semaphore workLock;
// Guards session_list_head and ct_list_head; taken inside workLock, never before it. Every
// change of either list holds it; the request functions never take it.
extern struct semaphore session_list_lock;
// Keeps both lists still, and every listed session alive, for the request functions: a
// write's looks and claiming pass (cow_request) and the snapshot device's decisions take it
// for reading alone; the claims themselves are serialised by each session's claim_lock.
// Every change of either list holds it for writing, inside session_list_lock and around the
// change only; nothing is taken inside it but spin locks, and no reader takes
// session_list_lock while holding it. Many writers share it where session_list_lock, a
// semaphore, would be handed from one to the next.
extern struct rw_semaphore session_walk_lock;
// Taken by an I/O thread around its final emptiness check before exit.
extern struct semaphore session_work_lock;

extern struct list_head session_list_head; // active cow_sessions, in start order
extern struct list_head ct_list_head;      // ct_sessions, from first start to unload
extern struct list_head record_list;       // queued change_records, oldest first
extern struct list_head cow_pids_list;     // registered I/O threads, oldest first

// Guards cow_pids_list. Leaf spin lock, interrupts saved and disabled; nothing is taken,
// allocated or freed under it.
extern spinlock_t cow_thread_lock;
// Guards record_list. Spin lock, interrupts saved and disabled.
extern spinlock_t record_list_lock;

extern atomic_t record_list_lenght;  // records on record_list
extern atomic_t record_list_unblock; // pending request to end change-record waits
extern wait_queue_head_t record_list_wait_queue;
// Object cache "tlm_record_cache" of change_records, or null: records then come from the
// general allocator.
extern struct kmem_cache *record_cache;
// 1 from the start of the unload sequence until removal; start requests are refused while
// set. Written and read under workLock.
extern atomic_t shutdown_requested;
// Open handles on the control device; the close that brings it to 0 drops the queued change
// records.
extern atomic_t users;
// Started sessions; written by session start and stop under workLock (WRITE_ONCE), read
// without a lock (READ_ONCE) by the commands that report it.
extern int session_count;

// The control device's operations: owner, open, release, read, write, poll, mmap and
// unlocked_ioctl. No seek and no 32-bit ioctl entry.
extern const struct file_operations cow_file_opts;

// ---- Module entry and exit --------------------------------------------------------------

// Load: 0 on success, -1 on failure (everything set up is released again).
int vsk_init(void);
// Removal: the unload sequence, then the control device and the record cache go.
void vsk_exit(void);
// The unload sequence: 0 when every session was stopped and the module-wide tables were
// released, 1 when a session could not be stopped (it and those after it keep running).
// Takes workLock.
int vsk_unload(void);

// ---- Control device file operations -----------------------------------------------------

// Counts the handle in users. Takes no lock; does not sleep.
int cow_open(struct inode *inode, struct file *file);
// Drops the handle; the last one marks every listed session's tracking and drops the queued
// records (safe_flush_changed_records). Takes session_list_lock then. May sleep.
int cow_release(struct inode *inode, struct file *file);
// read, write, poll and mmap do nothing and return 0. No lock; do not sleep.
ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
unsigned int cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
// cow_ioctl without an inode. May sleep (the handlers do).
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
// Finds cmd in the command table (whole 32-bit number) and returns its handler's result;
// -1 with "ioctl command not found." for any other number. Reads neither inode nor file,
// takes no lock, keeps no state.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// ---- Command handlers: each takes the agent's address and returns the command's result --
// Process context, no lock held on entry. Each may sleep (copies to and from the agent,
// GFP_KERNEL allocations) unless its line says otherwise; those that start, stop or unload
// take workLock, the queries take session_list_lock.

int handle_ioctlStartVS(unsigned long arg);
int handle_ioctlStopVS(unsigned long arg);
int handle_ioctlGetVSList(unsigned long arg);
int handle_ioctlGetVSDev(unsigned long arg);
int handle_ioctlGetDevPath(unsigned long arg);
int handle_ioctlGetBackingFile(unsigned long arg);
int handle_ioctlGetSessionError(unsigned long arg);
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlListLokcs(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetVSList2(unsigned long arg);
int handle_ioctlGetVSListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
int handle_SetCowFile(unsigned long arg);
int handle_ioctlStartVS2(unsigned long arg);
int handel_RunIOThread(unsigned long arg);
int handle_ioctlThreadWaitTimeout(unsigned long arg);
int handle_ioctlNoThreadShutdown(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);

// Steps 1 and 2 of every snap_shot_request command: a zeroed kernel copy (kmalloc, the
// caller kfrees it) filled with the agent's request at arg, or null after "Could not allocate
// kernel snapshot request." or "Could not copy snapshot request from user space.".
struct snap_shot_request *get_ssr_from_user(unsigned long arg);

// ---- Workers of the session commands -----------------------------------------------------
// Start (IOCTL_START_VS2) admits at most 16 started sessions, refuses the snapshot devices'
// own major 121, refuses while unload has begun and refuses a backing-file name equal to an
// active session's stored (suffixed) name, with id -2 in the reply; it then creates and starts
// the session under workLock. Stop (IOCTL_STOP_VS, and stop-all at unload) first flushes and
// removes the snapshot device, up to five attempts one second apart while a process outside
// the agent holds it open, then unlists, stops and releases the session.
//
// Decisions: docs/driver.md, "Commands".

// Flush-and-remove attempts of a snapshot device, each followed by a 1000 ms sleep when it
// fails; the wait for a session's I/O thread.
#define VSK_STOP_ATTEMPTS 5
#define VSK_IO_THREAD_WAIT_MSECS 30000

// The new session, or null when none was started. Takes and releases workLock
// (interruptibly: null when interrupted). May sleep.
struct cow_session *ioctl_start_vsk_session(struct snap_shot_request *ssr);
// 0 when the session was stopped or no session has the id; 1 when it could not be stopped.
// Frees ssr. Takes and releases workLock (interruptibly: 1 when interrupted), and
// session_list_lock inside it. May sleep.
int ioctl_stop_vsk_session(struct snap_shot_request *ssr);
// 0 when every session was stopped, 1 when one could not be. Called with workLock held.
// May sleep.
int stop_all_vsk_sessions(void);
// Flushes and removes the snapshot device (major, minor): 0 when removed or absent, 1 after
// VSK_STOP_ATTEMPTS refused attempts. Called with workLock held. May sleep.
int bdev_stop_wait_flush(int major, int minor);

// ---- Session queries ----------------------------------------------------------------------
// The list, count, look-up and text queries and the queue report (cow_query.cpp). Each takes
// session_list_lock, never workLock, and only around its walk of the registry: they answer
// while a start, stop or unload is in progress, and a stopped session is gone from them as
// soon as it is unlisted. Copies to and from the agent are made with no lock held. Every
// query below works on kernel copies and may sleep (the semaphore), except ioctl_get_version.
//
// Decisions: docs/driver.md, "Session queries (cow_query.cpp)".

// Entries a single IOCTL_GET_VS_LIST2 may ask for.
#define VSK_SESSION_LIST2_MAX (KMALLOC_MAX_SIZE / sizeof(struct session_list))

// Fills list[0..size) from the registry, oldest first, stopping at its end; entries and
// fields that no session fills (changed_blocks always) keep what they held. size <= 0 fills
// nothing. Always 0.
int ioctl_get_session_list(struct session_list *list, int size);
// 0 with ssr->id set to the first listed session (id 1 or above) on the device (major,
// minor compared as unsigned 32-bit values); -1, ssr untouched, otherwise.
int ioctl_get_vs_dev(struct snap_shot_request *ssr);
// Text queries: 0 with gs->string set to the stored device path or backing-file name; 255,
// gs untouched, when no session has gs->id.
int ioctl_get_real_device_path(struct get_string *gs);
int ioctl_get_backing_file(struct get_string *gs);
// 0 with gs->string set to the session's error text (empty until it failed), or to
// "NO ERROR" when no session has gs->id.
int ioctl_get_session_error(struct get_string *gs);
// 4, 6, 474, 151. No lock; does not sleep.
void ioctl_get_version(struct version_info *vi);
// Logs "SESSION %d: tid: %d, bio_list_count: %d" (id, 0, requests queued) for each listed
// session with a started I/O thread, oldest first. Always 0.
int ioctl_list_locks(void);

// ---- Snapshot-device routing ---------------------------------------------------------------
// virt_request is the request function of every snapshot device vsk<N> (blkdev_clone installs
// it); it runs in the submitting task. A request is cut so that every piece lies within one
// block of the session (blk_size bytes, sectors counted from the partition start), and each
// piece is routed by its block's bits, decided in one claim_lock section of the session
// (session_walk_lock held for reading); a read is cut only where the routing changes:
//   read:  a run of blocks with none set, from the read's first block -> claim reading for
//          the run, forward it as one request to the original device (partition start
//          added); a first block cowed and not reading -> it and the cowed blocks after it
//          queued to the I/O thread as one request; otherwise that block resubmitted. The
//          rest comes back the same way.
//   write: copying or reading -> resubmit; cowed -> queue; untouched and the whole block ->
//          claim copying, queue; untouched and part of it -> claim copying, copy the block's
//          old contents (cow_block), resubmit.
// A queued write marks its block cowed after it is queued and clears copying after that.
// Snapshot writes are never recorded for change tracking. A session that is shut down or in
// error fails every request at once with BLK_STS_IOERR.
//
// Decisions: docs/driver.md, "Snapshot life cycle (cow, session)".

// One read forwarded to the original device, owned by it until forward_endIO.
struct forward_info {
    struct cow_session *cs; // holds one user reference (inc_users) until forward_endIO
    u64 blk;                // the first block whose reading bit the read holds
    u32 nblks;              // the blocks from blk on whose reading bits it holds
    bio_end_io_t *end_io;   // the request's own completion, put back at completion
    void *private_;         // the request's own bi_private, put back at completion
};

// The snapshot devices' request function: always BLK_QC_T_NONE. Runs in the submitting
// task. May sleep (GFP_NOIO splits; a request that must wait yields).
blk_qc_t virt_request(struct request_queue *q, struct bio *bio);
// Routing of a request that lies within one block; disk is the original device's disk.
// Takes and releases session_walk_lock (reading) and claim_lock. May sleep.
blk_qc_t _virt_request(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
blk_qc_t _virt_request_read(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
blk_qc_t _virt_request_write(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
// Sends the read of block blk to the original device; takes a user reference on cs.
// Called with no lock held; GFP_NOIO allocation.
blk_qc_t _virt_request_forward(struct cow_session *cs, struct gendisk *disk, u64 blk,
                               struct bio *bio);
// Sends a read of the run of nblks blocks from blk, whose reading bits the caller set, to the
// original device as one request; takes a user reference on cs. Called with no lock held;
// GFP_NOIO allocation.
blk_qc_t _virt_request_forward_run(struct cow_session *cs, struct gendisk *disk, u64 blk, u32 nblks,
                                   struct bio *bio);
// A read of vsk<N> from its first block on: the run of intact blocks there is claimed
// reading (one bitmap lock section per page) and forwarded as one request; a run of saved
// blocks there is queued to the I/O thread as one request; a first block being copied or
// being read is routed alone, as _virt_request_read routes it. The rest comes back through
// virt_request. session_walk_lock and claim_lock not held.
blk_qc_t virt_read_run(struct cow_session *cs, struct gendisk *disk, struct bio *bio);
// Completion of a forwarded read (completion context): clears reading, completes the
// request into its submitter (BLK_STS_IOERR when the session is no longer valid), drops the
// user reference.
void forward_endIO(struct bio *bio);
// Queues the request to the session's I/O thread; for a write, then marks blk cowed and
// clears copying. Called with no lock held; never blocks.
blk_qc_t _virt_request_submit(struct cow_session *cs, u64 blk, struct bio *bio);

// ---- Change-record queue ------------------------------------------------------------------
// Every write that the interception passes down to a region with started change tracking
// adds one change_record (device, partition-relative first sector, length in sectors) to
// record_list; the agent drains it with IOCTL_GET_CHANGED_RECORDS (_V2). No merging, no
// limit: a record that cannot be allocated disables its tracking (cts_set_error) instead.
//
// Decisions: docs/driver.md, "Change records".

// One recorded write, owned by the queue: 56 bytes, the record cache's object.
struct change_record {
    u64 major;
    u64 minor;
    sector_t start_sector; // partition-relative
    sector_t num_sectors;
    struct ct_session *cts; // the tracking it belongs to; must outlive the record
    struct list_head list;  // on record_list, under record_list_lock
};

struct bio;

// Queues a record of bio's part inside cts's region (nothing when cts is null or the write
// does not overlap it). With missed_write set, or when no record can be had, logs
// "record_change Error!" and records nothing (the latter also disables cts). Never sleeps;
// called with session_list_lock or session_walk_lock held.
void record_change(struct ct_session *cts, struct bio *bio);
// The retrievals, on kernel copies: wait (interruptibly) until crr->size records are queued
// or an unblock is pending, then take up to crr->size records in queue order into cru and
// fill tracking and inqueue. Return the number of entries filled. Take and release
// record_list_lock. May sleep (the wait).
int ioctl_get_changed_records(struct change_recrod_request *crr, struct change_record_usr *cru);
int ioctl_get_changed_records_v2(struct change_recrod_request_v2 *crr,
                                 struct change_record_usr_v2 *cru);

// Non-sleeping allocation from cache (or size bytes from the general allocator when cache
// is null), tried twice; null on failure. Any context.
void *alloc_common(struct kmem_cache *cache, size_t size);
// Frees ptr to cache, or to the general allocator when cache is null. Any context.
void free_common(struct kmem_cache *cache, void *ptr);
// A record from record_cache (alloc_common); null on failure. Any context.
struct change_record *alloc_change_record(void);
// Frees a record that is on no list. Any context.
void put_change_record(struct change_record *rec);
// Last close: drops every queued record (marking its tracking as having missed writes) and
// wakes every reader. Takes and releases record_list_lock; frees outside it. Does not sleep.
void safe_flush_changed_records(void);
// Unload: wakes every reader and frees every queued record. Takes and releases
// record_list_lock. Does not sleep.
void shutdown_flush_changed_recores(void);

// ---- Write interception and block copy ----------------------------------------------------
// cow_request is the request function installed on every disk that carries a session or
// started change tracking. Reads and the I/O threads' own writes pass at once; any other
// write is held until, for every valid session it overlaps, each block it touches has its
// old contents with the session's I/O thread: the first write to a block claims it (sets
// copying), cow_block reads the old contents, and the write is resubmitted behind that read.
// copy_block_endIO turns the finished read into a write queued to the I/O thread, then sets
// cowed, then clears copying: in that order, so that a held write passes only after the old
// contents are queued and a block is never claimed twice. The held write sleeps until a
// copy or read it waits on ends (cow_block_wait), its own plug sent first, and comes back
// through generic_make_request; a task with bios of its own pending, whose awaited read may
// be among them, does not sleep but yields as cow_resubmit_waiting does; data-less writes
// and the snapshot device's requests also come back that way. Once every block is saved the
// write is recorded and passed down.
//
// Decisions: docs/driver.md, "Write interception and block copy".

// Most claims carried by one decision pass, and most blocks it waits on before it stops
// looking.
#define COW_CLAIM_BATCH 32
// Queued copies (pages) of a session beyond which a data-less write claims no more blocks.
#define COW_BULK_QUEUE_BOUND 1024
// Queued bios (a copy is one page) of a session at which any other write claims no more
// blocks and sleeps (cow_wait_at on the queue's bucket) until the I/O thread has taken the
// queue below COW_QUEUE_RESUME: 64 MiB of copies with 4 KiB pages.
#define COW_QUEUE_BOUND 16384
// The bound in force, COW_QUEUE_BOUND unless set otherwise before the module's sessions
// start (tests lower it); read without a lock at every claim.
extern unsigned int cow_queue_bound;
#define COW_QUEUE_RESUME ((int)(cow_queue_bound * 3 / 4))
// Most blocks a pass over a data-less write meets past its saved front, and the saved front
// from which that front is passed down on its own.
#define COW_BULK_LOOKS 256
// Most sessions one request carries counts on: start admits 16 started sessions.
#define COW_MAX_REFS 16

struct cow_session;
struct page;
struct gendisk;
struct request_queue;

// One copy of a run of consecutive claimed blocks in flight, from cow_block (a run of one) or
// cow_block_run until its read completes.
struct cow_run_info {
    struct cow_session *cs; // holds one user count until the read completes
    u64 blk;                // the run's first block
    unsigned int n;         // its blocks: 1 to COW_CLAIM_BATCH
    // One one-page copy per block, filled at completion; allocated only for a run of two or
    // more (a single block's read is its own write).
    struct bio *writes[COW_CLAIM_BATCH];
};

// A request with room for max_pages segments from fs_bio_set (GFP_NOIO), tried twice.
struct bio *alloc_bio(int max_pages);
// Starts the copy of block blk of cs (its copying bit already set by the caller): reads it
// from disk into a new page. 1 when the read was submitted, 0 after a "COPY_BIO: ..." line
// when setting it up failed (nothing held, no count taken). Process context; never waits.
int cow_block(struct cow_session *cs, u64 blk, struct gendisk *disk);
// Starts the copy of the n consecutive blocks from blk of cs (2 to COW_CLAIM_BATCH, their
// copying bits set by the caller) with one read into n new pages. 1 when the read was
// submitted; 0, silently, with nothing held, when it could not be set up: the caller copies
// the blocks one by one (cow_block), which logs what fails. Process context; never waits.
int cow_block_run(struct cow_session *cs, u64 blk, unsigned int n, struct gendisk *disk);
// Completion of the copy read of a run (a single block is a run of one; atomic context): each
// block queued to the I/O thread as a one-page copy of its own, then the run set cowed, then
// copying cleared and the run's waits woken, then the count dropped. A failed read saves
// nothing: the session is invalidated, copying cleared, the waits woken.
void copy_block_endIO(struct bio *bio);
// Completion of the queued copy: frees its pages and the request.
void write_block_endIO(struct bio *bio);

// Held writes sleep until a block they wait on is no longer being copied or read. A write's
// first look reads the sequence of the block's bucket (a hash of session and block) before it
// looks at the block's copying and reading bits; whoever clears one of those bits bumps the
// sequence after clearing it and wakes the bucket (cow_wake_block), so a write that saw the
// bit set sees the sequence move. An invalidation and a stop wake every bucket
// (cow_wake_all_waiters): a bit they leave set is no longer waited for. The table is the
// module's, never freed: the sleeper holds nothing of a session.
#define COW_WAIT_BITS 8
struct io_thread;
struct cow_block_wait {
    wait_queue_head_t wq;
    atomic_t seq;
};
// Sets up the table; vsk_init.
void cow_block_waits_init(void);
// After copying or reading of blk was cleared. Any context.
void cow_wake_block(struct cow_session *cs, u64 blk);
// The same for each of the n blocks from blk. Any context.
void cow_wake_run(struct cow_session *cs, u64 blk, u64 n);
// Every bucket moved and woken. Any context.
void cow_wake_all_waiters(void);
// After the I/O thread took a bio off iot's queue and fewer than COW_QUEUE_RESUME remain.
// Any context.
void cow_wake_queue(struct io_thread *iot);

// The request function of hooked disks. Takes and releases session_walk_lock (reading).
// May sleep (GFP_NOIO allocations; a held write sleeps or yields).
blk_qc_t cow_request(struct request_queue *q, struct bio *bio);
// Writes on the current task's list of submissions made by the running request function.
int current_outstanding_writes(void);
// A request that must wait comes back through generic_make_request; first, when its task has
// no writes of its own pending, it yields: it dispatches what the task holds plugged (the
// awaited copy or forwarded read may be among it) in the task itself, then io_schedule.
// BLK_QC_T_NONE.
blk_qc_t cow_resubmit_waiting(struct bio *bio);

// ---- I/O-thread registry -------------------------------------------------------------------
// The sessions' I/O threads write the backing file, possibly to a hooked disk; the write
// interception lets a registered task's writes through at once. Identity is the task's own
// pid (the thread id), not its process's: another thread of the agent is not registered.

struct cow_pid_tracker {
    int pid;               // the registered task's thread id
    struct list_head list; // on cow_pids_list, under cow_thread_lock
};

// Registers the current task: 0 when registered (also when it already was), 1 when the
// tracker cannot be allocated. Sleeps (allocation).
int add_cow_thread(void);
// Removes every tracker of the current task; nothing for a task never registered. Takes and
// releases cow_thread_lock. Does not sleep.
void remove_cow_thread(void);
// 1 when the current task is registered, else 0. Takes and releases cow_thread_lock. Does
// not sleep.
int is_cow_thread(void);
