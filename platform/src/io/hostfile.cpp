// Host regular files: a struct file over a host file descriptor, with chosen operations,
// injected faults and a trace of what was done.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>
#include <linux/uaccess.h>

#include <host/files.h>

#include "internal.h"

namespace vsk_io
{

namespace
{

// Lock rule: lock guards faults and trace; the host descriptor itself is used without it
// (pread/pwrite carry their offsets).
struct host_file {
    int hostfd = -1;
    std::mutex lock;
    host::file_faults faults;
    std::vector<host::file_io> trace;
};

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

// The host file may have been changed by the test behind the stand-in's back.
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

// The write core: fill(buffer, n) copies n bytes from user memory (n moved, or 0 when it
// could not), then the bytes go to the host file at *pos.
template <class Fill> ssize_t do_write(struct file *f, size_t count, loff_t *pos, Fill &&fill)
{
    host_file *hf = hf_of(f);
    loff_t at = (f->f_flags & O_APPEND) ? refresh_size(f) : *pos;
    size_t len = count;
    ssize_t ret = plan(hf, true, at, &len);
    if (ret == 0 && len > 0) {
        std::vector<char> buf(len);
        size_t got = fill(buf.data(), len);
        if (got == 0) {
            ret = -EFAULT;
        } else {
            ssize_t n = ::pwrite(hf->hostfd, buf.data(), got, at);
            ret = n < 0 ? -errno : n;
        }
    }
    record(hf, host::file_io::write, at, count, (long)ret);
    if (ret > 0) {
        update_size(f, at + ret);
        *pos = at + ret;
    }
    return ret;
}

template <class Drain> ssize_t do_read(struct file *f, size_t count, loff_t *pos, Drain &&drain)
{
    host_file *hf = hf_of(f);
    loff_t at = *pos;
    size_t len = count;
    loff_t size = refresh_size(f);
    if (at >= size)
        len = 0;
    else if ((loff_t)len > size - at)
        len = (size_t)(size - at);
    ssize_t ret = plan(hf, false, at, &len);
    if (ret == 0 && len > 0) {
        std::vector<char> buf(len);
        ssize_t n = ::pread(hf->hostfd, buf.data(), len, at);
        if (n < 0) {
            ret = -errno;
        } else if (n > 0) {
            size_t put = drain(buf.data(), (size_t)n);
            ret = put == 0 ? -EFAULT : (ssize_t)put;
        }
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

ssize_t hf_write(struct file *f, const char __user *buf, size_t count, loff_t *pos)
{
    return do_write(f, count, pos, [&](char *dst, size_t n) -> size_t {
        return copy_from_user(dst, buf, n) ? 0 : n;
    });
}

ssize_t hf_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    return do_read(iocb->ki_filp, iov_iter_count(to), &iocb->ki_pos,
                   [&](const char *src, size_t n) { return copy_to_iter(src, n, to); });
}

ssize_t hf_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    return do_write(iocb->ki_filp, iov_iter_count(from), &iocb->ki_pos,
                    [&](char *dst, size_t n) { return copy_from_iter(dst, n, from); });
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

long hf_fallocate(struct file *f, int mode, loff_t offset, loff_t len)
{
    host_file *hf = hf_of(f);
    long ret = 0;
    loff_t size = refresh_size(f);
    bool keep = mode & FALLOC_FL_KEEP_SIZE;
    int kind = mode & ~FALLOC_FL_KEEP_SIZE;
    {
        std::lock_guard<std::mutex> guard(hf->lock);
        const host::file_faults &fl = hf->faults;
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
        if (kind != 0 && zero_end > offset)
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
    hf->faults = opts.faults;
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
    hf->faults = faults;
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
