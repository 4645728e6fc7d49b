// Staging-buffer file I/O: see kfc.h for the buffers and the rules that keep them coherent.
#include "kfc.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/mm.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/uio.h>
#include <linux/uaccess.h>

static void __user *ub_uaddr(const struct user_buffer *ub, loff_t off)
{
    return (void __user *)(uintptr_t)(ub->addr + (u64)off);
}

// File offset of the window's first byte.
static loff_t ub_start(const struct user_buffer *ub)
{
    return ub->file_pos - ub->pos;
}

bool ub_overlaps(const struct user_buffer *ub, loff_t pos, loff_t len)
{
    return ub->pos > 0 && len > 0 && pos < ub->file_pos && pos + len > ub_start(ub);
}

bool ub_covers(const struct user_buffer *ub, loff_t pos, loff_t len)
{
    return ub->pos > 0 && pos < ub->file_pos && pos >= ub_start(ub) && pos + len <= ub->file_pos;
}

// The kernel address of a segment's bytes; null when its page has no kernel mapping.
static char *bvec_kaddr(const struct bio_vec *bvec)
{
    char *kaddr = (char *)page_address(bvec->bv_page);

    return kaddr ? kaddr + bvec->bv_offset : NULL;
}

static bool ub_is_lost(const struct user_buffer *ub)
{
    return ub->lost || (ub->peer && ub->peer->lost);
}

void init_user_buffers(struct user_buffer *ubread, struct user_buffer *ubwrite, u64 user_addr,
                       s32 buffer_size, s32 blk_size)
{
    s32 rsize = clamp(buffer_size, 0, max(blk_size, 0));

    memset(ubread, 0, sizeof(*ubread));
    memset(ubwrite, 0, sizeof(*ubwrite));
    ubread->addr = user_addr;
    ubread->size = rsize;
    ubwrite->addr = user_addr + (u64)rsize;
    ubwrite->size = max(buffer_size - rsize, 0);
    ubread->peer = ubwrite;
    ubwrite->peer = ubread;
}

void empty_ub(struct user_buffer *ub)
{
    ub->pos = 0;
    ub->file_pos = 0;
    ub->dirty = 0;
}

// The file operation behind buf_to_file_f_op, one helper per kind. Each advances *pos by
// what it transferred and returns the operation's result.
static ssize_t write(struct file *file, void __user *m_buf, ssize_t s, loff_t *pos)
{
    return file->f_op->write(file, (const char __user *)m_buf, (size_t)s, pos);
}

static ssize_t read(struct file *file, void __user *m_buf, ssize_t s, loff_t *pos)
{
    return file->f_op->read(file, (char __user *)m_buf, (size_t)s, pos);
}

static ssize_t write_iter(struct file *file, void __user *m_buf, ssize_t s, loff_t *pos)
{
    struct iovec iov = {.iov_base = m_buf, .iov_len = (size_t)s};
    struct kiocb kiocb;
    struct iov_iter iter;
    ssize_t ret;

    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *pos;
    iov_iter_init(&iter, WRITE, &iov, 1, (size_t)s);
    ret = file->f_op->write_iter(&kiocb, &iter);
    if (ret > 0)
        *pos = kiocb.ki_pos;
    return ret;
}

static ssize_t read_iter(struct file *file, void __user *m_buf, ssize_t s, loff_t *pos)
{
    struct iovec iov = {.iov_base = m_buf, .iov_len = (size_t)s};
    struct kiocb kiocb;
    struct iov_iter iter;
    ssize_t ret;

    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *pos;
    iov_iter_init(&iter, READ, &iov, 1, (size_t)s);
    ret = file->f_op->read_iter(&kiocb, &iter);
    if (ret > 0)
        *pos = kiocb.ki_pos;
    return ret;
}

// The file operation for rw: its result, or -EIO with *none set when the file offers no
// operation for that direction. The I/O thread only; may sleep.
static ssize_t file_op(int rw, struct file *file, void __user *m_buf, loff_t *pos, ssize_t s,
                       bool *none)
{
    *none = false;
    if (rw) {
        if (file->f_op->write)
            return write(file, m_buf, s, pos);
        if (file->f_op->write_iter)
            return write_iter(file, m_buf, s, pos);
    } else {
        if (file->f_op->read)
            return read(file, m_buf, s, pos);
        if (file->f_op->read_iter)
            return read_iter(file, m_buf, s, pos);
    }
    *none = true;
    return -EIO;
}

