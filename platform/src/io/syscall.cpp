// The system-call layer: descriptors, the generic file entry points and libc's -1/errno.
#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/poll.h>
#include <linux/uaccess.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include <host/files.h>
#include <host/syscall.h>
#include <host/usermem.h>

#include "internal.h"

using namespace vsk_io;

namespace
{

// Turns libc-style calls into operations on open files. A call in sys takes a reference with
// get_fd, runs the operation, drops the reference with fput and passes the outcome through result,
// which moves a failure into the per-thread errno. The do_ helpers report failure as a negative
// code and leave errno alone. A reference outlives its call only in a successful file mmap, where
// the new area keeps it. Threads that share a file meet at its position, which pos_lock guards
// when the file has FMODE_ATOMIC_POS.
thread_local int t_errno;

constexpr unsigned long page_size = 4096;

// libc's convention: an error result in [-4095, -1] becomes -1 with errno set.
template <class T> T result(T v)
{
    // -9 becomes -1 with errno 9. Success leaves the previous errno in place, as libc does.
    if (v < 0 && v >= -4095) {
        int e = (int)-v;
        // The restart codes are internal to the kernel, so an interrupted call shows up as EINTR.
        if (e == ERESTARTSYS || e == ERESTARTNOINTR || e == ERESTARTNOHAND ||
            e == ERESTART_RESTARTBLOCK)
            e = EINTR;
        t_errno = e;
        return -1;
    }
    return v;
}

struct file *get_fd(int fd)
{
    // Tested before the cast, which would turn -1 into 4294967295. A non-null result carries a
    // reference that the caller must drop or hand on.
    if (fd < 0)
        return nullptr;
    return fget((unsigned)fd);
}

// Runs op(pos) with the file position, storing it back when op succeeded.
template <class Op> auto with_pos(struct file *f, Op &&op)
{
    auto *impl = reinterpret_cast<vsk_file_impl *>(f->vsk);
    if (f->f_mode & FMODE_ATOMIC_POS) {
        // Held across op, not just the load and store: two reads of 100 bytes from position 0 get
        // bytes 0-99 and 100-199, not the same bytes twice.
        std::lock_guard<std::mutex> guard(impl->pos_lock);
        loff_t pos = f->f_pos;
        auto ret = op(&pos);
        if (ret >= 0)
            f->f_pos = pos;
        return ret;
    }
    // No lock is held here, so an op that blocks holds up no other call. Calls that overlap may
    // start from the same position, and the last store wins.
    loff_t pos = __atomic_load_n(&f->f_pos, __ATOMIC_RELAXED);
    auto ret = op(&pos);
    if (ret >= 0)
        __atomic_store_n(&f->f_pos, pos, __ATOMIC_RELAXED);
    return ret;
}

// Returns a descriptor or a negative error. The descriptor is reserved first, so a full table
// fails before an opener has run, and each later failure has to release it.
int do_open(const char *path, int flags, umode_t mode)
{
    struct files_struct *files = task_files(nullptr);
    if (!path || !*path)
        return -ENOENT;
    int fd = fd_alloc(files);
    if (fd < 0)
        return fd;
    struct inode *inode = nullptr;
    host::devnode_opener opener = nullptr;
    struct file *f;
    if (node_open_lookup(path, &inode, &opener)) {
        if (!opener) {
            inode_put(inode);
            fd_release(files, fd);
            return -ENXIO;
        }
        f = file_alloc(inode, flags);
        if (IS_ERR(f)) {
            fd_release(files, fd);
            return (int)PTR_ERR(f);
        }
        int ret = opener(inode, f);
        if (ret) {
            // The open never completed, so the file is discarded here instead of going through
            // fput.
            file_free_unopened(f);
            fd_release(files, fd);
            return ret;
        }
        file_set_can_rw(f);
    } else {
        host::file_options defaults;
        f = host_file_open(path, flags, mode, &defaults);
        if (IS_ERR(f)) {
            fd_release(files, fd);
            return (int)PTR_ERR(f);
        }
    }
    // Comes last: until now the number is only reserved, and a file whose open may still fail has
    // not been put in the table.
    fd_install_in(files, fd, f);
    return fd;
}

// poll: one wait entry per wait queue a file's poll operation names.
struct poll_state;

// Linked into a foreign wait queue by address, so it is allocated on its own and stays put while
// the vector of entries grows.
struct poll_entry {
    struct wait_queue_entry wait; // first: the wake function gets this address
    wait_queue_head_t *head;
    poll_state *state;
};

// Lives on the stack of do_poll, which must unlink each entry before it returns.
struct poll_state {
    poll_table pt; // first: the queue procedure gets this address
    std::atomic<bool> triggered{false};
    std::vector<std::unique_ptr<poll_entry>> entries;
};

// Records the wake before waking the task, so one that arrives between a pass over the files and
// the sleep is not lost.
int poll_wake(struct wait_queue_entry *wait, unsigned mode, int sync, void *key)
{
    auto *entry = reinterpret_cast<poll_entry *>(wait);
    entry->state->triggered.store(true, std::memory_order_release);
    return default_wake_function(wait, mode, sync, key);
}

// Called through the poll table by a file's poll operation. A file that names two queues gets two
// entries, and a wake on either ends the sleep.
void poll_queue(struct file *, wait_queue_head_t *head, poll_table *pt)
{
    auto *state = reinterpret_cast<poll_state *>(pt);
    auto entry = std::make_unique<poll_entry>();
    init_waitqueue_entry(&entry->wait, get_current());
    entry->wait.func = poll_wake;
    entry->head = head;
    entry->state = state;
    add_wait_queue(head, &entry->wait);
    state->entries.push_back(std::move(entry));
}

// Repeats a pass over all files until one is ready, time runs out or a signal is pending. The
// references are taken once up front, so closing a descriptor meanwhile cannot free its file.
int do_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    std::vector<struct file *> files(nfds, nullptr);
    for (nfds_t i = 0; i < nfds; i++)
        files[i] = get_fd(fds[i].fd);
    poll_state state;
    init_poll_funcptr(&state.pt, timeout_ms == 0 ? nullptr : poll_queue);
    // A negative timeout waits without limit. Zero makes a single pass and registers on no queue,
    // as it will not sleep.
    long remaining =
        timeout_ms < 0 ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies((unsigned)timeout_ms);
    bool timed_out = timeout_ms == 0;
    int ret = 0;
    for (;;) {
        int count = 0;
        for (nfds_t i = 0; i < nfds; i++) {
            struct pollfd &p = fds[i];
            p.revents = 0;
            if (p.fd < 0)
                continue;
            unsigned int mask;
            if (!files[i]) {
                // POLLNVAL is reported even though the caller did not ask for it; a negative fd,
                // by contrast, is skipped with revents 0.
                mask = POLLNVAL;
            } else {
                state.pt._key = (unsigned long)(p.events | POLLERR | POLLHUP);
                mask = files[i]->f_op->poll ? files[i]->f_op->poll(files[i], &state.pt)
                                            : DEFAULT_POLLMASK;
                mask &= (unsigned)(p.events | POLLERR | POLLHUP);
            }
            p.revents = (short)mask;
            if (mask)
                count++;
        }
        // Every queue was named in the first pass; later passes only look.
        state.pt._qproc = nullptr;
        // Counts descriptors, not events: one that is both readable and writable adds 1. Ready
        // files win over a pending signal.
        if (count || timed_out) {
            ret = count;
            break;
        }
        if (signal_pending(get_current())) {
            ret = -EINTR;
            break;
        }
        // The state is set before the flag is tested. A wake after the test makes the task
        // runnable again, so schedule_timeout does not sleep through it.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!state.triggered.exchange(false, std::memory_order_acq_rel))
            remaining = schedule_timeout(remaining);
        __set_current_state(TASK_RUNNING);
        // Leads to one more pass, so a file that became ready at the deadline is still reported.
        if (remaining == 0)
            timed_out = true;
    }
    // Unlinking precedes fput because a wait queue may belong to the file and go away with its
    // last reference.
    for (auto &entry : state.entries)
        remove_wait_queue(entry->head, &entry->wait);
    for (struct file *f : files)
        if (f)
            fput(f);
    return ret;
}

