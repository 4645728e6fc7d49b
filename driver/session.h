// Unit session: snapshot sessions (cow_session) and change tracking (ct_session), their
// satellite records, reference counting, creation, and the registry lists through which the
// other units find them.
//
// A cow_session is one snapshot of one device (a whole disk or a partition). It is created
// unlisted (new_cow_session), listed and hooked by start, stopped (sd raised, users waited
// for), unlinked and released with put_cow_session. A ct_session tracks the changed sectors of
// one device region; it is shared by every later session of that region and lives on
// ct_list_head from its first start until unload (stop_all_cts).
//
// Locks (see cow.h for the module-wide order):
// - workLock: every change of session_list_head; creation, start and stop run under it.
// - session_list_lock: guards session_list_head and ct_list_head; every insertion and removal
//   holds it, and so does every walk that does not hold workLock, but one.
// - session_walk_lock: every insertion and removal also holds it for writing, inside
//   session_list_lock (session_list_write_lock, session_list_del); a write's looks and claiming
//   pass (cow_request) and the snapshot device's decisions walk both lists, or use a listed
//   session, holding it for reading alone.
// - claim_lock (per session): serialises the check-and-claim of a block (the write path's
//   claim of copying, the snapshot device's claims of copying and reading), taken with
//   session_walk_lock held for reading; a spin lock, process context only, with the bitmaps'
//   locks (and their atomic page allocation), users_lock and mrf_mapping_lock inside it.
//   Claims of different sessions, and the lists' walkers, never wait for one another here.
// - users_lock (per session): guards cs_users; a leaf spin lock, interrupts saved and
//   disabled. The walkers also read sd and error under it (see "Taking a count" below).
// - io_threads_lock (per session): guards the I/O queue's bio_list, closed and the attach
//   step; a leaf spin lock, interrupts saved and disabled.
//
// Decisions where the design leaves a choice:
// - Region matching. A request matches a region when it is on the region's whole disk
//   (major and first_minor of the disk, for sessions and tracking records alike, so that a
//   partition with an extended device number is found) and its sectors overlap
//   [start, start + length): the end bound is exclusive, so the first sector of a partition
//   is never matched to the partition before it, and a request that starts before a region
//   and runs into it matches too. A request without data (size 0) matches when its start
//   sector lies inside. region_clip_bio gives the part of a request that lies inside.
// - Taking a count. A walker of the session list tests sd and error and takes its count in
//   one users_lock section: get_valid_session_node, which allocates its node first (it may
//   sleep), or inc_valid_users, with which the request functions carry their counts in an
//   array on the stack and allocate nothing. Stop raises sd before it reads cs_users through
//   get_users (wait_for_no_users), which takes the same lock, so either stop sees the walker's
//   count and waits for it, or the walker sees sd and takes none. A walker holds
//   session_list_lock (the request functions: session_walk_lock for reading), and a session
//   is released only after it was unlinked under both, so the record a walker looks at cannot
//   be freed under it, in the stop command (unlink, then stop) as in the stop-all sequence
//   (stop, then unlink).
// - A node that cannot be allocated. get_cow_sessions logs "Could not allocate session
//   node!" and goes on; the session then holds no count from this walk (the count is taken
//   only once the node exists), so nothing can leak. A caller that must not let such a
//   request pass uncopied compares it with count_cow_sessions, the number of matching valid
//   sessions: a result below it means the request must be treated as one that has to wait.
//   The write path takes no nodes; a valid session it has no room to count for makes the
//   write come back (docs/driver.md, "Write interception and block copy").
// - Invalidation race. The first invalidation wins through an atomic exchange on error; only
//   the winner copies its reason, so later or racing callers change nothing. The buffer is
//   zero-filled at creation and the copy never writes its last byte, so a reader racing with
//   the winner's copy sees a terminated prefix of the reason, never an unterminated text.
// - Queued bios at release. Every queue bio that is still queued when put_cow_session runs
//   (after the last user left, so no producer or consumer remains) is taken off, its pages'
//   dirty counts (three per vector, as the producer raised them) are lowered, and it is
//   completed once with BLK_STS_IOERR. put_cow_session never frees a queue that holds bios.
//   This relies on every producer queuing its bio before it drops its count on the session,
//   so that once stop has seen cs_users at 0 no producer can append any more.
// - Stale-record repair gives back the tracking record's own mapping only when it holds one
//   (mapped 1); so does stop_all_cts. Dropping a mapping the record does not hold could
//   restore the original request function under a live session. A tracking record is found
//   by its region's numbers, but its request-function record is its disk's own (mrf.h): a
//   disk deleted and added again on the same numbers gets a new one, so the repair finds
//   the tracking record stale and reports the writes it missed meanwhile.
// - Names from the start request need not be NUL-terminated: every copy is bounded by its
//   source and destination fields (256 or 4096 bytes) and the result is always terminated.
// - Unload (stop_all_cts): every record is unhooked first, outside session_list_lock (unset_mrf
//   sleeps and waits for writes that may hold that lock); then all are unlinked under the
//   lock, the change-record queue is emptied (its records point to the tracking records), and
//   only then are the records released.
// - The device is held open. A block device's disk (bd_disk, bd_part) is known only while the
//   device is open; a mounted file system holds an open, but it may be unmounted while the
//   session lives, and then the copy path, the snapshot device's reads and the hook would
//   find no disk. Creation therefore opens the device it got from bdget (blkdev_get,
//   FMODE_READ, not exclusive) before it looks for the file system; a failed open logs as a
//   missing device ("could not get block device info for (%d,%d)." and "please check that
//   the device (%d,%d) is mounted!"), which on a real kernel is what a number without a disk
//   gives. Every failure after it closes the open once (blkdev_put, which also drops the
//   reference), and so does put_cow_session for a session that took it over.
// - A tracking record that creation made for a session and that no start listed is owned by
//   that session alone: put_cow_session releases it (with its request-function reference)
//   when it is on no list (started 0), and leaves every listed record alone.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/semaphore.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/genhd.h>
#include <linux/bio.h>
#include <linux/fs.h>

