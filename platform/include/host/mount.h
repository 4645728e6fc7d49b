// Host API: mounting file systems on the stand-in's block devices, and a small file-system
// write path for workloads and tools.
//
// A mount opens the block device (it stays open while mounted), makes a super_block with
// s_blocksize and s_bdev and sets bd_super. The block size is the one given, or, with 0,
// the one recorded in the on-disk super block as libblkid reads it (ext2/3/4, XFS and the
// other file systems libblkid reports a block size for); the super block is read through
// the block layer, like any other read. A block size must be a power of two from the
// device's logical block size to 4096 (a page), as the kernel requires.
//
// The file system's data are the device's blocks: block b is bytes [b * s_blocksize,
// (b + 1) * s_blocksize) of the device. fs_write passes the freeze gate (sb_start_write) for
// the whole write: a write either completes before a freeze has finished waiting, or starts
// after the thaw; so does a direct write. Buffered writes stay pending in the file system
// until sync_filesystem (fsync_bdev, freeze, umount) writes them back.
//
// The writes of one block reach the device in the order they were made, as the kernel's page
// cache keeps them: a buffered write replaces the block's pending data; a block has at most
// one write-back in flight, and a sync that finds one waits for it (and then writes back what
// was written meanwhile), so everything written before a sync is on the device when it
// returns; a direct write first waits for a write-back in flight of its block and writes back
// the block's pending data (the kernel's direct I/O writes back and drops the cached pages of
// its range before it writes), so the newer direct data win. When that write-back fails, the
// direct write returns its error and writes nothing. A failed write-back leaves the data
// pending. Writes of one block by concurrent tasks land in either order.
#pragma once

#include <cstddef>
#include <linux/types.h>

struct super_block;

namespace host
{

// Mounts the file system on device dev. Null on failure, with the negative errno in *err:
// -ENXIO no such device, -EINVAL no recognisable file system (block size 0) or a bad block
// size, -EBUSY already mounted or a freeze of the device counted (as the kernel's mount, also
// after a freeze_bdev that found nothing mounted, until its thaw_bdev(bdev, NULL)), or what
// the open or the read returned.
struct super_block *mount(dev_t dev, unsigned int blocksize = 0, int *err = nullptr);
// Writes back, then unmounts; waits for get_super holders; -EBUSY while frozen.
int umount(struct super_block *sb);

enum fs_write_flags : unsigned int {
    FS_WRITE_BUFFERED = 0, // pending until written back
    FS_WRITE_SYNC = 1,     // written through the block layer and waited for
};
// Writes one file-system block (s_blocksize bytes from buf). 0 or a negative errno (a direct
// write: also the error of writing back the block's pending data first).
int fs_write(struct super_block *sb, u64 block, const void *buf, unsigned int flags);
// Reads one block (pending data, or data being written back, first; else the device).
int fs_read(struct super_block *sb, u64 block, void *buf);
// Number of blocks written buffered and not yet written back (pending or in flight).
size_t fs_pending(struct super_block *sb);

// An observer of freezes, for a host that exports the stand-in's devices to a real file
// system elsewhere (vsk serve: a file system on a loop device over the device's file): called
// in the freezing task, with bd_fsfreeze_mutex held, at the first freeze_bdev of a device
// (freeze true, before the stand-in's own file system is frozen) and at its last thaw_bdev
// (freeze false, after it is thawed). It must not wait for anything that needs the device's
// freeze mutex, and must bound its own waits. nullptr removes it.
using freeze_observer = void (*)(dev_t dev, bool freeze);
void set_freeze_observer(freeze_observer fn);

} // namespace host
