// I/O vectors and the iterator the iter forms of file operations walk.
//
// A `struct iovec` (the C library's, same layout as the kernel's) lives in kernel memory and
// names a range of the current process's user memory: iov_base is a user address. An
// iov_iter over such vectors moves data with the user-copy helpers (linux/uaccess.h), so
// every byte goes through the address-space check. Only user vectors (ITER_IOVEC) exist
// here; the kernel's kvec/bvec/pipe iterators are left out.
//
// Direction, as in the kernel: READ (0) means data flows into the vectors (a file read
// fills them), WRITE (1) means data is taken from them.
#pragma once

#include <sys/uio.h>
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/kernel.h>

#define UIO_FASTIOV 8
#ifndef UIO_MAXIOV
#define UIO_MAXIOV 1024
#endif

enum iter_type {
    ITER_IOVEC = 0,
};

struct iov_iter {
    int type;          // ITER_IOVEC | direction (READ or WRITE)
    size_t iov_offset; // bytes of iov[0] already consumed
    size_t count;      // bytes left in the iteration
    const struct iovec *iov;
    unsigned long nr_segs; // vectors left, iov[0] included
};

static inline int iov_iter_rw(const struct iov_iter *i)
{
    return i->type & WRITE;
}

static inline bool iter_is_iovec(const struct iov_iter *i)
{
    return (i->type & ~(READ | WRITE)) == ITER_IOVEC;
}

static inline size_t iov_iter_count(const struct iov_iter *i)
{
    return i->count;
}

static inline size_t iov_length(const struct iovec *iov, unsigned long nr_segs)
{
    size_t ret = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++)
        ret += iov[seg].iov_len;
    return ret;
}

// Sets up i over nr_segs user vectors, count bytes in all (at most their total length).
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
// Skips bytes (at most what is left).
void iov_iter_advance(struct iov_iter *i, size_t bytes);
// Limits the iteration to count bytes from here.
void iov_iter_truncate(struct iov_iter *i, u64 count);
// Copies bytes from kernel memory into the vectors (a READ iterator), or from the vectors
// into kernel memory (a WRITE iterator), and advances. Each vector is copied whole or not
// at all, so the result (bytes moved) ends at the first vector whose user range is not
// wholly mapped with the needed access.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
// Zero-fills bytes of a READ iterator's vectors, with the same rule.
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
