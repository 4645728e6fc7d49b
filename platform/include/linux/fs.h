// Files: struct file, its operations, inodes, kiocb, and the generic helpers around them.
//
// Model. A struct file is one open of a device node or of a host regular file. It carries
// a reference count (f_count): the descriptor that the open installed holds one, fget and
// get_file add one, fput drops one. The last fput runs the file's release operation, drops
// the reference on the operations' owner module (taken at open, fops_get) and frees the
// file. Every reference held is counted by the stand-in's accounting under the kind
// "file", so a reference that is never dropped shows up in the leak check.
//
// Inodes are minimal: a device node has one inode for as long as the node exists (i_rdev,
// i_mode S_IFCHR or S_IFBLK, i_bdev for the block layer's use); a host regular file gets one
// per open (i_size follows the host file).
//
// file_operations lists its members in the kernel's order; designated initialisers must
// follow it (C++ requires declaration order). Every member defaults to null, so a table
// names only the operations it has.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/kdev_t.h>
#include <linux/fcntl.h>
#include <linux/falloc.h>
#include <linux/uio.h>
#include <linux/mman.h>
#include <linux/module.h>

struct poll_table_struct;
struct block_device;
struct super_block;
struct cdev;
struct inode;
struct file;
struct kiocb;

// Largest single read or write: INT_MAX rounded down to a page, as in the kernel.
#define MAX_RW_COUNT (INT_MAX & ~4095L)

// f_mode bits (the kernel's values).
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXEC ((fmode_t)0x20)
#define FMODE_NDELAY ((fmode_t)0x40)
#define FMODE_EXCL ((fmode_t)0x80)
#define FMODE_ATOMIC_POS ((fmode_t)0x8000)
#define FMODE_CAN_READ ((fmode_t)0x20000)
#define FMODE_CAN_WRITE ((fmode_t)0x40000)

// Write-lifetime hints, carried from file or inode into a kiocb.
enum rw_hint {
    WRITE_LIFE_NOT_SET = 0,
    WRITE_LIFE_NONE = 1,
    WRITE_LIFE_SHORT = 2,
    WRITE_LIFE_MEDIUM = 3,
    WRITE_LIFE_LONG = 4,
    WRITE_LIFE_EXTREME = 5,
};

// ki_flags.
#define IOCB_EVENTFD (1 << 0)
#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_HIPRI (1 << 3)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
#define IOCB_WRITE (1 << 6)
#define IOCB_NOWAIT (1 << 7)

typedef void *fl_owner_t;

struct address_space {
    struct inode *host;
    void *private_data;
};

struct inode {
    umode_t i_mode;       // S_IFCHR, S_IFBLK, S_IFREG and permission bits
    unsigned int i_flags; // S_SYNC among them
    unsigned long i_ino;  // unique per inode
    dev_t i_rdev;         // device nodes: the device number
    loff_t i_size;        // use i_size_read / i_size_write
    enum rw_hint i_write_hint;
    struct super_block *i_sb;
    struct address_space *i_mapping; // &i_data
    struct address_space i_data;
    struct block_device *i_bdev; // block-device nodes: set by the block layer's opener
    struct cdev *i_cdev;         // character-device nodes: the cdev of the last open
    void *i_private;             // the node's owner's
    atomic_t i_count;
};

#define S_SYNC 1 // i_flags: writes are synchronous

static inline loff_t i_size_read(const struct inode *inode)
{
    return __atomic_load_n(&inode->i_size, __ATOMIC_RELAXED);
}
static inline void i_size_write(struct inode *inode, loff_t i_size)
{
    __atomic_store_n(&inode->i_size, i_size, __ATOMIC_RELAXED);
}
static inline unsigned iminor(const struct inode *inode)
{
    return MINOR(inode->i_rdev);
}
static inline unsigned imajor(const struct inode *inode)
{
    return MAJOR(inode->i_rdev);
}
#define IS_SYNC(inode) (((inode)->i_flags & S_SYNC) != 0)

struct vsk_file; // the stand-in's part of a file (src/io)

// Lock rule: f_pos is changed by the system-call layer only, under the file's position lock
// for regular files (FMODE_ATOMIC_POS) and atomically otherwise; f_count is atomic; the rest
// is set at open and then belongs to the file's driver (private_data) or stays fixed.
struct file {
    const struct file_operations *f_op;
    struct inode *f_inode;
    struct address_space *f_mapping;
    fmode_t f_mode;       // FMODE_*
    unsigned int f_flags; // the open flags (O_*), O_CREAT/O_EXCL/O_TRUNC removed
    loff_t f_pos;
    atomic_long_t f_count; // references
    enum rw_hint f_write_hint;
    void *private_data; // the file's driver's
    struct vsk_file *vsk;
};

static inline struct inode *file_inode(const struct file *f)
{
    return f->f_inode;
}

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb *iocb, long ret, long ret2); // null: synchronous
    void *private_;
    int ki_flags; // IOCB_*
    enum rw_hint ki_hint;
};

static inline bool is_sync_kiocb(const struct kiocb *kiocb)
{
    return kiocb->ki_complete == NULL;
}

