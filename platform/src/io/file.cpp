// struct file: allocation, references, descriptor tables and the generic file entry points.
#include <climits>
#include <cstring>

#include <linux/file.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/uaccess.h>

#include <host/fault.h>
#include <host/files.h>
#include <host/task.h>

#include "internal.h"

namespace vsk_io
{

namespace
{

// Only its address is used, as a mark in descriptor tables.
struct file reserved_marker;
std::atomic<unsigned long> next_ino{1};
std::once_flag hook_once;

// The exchanges hand each table to one caller only, so a repeated call finds null and does
// nothing. Files go first, so their flush and release handlers run while the leader still has its
// mm.
void release_process(struct task_struct *leader)
{
    struct files_struct *files = __atomic_exchange_n(&leader->files, nullptr, __ATOMIC_ACQ_REL);
    if (files)
        files_destroy(files);
    struct mm_struct *mm = __atomic_exchange_n(&leader->mm, nullptr, __ATOMIC_ACQ_REL);
    __atomic_store_n(&leader->active_mm, nullptr, __ATOMIC_RELEASE);
    if (mm)
        mm_destroy(mm);
}

vsk_file_impl *impl_of(struct file *f)
{
    return reinterpret_cast<vsk_file_impl *>(f->vsk);
}

} // namespace

// A descriptor slot is null when free, reserved_fd when handed out but not yet filled, and
// otherwise a file on which the table holds a reference.
struct file *const reserved_fd = &reserved_marker;

// Counts references, not files: file_alloc() and get_file() add one, fput() and
// file_free_unopened() take one off.
host::Counter &file_refs()
{
    static host::Counter &c = host::account_counter("file", true);
    return c;
}

void ensure_release_hook()
{
    std::call_once(hook_once, [] { host::add_process_release_hook(release_process); });
}

struct inode *inode_new(umode_t mode, dev_t rdev)
{
    auto *obj = new inode_obj;
    struct inode *inode = &obj->inode;
    inode->i_mode = mode;
    inode->i_rdev = rdev;
    inode->i_ino = next_ino.fetch_add(1);
    inode->i_data.host = inode;
    inode->i_mapping = &inode->i_data;
    atomic_set(&inode->i_count, 1);
    return inode;
}

void inode_get(struct inode *inode)
{
    auto *obj = reinterpret_cast<inode_obj *>(inode);
    obj->refs.fetch_add(1);
    atomic_inc(&inode->i_count);
}

// refs alone decides the lifetime, and i_count is kept in step for code that reads it. fetch_sub()
// returns the old value, so 1 means this was the last reference. The cast needs inode to sit at
// the start of inode_obj.
void inode_put(struct inode *inode)
{
    auto *obj = reinterpret_cast<inode_obj *>(inode);
    atomic_dec(&inode->i_count);
    if (obj->refs.fetch_sub(1) == 1)
        delete obj;
}

// Adding 1 turns the access mode into read and write bits: O_RDONLY 0 gives 1 (read), O_WRONLY 1
// gives 2 (write), O_RDWR 2 gives 3 (both). The value 3 gives 4, masked to 0, so neither.
fmode_t open_fmode(int flags)
{
    fmode_t mode = (fmode_t)(((unsigned)flags + 1) & O_ACCMODE);
    return mode | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
}

// Call once f_op is set. It keeps "opened for reading" apart from "has a way to read", which
// vfs_read() reports as -EBADF and -EINVAL; writing works the same way.
void file_set_can_rw(struct file *f)
{
    const struct file_operations *op = f->f_op;
    if (!op)
        return;
    if ((f->f_mode & FMODE_READ) && (op->read || op->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (op->write || op->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
}

// Takes over the caller's inode reference, even on failure, where it is dropped here. The caller
// must not put it again.
struct file *file_alloc(struct inode *inode, int open_flags)
{
    if (host::fault_should_fail("file")) {
        inode_put(inode);
        return (struct file *)ERR_PTR(-ENFILE);
    }
    auto *impl = new vsk_file_impl;
    struct file *f = &impl->file;
    f->vsk = reinterpret_cast<struct vsk_file *>(impl);
    f->f_inode = inode;
    f->f_mapping = inode->i_mapping;
    f->f_mode = open_fmode(open_flags);
    // These flags matter only to the act of opening, so they are not kept on the file.
    f->f_flags = (unsigned)open_flags & ~(unsigned)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    atomic_long_set(&f->f_count, 1);
    file_refs().add(1);
    return f;
}

static void file_destroy(struct file *f)
{
    struct inode *inode = f->f_inode;
    fops_put(f->f_op);
    f->f_op = nullptr;
    if (inode)
        inode_put(inode);
    delete impl_of(f);
}

// For a file whose open did not succeed: unlike fput(), it does not call the driver's release. The
// caller must hold the sole reference.
void file_free_unopened(struct file *f)
{
    file_refs().sub(1);
    file_destroy(f);
}

// Reserves the lowest free descriptor. With slots {file, null, file} it returns 1; with all three
// taken it appends and returns 3. The caller must follow with fd_install_in() or fd_release(), or
// the slot stays taken.
int fd_alloc(struct files_struct *files)
{
    if (host::fault_should_fail("fd"))
        return -EMFILE;
    std::lock_guard<std::mutex> guard(files->lock);
    for (size_t i = 0; i < files->fds.size(); i++) {
        if (!files->fds[i]) {
            files->fds[i] = reserved_fd;
            return (int)i;
        }
    }
    // Reached only when there is no gap, so a full-sized table can still reuse closed descriptors.
    if (files->fds.size() >= (size_t)max_fds)
        return -EMFILE;
    files->fds.push_back(reserved_fd);
    return (int)files->fds.size() - 1;
}

// The table takes over the caller's reference; no new one is taken.
void fd_install_in(struct files_struct *files, int fd, struct file *f)
{
    std::lock_guard<std::mutex> guard(files->lock);
    if (fd < 0 || (size_t)fd >= files->fds.size() || files->fds[fd] != reserved_fd) {
        BUG(); // installing into a descriptor that was not reserved
        return;
    }
    files->fds[fd] = f;
}

// Undoes a reservation only. A slot that already holds a file is left alone.
void fd_release(struct files_struct *files, int fd)
{
    std::lock_guard<std::mutex> guard(files->lock);
    if (fd >= 0 && (size_t)fd < files->fds.size() && files->fds[fd] == reserved_fd)
        files->fds[fd] = nullptr;
}

// Moves the table's reference to the caller, who must fput() it. Reading and clearing under one
// lock lets only one of two racing closers get the file.
struct file *fd_take(struct files_struct *files, int fd)
{
    std::lock_guard<std::mutex> guard(files->lock);
    if (fd < 0 || (size_t)fd >= files->fds.size())
        return nullptr;
    struct file *f = files->fds[fd];
    if (!f || f == reserved_fd)
        return nullptr;
    files->fds[fd] = nullptr;
    return f;
}

struct file *fd_get(struct files_struct *files, int fd)
{
    std::lock_guard<std::mutex> guard(files->lock);
    if (fd < 0 || (size_t)fd >= files->fds.size())
        return nullptr;
    struct file *f = files->fds[fd];
    if (!f || f == reserved_fd)
        return nullptr;
    // The reference is taken under the lock; otherwise a concurrent fd_take() and fput() could
    // free the file first.
    return get_file(f);
}

// Collects the files under the lock but flushes and puts them after it is dropped, because driver
// handlers run then and may take time or use the table. The table is deleted last, since flush
// receives its pointer.
void files_destroy(struct files_struct *files)
{
    std::vector<struct file *> open;
    {
        std::lock_guard<std::mutex> guard(files->lock);
        for (struct file *f : files->fds)
            if (f && f != reserved_fd)
                open.push_back(f);
        files->fds.clear();
    }
    for (struct file *f : open) {
        if (f->f_op && f->f_op->flush)
            f->f_op->flush(f, files);
        fput(f);
    }
    delete files;
}

} // namespace vsk_io

using namespace vsk_io;

// The caller must already have a reference, or hold the lock of a table that has one, so that the
// count cannot reach 0 first.
struct file *get_file(struct file *f)
{
    atomic_long_inc(&f->f_count);
    file_refs().add(1);
    return f;
}

struct file *fget(unsigned int fd)
{
    struct files_struct *files = task_files(nullptr);
    // A larger value would turn negative in the cast to int.
    if (fd > (unsigned)INT_MAX)
        return nullptr;
    return fd_get(files, (int)fd);
}

struct file *fget_raw(unsigned int fd)
{
    return fget(fd);
}

// Null is accepted. The last put calls the driver's release while the file still holds its inode
// and operations, then destroys it.
void fput(struct file *file)
{
    if (!file)
        return;
    long left = atomic_long_dec_return(&file->f_count);
    file_refs().sub(1);
    BUG_ON(left < 0);
    if (left != 0)
        return;
    if (file->f_op && file->f_op->release)
        file->f_op->release(file->f_inode, file);
    file_destroy(file);
}

// First of two steps: the descriptor is reserved here, then filled by fd_install() or given back
// by put_unused_fd(). Lookups find nothing in between.
int get_unused_fd_flags(unsigned)
{
    return fd_alloc(task_files(nullptr));
}

void fd_install(unsigned int fd, struct file *file)
{
    fd_install_in(task_files(nullptr), (int)fd, file);
}

void put_unused_fd(unsigned int fd)
{
    fd_release(task_files(nullptr), (int)fd);
}

// Seeking.

loff_t no_llseek(struct file *, loff_t, int)
{
    return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t, int)
{
    return __atomic_load_n(&file->f_pos, __ATOMIC_RELAXED);
}

// Each case turns offset into an absolute position, then one range check covers them all. On error
// f_pos keeps its value. A negative size means unknown and fails the cases that need a size.
static loff_t seek_to(struct file *file, loff_t offset, int whence, loff_t size, loff_t maxsize)
{
    loff_t pos = __atomic_load_n(&file->f_pos, __ATOMIC_RELAXED);
    switch (whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        // A plain query for the position, answered without a store that could overwrite a
        // concurrent seek.
        if (offset == 0)
            return pos;
        if (__builtin_add_overflow(offset, pos, &offset))
            return -EINVAL;
        break;
    case SEEK_END:
        if (size < 0)
            return -EINVAL;
        if (__builtin_add_overflow(offset, size, &offset))
            return -EINVAL;
        break;
    case SEEK_DATA:
        // The file counts as data up to size, with one hole at the end. With size 100, SEEK_DATA
        // from 40 stays at 40, SEEK_HOLE from 40 gives 100, and either from 100 gives -ENXIO.
        if (size < 0 || offset >= size)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (size < 0 || offset >= size)
            return -ENXIO;
        offset = size;
        break;
    default:
        return -EINVAL;
    }
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    __atomic_store_n(&file->f_pos, offset, __ATOMIC_RELAXED);
    return offset;
}

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    // Without an inode the size is unknown, so SEEK_END fails; generic_file_llseek() uses 0 there
    // instead.
    loff_t size = file->f_inode ? i_size_read(file->f_inode) : -1;
    return seek_to(file, offset, whence, size, LLONG_MAX);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    loff_t size = file->f_inode ? i_size_read(file->f_inode) : 0;
    return seek_to(file, offset, whence, size, LLONG_MAX);
}

// size is also the upper limit: seeking to exactly size is allowed, one byte further is -EINVAL.
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    return seek_to(file, offset, whence, size, size);
}

// Clears the seek and positioned I/O bits that open_fmode() set, after which vfs_llseek() answers
// -ESPIPE.
int nonseekable_open(struct inode *, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

// Generic entry points.

static int rw_verify_area(struct file *, const loff_t *ppos, size_t *count)
{
    if (ppos && *ppos < 0)
        return -EINVAL;
    // Keeps the end position within loff_t. At LLONG_MAX - 10 a count of 10 passes and 11 fails.
    // The subtraction cannot overflow, as negative positions are already refused.
    if (ppos && *count > (size_t)(LLONG_MAX - *ppos))
        return -EINVAL;
    // An oversized request is shortened, not refused, so callers see a short transfer.
    if (*count > (size_t)MAX_RW_COUNT)
        *count = (size_t)MAX_RW_COUNT;
    return 0;
}

// A plain read or write on a file that offers only the iter forms: one vector, a
// synchronous kiocb.
static ssize_t new_sync_rw(struct file *file, void __user *buf, size_t count, loff_t *pos, int rw)
{
    struct iovec iov = {buf, count};
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *pos;
    iov_iter_init(&iter, rw, &iov, 1, count);
    ssize_t n =
        rw == READ ? file->f_op->read_iter(&kiocb, &iter) : file->f_op->write_iter(&kiocb, &iter);
    *pos = kiocb.ki_pos;
    return n;
}

// Works on the caller's pos and leaves f_pos alone. The plain read handler is preferred over
// read_iter.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    // VERIFY_WRITE because reading a file writes to the user's buffer; vfs_write() checks the
    // opposite way.
    if (!access_ok(VERIFY_WRITE, buf, count))
        return -EFAULT;
    int ret = rw_verify_area(file, pos, &count);
    if (ret)
        return ret;
    if (file->f_op->read)
        return file->f_op->read(file, buf, count, pos);
    return new_sync_rw(file, buf, count, pos, READ);
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (!access_ok(VERIFY_READ, buf, count))
        return -EFAULT;
    int ret = rw_verify_area(file, pos, &count);
    if (ret)
        return ret;
    if (file->f_op->write)
        return file->f_op->write(file, buf, count, pos);
    return new_sync_rw(file, (void __user *)buf, count, pos, WRITE);
}

// Prefers the iter handler, unlike vfs_read() and vfs_write(). Without one the plain handler must
// exist, which the callers' FMODE_CAN_READ or FMODE_CAN_WRITE check ensures.
static ssize_t iter_rw(struct file *file, struct iov_iter *iter, loff_t *ppos, int rw)
{
    size_t count = iov_iter_count(iter);
    int ret = rw_verify_area(file, ppos, &count);
    if (ret)
        return ret;
    // Applies the cap from rw_verify_area() to the iterator itself, so the handlers below cannot
    // exceed it.
    iov_iter_truncate(iter, count);
    auto iter_op = rw == READ ? file->f_op->read_iter : file->f_op->write_iter;
    if (iter_op) {
        struct kiocb kiocb;
        init_sync_kiocb(&kiocb, file);
        kiocb.ki_pos = *ppos;
        ssize_t n = iter_op(&kiocb, iter);
        *ppos = kiocb.ki_pos;
        return n;
    }
    // One vector at a time through read/write, stopping at the first short transfer.
    ssize_t done = 0;
    while (iov_iter_count(iter) > 0) {
        const struct iovec *iov = iter->iov;
        size_t len = iov->iov_len - iter->iov_offset;
        // The truncated iterator may end in the middle of a vector.
        if (len > iov_iter_count(iter))
            len = iov_iter_count(iter);
        char __user *base = (char __user *)iov->iov_base + iter->iov_offset;
        ssize_t n = rw == READ ? file->f_op->read(file, base, len, ppos)
                               : file->f_op->write(file, base, len, ppos);
        // Bytes already moved win over a later error. With vectors of 100 and 50, an error on the
        // second returns 100, and a short 20 returns 120 and ends the loop.
        if (n < 0)
            return done ? done : n;
        done += n;
        iov_iter_advance(iter, (size_t)n);
        if ((size_t)n < len)
            break;
    }
    return done;
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    return iter_rw(file, iter, ppos, READ);
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    return iter_rw(file, iter, ppos, WRITE);
}

// Needs both the mode bit and a handler; there is no default seek for a file without llseek.
loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
        return file->f_op->llseek(file, offset, whence);
    return -ESPIPE;
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync)
{
    return vfs_fsync_range(file, 0, LLONG_MAX, datasync);
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    const int known = FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_NO_HIDE_STALE |
                      FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_INSERT_RANGE |
                      FALLOC_FL_UNSHARE_RANGE;
    // Arguments and mode are checked before the file's access, so a bad range gives -EINVAL even
    // on a file not opened for writing.
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~known)
        return -EOPNOTSUPP;
    // Punching holes and zeroing ranges are mutually exclusive, and a hole keeps the size.
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) ==
        (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    // Collapsing, like inserting below, must be the only flag, so even adding KEEP_SIZE is
    // refused.
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    // Tests offset + len without computing it: offset LLONG_MAX with len 1 compares against
    // LLONG_MAX - 1 and gives -EFBIG.
    if (offset > LLONG_MAX - len)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;
    return (int)file->f_op->fallocate(file, mode, offset, len);
}

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    // -ENOIOCTLCMD is a kernel-internal code for an unknown command; callers get the standard
    // -ENOTTY, the same as when there is no handler.
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}