ssize_t buf_to_file_f_op(int rw, struct file *file, void __user *m_buf, loff_t pos, ssize_t s,
                         ssize_t need)
{
    ssize_t ret;
    bool none;

    if (!file) {
        pr_err("ERROR: An IO error occurred: file no longer exists.");
        return 0;
    }

    ret = file_op(rw, file, m_buf, &pos, s, &none);
    if (none && rw)
        pr_err("ERROR: I don't know how to write with this file!\n");
    else if (none)
        pr_err("ERROR: I don't know how to read with this file!\n");

    // A count beyond what was asked for is no success, whatever need says.
    if (ret == s)
        return s;
    if (ret <= s && ret >= need)
        return ret;

    if (rw) {
        if (ret > s)
            pr_err("ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
                   (unsigned long long)pos, (long)s);
        else if (ret == -ENOSPC)
            pr_err("ERROR: Out of space on file: offset %llu, length %ld\n",
                   (unsigned long long)pos, (long)s);
        else
            pr_err(
                "ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld "
                "@ %p\n",
                (unsigned long long)pos, (long)s, (long)ret, m_buf);
    } else {
        if (ret > s)
            pr_err(
                "ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, "
                "needed %ld, got %ld\n",
                (unsigned long long)pos, (long)s, (long)need, (long)ret);
        else
            pr_err("ERROR: An error occurred while reading from file: offset %llu, length %ld, got "
                   "%ld, "
                   "needed %ld\n",
                   (unsigned long long)pos, (long)s, (long)ret, (long)need);
    }
    return 0;
}

ssize_t flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
    ssize_t n, ret;

    if (!ub->dirty)
        return 0;
    n = ub->pos;
    if (n == 0)
        return 0;

    ret = buf_to_file_f_op(1, file, ub_uaddr(ub, 0), ub->file_pos - n, n, n);
    // The window is given up either way; a failure is remembered so that nothing built on
    // the lost data can succeed later.
    ub->dirty = 0;
    if (ret != n) {
        ret = -1;
        ub->lost = 1;
        if (ub->peer)
            ub->peer->lost = 1;
    }
    if (reset) {
        ub->pos = 0;
        ub->file_pos = 0;
        ub->used = 0;
    }
    return ret;
}

// Before data for [pos, pos + len) lands in ub: the peer must not keep older bytes of that
// range. A clean peer window is dropped; a dirty one (only when both halves take writes) is
// written out first. Returns -1 when that write fails. The I/O thread only; may sleep.
static int ub_drop_peer(struct file *file, struct user_buffer *ub, loff_t pos, loff_t len)
{
    struct user_buffer *peer = ub->peer;

    if (!peer || !ub_overlaps(peer, pos, len))
        return 0;
    if (peer->dirty)
        return flush_ub(file, peer, 1) < 0 ? -1 : 0;
    empty_ub(peer);
    return 0;
}

ssize_t populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, ssize_t size)
{
    ssize_t r;

    if (ub->size <= 0 || size > ub->size)
        return -1;
    if (ub->dirty && flush_ub(file, ub, 1) == -1)
        return -1;
    // The fill reads the file, which lacks whatever the peer has not written out yet.
    if (ub->peer && ub->peer->dirty && ub_overlaps(ub->peer, pos, ub->size) &&
        flush_ub(file, ub->peer, 1) == -1)
        return -1;

    r = buf_to_file_f_op(0, file, ub_uaddr(ub, 0), pos, ub->size, size);
    if (r < size) {
        // The read may have overwritten the buffer before it failed.
        empty_ub(ub);
        return -1;
    }
    ub->pos = (s32)r;
    ub->file_pos = pos + r;
    return r;
}

