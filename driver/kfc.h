// Staging-buffer file I/O.
//
// The I/O thread is a thread of the agent running inside the driver, so the backing file is
// read and written through the file's own operations with a buffer in the agent's address
// space: the staging buffer handed over with IOCTL_RUN_IO_THREAD. A bio segment is copied
// into that buffer (copy_to_user) and written to the file from there, or read from the file
// into it and copied out (copy_from_user). To the file system these are plain user-space
// reads and writes of the calling process.
//
// The staging buffer is cut in two user_buffers: the read buffer (ubread, one block) keeps
// the window of the file read last; the write buffer (ubwrite, the rest) collects writes
// that continue or overlap its window and writes the window out in one operation when it is
// full or when a write lands elsewhere. Which buffer serves a read is the caller's choice.
//
// Only the session's I/O thread calls these functions, one at a time; the buffers belong to
// it and need no lock. The file operations may sleep.
//
// Decisions where the design leaves a choice:
// - Coherence. A read returns what was last written, whichever buffer serves it. The two
//   buffers of one staging buffer are linked through their peer fields
//   (init_user_buffers) and every function keeps one invariant: a byte inside a window
//   holds the latest data for its file offset, and the file holds the latest data for
//   every offset outside a dirty window. Two rules keep it, and nothing else is needed:
//   a write drops the peer's window where the two overlap (a dirty peer is written out
//   first, with reset), and a fill of a window first writes out a dirty peer whose window
//   overlaps the range the fill reads (with reset). Reads served from a window need no
//   check. Buffers whose peer is null are each coherent with the file on their own only.
//   Writes that reach the file without these functions (fallocate of a range) are outside
//   the rule; their caller must drop an overlapping window itself (empty_ub).
// - Bounds. No copy, fill or window ever reaches past addr + size. A transfer longer than
//   the buffer's capacity, or any transfer on a buffer of size 0 or less (a staging buffer
//   the agent made too small), is refused before it touches the buffer or the file: the
//   buffered read or write returns 0 and bvec_to_file_f_op reports the failure as usual.
//   init_user_buffers clamps both halves to the staging buffer, so a too small buffer
//   yields halves that refuse what they cannot hold instead of halves that run past it.
// - A failed flush. flush_ub returns -1 and every path hands that up as a failure (the
//   write or the read that caused it returns -1, bvec_to_file_f_op 0). The window's data
//   is then lost, so the buffer and its peer are marked lost: every later transfer through
//   either of them fails, and no read can succeed with bytes older than what was written.
// - A failed fill. The file read may have overwritten the buffer before it failed, so the
//   window is emptied rather than left claiming bytes it no longer holds.
// - A file operation that reports more bytes than it was asked for is an I/O error, not a
//   success ("An IO error occurred while ..." is logged and the result is 0).
// - A segment whose page has no kernel address (page_address null) fails like a failed
//   copy, with the copy's message, instead of being copied from or to address null.
// - Batched reads. The I/O thread may read a run of consecutive blocks with one file read
//   (docs/driver.md, "Batched reads"). It reads them into the write buffer's spare part, the bytes
//   past its window (ub_spare), which no window claims and which a later write overwrites
//   before it counts them; neither window moves. The read logs nothing (buf_read_quiet):
//   whatever goes wrong, the caller serves the run again block by block through the usual
//   functions, which log what they always log. ub_fill_bvec then leaves the read buffer as
//   the last block's own fill would have.
#pragma once

#include <linux/types.h>
#include <linux/bvec.h>

struct file;

// A window of the backing file held in the agent's staging buffer. Buffer byte i
// (0 <= i < pos) stands for file offset file_pos - pos + i; an empty buffer has pos = 0 and
// file_pos = 0.
struct user_buffer {
    u64 addr;                 // start of the buffer in the agent's address space
    s32 size;                 // capacity in bytes
    s32 pos;                  // valid bytes from addr; 0: the window is empty
    s32 used;                 // 1 once a write put data in, cleared by a resetting flush
    s32 dirty;                // 1 while the window holds data not yet in the file
    loff_t file_pos;          // file offset just past the end of the window
    struct user_buffer *peer; // the other half of the same staging buffer, or null
    s32 lost;                 // 1 once a failed flush gave up data of this buffer or its peer
};

