// The I/O thread, its queue and the backing file (cow_io.cpp): the declarations the thread's
// own file, the queue's producers (block copy, snapshot-device routing, session stop and
// release) and the tests use. The rest of unit cow is in cow.h.
#pragma once

#include <linux/types.h>
#include <linux/fs.h>
#include <linux/blk_types.h>

#include <vsk/vskdriver.h>

struct cow_session;

// ---- I/O thread and backing file ------------------------------------------------------------
// Every saved block and every snapshot-device request that the backing file serves goes
// through the session's one I/O thread: an agent thread that gives IOCTL_RUN_IO_THREAD and
// stays inside the command, serving the session's queue (thread_info->io_threads[0]) one bio
// at a time, in queue order, until the session stops or fails (queued reads of consecutive
// blocks of one slot share one file read: docs/driver.md, "Batched reads"). Its reads and
// writes of the backing file go through the staging buffer in the agent's memory (kfc.h).
//
// Backing-file layout: slots of 131072 bytes and nothing else. A chunk (131072 bytes of the
// device, chunk_len blocks) gets the next free slot the first time a write to it is
// processed; the whole slot is zeroed first (unless the batch it comes in writes all of it:
// docs/driver.md, "Batched writes"), and byte d of the chunk lives at
// slot * 131072 + d. The chunk-to-slot map is the thread's own extent map: it is never
// written anywhere and goes with the thread.
//
// The queue's contract, for every producer (block copy, snapshot-device routing):
//   iot = cs->thread_info->io_threads[calc_thread_id(cs, blk)];
//   inc_bio_page_state(bio);   // before the bio is handed over
//   submit(cs, iot, bio);      // from here on the bio is not the producer's
// submit never blocks and never fails; it may be called in any context (completion context
// included), with no lock of the session held. From the call on, the bio is completed exactly
// once by someone else: by the I/O thread (processed, or BLK_STS_IOERR when the session is
// stopping or in error), by submit itself when the queue is closed (BLK_STS_IOERR, after
// lowering the dirty counts the producer raised), or by the session's release
// (put_cow_session) when no thread ever took it. Its bi_end_io may thus run inside submit,
// in the producer's context, before submit returns. A producer that needs a field of the bio
// afterwards reads it before the call. A session that no thread ever attached to has its queue
// closed and emptied the same way by its stop (close_threadless_queue).
//
// Closed state: the thread's final emptiness check, under io_threads_lock, sets the queue's
// closed flag when it finds the queue empty; nothing is appended after that. Every queued bio
// is therefore completed exactly once and NR_FILE_DIRTY returns to its value before the
// session.
//
// Decisions: docs/driver.md, "I/O thread and backing file (cow)".

struct user_buffer;
struct extent_map;
struct io_thread;
struct bio;
struct bio_vec;
struct page;

// Error texts the I/O thread and the request processing give the session.
#define VSK_ERR_FILE "FILE ERROR"
#define VSK_ERR_FILE_IO "FILE IO ERROR"
#define VSK_ERR_IO_THREAD_KILLED "IO THREAD KILLED"

// handel_RunIOThread (IOCTL_RUN_IO_THREAD, declared with the handlers in cow.h) reads the
// j4_thread_info at arg ("Could not get session ID from user space.", 1 when it cannot) and
// runs runIOThread; then 0, whatever happened inside. It blocks for the session's life.
// Attaches the calling thread to session ti.session_id, serves its queue, detaches. Takes
// and releases workLock at the attach and session_work_lock at the exit. Sleeps.
void runIOThread(struct j4_thread_info ti);
// Names the calling thread "vsk_io/<id>/<thread_id>" (cut to 15 characters), adds
// PF_NOFREEZE and PF_LESS_THROTTLE, sets nice -19, ignores every signal of its process and
// clears its pending-signal indication.
void adjust_thread_properites(int id, int thread_id);
// Appends bio to iot's queue and wakes the thread, or, when the queue is closed, lowers the
// bio's dirty counts and completes it with BLK_STS_IOERR. 1 when queued, 0 when completed.
// Never blocks; any context; takes io_threads_lock.
int submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// For a session that no I/O thread ever attached to (io_threads_started 0, as after a
// refused attach): closes its queue, so that producers complete their own bios from now on,
// and completes every queued bio with BLK_STS_IOERR after lowering its dirty counts; the
// number completed. Does nothing once a thread attached or the queue is closed. Process
// context, no lock of the session held (the completions run outside io_threads_lock).
int close_threadless_queue(struct cow_session *cs);
// The index in io_threads of the thread that serves blk: always 0.
int calc_thread_id(struct cow_session *cs, u64 blk);
// NR_FILE_DIRTY three up (down) for the page of every one of the bio's bi_vcnt vectors.
void inc_bio_page_state(struct bio *bio);
void dec_bio_page_state(struct bio *bio);

// The thread's step on its queue: takes the head bio (lowering its dirty counts) and serves
// it, completed unprocessed (BLK_STS_IOERR) when the thread is stopping or the session is in
// error, else by processBIO; a read that starts a run takes the queued reads that continue it
// and serves them together (docs/driver.md, "Batched reads"), a write of a whole block the
// queued writes of whole blocks behind it ("Batched writes"). The number of bios taken, 0 when
// the queue was empty. Only the queue's one consumer calls it, with no lock held. May sleep
// (file I/O).
int serveQueue(struct cow_session *cs, struct io_thread *iot, u64 *pos, struct user_buffer *ubread,
               struct user_buffer *ubwrite, struct extent_map *em, struct file *file);
// Performs the bio's reads or writes on the backing file (a read of several whole blocks
// with one file read per stretch of them within a slot, through the write buffer's spare part
// as a run of queued reads) and completes it: BLK_STS_IOERR
// when the session is not valid or a segment fails (the session then gets "FILE IO ERROR"),
// BLK_STS_NOTSUPP for requests without data, else success. pos is the next free slot.
// The I/O thread only, no lock held. May sleep (file I/O).
void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file,
                struct bio *bio);
// One segment starting at device sector `sector`: bytes done; the segment succeeded only when
// this equals bv_len. A whole aligned block goes to processBlocks, anything else to
// processSectors.
u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                sector_t sector, struct bio_vec *bvec);
// bv_len when the segment's one whole block was transferred, else 0.
u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                  struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                  sector_t sector, struct bio_vec *bvec);
// Block blk: bv_len, 0 when the transfer failed, (u32)-1 on a map, zeroing or
// read-before-write failure.
u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                 struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                 u64 blk, struct bio_vec *bvec);
// 512-byte pieces: bytes done, or (u32)-1 on a map, zeroing or read-before-write failure.
u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread,
                   struct user_buffer *ubwrite, struct extent_map *em, struct file *file, int rw,
                   sector_t sector, struct bio_vec *bvec);
// A write uses ubwrite; a read uses ubwrite when its window holds the whole range, else ubread.
struct user_buffer *pickUB(struct cow_session *cs, int rw, loff_t file_pos, u32 len,
                           struct user_buffer *ubread, struct user_buffer *ubwrite);
// Makes count * size bytes from pos read as zeros: one fallocate where the file offers it,
// else count writes of size zero bytes through ub. 1, or 0 on failure.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, u32 size, int count);
// One page, GFP_NOFS (GFP_NOIO inside a request function) without warning, then once more
// with GFP_ATOMIC added; null when neither gave one. Process context.
struct page *alloc_one_page(void);