struct saved_mrf;
struct sp_bitmap;
struct extent_map;
struct snap_shot_request;

// Size of a session's error buffer, the terminating NUL included.
#define COW_ERROR_MSG_LEN 256

// One I/O queue: the bios waiting for the session's I/O thread.
struct io_thread {
    wait_queue_head_t io_wait;    // the I/O thread sleeps here; producers and stop wake it
    wait_queue_head_t queue_wait; // woken when fewer than 256 remain after a take; no sleeper
    atomic_t started;             // raised when the I/O thread attaches; never lowered
    sector_t thread_pos;          // 0; not consulted
    spinlock_t bio_list_lock;     // not used: the queue is guarded by io_threads_lock
    atomic_t bio_list_count;      // bios on bio_list; changed under io_threads_lock only
    int bio_list_peak;            // most bios bio_list held at once; written under it
    struct bio_list bio_list;     // queued bios, oldest first (through bi_next)
    // 1 once the I/O thread made its final emptiness check (set under io_threads_lock, never
    // lowered): a producer that finds it set completes its own bio instead of queuing it.
    // Whatever is still queued at release is completed by put_cow_session.
    int closed;
};

// The I/O thread set of one session.
struct io_thread_info {
    struct io_thread *io_threads[1];  // the session's single queue, owned
    atomic_t io_threads_started;      // agent threads that offered themselves; never lowered
    atomic_t io_threads_stop;         // nonzero: the I/O thread must stop (raised by stop)
    spinlock_t io_threads_lock;       // guards the queue; leaf, interrupts saved and disabled
    struct completion io_thread_done; // completed when the I/O thread has attached
};

// Timings reported to the agent; all 0 (nothing stores other values).
struct snap_info {
    u64 sec_get_freez;
    u64 nsec_get_freez;
    u64 sec_froze;
    u64 nsec_froze;
    u64 snap_time;
};

// Names from the start request, each NUL-terminated.
struct other_info {
    char device_name[256];
    char device_path[4096];
    char backing_file[4096]; // the request's name with ".cow_vsk<slot>" appended
    char backing_device[4096];
};

// Change tracking of one device region.
struct ct_session {
    dev_t dev;              // the tracked device, as requested (may be a partition)
    int major;              // its whole disk's major
    int first_minor;        // its whole disk's first minor
    sector_t start_sect;    // first sector of the device on its whole disk
    sector_t nr_sects;      // length in sectors
    atomic_t missed_write;  // nonzero: writes may have gone unrecorded
    atomic_t started;       // 1 once started (listed unless reset)
    atomic_t reset;         // nonzero: start does not list it; 0, nothing sets it
    atomic_t mapped;        // 1 while the record holds its own mapping on smrf
    struct saved_mrf *smrf; // one counted reference (grab_smrf / put_smrf)
    struct list_head list;  // on ct_list_head, under session_list_lock
};