// PROT_EXEC has no counterpart here and is dropped; PROT_NONE yields 0.
unsigned user_prot_of(int prot)
{
    unsigned p = 0;
    if (prot & PROT_READ)
        p |= host::USER_PROT_READ;
    if (prot & PROT_WRITE)
        p |= host::USER_PROT_WRITE;
    return p;
}

// Returns the start address or a negative error. An address without MAP_FIXED is ignored, and want
// 0 lets insert_region choose.
long do_mmap(unsigned long addr, size_t length, int prot, int flags, int fd, loff_t offset)
{
    if (length == 0 || (offset & (loff_t)(page_size - 1)) || offset < 0)
        return -EINVAL;
    // Bounds length before the rounding below, which could otherwise wrap. A length of 5000
    // becomes 8192.
    if (length > TASK_SIZE)
        return -ENOMEM;
    size_t len = (length + page_size - 1) & ~(page_size - 1);
    unsigned long want = (flags & MAP_FIXED) ? addr : 0;
    if (want & (page_size - 1))
        return -EINVAL;
    if (flags & MAP_ANONYMOUS) {
        unsigned long at = host::user_map(len, user_prot_of(prot), want);
        return at ? (long)at : -ENOMEM;
    }
    struct file *f = get_fd(fd);
    if (!f)
        return -EBADF;
    long ret = 0;
    bool shared = (flags & MAP_TYPE) == MAP_SHARED;
    // Any mapping needs a readable file, but only a shared writable one needs a writable file.
    if (!(f->f_mode & FMODE_READ) || (shared && (prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE)))
        ret = -EACCES;
    else if (!f->f_op->mmap)
        ret = -ENODEV;
    if (ret) {
        fput(f);
        return ret;
    }
    struct mm_struct *mm = task_mm(nullptr);
    auto *vma = new vm_area_struct{};
    vma->vm_mm = mm;
    vma->vm_file = f; // takes over the reference get_fd took
    vma->vm_pgoff = (unsigned long)offset / page_size;
    vma->vm_flags = ((prot & PROT_READ) ? VM_READ | VM_MAYREAD : 0) |
                    ((prot & PROT_WRITE) ? VM_WRITE | VM_MAYWRITE : 0) |
                    ((prot & PROT_EXEC) ? VM_EXEC | VM_MAYEXEC : 0) |
                    (shared ? VM_SHARED | VM_MAYSHARE : 0);
    region r;
    r.prot = user_prot_of(prot);
    r.vma = vma;
    // Inserted before the file's mmap runs, so the range is taken and the area has its final
    // bounds when the operation sees it.
    unsigned long start = insert_region(mm, want, len, r);
    if (!start) {
        fput(f);
        delete vma;
        return -ENOMEM;
    }
    vma->vm_start = start;
    vma->vm_end = start + len;
    ret = f->f_op->mmap(f, vma);
    // Undone in reverse: the region goes first, so no lookup finds an area about to be deleted.
    if (ret) {
        remove_vma(mm, start);
        fput(f);
        delete vma;
        return ret;
    }
    return (long)start;
}

} // namespace