// The kiocb flags a file's open flags imply, as the kernel derives them.
static inline int iocb_flags(const struct file *file)
{
    int res = 0;
    if (file->f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (file->f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    if ((file->f_flags & O_DSYNC) || (file->f_inode && IS_SYNC(file->f_inode)))
        res |= IOCB_DSYNC;
    if (file->f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    return res;
}

static inline enum rw_hint file_write_hint(const struct file *file)
{
    if (file->f_write_hint != WRITE_LIFE_NOT_SET)
        return file->f_write_hint;
    return file->f_inode ? file->f_inode->i_write_hint : WRITE_LIFE_NOT_SET;
}

static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
    kiocb->ki_filp = filp;
    kiocb->ki_pos = 0;
    kiocb->ki_complete = NULL;
    kiocb->private_ = NULL;
    kiocb->ki_flags = iocb_flags(filp);
    kiocb->ki_hint = file_write_hint(filp);
}

struct file_operations {
    struct module *owner = nullptr;
    loff_t (*llseek)(struct file *, loff_t, int) = nullptr;
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *) = nullptr;
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *) = nullptr;
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *) = nullptr;
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *) = nullptr;
    unsigned int (*poll)(struct file *, struct poll_table_struct *) = nullptr;
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long) = nullptr;
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long) = nullptr;
    int (*mmap)(struct file *, struct vm_area_struct *) = nullptr;
    int (*open)(struct inode *, struct file *) = nullptr;
    int (*flush)(struct file *, fl_owner_t id) = nullptr;
    int (*release)(struct inode *, struct file *) = nullptr;
    int (*fsync)(struct file *, loff_t, loff_t, int datasync) = nullptr;
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len) = nullptr;
};

// A reference on the operations' owner for as long as a file uses them (null when the owner
// is going or not loaded); fops_put drops it.
#define fops_get(fops) (((fops) && try_module_get((fops)->owner)) ? (fops) : NULL)
#define fops_put(fops)                                                                             \
    do {                                                                                           \
        if (fops)                                                                                  \
            module_put((fops)->owner);                                                             \
    } while (0)
// Swaps the operations of a file being opened (an opener that hands over to the driver).
#define replace_fops(f, fops)                                                                      \
    do {                                                                                           \
        struct file *__vsk_file = (f);                                                             \
        fops_put(__vsk_file->f_op);                                                                \
        __vsk_file->f_op = (fops);                                                                 \
    } while (0)

// References. fget takes one on the file behind a descriptor of the current process (null
// when there is none); fput drops one, and the last runs the release (synchronously, in
// the caller: do not drop a last reference in atomic context).
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *get_file(struct file *f);
void fput(struct file *file);
static inline long file_count(struct file *f)
{
    return atomic_long_read(&f->f_count);
}

// Seeking helpers for operations tables.
loff_t no_llseek(struct file *file, loff_t offset, int whence);   // -ESPIPE
loff_t noop_llseek(struct file *file, loff_t offset, int whence); // position unchanged
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence); // bounded by i_size
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
int nonseekable_open(struct inode *inode, struct file *filp);

// The generic layer's entry points, used by the system-call layer and open to the driver.
// They check the file's mode and the arguments as the kernel does, then call the operation:
// vfs_read/vfs_write use read/write when present, else read_iter/write_iter over one user
// vector. Results are byte counts or negative errors.
ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
// fallocate with the kernel's checks, in its order: -EINVAL for a negative offset or a
// length <= 0; -EOPNOTSUPP for an unknown mode bit, PUNCH_HOLE with ZERO_RANGE or without
// KEEP_SIZE; -EINVAL for COLLAPSE/INSERT_RANGE with other bits; -EBADF without FMODE_WRITE;
// -EFBIG past the largest offset; -EOPNOTSUPP when the file has no fallocate.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

// Character devices (the table lives in src/io; struct cdev in linux/cdev.h).
//
// Device numbers are 32-bit: 12-bit major, 20-bit minor (linux/kdev_t.h). A registration
// claims minors [baseminor, baseminor + count) of a major with an operations table; it is
// refused with -EBUSY when it overlaps a range already claimed. Majors run from 1 to
// CHRDEV_MAJOR_MAX - 1; major 0 asks for a free one, searched from 254 down to 234 and
// then from 511 down to 384, as the kernel does (-EBUSY when none is left).
// register_chrdev(major, name, fops) claims 256 minors from 0. Results: the allocated
// major when major was 0, else 0; negative errors otherwise. unregister_chrdev takes the
// same major (and count) that was registered; files already open keep their operations
// (the owner's module reference keeps them valid). Opening a node whose device number no
// registration covers fails with -ENXIO.
#define CHRDEV_MAJOR_MAX 512
#define CHRDEV_MAJOR_DYN_END 234
#define CHRDEV_MAJOR_DYN_EXT_START 511
#define CHRDEV_MAJOR_DYN_EXT_END 384

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops)
{
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
    __unregister_chrdev(major, 0, 256, name);
}
// Number ranges without operations (for cdev_add): register_chrdev_region claims
// [from, from + count), alloc_chrdev_region finds a free major; 0 or a negative error.
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);

#include <linux/fs_block.h>