// One snapshot session.
struct cow_session {
    dev_t dev;             // the snapshotted device, as requested
    int major;             // its whole disk's major
    int first_minor;       // its whole disk's first minor
    struct hd_struct part; // copy of the device's partition record (start_sect, nr_sects)
    u32 hw_sector_size;    // physical block size of the device's queue; not consulted
    int clone_id;          // session id = snapshot device's replica slot; 0 until start
    int mode;              // VSK_MODE_* bits of the start request
    struct io_thread_info *thread_info; // owned
    struct snap_info *snap_info;        // owned
    struct other_info *other_info;      // owned
    int set_mrf;                        // start's own flags: CS_MAPPING_INSTALLED, CS_COUNTED
    struct block_device *bdev;          // held open (FMODE_READ) for the session's life, owned
    struct ct_session *cts;             // the device's tracking, or null; not owned once listed
    int cts_repaired;                   // 1: creation found cts stale; start keeps its loss
    struct saved_mrf *smrf;             // one counted reference
    u64 bfree;                          // from the start request; not consulted
    atomic_t sd;                        // nonzero once stop began; never lowered
    atomic_t close_files;               // raised by set_close_files
    atomic_t error;                     // nonzero once invalidated; never lowered
    spinlock_t users_lock;              // guards cs_users; leaf, interrupts saved and disabled
    u64 cs_users;                       // current users (nodes, copies, reads, I/O thread, waits)
    char *errorMsg;                     // COW_ERROR_MSG_LEN bytes, owned; empty until invalidated
    u32 chunk_len;                      // blocks per 128 KiB chunk: 131072 / blk_size
    u32 blk_size;                       // file-system block size: the copy-on-write unit
    // Set only under claim_lock, after the block was found neither cowed, copying nor
    // reading in the same section; cleared without it (completions).
    struct sp_bitmap *copying; // owned; block claimed, data not yet with the I/O thread
    struct sp_bitmap *cowed;   // owned; block's data with the I/O thread
    struct sp_bitmap *reading; // owned; block being read from the original device
    spinlock_t claim_lock;     // serialises claims of copying and reading (above)
    struct semaphore em_lock;  // count 1; not taken
    struct extent_map *em;     // owned
    struct list_head list;     // on session_list_head, under session_list_lock
};

// A counted reference to a session on a caller's private list.
struct session_node {
    struct cow_session *cs; // holds one count of cs->cs_users
    struct list_head list;  // in the caller's list
};

// ---- Records (allocation, teardown, flags, counts) -------------------------------------------

// A zero-filled session with its claim_lock set up, or null (sleeping allocation).
struct cow_session *alloc_cow_session(void);
// A zero-filled tracking record with an empty list link, or null (sleeping allocation).
struct ct_session *alloc_cts_session(void);
// Releases cs and everything it owns, each member only if present (a partly built session
// too): error buffer, I/O queue (completing every bio still queued, see above) and thread
// set, timings, names, the smrf reference, the three bitmaps, the extent map, the device's
// open (blkdev_put); an unlisted tracking record that only this session refers to. Does not unlink,
// does not look at cs_users. Null: "put_cow_session: cs == NULL!". No lock held; may sleep.
void put_cow_session(struct cow_session *cs);
// Releases the queue in slot 0, if any (completing its queued bios), and clears the slot.
// Only when no producer or consumer can use the queue any more. Does not sleep.
void free_io_threads(struct io_thread **io_threads);
// Completes every bio on iot's queue with BLK_STS_IOERR after lowering its pages' dirty
// counts; returns how many. Only when no producer or consumer can use the queue any more.
int drain_io_thread(struct io_thread *iot);