namespace sys
{

int get_errno()
{
    return t_errno;
}

void set_errno(int value)
{
    t_errno = value;
}

int open(const char *path, int flags, umode_t mode)
{
    return result(do_open(path, flags, mode));
}

// fd_take empties the slot first, so the descriptor is gone even when flush fails and its error is
// returned.
int close(int fd)
{
    struct files_struct *files = task_files(nullptr);
    struct file *f = fd < 0 ? nullptr : fd_take(files, fd);
    if (!f)
        return result(-EBADF);
    int ret = 0;
    if (f->f_op && f->f_op->flush)
        ret = f->f_op->flush(f, files);
    fput(f);
    return result(ret);
}

ssize_t read(int fd, unsigned long buf, size_t count)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result<ssize_t>(-EBADF);
    ssize_t ret =
        with_pos(f, [&](loff_t *pos) { return vfs_read(f, (char __user *)buf, count, pos); });
    fput(f);
    return result(ret);
}

ssize_t write(int fd, unsigned long buf, size_t count)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result<ssize_t>(-EBADF);
    ssize_t ret = with_pos(
        f, [&](loff_t *pos) { return vfs_write(f, (const char __user *)buf, count, pos); });
    fput(f);
    return result(ret);
}

// Works on the local copy of offset, so the file position neither matters nor moves.
ssize_t pread(int fd, unsigned long buf, size_t count, loff_t offset)
{
    if (offset < 0)
        return result<ssize_t>(-EINVAL);
    struct file *f = get_fd(fd);
    if (!f)
        return result<ssize_t>(-EBADF);
    ssize_t ret = -ESPIPE;
    if (f->f_mode & FMODE_PREAD)
        ret = vfs_read(f, (char __user *)buf, count, &offset);
    fput(f);
    return result(ret);
}

