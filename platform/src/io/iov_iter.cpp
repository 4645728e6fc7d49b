// iov_iter over user vectors: every byte moves through the user-copy helpers.
#include <cstring>

#include <linux/kernel.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count)
{
    size_t total = iov_length(iov, nr_segs);
    i->type = ITER_IOVEC | (int)(direction & WRITE);
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count < total ? count : total;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
    if (bytes > i->count)
        bytes = i->count;
    i->count -= bytes;
    while (bytes > 0 && i->nr_segs > 0) {
        size_t left = i->iov->iov_len - i->iov_offset;
        if (bytes < left) {
            i->iov_offset += bytes;
            return;
        }
        bytes -= left;
        i->iov++;
        i->nr_segs--;
        i->iov_offset = 0;
    }
    // Skip empty vectors so that iov always names the next byte.
    while (i->count > 0 && i->nr_segs > 0 && i->iov->iov_len == i->iov_offset) {
        i->iov++;
        i->nr_segs--;
        i->iov_offset = 0;
    }
}

void iov_iter_truncate(struct iov_iter *i, u64 count)
{
    if (i->count > count)
        i->count = (size_t)count;
}

namespace
{

// Walks up to bytes of the iterator one vector piece at a time; step(user address, kernel
// offset, length) returns false to stop. Advances by what was done and returns it.
template <class F> size_t iterate(struct iov_iter *i, size_t bytes, F &&step)
{
    if (bytes > i->count)
        bytes = i->count;
    size_t done = 0;
    const struct iovec *iov = i->iov;
    unsigned long segs = i->nr_segs;
    size_t off = i->iov_offset;
    while (done < bytes && segs > 0) {
        size_t len = iov->iov_len - off;
        if (len > bytes - done)
            len = bytes - done;
        if (len > 0) {
            unsigned long uaddr = (unsigned long)iov->iov_base + off;
            if (!step(uaddr, done, len))
                break;
            done += len;
        }
        iov++;
        segs--;
        off = 0;
    }
    iov_iter_advance(i, done);
    return done;
}

} // namespace

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    const char *src = static_cast<const char *>(addr);
    return iterate(i, bytes, [&](unsigned long uaddr, size_t off, size_t len) {
        return copy_to_user((void __user *)uaddr, src + off, len) == 0;
    });
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    char *dst = static_cast<char *>(addr);
    return iterate(i, bytes, [&](unsigned long uaddr, size_t off, size_t len) {
        return copy_from_user(dst + off, (const void __user *)uaddr, len) == 0;
    });
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
    return iterate(i, bytes, [&](unsigned long uaddr, size_t, size_t len) {
        return clear_user((void __user *)uaddr, len) == 0;
    });
}
