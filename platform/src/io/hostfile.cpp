// Host regular files: a struct file over a host file descriptor, with chosen operations,
// injected faults and a trace of what was done.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>
#include <linux/uaccess.h>
#include <linux/uio.h>

#include <host/files.h>
#include <host/usermem.h>

#include "internal.h"

namespace vsk_io
{

namespace
{

// Lock rule: lock guards faults and trace; the host descriptor itself is used without it
// (pread/pwrite carry their offsets). read_ranges mirrors "faults has a range failing reads"
// for the read path's size check, which runs before the lock is taken.
struct host_file {
    int hostfd = -1;
    std::mutex lock;
    host::file_faults faults;
    std::vector<host::file_io> trace;
    std::atomic<bool> read_ranges{false};
};

void set_faults(host_file *hf, const host::file_faults &faults)
{
    bool reads = false;
    for (const host::io_error_range &r : faults.io_errors)
        reads = reads || r.on_read;
    hf->faults = faults;
    hf->read_ranges.store(reads, std::memory_order_relaxed);
}

host_file *hf_of(struct file *f)
{
    return static_cast<host_file *>(f->private_data);
}

void record(host_file *hf, host::file_io::op_kind op, loff_t pos, size_t len, long result,
            int mode = 0)
{
    std::lock_guard<std::mutex> guard(hf->lock);
    hf->trace.push_back(host::file_io{op, pos, len, result, mode});
}

bool touches(const host::io_error_range &r, loff_t pos, loff_t len)
{
    return len > 0 && pos < r.start + r.len && r.start < pos + len;
}

// Applies the faults to a transfer of *len bytes at pos: a negative errno to fail it, else
// 0 with *len possibly cut.
int plan(host_file *hf, bool write, loff_t pos, size_t *len)
{
    std::lock_guard<std::mutex> guard(hf->lock);
    const host::file_faults &f = hf->faults;
    if (f.short_max && *len > f.short_max)
        *len = f.short_max;
    if (write && f.space_limit >= 0 && *len > 0) {
        if (pos >= f.space_limit)
            return -ENOSPC;
        if ((loff_t)*len > f.space_limit - pos)
            *len = (size_t)(f.space_limit - pos);
    }
    for (const host::io_error_range &r : f.io_errors)
        if ((write ? r.on_write : r.on_read) && touches(r, pos, (loff_t)*len))
            return -EIO;
    return 0;
}

void update_size(struct file *f, loff_t end)
{
    struct inode *inode = f->f_inode;
    loff_t size = i_size_read(inode);
    while (end > size && !__atomic_compare_exchange_n(&inode->i_size, &size, end, false,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// The host file may have been changed by the test behind the stand-in's back: whatever needs
// its size asks the host (the read path only when the size it knows may not do, see do_read).
loff_t refresh_size(struct file *f)
{
    struct stat st;
    if (::fstat(hf_of(f)->hostfd, &st) == 0)
        i_size_write(f->f_inode, st.st_size);
    return i_size_read(f->f_inode);
}

loff_t hf_llseek(struct file *f, loff_t offset, int whence)
{
    refresh_size(f);
    return generic_file_llseek(f, offset, whence);
}

// A staging buffer for transfers that cannot go in place, one per thread, kept between calls
// up to kept_max bytes (larger ones are made for the call). Not zeroed: every byte used is
// filled first.
constexpr size_t kept_max = 4 << 20;

struct staging {
    std::unique_ptr<char[]> once;
    char *get(size_t len)
    {
        thread_local std::unique_ptr<char[]> kept;
        thread_local size_t kept_len = 0;
        if (len > kept_max) {
            once.reset(new char[len]);
            return once.get();
        }
        if (len > kept_len) {
            kept.reset(new char[len]);
            kept_len = len;
        }
        return kept.get();
    }
};

struct host_at {
    int hostfd;
    loff_t pos;
};

ssize_t pwrite_piece(void *ctx, unsigned char *p, size_t len)
{
    host_at *h = static_cast<host_at *>(ctx);
    ssize_t n = ::pwrite(h->hostfd, p, len, h->pos);
    if (n < 0)
        return -errno;
    h->pos += n;
    return n;
}

// What a write's direct step returns when the bytes must go through the staging buffer.
constexpr ssize_t staged = LONG_MIN;

// The write core: direct(hostfd, at, n) writes n bytes straight from user memory to the host
// file at *pos with the user copy's checks (the bytes written, or a negative errno: -EFAULT
// when the copy would have failed), or returns staged; then fill(buffer, n) copies them from
// user memory (the bytes moved, 0 when none could be) and they go from there.
template <class Fill, class Direct>
ssize_t do_write(struct file *f, size_t count, loff_t *pos, Fill &&fill, Direct &&direct)
{
    host_file *hf = hf_of(f);
    loff_t at = (f->f_flags & O_APPEND) ? refresh_size(f) : *pos;
    size_t len = count;
    ssize_t ret = plan(hf, true, at, &len);
    if (ret == 0 && len > 0) {
        ret = direct(hf->hostfd, at, len);
        if (ret == staged) {
            staging st;
            char *buf = st.get(len);
            size_t got = fill(buf, len);
            if (got == 0) {
                ret = -EFAULT;
            } else {
                ssize_t n = ::pwrite(hf->hostfd, buf, got, at);
                ret = n < 0 ? -errno : n;
            }
        }
    }
    record(hf, host::file_io::write, at, count, (long)ret);
    if (ret > 0) {
        update_size(f, at + ret);
        *pos = at + ret;
    }
    return ret;
}

// The read core: the bytes read from the host file at *pos go to user memory through
// drain(buffer, n) (the bytes moved, 0 when none could be).
//
// The size the inode knows is asked of the host only when it may not do: when the read
// reaches past it (the file may have grown), and when ranges fail reads (a read cut at the end
// must be checked against them cut). Otherwise a file shrunk behind the stand-in's back cuts
// the host's pread short just as the fresh size would have cut the read, and a short pread
// refreshes the size for whoever looks next.
template <class Drain> ssize_t do_read(struct file *f, size_t count, loff_t *pos, Drain &&drain)
{
    host_file *hf = hf_of(f);
    loff_t at = *pos;
    size_t len = count;
    loff_t size = i_size_read(f->f_inode);
    if (at >= size || count > (size_t)(size - at) ||
        hf->read_ranges.load(std::memory_order_relaxed))
        size = refresh_size(f);
    if (at >= size)
        len = 0;
    else if ((loff_t)len > size - at)
        len = (size_t)(size - at);
    ssize_t ret = plan(hf, false, at, &len);
    if (ret == 0 && len > 0) {
        staging st;
        char *buf = st.get(len);
        ssize_t n = ::pread(hf->hostfd, buf, len, at);
        if (n < 0) {
            ret = -errno;
        } else if (n > 0) {
            size_t put = drain(buf, (size_t)n);
            ret = put == 0 ? -EFAULT : (ssize_t)put;
        }
        if (n >= 0 && (size_t)n < len)
            refresh_size(f);
    }
    record(hf, host::file_io::read, at, count, (long)ret);
    if (ret > 0)
        *pos = at + ret;
    return ret;
}

ssize_t hf_read(struct file *f, char __user *buf, size_t count, loff_t *pos)
{
    return do_read(f, count, pos, [&](const char *src, size_t n) -> size_t {
        return copy_to_user(buf, src, n) ? 0 : n;
    });
}

// Writes n bytes of user memory at uaddr to the host file at at, in place.
ssize_t write_in_place(int hostfd, loff_t at, unsigned long uaddr, size_t n)
{
    host_at h{hostfd, at};
    return user_io_in_place(uaddr, n, host::USER_PROT_READ, pwrite_piece, &h);
}

ssize_t hf_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
    return do_write(
        f, count, pos,
        [&](char *dst, size_t n) -> size_t { return copy_from_user(dst, buf, n) ? 0 : n; },
        [&](int hostfd, loff_t at, size_t n) {
            return write_in_place(hostfd, at, (unsigned long)buf, n);
        });
}

ssize_t hf_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    return do_read(iocb->ki_filp, iov_iter_count(to), &iocb->ki_pos,
                   [&](const char *src, size_t n) { return copy_to_iter(src, n, to); });
}

// One vector goes in place; several through the staging buffer, so that a bad vector after
// good ones still ends the write with the bytes before it, as copy_from_iter leaves them.
ssize_t hf_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    return do_write(
        iocb->ki_filp, iov_iter_count(from), &iocb->ki_pos,
        [&](char *dst, size_t n) { return copy_from_iter(dst, n, from); },
        [&](int hostfd, loff_t at, size_t n) -> ssize_t {
            if (from->nr_segs != 1 || from->iov->iov_len - from->iov_offset < n)
                return staged;
            unsigned long uaddr = (unsigned long)from->iov->iov_base + from->iov_offset;
            ssize_t ret = write_in_place(hostfd, at, uaddr, n);
            if (ret > 0)
                iov_iter_advance(from, (size_t)ret);
            return ret;
        });
}

int write_zeros(int hostfd, loff_t pos, loff_t len)
{
    static const char zeros[65536] = {};
    while (len > 0) {
        size_t n = len < (loff_t)sizeof(zeros) ? (size_t)len : sizeof(zeros);
        ssize_t w = ::pwrite(hostfd, zeros, n, pos);
        if (w < 0)
            return -errno;
        pos += w;
        len -= w;
    }
    return 0;
}

// Zeroes [pos, pos + len): the host file system's ZERO_RANGE (unwritten extents, no data
// written), with the file's size as keep says; where the file system has no ZERO_RANGE (or the
// test says so), by writing zeros.
int zero_range(int hostfd, loff_t pos, loff_t len, bool keep, bool host_refuses)
{
    if (!host_refuses) {
        if (::fallocate(hostfd, FALLOC_FL_ZERO_RANGE | (keep ? FALLOC_FL_KEEP_SIZE : 0), pos,
                        len) == 0)
            return 0;
        if (errno != EOPNOTSUPP)
            return -errno;
    }
    return write_zeros(hostfd, pos, len);
}

long hf_fallocate(struct file *f, int mode, loff_t offset, loff_t len)
{
    host_file *hf = hf_of(f);
    long ret = 0;
    loff_t size = refresh_size(f);
    bool keep = mode & FALLOC_FL_KEEP_SIZE;
    int kind = mode & ~FALLOC_FL_KEEP_SIZE;
    bool no_zero_range = false;
    {
        std::lock_guard<std::mutex> guard(hf->lock);
        const host::file_faults &fl = hf->faults;
        no_zero_range = fl.no_zero_range;
        if (fl.fallocate_error)
            ret = fl.fallocate_error;
        else if (kind != 0 && kind != FALLOC_FL_ZERO_RANGE && kind != FALLOC_FL_PUNCH_HOLE)
            ret = -EOPNOTSUPP;
        else if (kind != FALLOC_FL_PUNCH_HOLE && fl.space_limit >= 0 &&
                 offset + len > fl.space_limit)
            ret = -ENOSPC;
        for (const host::io_error_range &r : fl.io_errors)
            if (ret == 0 && r.on_write && touches(r, offset, len))
                ret = -EIO;
    }
    if (ret == 0) {
        loff_t end = offset + len;
        // Zeroing and punching touch only bytes that exist (or will, without KEEP_SIZE).
        loff_t zero_end = (keep || kind == FALLOC_FL_PUNCH_HOLE) ? (end < size ? end : size) : end;
        if (kind == FALLOC_FL_ZERO_RANGE && zero_end > offset)
            ret = zero_range(hf->hostfd, offset, zero_end - offset, keep, no_zero_range);
        else if (kind != 0 && zero_end > offset)
            ret = write_zeros(hf->hostfd, offset, zero_end - offset);
        if (ret == 0 && !keep && end > size) {
            if (::ftruncate(hf->hostfd, end) < 0)
                ret = -errno;
            else
                update_size(f, end);
        }
    }
    record(hf, host::file_io::fallocate, offset, (size_t)len, ret, mode);
    return ret;
}

int hf_fsync(struct file *f, loff_t, loff_t, int datasync)
{
    host_file *hf = hf_of(f);
    int ret;
    {
        std::lock_guard<std::mutex> guard(hf->lock);
        ret = hf->faults.fsync_error;
    }
    if (ret == 0 && (datasync ? ::fdatasync(hf->hostfd) : ::fsync(hf->hostfd)) < 0)
        ret = -errno;
    record(hf, host::file_io::fsync, 0, 0, ret);
    return ret;
}

int hf_release(struct inode *, struct file *f)
{
    host_file *hf = hf_of(f);
    ::close(hf->hostfd);
    delete hf;
    f->private_data = nullptr;
    return 0;
}

#define HOST_FOPS(rd, wr, rdi, wri, falloc)                                                        \
    {                                                                                              \
        nullptr, hf_llseek, rd, wr, rdi, wri, nullptr, nullptr, nullptr, nullptr, nullptr,         \
            nullptr, hf_release, hf_fsync, falloc                                                  \
    }

const struct file_operations fops_table[3][2] = {
    {HOST_FOPS(hf_read, hf_write, nullptr, nullptr, nullptr),
     HOST_FOPS(hf_read, hf_write, nullptr, nullptr, hf_fallocate)},
    {HOST_FOPS(nullptr, nullptr, hf_read_iter, hf_write_iter, nullptr),
     HOST_FOPS(nullptr, nullptr, hf_read_iter, hf_write_iter, hf_fallocate)},
    {HOST_FOPS(hf_read, hf_write, hf_read_iter, hf_write_iter, nullptr),
     HOST_FOPS(hf_read, hf_write, hf_read_iter, hf_write_iter, hf_fallocate)},
};

bool is_host_fops(const struct file_operations *op)
{
    const struct file_operations *first = &fops_table[0][0];
    return op >= first && op < first + 6;
}

} // namespace

struct file *host_file_open(const char *path, int flags, umode_t mode, const void *opts_p)
{
    const host::file_options &opts = *static_cast<const host::file_options *>(opts_p);
    int hostfd = ::open(path, flags | O_CLOEXEC, mode);
    if (hostfd < 0)
        return (struct file *)ERR_PTR(-errno);
    struct stat st;
    if (::fstat(hostfd, &st) < 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
        ::close(hostfd);
        return (struct file *)ERR_PTR(err);
    }
    struct inode *inode = inode_new(S_IFREG | (st.st_mode & 07777), 0);
    i_size_write(inode, st.st_size);
    struct file *f = file_alloc(inode, flags);
    if (IS_ERR(f)) {
        ::close(hostfd);
        return f;
    }
    auto *hf = new host_file;
    hf->hostfd = hostfd;
    set_faults(hf, opts.faults);
    f->private_data = hf;
    f->f_op = &fops_table[(int)opts.ops][opts.fallocate ? 1 : 0];
    f->f_mode |= FMODE_ATOMIC_POS;
    file_set_can_rw(f);
    return f;
}

} // namespace vsk_io