ssize_t pwrite(int fd, unsigned long buf, size_t count, loff_t offset)
{
    if (offset < 0)
        return result<ssize_t>(-EINVAL);
    struct file *f = get_fd(fd);
    if (!f)
        return result<ssize_t>(-EBADF);
    ssize_t ret = -ESPIPE;
    if (f->f_mode & FMODE_PWRITE)
        ret = vfs_write(f, (const char __user *)buf, count, &offset);
    fput(f);
    return result(ret);
}

// Takes the same lock as with_pos, so a seek cannot fall between a read's load and store of the
// position.
loff_t lseek(int fd, loff_t offset, int whence)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result<loff_t>(-EBADF);
    loff_t ret;
    if (f->f_mode & FMODE_ATOMIC_POS) {
        std::lock_guard<std::mutex> guard(reinterpret_cast<vsk_file_impl *>(f->vsk)->pos_lock);
        ret = vfs_llseek(f, offset, whence);
    } else {
        ret = vfs_llseek(f, offset, whence);
    }
    fput(f);
    return result(ret);
}

static int sync_fd(int fd, int datasync)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result(-EBADF);
    int ret = vfs_fsync(f, datasync);
    fput(f);
    return result(ret);
}

int fsync(int fd)
{
    return sync_fd(fd, 0);
}

int fdatasync(int fd)
{
    return sync_fd(fd, 1);
}

int fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result(-EBADF);
    int ret = vfs_fallocate(f, mode, offset, len);
    fput(f);
    return result(ret);
}

int ioctl(int fd, unsigned long request, unsigned long arg)
{
    struct file *f = get_fd(fd);
    if (!f)
        return result(-EBADF);
    long ret = vfs_ioctl(f, (unsigned int)request, arg);
    fput(f);
    return (int)result(ret);
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms)
{
    return result(do_poll(fds, nfds, timeout_ms));
}

// result is called only to set errno, since failure here is MAP_FAILED.
unsigned long mmap(unsigned long addr, size_t length, int prot, int flags, int fd, loff_t offset)
{
    long ret = do_mmap(addr, length, prot, flags, fd, offset);
    if (ret < 0) {
        result(ret);
        return (unsigned long)MAP_FAILED;
    }
    return (unsigned long)ret;
}

// A length of 0 stays 0 after rounding and is refused by user_unmap with -EINVAL.
int munmap(unsigned long addr, size_t length)
{
    if (addr & (page_size - 1))
        return result(-EINVAL);
    size_t len = (length + page_size - 1) & ~(page_size - 1);
    return result(host::user_unmap(addr, len));
}

} // namespace sys