ssize_t bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                            loff_t pos)
{
    loff_t len = bvec->bv_len;
    void __user *uaddr = ub_uaddr(ub, 0);
    loff_t diff = 0;
    char *kaddr;
    bool fits;

    if (ub_is_lost(ub) || ub->size <= 0 || len > ub->size)
        return 0;

    if (ub->pos != 0) {
        fits = pos <= ub->file_pos && pos >= ub_start(ub) &&
               pos + len <= ub->file_pos + (ub->size - ub->pos);
        if (fits) {
            uaddr = ub_uaddr(ub, pos - ub_start(ub));
            diff = ub->file_pos - pos;
        } else if (ub->dirty) {
            if (flush_ub(file, ub, 1) == -1)
                return -1;
        } else {
            empty_ub(ub);
        }
    }

    if (len == 0)
        return 0;
    if (ub_drop_peer(file, ub, pos, len))
        return -1;

    kaddr = bvec_kaddr(bvec);
    if (!kaddr || copy_to_user(uaddr, kaddr, len)) {
        pr_err("ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
               (long)len, uaddr, (long)PAGE_SIZE);
        return 0;
    }
    ub->used = 1;
    ub->dirty = 1;

    if (pos + len > ub->file_pos) {
        ub->file_pos = pos + len;
        ub->pos = (s32)(ub->pos + len - diff);
    }

    // A full window goes to the file at once and stays, clean, for later reads.
    if (ub->pos == ub->size && flush_ub(file, ub, 0) == -1)
        return -1;
    return len;
}

ssize_t bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                           loff_t pos)
{
    loff_t len = bvec->bv_len;
    void __user *uaddr;
    char *kaddr;
    int fills;

    if (ub_is_lost(ub) || ub->size <= 0 || len > ub->size)
        return 0;

    for (fills = 0; !ub_covers(ub, pos, len); fills++) {
        if (fills == 2)
            return 0;
        if (populate_ub(file, ub, pos, len) == -1)
            return -1;
    }

    uaddr = ub_uaddr(ub, pos - ub_start(ub));
    kaddr = bvec_kaddr(bvec);
    if (!kaddr || copy_from_user(kaddr, uaddr, len)) {
        pr_err("ERROR: Error copying %ld bytes from user space at address %p!\n", (long)len, uaddr);
        return 0;
    }
    return len;
}

ssize_t bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                          loff_t pos)
{
    ssize_t r;

    if (rw) {
        r = bvec_buffered_write(file, ub, bvec, pos);
        if (r <= 0) {
            pr_err("ERROR: An error occurred while writing to backing buffer!\n");
            return 0;
        }
        return r;
    }

    r = bvec_buffered_read(file, ub, bvec, pos);
    if (r <= 0) {
        pr_err("ERROR: An error occurred while reading from backing buffer!\n");
        return 0;
    }
    return r;
}

ssize_t ub_spare(const struct user_buffer *ub, u64 *uaddr)
{
    if (ub_is_lost(ub) || ub->size <= ub->pos)
        return 0;
    *uaddr = ub->addr + (u64)ub->pos;
    return ub->size - ub->pos;
}

ssize_t buf_read_quiet(struct file *file, void __user *m_buf, loff_t pos, ssize_t s)
{
    bool none;

    if (!file)
        return -EIO;
    return file_op(0, file, m_buf, &pos, s, &none);
}

int bvec_from_user(struct bio_vec *bvec, u64 uaddr)
{
    char *kaddr = bvec_kaddr(bvec);

    if (!kaddr || copy_from_user(kaddr, (const void __user *)(uintptr_t)uaddr, bvec->bv_len))
        return -1;
    return 0;
}

int ub_fill_bvec(struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
    char *kaddr = bvec_kaddr(bvec);

    if (ub->dirty || (ssize_t)bvec->bv_len != ub->size)
        return -1;
    // What a failed fill leaves: an empty window.
    empty_ub(ub);
    if (!kaddr || copy_to_user(ub_uaddr(ub, 0), kaddr, bvec->bv_len))
        return -1;
    ub->pos = ub->size;
    ub->file_pos = pos + ub->size;
    return 0;
}

void kernel_close_file(struct file *file)
{
    if (file)
        fput(file);
}
