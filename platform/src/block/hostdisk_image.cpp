// The stand-in's image disks: a disk-image file moved with preadv/pwritev (O_DIRECT when
// aligned and asked for), the host vectors of a request, and the disk's creation.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace vsk_hostdisk
{

// Moves the data of disks backed by an image file, and creates such disks. A request's segments
// become host vectors, io_fd picks the direct or the cached descriptor by alignment, and full_io
// repeats the call until the whole length has moved. full_io consumes the vectors it is given, so
// a caller that needs them afterwards passes a copy. Creation hands a failure at any step to fail,
// which frees what was built so far.
bool full_io(int fd, struct iovec *iov, int cnt, u64 off, size_t len, bool write,
             std::atomic<u64> *calls)
{
    while (len) {
        int c = min_t(int, cnt, IOV_MAX); // the rest goes in the next round
        ssize_t n = write ? pwritev(fd, iov, c, (off_t)off) : preadv(fd, iov, c, (off_t)off);

        if (calls)
            calls->fetch_add(1, std::memory_order_relaxed);
        if (n < 0 && errno == EINTR)
            continue;
        // A read that returns 0 has met the end of the file with bytes still wanted; another round
        // would get no further.
        if (n <= 0)
            return false;
        len -= (size_t)n;
        off += (u64)n;
        // Drops the finished vectors and trims the one cut short: 1000 bytes moved over vectors of
        // 512 and 1024 leave the second with 536 bytes, starting 488 in.
        while (cnt && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt && n) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return true;
}

void request_iovecs(const pending &p, size_t n, iov_buf *iov)
{
    for_each_seg(p, n, [iov](u8 *mem, size_t len) { iov->add(mem, len); });
}

size_t parts_bytes(const pending &p, size_t n)
{
    size_t len = 0;

    for (size_t i = 0; i < n; i++)
        len += p.parts[i].bio->bi_iter.bi_size;
    return len;
}

int io_fd(disk *d, const struct iovec *iov, size_t n, u64 off)
{
    if (!d->direct)
        return d->fd;
    if (off & 511)
        return d->cached_fd;
    // The OR tests address and length with one mask: address 0x1200 with length 0x300 gives
    // 0x1300, whose low nine bits are not zero, so the whole request takes the cached descriptor.
    for (size_t i = 0; i < n; i++)
        if (((unsigned long)iov[i].iov_base | iov[i].iov_len) & 511)
            return d->cached_fd;
    return d->fd;
}

int host_fd(disk *d)
{
    return d->direct ? d->cached_fd : d->fd;
}

bool rw_file(disk *d, const pending &p, size_t n, bool write)
{
    iov_buf iov;
    u64 off = (u64)blk_rq_pos(&p.rq) << 9;

    request_iovecs(p, n, &iov);
    return full_io(io_fd(d, iov.data(), iov.n, off), iov.data(), (int)iov.n, off, parts_bytes(p, n),
                   write, &d->transfers);
}

bool zero_file(disk *d, u64 off, u64 len)
{
    if (fallocate(host_fd(d), FALLOC_FL_ZERO_RANGE, (off_t)off, (off_t)len) == 0)
        return true;
    static const char zeros[65536] = {};
    while (len) {
        size_t n = (size_t)min_t(u64, len, sizeof(zeros));
        if (pwrite(host_fd(d), zeros, n, (off_t)off) != (ssize_t)n)
            return false;
        off += n;
        len -= n;
    }
    return true;
}

bool sync_file(disk *d)
{
    // fdatasync acts on the file, so this also covers data written through cached_fd.
    return !d->is_image || fdatasync(d->fd) == 0;
}

} // namespace vsk_hostdisk

namespace host
{

disk *open_image_disk(const std::string &path, const disk_config &config, int *err)
{
    might_sleep();
    disk *d = new disk();

    d->is_image = true;
    d->read_only = config.read_only;
    int flags = (config.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;

    d->fd = open(path.c_str(), flags | (config.o_direct ? O_DIRECT : 0));
    if (d->fd < 0)
        return fail(d, -errno, err);
    if (config.o_direct) {
        d->direct = true;
        d->cached_fd = open(path.c_str(), flags);
        if (d->cached_fd < 0)
            return fail(d, -errno, err);
    }
    off_t end = lseek(d->fd, 0, SEEK_END);
    // Without a configured size the file's is rounded down to whole sectors: 1000 bytes give a
    // disk of 512, and 500 give 0, which is refused.
    d->bytes = config.sectors ? config.sectors << 9 : ((u64)end & ~511ULL);
    if (!d->bytes || d->bytes > (u64)end)
        return fail(d, -EINVAL, err);
    // The submitter mode by default: the bio costs what the file's own call costs, at every
    // depth (docs/platform.md, "The stand-in's disks"); async hands every bio to the completion
    // task and back.
    d->mode = config.mode == completion::sync ? completion::submitter : config.mode;
    d->use_uring = config.use_uring;
    // Failing to make a ring does not fail the open: ring is then null, and dispatch queues async
    // requests to the worker.
    if (config.use_uring && (d->ring = vsk_uring::create(kRingEntries)))
        d->reaper = host::spawn_kthread("vsk_uring", [d] { reaper_main(d); });
    int ret = setup_disk(d, config);
    if (ret)
        return fail(d, ret, err);
    add_disk(d->gd);
    return d;
}

} // namespace host