using namespace vsk_io;

namespace host
{

struct file *file_open_file(const std::string &path, int flags, const file_options &opts,
                            umode_t mode)
{
    return host_file_open(path.c_str(), flags, mode, &opts);
}

int file_open(const std::string &path, int flags, const file_options &opts, umode_t mode)
{
    struct files_struct *files = task_files(nullptr);
    int fd = fd_alloc(files);
    if (fd < 0)
        return fd;
    struct file *f = file_open_file(path, flags, opts, mode);
    if (IS_ERR(f)) {
        fd_release(files, fd);
        return (int)PTR_ERR(f);
    }
    fd_install_in(files, fd, f);
    return fd;
}

bool is_host_file(const struct file *f)
{
    return f && is_host_fops(f->f_op);
}

int file_set_faults(struct file *f, const file_faults &faults)
{
    if (!is_host_file(f))
        return -EINVAL;
    host_file *hf = hf_of(f);
    std::lock_guard<std::mutex> guard(hf->lock);
    set_faults(hf, faults);
    return 0;
}

int file_set_faults_fd(int fd, const file_faults &faults)
{
    struct file *f = fget((unsigned)fd);
    if (!f)
        return -EBADF;
    int ret = file_set_faults(f, faults);
    fput(f);
    return ret;
}

std::vector<file_io> file_trace(struct file *f)
{
    if (!is_host_file(f))
        return {};
    host_file *hf = hf_of(f);
    std::lock_guard<std::mutex> guard(hf->lock);
    return hf->trace;
}

void file_trace_clear(struct file *f)
{
    if (!is_host_file(f))
        return;
    host_file *hf = hf_of(f);
    std::lock_guard<std::mutex> guard(hf->lock);
    hf->trace.clear();
}

struct file *fd_peek(int fd)
{
    struct file *f = fget((unsigned)fd);
    if (!f)
        return nullptr;
    fput(f); // the descriptor still holds its own reference
    return f;
}

int open_fd_count(task_struct *proc)
{
    struct files_struct *files = task_files(proc);
    std::lock_guard<std::mutex> guard(files->lock);
    int n = 0;
    for (struct file *f : files->fds)
        if (f && f != reserved_fd)
            n++;
    return n;
}

} // namespace host
