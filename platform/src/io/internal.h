// The io library's private parts: address spaces, descriptor tables, the stand-in's side
// of struct file and of inodes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <linux/sched.h>

#include <host/account.h>
#include <host/devnode.h>

namespace vsk_io
{

// Host memory behind one or more regions (a split region shares it).
struct backing {
    unsigned char *mem = nullptr;
    std::unique_ptr<unsigned char[]> owned; // null for the caller's memory
    size_t size = 0;
    ~backing();
};

struct region {
    unsigned long end = 0;                // first address after the region
    unsigned prot = 0;                    // host::USER_PROT_*
    std::shared_ptr<backing> mem;         // null for a file mapping (inaccessible)
    size_t offset = 0;                    // of the region's start within mem
    struct vm_area_struct *vma = nullptr; // file mappings only
};

} // namespace vsk_io

// One process's address space. Lock rule: lock is taken shared by the copy helpers for the
// whole check-and-copy (host files' reads and writes in place included: the host call runs
// under it), exclusively by every change of regions; nothing else is taken inside it except
// the backing memory's bytes.
struct mm_struct {
    std::shared_mutex lock;
    std::map<unsigned long, vsk_io::region> regions; // by start address
    unsigned long next_addr;                         // where the next chosen address is tried
};

// One process's descriptor table. Lock rule: lock guards fds; it is never held while a
// file operation runs (close takes the file out, then drops the reference unlocked).
struct files_struct {
    std::mutex lock;
    std::vector<struct file *> fds; // null: free; vsk_io::reserved_fd: reserved
};

namespace vsk_io
{

constexpr int max_fds = 1024;
extern struct file *const reserved_fd;

// The process's address space / descriptor table, made on first use; null for kernel
// threads (address space only) when create is false or no address space may exist.
struct mm_struct *task_mm(struct task_struct *t, bool create = true);
struct files_struct *task_files(struct task_struct *t, bool create = true);
// The process release hook is registered the first time either is made.
void ensure_release_hook();

// Region changes for the system-call layer's mmap: insert at addr (0: chosen; the address
// or 0), remove the file mapping that starts at addr (its area, or null).
unsigned long insert_region(struct mm_struct *mm, unsigned long addr, size_t len, region r);
struct vm_area_struct *remove_vma(struct mm_struct *mm, unsigned long addr);

// Frees an address space (file mappings drop their file references).
void mm_destroy(struct mm_struct *mm);
// Closes every descriptor and frees the table.
void files_destroy(struct files_struct *files);

// An inode with a reference count: nodes hold one, each file on it one.
struct inode_obj {
    struct inode inode {
    };
    std::atomic<long> refs{1};
};
struct inode *inode_new(umode_t mode, dev_t rdev);
void inode_get(struct inode *inode);
void inode_put(struct inode *inode);

// The stand-in's part of a file. Lock rule: pos_lock serialises position updates of files
// with FMODE_ATOMIC_POS.
struct vsk_file_impl {
    struct file file {
    };
    std::mutex pos_lock;
};

// A file with one reference, f_inode referenced (the caller's reference is taken over),
// no operations yet; ERR_PTR(-ENFILE) under the fault kind "file".
struct file *file_alloc(struct inode *inode, int open_flags);
// Frees a file whose open failed: no release, operations' reference dropped.
void file_free_unopened(struct file *f);
// The fmode of open flags (the kernel's (flags + 1) & O_ACCMODE rule), plus seek and
// positional I/O.
fmode_t open_fmode(int flags);
// Sets FMODE_CAN_READ/WRITE from the installed operations.
void file_set_can_rw(struct file *f);

// Descriptors of the calling task's process.
int fd_alloc(struct files_struct *files); // reserve; -EMFILE
void fd_install_in(struct files_struct *files, int fd, struct file *f);
void fd_release(struct files_struct *files, int fd);      // give a reservation back
struct file *fd_take(struct files_struct *files, int fd); // remove; null when not open
struct file *fd_get(struct files_struct *files, int fd);  // counted reference; null

// Moves bytes between the calling task's user memory [addr, addr + n) and the host in place,
// checked as copy_from_user (need USER_PROT_READ) or copy_to_user (USER_PROT_WRITE) check
// them: the fault kind "usercopy", then the whole range mapped with need. io(ctx, p, len) runs
// for each piece in address order, under the address space's lock, and returns the bytes it
// moved or a negative errno; the walk stops at the first piece moved short. -EFAULT when the
// check fails (io never called), else the bytes moved, or the first piece's error when
// nothing moved.
using user_io_fn = ssize_t (*)(void *ctx, unsigned char *p, size_t len);
ssize_t user_io_in_place(unsigned long addr, size_t n, unsigned need, user_io_fn io, void *ctx);

// Host files.
struct file *host_file_open(const char *path, int flags, umode_t mode, const void *opts);

// Accounting counters.
host::Counter &file_refs();

// Finds a node by path: its inode referenced and its type's opener (null when none is
// registered); false when there is no such node.
bool node_open_lookup(const std::string &path, struct inode **inode, host::devnode_opener *op);

// The character-device opener (the default for character nodes).
int chrdev_open(struct inode *inode, struct file *filp);

} // namespace vsk_io