// Counts cs's users. users_lock (irqsave) inside: any context.
void inc_users(struct cow_session *cs);
// At 0 it leaves the count at 0. The last user of a stopping session (sd raised) wakes the
// stop's wait_for_no_users. Any context.
void dec_users(struct cow_session *cs);
// cs's users now. Takes and releases users_lock (irqsave); any context.
u64 get_users(struct cow_session *cs);
// Sleeps until cs_users is 0, woken by the dec_users that leaves it there. Only after sd was
// raised (a user leaving earlier wakes nobody). May sleep.
void wait_for_no_users(struct cow_session *cs);
// Raises the close-files flag: plain atomic, no lock; any context.
void set_close_files(struct cow_session *cs);
// Flag readers: plain atomic reads, no lock; 1 or 0.
int close_files(struct cow_session *cs);
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs);
// Marks cs failed with errorMsg (at most 255 characters kept) and wakes the writes asleep on
// copies (cow_wake_all_waiters). The first call wins; cs may be null. Any context: does not
// sleep, takes only the wait queues' locks.
void invalidate_session(struct cow_session *cs, const char *errorMsg);
// "CTS has been disabled %d.%d[%llu+%llu]" (info) and missed_write 1, every call; null ignored.
void cts_set_error(struct ct_session *cts);
// missed_write 0; null ignored. Any context.
void cts_clear_error(struct ct_session *cts);
// Copies cs's region into cts and clears missed_write, started and reset (both non-null).
// Only on a new cts that is not yet listed: no lock, does not sleep.
void populate_cts_cs(struct cow_session *cs, struct ct_session *cts);
// Lists cts (unless reset) and marks it started, once. Called with session_list_lock held,
// and session_walk_lock for writing. Does not sleep.
void start_cts(struct ct_session *cts);
// 1 when the current task's name begins with "tlm". Process context; does not sleep.
int is_tlm_process(void);

// ---- Region matching -------------------------------------------------------------------------

// Region matching reads only the bio and the stored region: no lock, any context.
// 1 when bio lies on the disk (major, first_minor) and overlaps [start, start + len).
int region_match_bio(struct bio *bio, int major, int first_minor, sector_t start, sector_t len);
// The part of bio inside [start, start + len), in absolute sectors of the whole disk:
// *first and *count (0 when there is no overlap; then the result is 0, else 1).
int region_clip_bio(struct bio *bio, sector_t start, sector_t len, sector_t *first,
                    sector_t *count);
// region_match_bio on cs's (cts's) stored region.
int cs_match_bio(struct cow_session *cs, struct bio *bio);
int cts_match_bio(struct ct_session *cts, struct bio *bio);

// ---- Registry changes and lookups (see each caller's lock) ----------------------------------

// The writer's section of the registry: session_list_lock, then session_walk_lock for
// writing (released in the other order). Every insertion into or removal from either list
// runs in one. workLock held. May sleep.
void session_list_write_lock(void);
void session_list_write_unlock(void);
// Unlinks cs (list_del_init) in a writer's section of its own. workLock held. May sleep.
void session_list_del(struct cow_session *cs);
// As session_list_del, with session_list_lock already held by the caller.
void __session_list_del(struct cow_session *cs);

// workLock held.
struct cow_session *get_cow_session_by_id(int id);
// Appends a node for every listed session that matches bio and is valid, in list order;
// returns how many. session_list_lock held. May sleep (GFP_NOIO allocations).
u64 get_cow_sessions(struct bio *bio, struct list_head *lh);
// The number of listed sessions that match bio and are valid (what get_cow_sessions would
// return with no allocation failure). session_list_lock held; takes no count.
u64 count_cow_sessions(struct bio *bio);
// Drops every node of lh and its count (put_session_node). Any context.
void put_cow_sessions(struct list_head *lh);
// The first tracking record that matches bio if its missed_write is 0, else null.
// session_list_lock or session_walk_lock held.
struct ct_session *get_cts_session_bio(struct bio *bio);
// The first tracking record of cs's exact region, whatever its flags. workLock held.
struct ct_session *get_cts_session_cs(struct cow_session *cs);
// A node holding one count of cs (GFP_NOIO, tried twice), or null; the link is the caller's.
struct session_node *get_session_node(struct cow_session *cs);
// As get_session_node, but the count is taken only when cs is valid (sd and error 0), tested
// in the same users_lock section; null when invalid or out of memory (*nomem tells which
// when given). Takes and releases users_lock; does not sleep.
struct session_node *get_valid_session_node(struct cow_session *cs, int *nomem);
// Drops the node's count (dec_users) and frees it. Any context.
void put_session_node(struct session_node *cn);
// One count of cs taken when cs is valid, tested in the same users_lock section (see
// "Taking a count"): 1, else 0 and no count. For walkers that carry their counts without a
// node (the write path); the count is dropped with dec_users. Takes and releases users_lock;
// any context.
int inc_valid_users(struct cow_session *cs);
// A node for every listed session, no filter; how many. session_list_lock or workLock held.
int get_all_sessions(struct list_head *lh);
// The first listed session that matches bio and is not in error (sd not tested), or null;
// no count taken. session_list_lock or session_walk_lock held.
struct cow_session *get_cow_session(struct bio *bio);
// The number of listed sessions. session_list_lock held.
int get_cow_session_count(void);

