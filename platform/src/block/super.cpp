// File systems: super blocks, mount and unmount, get_super, write-back, freeze and thaw, and
// the small write path behind the freeze gate.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <host/mount.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/log2.h>
#include <linux/mm.h>

#include "internal.h"

using namespace vsk_block;

struct vsk_sb_state {
    // Guards writers, the freeze level's changes and the cached blocks.
    std::mutex m;
    std::condition_variable cv;
    long writers = 0; // between sb_start_write and sb_end_write
    // A block the file system holds in memory: written buffered and not yet written back, or
    // being written back (dropped once clean, as nothing reads a clean copy).
    struct cached_block {
        std::vector<u8> data;   // the newest data of the block
        bool dirty = false;     // data not yet given to a write-back
        bool writeback = false; // a write-back of the block is in flight (one at a time)
    };
    std::map<u64, cached_block> cache;
    std::condition_variable writeback_done; // a block's write-back ended
    fmode_t mode = 0;                       // how the mount opened the device
};

namespace
{

// Guards bd_super of every block device and s_count of every super block.
std::mutex g_supers;

void put_super(struct super_block *sb)
{
    {
        std::lock_guard<std::mutex> lock(g_supers);
        if (--sb->s_count)
            return;
    }
    delete sb->vsk_state;
    delete sb;
    account(kAccountSuper, -1);
}

// A counted (not locked) reference to the super block mounted on bdev, or null.
struct super_block *grab_super(struct block_device *bdev)
{
    std::lock_guard<std::mutex> lock(g_supers);
    struct super_block *sb = bdev->bd_super;

    if (sb)
        sb->s_count++;
    return sb;
}

int frozen_level(struct super_block *sb)
{
    return __atomic_load_n(&sb->s_writers.frozen, __ATOMIC_ACQUIRE);
}

void set_frozen(struct super_block *sb, int level)
{
    std::lock_guard<std::mutex> lock(sb->vsk_state->m);
    __atomic_store_n(&sb->s_writers.frozen, level, __ATOMIC_RELEASE);
    sb->vsk_state->cv.notify_all();
}

// Reads the start of the device through the block layer into a sparse memory file of the
// device's size, for libblkid.
bool probe_filesystem(struct block_device *bdev, std::string *type, unsigned long *blocksize)
{
    constexpr size_t kProbeBytes = 256 * 1024;
    struct hd_struct *part = bdev->bd_part;
    u64 size = part ? (u64)part_nr_sects_read(part) << 9 : 0;
    size_t len = (size_t)min_t(u64, size, kProbeBytes);
    unsigned int lbs = bdev_logical_block_size(bdev);

    len -= len % lbs;
    if (!len)
        return false;
    std::vector<u8> buf(len);

    if (bdev_kernel_rw(bdev, 0, buf.data(), len, false))
        return false;
    int fd = memfd_create("vsk-probe", MFD_CLOEXEC);

    if (fd < 0)
        return false;
    bool ok = ftruncate(fd, (off_t)size) == 0 && pwrite(fd, buf.data(), len, 0) == (ssize_t)len &&
              vsk_probe::filesystem(fd, size, type, blocksize);
    close(fd);
    return ok;
}

u64 sb_blocks(struct super_block *sb)
{
    struct hd_struct *part = sb->s_bdev->bd_part;

    return part ? ((u64)part_nr_sects_read(part) << 9) >> sb->s_blocksize_bits : 0;
}

// Waits, with lock (s->m) held, until block has no write-back in flight.
void wait_writeback(vsk_sb_state *s, std::unique_lock<std::mutex> &lock, u64 block)
{
    s->writeback_done.wait(lock, [s, block] {
        auto it = s->cache.find(block);
        return it == s->cache.end() || !it->second.writeback;
    });
}

// Writes back block's pending data; the caller holds lock (s->m) and found the block dirty
// with no write-back in flight. The lock is dropped for the write, which writes a copy: a
// buffered write meanwhile makes the block dirty again, for the next write-back, which waits
// for this one. A failed write-back leaves the data pending.
int write_back_block(struct super_block *sb, std::unique_lock<std::mutex> &lock, u64 block)
{
    vsk_sb_state *s = sb->vsk_state;
    auto it = s->cache.find(block); // stays while its write-back is in flight
    std::vector<u8> data = it->second.data;

    it->second.dirty = false;
    it->second.writeback = true;
    lock.unlock();
    int err = bdev_kernel_rw(sb->s_bdev, (loff_t)(block << sb->s_blocksize_bits), data.data(),
                             sb->s_blocksize, true);
    lock.lock();
    it->second.writeback = false;
    if (err)
        it->second.dirty = true;
    else if (!it->second.dirty)
        s->cache.erase(it); // clean
    s->writeback_done.notify_all();
    return err;
}

// Before a direct write of block, as the kernel's direct I/O writes back and waits on the
// cached pages of its range, then drops them: a write-back in flight is waited for and
// pending data are written back first, so no older data can land after the direct write's.
// Data a buffered write adds meanwhile are written back too (where the kernel cannot drop a
// page that was dirtied again, it falls back to a buffered write of the new data, written
// and waited for: the same order on the device). The error of that write-back is the direct
// write's, which is then not done.
int write_and_invalidate(struct super_block *sb, u64 block)
{
    vsk_sb_state *s = sb->vsk_state;
    std::unique_lock<std::mutex> lock(s->m);

    for (;;) {
        wait_writeback(s, lock, block);
        if (!s->cache.count(block))
            return 0; // nothing cached
        int err = write_back_block(sb, lock, block);
        if (err)
            return err;
    }
}

bool freeze_counted(struct block_device *bdev)
{
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    bool counted = bdev->bd_fsfreeze_count > 0;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return counted;
}

} // namespace

