// The stand-in's disks: completion, the synchronous transfer of a request, and the
// completion task.
#include <linux/sched.h>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace
{

void log_finish(disk *d, u64 seq, blk_status_t status)
{
    std::lock_guard<std::mutex> lock(d->m);

    if (seq >= d->log_base && seq - d->log_base < d->log.size()) {
        d->log[seq - d->log_base].status = status;
        d->log[seq - d->log_base].completed = true;
    }
}

// Zeroes a range of the disk (discards and write-zeroes).
bool zero_range(disk *d, u64 off, u64 len)
{
    if (!d->is_image) {
        zero_mem(d, off, len);
        return true;
    }
    return zero_file(d, off, len);
}

// The transfer of the first n bios of one request, synchronously. Flushes and FUA writes are
// never merged: their request is one bio.
blk_status_t transfer(disk *d, const pending &p, size_t n)
{
    struct bio *bio = p.parts[0].bio;
    bool write = op_is_write(bio_op(bio));
    size_t bytes = parts_bytes(p, n);

    if (write && d->read_only)
        return BLK_STS_IOERR;
    if ((bio->bi_opf & REQ_PREFLUSH) && !sync_file(d))
        return BLK_STS_IOERR;
    switch (bio_op(bio)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        if (!bytes)
            return BLK_STS_OK;
        if (!(d->is_image ? rw_file(d, p, n, write) : rw_mem(d, p, n, write)))
            return BLK_STS_IOERR;
        if (write && (bio->bi_opf & REQ_FUA) && !sync_file(d))
            return BLK_STS_IOERR;
        return BLK_STS_OK;
    case REQ_OP_FLUSH:
        return sync_file(d) ? BLK_STS_OK : BLK_STS_IOERR;
    case REQ_OP_DISCARD:
    case REQ_OP_WRITE_ZEROES:
        return zero_range(d, (u64)blk_rq_pos(&p.rq) << 9, bytes) ? BLK_STS_OK : BLK_STS_IOERR;
    default:
        return BLK_STS_NOTSUPP;
    }
}

} // namespace

namespace vsk_hostdisk
{

void finish(disk *d, struct bio *bio, u64 seq, blk_status_t status)
{
    log_finish(d, seq, status);
    atomic_enter();
    // Only an error is written: a split bio's own last piece must not hide the error that
    // an earlier piece left in it (the kernel's request completion does the same).
    if (status)
        bio->bi_status = status;
    bio_endio(bio);
    atomic_leave();
}

size_t good_parts(const pending &p)
{
    size_t n = 0;

    while (n < p.parts.size() && !p.parts[n].preset)
        n++;
    return n;
}

void complete(disk *d, const pending &p, blk_status_t status, size_t good, blk_status_t failed)
{
    blk_status_t rest = failed;

    if (!rest && good < p.parts.size())
        rest = p.parts[good].preset;
    for (size_t i = 0; i < p.parts.size(); i++) {
        const part &pt = p.parts[i];

        finish(d, pt.bio, pt.seq, i < good ? status : pt.preset ? pt.preset : rest);
    }
}

void run(disk *d, const pending &p, blk_status_t failed)
{
    size_t good = failed ? 0 : good_parts(p);
    blk_status_t status = good ? transfer(d, p, good) : BLK_STS_OK;

    complete(d, p, status, good, failed);
}

void worker_main(disk *d)
{
    std::unique_lock<std::mutex> lock(d->m);

    for (;;) {
        d->cv.wait(lock, [d] { return d->stopping || !d->worker_q.empty(); });
        if (d->worker_q.empty())
            return;
        pending p = std::move(d->worker_q.front());
        d->worker_q.pop_front();
        lock.unlock();
        u64 now = now_msecs();
        if (p.due_msecs > now)
            sleep_msecs((unsigned int)(p.due_msecs - now));
        run(d, p);
        lock.lock();
        d->cv.notify_all();
    }
}

} // namespace vsk_hostdisk