// ---- Whole-list operations -------------------------------------------------------------------

// 1 when a started tracking record has missed writes. Takes session_list_lock.
int any_cts_has_error(void);
// cts_set_error on every started record. Takes session_list_lock.
void error_all_cts(void);
// missed_write 1 (no line) on the tracking of every listed session. Takes session_list_lock.
void clear_all_cts(void);
// Unload, after every session was stopped (workLock held): unhooks every tracking record
// that holds a mapping (outside session_list_lock), unlinks all under the lock, empties the
// change-record queue (shutdown_flush_changed_recores), then drops each smrf reference and
// frees the records.
void stop_all_cts(void);
// stop_cow_session on every listed session, in list order; they stay listed. workLock held.
void stop_all_cow_sessions(void);
// put_cow_session on every listed (and stopped) session; the list is empty afterwards.
// workLock held; unlinks under session_list_lock.
void put_all_cow_sessions(void);

// ---- Creation --------------------------------------------------------------------------------

// A new, unlisted, unstarted session for the start request, or null after its error lines.
// workLock held.
struct cow_session *new_cow_session(struct snap_shot_request *ssr);
// 1 after creating the queue in slot 0; 0 ("Failed to alloc %dth iothread") on failure.
int new_io_threads(struct io_thread **io_threads);
// The device's file-system freeze mutex (bd_fsfreeze_mutex).
void lock_bdev(struct block_device *bdev);
void unlock_bdev(struct block_device *bdev);

// ---- Start and stop (built with the session commands) ---------------------------------------
// Decisions where the design leaves a choice:
// - What start did is kept in the session's set_mrf, which nothing else consults: bit
//   CS_MAPPING_INSTALLED once set_mrf succeeded (stop gives that mapping back, and only that
//   one: a start that failed before it leaves other sessions of the disk hooked), bit
//   CS_COUNTED once session_count was raised (stop lowers it once).
// - A freeze that returns null (nothing mounted) was still counted: start thaws it with
//   thaw_bdev(bdev, NULL) before it fails; an error pointer fails without a thaw. Both log
//   "could not freeze block device (%d,%d).".
// - Start clears the tracking record's missed_write inside the freeze, before the steps that
//   can still fail (mode bit 4, the snapshot device); a start that fails there puts the old
//   value back when it was set, so a failed start never reports lost records as intact. A
//   start whose own creation repaired a stale record (cts_repaired) does not clear it: the
//   writes the device got while it was not hooked are lost, and the agent's next retrieval
//   is the first that can hear of it. The next start of a session on the region clears it. The
//   record made by creation for a start that never listed it goes with the session
//   (put_cow_session, above).
// - Stop's wait for users sleeps on a wait queue (wait_for_no_users) that the last user's
//   dec_users wakes, instead of spinning or polling.
// - A session that no I/O thread ever attached to (none came, or its attach was refused) has
//   its queue closed and emptied with BLK_STS_IOERR by stop, before the wait for users
//   (close_threadless_queue, cow_io.h): nothing else ends it, and a user may wait on it, such as
//   a forwarded read that is the rest of a cut request whose piece is queued.
#define CS_MAPPING_INSTALLED 0x1
#define CS_COUNTED 0x2

// Makes a created session live: freeze, hook, list, thaw, snapshot device. 0, or 1 after an
// error line. workLock held.
int start_cow_session(struct cow_session *cs);
// Raises sd, removes the snapshot device, gives back the hook, stops the I/O thread (or, when
// none ever attached, fails what is queued for it) and waits until cs_users is 0. 0, or 1 when
// giving back the hook failed. Does not unlink or release. workLock held.
int stop_cow_session(struct cow_session *cs);