struct super_block *get_super(struct block_device *bdev)
{
    if (!bdev)
        return NULL;
    struct super_block *sb = grab_super(bdev);

    if (!sb)
        return NULL;
    down_read(&sb->s_umount);
    if (sb->s_flags & SB_ACTIVE)
        return sb;
    up_read(&sb->s_umount);
    put_super(sb);
    return NULL;
}

void drop_super(struct super_block *sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

void sb_start_write(struct super_block *sb)
{
    might_sleep();
    vsk_sb_state *s = sb->vsk_state;
    std::unique_lock<std::mutex> lock(s->m);

    s->cv.wait(lock, [sb] { return frozen_level(sb) == SB_UNFROZEN; });
    s->writers++;
}

bool sb_start_write_trylock(struct super_block *sb)
{
    vsk_sb_state *s = sb->vsk_state;
    std::lock_guard<std::mutex> lock(s->m);

    if (frozen_level(sb) != SB_UNFROZEN)
        return false;
    s->writers++;
    return true;
}

void sb_end_write(struct super_block *sb)
{
    vsk_sb_state *s = sb->vsk_state;
    std::lock_guard<std::mutex> lock(s->m);

    if (--s->writers == 0)
        s->cv.notify_all();
}

int sync_filesystem(struct super_block *sb)
{
    might_sleep();
    vsk_sb_state *s = sb->vsk_state;
    std::vector<u64> blocks;
    int ret = 0;
    struct blk_plug plug;

    {
        std::lock_guard<std::mutex> lock(s->m);
        for (auto &entry : s->cache)
            blocks.push_back(entry.first);
    }
    // Write-back runs under a plug, as the kernel's does: each block's wait sends it.
    blk_start_plug(&plug);
    for (u64 block : blocks) {
        std::unique_lock<std::mutex> lock(s->m);
        // A write-back in flight (another sync's, or a direct write's) is waited for, so that
        // everything written before the call is on the device when it returns, and a block's
        // write-backs land in the order of its writes.
        wait_writeback(s, lock, block);
        auto it = s->cache.find(block);
        if (it == s->cache.end() || !it->second.dirty)
            continue;
        int err = write_back_block(sb, lock, block);
        if (err && !ret)
            ret = err;
    }
    blk_finish_plug(&plug);
    int err = blkdev_issue_flush(sb->s_bdev, GFP_KERNEL, NULL);

    if (err && err != -EOPNOTSUPP && !ret)
        ret = err;
    return ret;
}

int sync_blockdev(struct block_device *bdev)
{
    (void)bdev;
    return 0; // block-device nodes are not cached: nothing to write back
}

int fsync_bdev(struct block_device *bdev)
{
    struct super_block *sb = get_super(bdev);

    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

int freeze_super(struct super_block *sb)
{
    down_write(&sb->s_umount);
    if (frozen_level(sb) != SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EBUSY;
    }
    if (!(sb->s_flags & SB_BORN)) {
        up_write(&sb->s_umount);
        return 0;
    }
    // New writers wait from here on; s_umount is released while the ones in flight finish,
    // as they may need it.
    set_frozen(sb, SB_FREEZE_WRITE);
    up_write(&sb->s_umount);
    {
        vsk_sb_state *s = sb->vsk_state;
        std::unique_lock<std::mutex> lock(s->m);
        s->cv.wait(lock, [s] { return s->writers == 0; });
    }
    down_write(&sb->s_umount);
    set_frozen(sb, SB_FREEZE_PAGEFAULT);
    sync_filesystem(sb);
    set_frozen(sb, SB_FREEZE_FS);
    set_frozen(sb, SB_FREEZE_COMPLETE);
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(struct super_block *sb)
{
    down_write(&sb->s_umount);
    if (frozen_level(sb) != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    set_frozen(sb, SB_UNFROZEN);
    up_write(&sb->s_umount);
    return 0;
}

namespace
{
std::atomic<host::freeze_observer> g_freeze_observer{nullptr};
} // namespace

void host::set_freeze_observer(host::freeze_observer fn)
{
    g_freeze_observer.store(fn);
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
    struct super_block *sb;
    int error = 0;

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        // Already frozen: only counted.
        sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    if (host::freeze_observer observe = g_freeze_observer.load())
        observe(bdev->bd_dev, true);
    sb = grab_super(bdev);
    if (sb) {
        error = freeze_super(sb);
        put_super(sb); // the mount keeps it; umount refuses a frozen file system
        if (error) {
            bdev->bd_fsfreeze_count--;
            if (host::freeze_observer observe = g_freeze_observer.load())
                observe(bdev->bd_dev, false);
            mutex_unlock(&bdev->bd_fsfreeze_mutex);
            return (struct super_block *)ERR_PTR(error);
        }
    }
    sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
    int error = -EINVAL;

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        goto out;
    error = 0;
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    if (sb) {
        error = thaw_super(sb);
        if (error) {
            bdev->bd_fsfreeze_count++;
            goto out;
        }
    }
    if (host::freeze_observer observe = g_freeze_observer.load())
        observe(bdev->bd_dev, false);
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

namespace host
{

struct super_block *mount(dev_t dev, unsigned int blocksize, int *err)
{
    might_sleep();
    const fmode_t mode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
    struct block_device *bdev = blkdev_get_by_dev(dev, mode, NULL);
    std::string type = "unknown";
    int ret = 0;
    struct super_block *sb = NULL;

    if (IS_ERR(bdev)) {
        if (err)
            *err = (int)PTR_ERR(bdev);
        return NULL;
    }
    if ((sb = grab_super(bdev))) {
        put_super(sb);
        sb = NULL;
        ret = -EBUSY;
        goto fail;
    }
    // A device with a freeze counted takes no new file system (checked again below, where the
    // super block is published, so that a freeze either finds it or is seen here).
    if (freeze_counted(bdev)) {
        ret = -EBUSY;
        goto fail;
    }
    if (!blocksize) {
        unsigned long bs = 0;
        if (!probe_filesystem(bdev, &type, &bs) || bs > UINT_MAX) {
            ret = -EINVAL;
            goto fail;
        }
        blocksize = (unsigned int)bs;
    }
    if (!is_power_of_2(blocksize) || blocksize < bdev_logical_block_size(bdev) ||
        blocksize > PAGE_SIZE) {
        ret = -EINVAL;
        goto fail;
    }
    sb = new (std::nothrow) super_block();
    if (!sb || !(sb->vsk_state = new (std::nothrow) vsk_sb_state())) {
        delete sb;
        ret = -ENOMEM;
        goto fail;
    }
    account(kAccountSuper, 1);
    sb->s_dev = dev;
    sb->s_bdev = bdev;
    sb->s_blocksize = blocksize;
    sb->s_blocksize_bits = (unsigned char)ilog2(blocksize);
    sb->s_flags = SB_BORN | SB_ACTIVE;
    sb->s_count = 1;
    init_rwsem(&sb->s_umount);
    disk_name(bdev->bd_disk, bdev->bd_partno, sb->s_id);
    {
        // Type names live for the program, so vsk_fstype stays valid after umount.
        static std::mutex names_lock;
        static std::set<std::string> *names = new std::set<std::string>();
        std::lock_guard<std::mutex> lock(names_lock);
        sb->vsk_fstype = names->insert(type).first->c_str();
    }
    sb->vsk_state->mode = mode;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        ret = -EBUSY;
    } else {
        std::lock_guard<std::mutex> lock(g_supers);
        if (bdev->bd_super)
            ret = -EBUSY;
        else
            bdev->bd_super = sb;
    }
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (ret) {
        put_super(sb);
        goto fail;
    }
    return sb;

fail:
    blkdev_put(bdev, mode);
    if (err)
        *err = ret;
    return NULL;
}

int umount(struct super_block *sb)
{
    might_sleep();
    down_write(&sb->s_umount);
    if (frozen_level(sb) != SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EBUSY;
    }
    sync_filesystem(sb);
    struct block_device *bdev = sb->s_bdev;
    {
        std::lock_guard<std::mutex> lock(g_supers);
        bdev->bd_super = NULL;
        sb->s_flags &= ~SB_ACTIVE;
    }
    fmode_t mode = sb->vsk_state->mode;
    up_write(&sb->s_umount);
    blkdev_put(bdev, mode);
    put_super(sb);
    return 0;
}

int fs_write(struct super_block *sb, u64 block, const void *buf, unsigned int flags)
{
    if (block >= sb_blocks(sb))
        return -ENOSPC;
    vsk_sb_state *s = sb->vsk_state;
    int ret = 0;

    sb_start_write(sb);
    if (flags & FS_WRITE_SYNC) {
        ret = write_and_invalidate(sb, block);
        if (!ret)
            ret = bdev_kernel_rw(sb->s_bdev, (loff_t)(block << sb->s_blocksize_bits),
                                 const_cast<void *>(buf), sb->s_blocksize, true);
    } else {
        // Replaces the block's pending data, if any; a write-back in flight has its own copy.
        std::lock_guard<std::mutex> lock(s->m);
        const u8 *p = static_cast<const u8 *>(buf);
        vsk_sb_state::cached_block &cached = s->cache[block];
        cached.data.assign(p, p + sb->s_blocksize);
        cached.dirty = true;
    }
    sb_end_write(sb);
    return ret;
}

int fs_read(struct super_block *sb, u64 block, void *buf)
{
    if (block >= sb_blocks(sb))
        return -EINVAL;
    {
        vsk_sb_state *s = sb->vsk_state;
        std::lock_guard<std::mutex> lock(s->m);
        auto it = s->cache.find(block); // pending, or being written back
        if (it != s->cache.end()) {
            std::memcpy(buf, it->second.data.data(), sb->s_blocksize);
            return 0;
        }
    }
    return bdev_kernel_rw(sb->s_bdev, (loff_t)(block << sb->s_blocksize_bits), buf, sb->s_blocksize,
                          false);
}

size_t fs_pending(struct super_block *sb)
{
    std::lock_guard<std::mutex> lock(sb->vsk_state->m);
    return sb->vsk_state->cache.size();
}

} // namespace host