// Splits the staging buffer [user_addr, user_addr + buffer_size) at blk_size: the read
// buffer gets the first blk_size bytes, the write buffer the rest, both empty and linked as
// peers. Each half is clamped to the staging buffer (a half may end up with size 0). No
// lock; does not sleep.
void init_user_buffers(struct user_buffer *ubread, struct user_buffer *ubwrite, u64 user_addr,
                       s32 buffer_size, s32 blk_size);

// Forgets the window without writing it (pos = 0, file_pos = 0, dirty = 0). Does not sleep.
void empty_ub(struct user_buffer *ub);

// Whether ub's window is not empty and shares a byte with [pos, pos + len) / holds all of it.
// Do not sleep.
bool ub_overlaps(const struct user_buffer *ub, loff_t pos, loff_t len);
bool ub_covers(const struct user_buffer *ub, loff_t pos, loff_t len);

// rw 1 writes the segment at file offset pos through ub, rw 0 reads it. Returns bv_len
// when the whole segment was transferred, 0 on any failure (logged).
//
// This and every function below but kernel_close_file copy to or from the agent's memory or
// do file I/O: the I/O thread only, in its own task, no lock held. May sleep.
ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                          loff_t pos);

// bv_len; 0 when the copy into the buffer failed, the segment is refused or bv_len is 0;
// -1 when writing out a window failed.
ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                            loff_t pos);

// bv_len; 0 when the copy out of the buffer failed, the segment is refused or the range
// could not be brought into the window; -1 when filling the window failed.
ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                           loff_t pos);

// Reads up to a whole buffer from pos into ub, writing a dirty window (and a dirty peer
// window the read overlaps) out first; at least size bytes must arrive. Returns the bytes
// now in the window, or -1: a fill of more than the buffer holds is refused untouched, a
// failed one leaves the window empty.
ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size);

// Writes a dirty window to the file. 0 when the buffer is clean or empty, the window's
// length on success, -1 on failure. reset nonzero empties the buffer afterwards.
ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset);

// One file operation of s bytes at pos from (rw nonzero) or into (rw 0) the user address
// m_buf, with whichever of read/write or read_iter/write_iter the file offers. Returns s
// when all was transferred, the count when at least need bytes were, 0 otherwise (logged).
// s must not be negative.
ssize_t buf_to_file_f_op(int rw, struct file *file, void __user *m_buf, loff_t pos, ssize_t s,
                         ssize_t need);

// Batched reads (see the decisions above).
// The bytes of ub past its window, with their user address in *uaddr; 0 when there are none
// or when ub or its peer is lost.
ssize_t ub_spare(const struct user_buffer *ub, u64 *uaddr);
// One file read of s bytes at pos into the user address m_buf, logging nothing: s when all
// came, else what the file operation returned (fewer bytes or a negative errno); -EIO for a
// null file or one without a read operation.
ssize_t buf_read_quiet(struct file *file, void __user *m_buf, loff_t pos, ssize_t s);
// Copies bv_len bytes from the user address uaddr into the segment: 0, or -1 when the copy
// failed (nothing logged).
int bvec_from_user(struct bio_vec *bvec, u64 uaddr);
// Makes [pos, pos + size) the window of ub, with the segment's bytes (bv_len must be ub's
// size), as a fill of ub at pos would leave it: 0, or -1 when the copy into the buffer failed
// (the window is then empty) or ub is dirty or of another size (ub unchanged).
int ub_fill_bvec(struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Drops the I/O thread's reference on the backing file; nothing for a null file. May sleep
// (the last reference closes the file).
void kernel_close_file(struct file *file);
