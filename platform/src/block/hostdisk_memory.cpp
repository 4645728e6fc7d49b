// The stand-in's memory disks: data in a memory file, moved under stripe locks, and their
// creation (optionally loaded from an image, with an MBR written for tests).
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace
{

// Runs fn(disk offset, offset into the range, bytes) over [off, off + len) of a memory disk, a
// stripe-locked piece at a time (one lock held at once).
template <typename Fn> void by_stripe(disk *d, u64 off, u64 len, Fn fn)
{
    u64 done = 0;

    while (done < len) {
        u64 at = off + done;
        // A piece ends at the next stripe boundary at the latest: a range that starts 100 bytes
        // before one gets a first piece of at most 100 bytes, then whole stripes, then the tail.
        u64 n = min_t(u64, len - done, disk::kStripeBytes - at % disk::kStripeBytes);
        // Stripes that lie a multiple of the array's size apart share a lock. That costs only some
        // waiting, since a given byte maps to the same lock each time.
        std::atomic_flag &lock =
            d->mem_stripes[(at / disk::kStripeBytes) % std::size(d->mem_stripes)];

        while (lock.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
        fn(at, done, n);
        // Pairs with the acquire above, so the next holder sees these bytes. The flag is cleared
        // by hand: fn must not throw, nor enter by_stripe again for a stripe under the same lock.
        lock.clear(std::memory_order_release);
        done += n;
    }
}

} // namespace

namespace vsk_hostdisk
{

// Exclusion holds for one stripe piece, not for the whole range: a reader running beside this copy
// may find new bytes in one stripe and old ones in the next.
void copy_to_mem(disk *d, u64 off, const void *buf, u64 len)
{
    by_stripe(d, off, len, [d, buf](u64 at, u64 done, u64 n) {
        std::memcpy(d->mem + at, static_cast<const u8 *>(buf) + done, n);
    });
}

void copy_from_mem(disk *d, u64 off, void *buf, u64 len)
{
    by_stripe(d, off, len, [d, buf](u64 at, u64 done, u64 n) {
        std::memcpy(static_cast<u8 *>(buf) + done, d->mem + at, n);
    });
}

bool rw_mem(disk *d, const pending &p, size_t n, bool write)
{
    u64 off = (u64)blk_rq_pos(&p.rq) << 9;

    // The segments lie one after another on the disk, so off runs on across them and across the
    // bios of a merged request.
    for_each_seg(p, n, [&](u8 *mem, size_t len) {
        if (write)
            copy_to_mem(d, off, mem, len);
        else
            copy_from_mem(d, off, mem, len);
        off += len;
    });
    return true;
}

void zero_mem(disk *d, u64 off, u64 len)
{
    by_stripe(d, off, len, [d](u64 at, u64, u64 n) { std::memset(d->mem + at, 0, n); });
}

} // namespace vsk_hostdisk

namespace host
{

disk *create_memory_disk(const disk_config &config, int *err)
{
    might_sleep();
    disk *d = new disk();
    int src = -1;
    u64 bytes = config.sectors << 9;

    if (!config.image.empty()) {
        src = open(config.image.c_str(), O_RDONLY | O_CLOEXEC);
        if (src < 0)
            return fail(d, -errno, err);
        off_t end = lseek(src, 0, SEEK_END);
        // Rounds up, so that the image's tail is kept: 1000 bytes give a disk of 1024, whose last
        // 24 stay zero.
        if (!bytes)
            bytes = ((u64)end + 511) & ~511ULL;
    }
    // Neither a size nor a non-empty image was given. src is closed here because the disk does not
    // own it and teardown knows nothing of it.
    if (!bytes) {
        if (src >= 0)
            close(src);
        return fail(d, -EINVAL, err);
    }
    d->bytes = bytes;
    d->fd = memfd_create("vsk-memdisk", MFD_CLOEXEC);
    if (d->fd < 0 || ftruncate(d->fd, (off_t)bytes) != 0) {
        if (src >= 0)
            close(src);
        return fail(d, -errno, err);
    }
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, d->fd, 0);
    if (mem == MAP_FAILED) {
        if (src >= 0)
            close(src);
        return fail(d, -errno, err);
    }
    // Set only once the mapping has succeeded, as teardown unmaps any non-null mem, with the
    // length in bytes.
    d->mem = static_cast<u8 *>(mem);
    if (src >= 0) {
        // Zero pieces are left out, so that a sparse image stays cheap in memory.
        std::vector<u8> buf(1 << 20);
        static const u8 zeros[4096] = {};
        u64 off = 0;
        ssize_t n;
        while (off < bytes && (n = pread(src, buf.data(), buf.size(), (off_t)off)) > 0) {
            for (ssize_t i = 0; i < n; i += 4096) {
                size_t len = (size_t)min_t(ssize_t, 4096, n - i);
                if (std::memcmp(buf.data() + i, zeros, len))
                    std::memcpy(d->mem + off + (u64)i, buf.data() + i, len);
            }
            off += (u64)n;
        }
        close(src);
    }
    // An MBR has room for four primary entries and fills one 512-byte sector.
    if (config.mbr_partitions.size() > 4 || (!config.mbr_partitions.empty() && bytes < 512))
        return fail(d, -EINVAL, err);
    if (!config.mbr_partitions.empty()) {
        u8 *mbr = d->mem;
        // Clears just the four entries, so unused ones read as empty and an image's boot code
        // before them survives.
        std::memset(mbr + 446, 0, 64);
        for (size_t i = 0; i < config.mbr_partitions.size(); i++) {
            u8 *e = mbr + 446 + 16 * i;
            u32 start = (u32)config.mbr_partitions[i].first;
            u32 len = (u32)config.mbr_partitions[i].second;
            const u8 chs[3] = {0xfe, 0xff, 0xff}; // beyond CHS: the LBA fields count
            std::memcpy(e + 1, chs, 3);
            e[4] = 0x83;
            std::memcpy(e + 5, chs, 3);
            // The fields are little-endian on disk: a start of 2048 (0x800) is stored as 00 08 00
            // 00.
            for (int b = 0; b < 4; b++) {
                e[8 + b] = (u8)(start >> (8 * b));
                e[12 + b] = (u8)(len >> (8 * b));
            }
        }
        mbr[510] = 0x55;
        mbr[511] = 0xaa;
    }
    // The same substitution as in set_completion: with no file calls to make, async becomes thread
    // and submitter becomes sync.
    d->mode = config.mode == completion::async       ? completion::thread
              : config.mode == completion::submitter ? completion::sync
                                                     : config.mode;
    int ret = setup_disk(d, config);
    if (ret)
        return fail(d, ret, err);
    // Comes last, since adding the disk can scan its partitions, which needs the table written
    // above and a working queue.
    add_disk(d->gd);
    return d;
}

} // namespace host
