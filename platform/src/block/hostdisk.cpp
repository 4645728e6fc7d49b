// The stand-in's real disks: memory disks and disk-image files, sd-like (major 8, 16 minors
// per disk), bio-based with a request function of their own.
#include <sys/mman.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <host/clock.h>
#include <host/disk.h>
#include <host/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/gfp.h>
#include <linux/sched.h>

#include "internal.h"
#include "uring.h"

using namespace vsk_block;

namespace
{

constexpr int kSdMajor = 8;
constexpr int kSdMinors = 16;
constexpr int kSdMaxDisks = 16; // major 8 holds 256 minors
constexpr unsigned kRingEntries = 128;

// One bio of a request.
struct part {
    struct bio *bio;
    u64 seq;
    blk_status_t preset;     // a fault's status, or BLK_STS_OK
    host::disk_request info; // as logged on arrival
};

// The bios of a request, in sector order: the first in place (no allocation for a request of
// one bio, the hot path), the rest on the heap once bios merge.
class part_list
{
  public:
    size_t size() const
    {
        return heap_.empty() ? n_ : heap_.size();
    }
    part *begin()
    {
        return heap_.empty() ? &one_ : heap_.data();
    }
    const part *begin() const
    {
        return heap_.empty() ? &one_ : heap_.data();
    }
    const part *end() const
    {
        return begin() + size();
    }
    const part &operator[](size_t i) const
    {
        return begin()[i];
    }
    const part &front() const
    {
        return *begin();
    }
    void push_back(const part &p)
    {
        if (!spill(p))
            heap_.push_back(p);
    }
    void push_front(const part &p)
    {
        if (!spill(p))
            heap_.insert(heap_.begin(), p);
    }

  private:
    // Takes p in place when empty (true); else moves the one in place to the heap.
    bool spill(const part &p)
    {
        if (!heap_.empty())
            return false;
        if (!n_) {
            one_ = p;
            n_ = 1;
            return true;
        }
        heap_.reserve(8);
        heap_.push_back(one_);
        return false;
    }

    part one_{};
    size_t n_ = 0;
    std::vector<part> heap_;
};

// A request: its bios in sector order (several when merged on the plug), contiguous on the
// disk and of one operation.
struct pending {
    struct request rq; // while it waits on a plug
    part_list parts;
    u64 due_msecs = 0;
};

constexpr size_t kLogLimit = 1 << 16; // requests the log keeps (the latest ones)

// One io_uring request: the request and the vectors that must live until it completes.
struct ring_req {
    pending *p;
    u64 offset;
    size_t len;
    std::vector<struct iovec> iov;
};

std::mutex g_sd_lock; // sd indices and the major's registration
std::set<int> g_sd_used;

std::string sd_name(int index)
{
    std::string s;

    for (int i = index;; i = i / 26 - 1) {
        s.insert(s.begin(), (char)('a' + i % 26));
        if (i < 26)
            break;
    }
    return "sd" + s;
}

} // namespace

namespace host
{

struct disk {
    bool is_image = false;
    int index = -1;
    int fd = -1;        // the data; for image disks opened O_DIRECT when direct
    int cached_fd = -1; // image disks with direct: the same file through the page cache
    bool direct = false;
    u8 *mem = nullptr;
    u64 bytes = 0;
    // Memory disks: requests may overlap, as on any disk (a write let through while an older
    // read of the same blocks is still in flight). Each 4 KiB of mem moves under the lock of
    // its stripe, so such requests see old or new data per 4 KiB instead of racing on bytes.
    // The locks are spun on: held only for one memcpy of at most 4 KiB, and rarely contended.
    static constexpr u64 kStripeBytes = 4096;
    std::atomic_flag mem_stripes[64] = {};
    bool read_only = false;
    bool request_based = true;
    // Image disks: host calls moving request data (host_transfers). Not counted by memory
    // disks: one shared counter for every request of a fast disk would cost its own figure.
    std::atomic<u64> transfers{0};
    bool use_uring = false; // image disks: io_uring wanted (the ring, and plug batches)
    struct gendisk *gd = nullptr;
    struct request_queue *q = nullptr;

    // Guards everything below it.
    std::mutex m;
    std::condition_variable cv;
    completion mode = completion::sync;
    unsigned int delay_msecs = 0;
    std::vector<disk_fault> faults;
    std::vector<disk_request> log;
    u64 log_base = 0;
    u64 next_seq = 0;
    std::deque<pending> worker_q;
    std::deque<pending> held_q;
    bool stopping = false;
    long ring_inflight = 0;

    host::Thread worker;

    vsk_uring::ring *ring = nullptr; // image disks with io_uring
    host::Thread reaper;             // its completion task
};

} // namespace host

using host::completion;
using host::disk;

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

// Every completion of these disks runs here, in atomic context.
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

// The number of bios of p before the first one a fault met: what the disk transfers.
size_t good_parts(const pending &p)
{
    size_t n = 0;

    while (n < p.parts.size() && !p.parts[n].preset)
        n++;
    return n;
}

// Completes every bio of the request in order, as blk_update_request does: the first good
// ones with status (the transfer's), the rest with their fault's status, or failed's, or the
// first fault's: a disk that fails a request at a sector fails it from there to its end.
void complete(disk *d, const pending &p, blk_status_t status, size_t good,
              blk_status_t failed = BLK_STS_OK)
{
    blk_status_t rest = failed;

    if (!rest && good < p.parts.size())
        rest = p.parts[good].preset;
    for (size_t i = 0; i < p.parts.size(); i++) {
        const part &pt = p.parts[i];

        finish(d, pt.bio, pt.seq, i < good ? status : pt.preset ? pt.preset : rest);
    }
}

// Runs fn(disk offset, offset into the range, bytes) over [off, off + len) of a memory disk, a
// stripe-locked piece at a time (one lock held at once).
template <typename Fn> void by_stripe(disk *d, u64 off, u64 len, Fn fn)
{
    u64 done = 0;

    while (done < len) {
        u64 at = off + done;
        u64 n = min_t(u64, len - done, disk::kStripeBytes - at % disk::kStripeBytes);
        std::atomic_flag &lock =
            d->mem_stripes[(at / disk::kStripeBytes) % std::size(d->mem_stripes)];

        while (lock.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
        fn(at, done, n);
        lock.clear(std::memory_order_release);
        done += n;
    }
}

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

// Calls fn(memory, bytes) for every segment of the first n bios of the request, in order.
template <typename Fn> void for_each_seg(const pending &p, size_t n, Fn fn)
{
    struct bio_vec bv;
    struct bvec_iter iter;

    for (size_t i = 0; i < n; i++)
        bio_for_each_segment(bv, p.parts[i].bio, iter) fn(bvec_data(bv), (size_t)bv.bv_len);
}

// Moves data between the first n bios' segments and the disk, in one pass.
bool rw_mem(disk *d, const pending &p, size_t n, bool write)
{
    u64 off = (u64)blk_rq_pos(&p.rq) << 9;

    for_each_seg(p, n, [&](u8 *mem, size_t len) {
        if (write)
            copy_to_mem(d, off, mem, len);
        else
            copy_from_mem(d, off, mem, len);
        off += len;
    });
    return true;
}

// calls: counts the host calls made, when given.
bool full_io(int fd, struct iovec *iov, int cnt, u64 off, size_t len, bool write,
             std::atomic<u64> *calls = nullptr)
{
    while (len) {
        int c = min_t(int, cnt, IOV_MAX); // the rest goes in the next round
        ssize_t n = write ? pwritev(fd, iov, c, (off_t)off) : preadv(fd, iov, c, (off_t)off);

        if (calls)
            calls->fetch_add(1, std::memory_order_relaxed);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        len -= (size_t)n;
        off += (u64)n;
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

// Appends a segment to iov[0..*n), joined to the last vector when it continues it in memory,
// as blk_rq_map_sg joins contiguous segments into one entry: a bio over one buffer becomes
// one vector (the host pins its pages in one go, and sends fewer segments to its device).
inline void add_iovec(struct iovec *iov, size_t *n, void *base, size_t len)
{
    if (*n && static_cast<char *>(iov[*n - 1].iov_base) + iov[*n - 1].iov_len == base) {
        iov[*n - 1].iov_len += len;
        return;
    }
    iov[(*n)++] = {base, len};
}

// The host vectors of a request's first n bios: on the stack for the few segments most
// requests have, no allocation on the hot path.
struct iov_buf {
    static constexpr size_t kStackVecs = 16;
    struct iovec stack[kStackVecs];
    std::vector<struct iovec> heap;
    size_t n = 0;

    struct iovec *data()
    {
        return heap.empty() ? stack : heap.data();
    }
    void add(void *base, size_t len)
    {
        if (heap.empty()) {
            if (n < kStackVecs || joins(base)) {
                add_iovec(stack, &n, base, len);
                return;
            }
            heap.assign(stack, stack + n);
        }
        heap.resize(n + 1);
        add_iovec(heap.data(), &n, base, len);
        heap.resize(n);
    }
    bool joins(void *base)
    {
        return static_cast<char *>(stack[n - 1].iov_base) + stack[n - 1].iov_len == base;
    }
};

void request_iovecs(const pending &p, size_t n, iov_buf *iov)
{
    for_each_seg(p, n, [iov](u8 *mem, size_t len) { iov->add(mem, len); });
}

// The bytes of the first n bios.
size_t parts_bytes(const pending &p, size_t n)
{
    size_t len = 0;

    for (size_t i = 0; i < n; i++)
        len += p.parts[i].bio->bi_iter.bi_size;
    return len;
}

// The descriptor for a transfer: the O_DIRECT one when everything is aligned for it.
int io_fd(disk *d, const struct iovec *iov, size_t n, u64 off)
{
    if (!d->direct)
        return d->fd;
    if (off & 511)
        return d->cached_fd;
    for (size_t i = 0; i < n; i++)
        if (((unsigned long)iov[i].iov_base | iov[i].iov_len) & 511)
            return d->cached_fd;
    return d->fd;
}

// The host's own access to an image disk's file.
int host_fd(disk *d)
{
    return d->direct ? d->cached_fd : d->fd;
}

// The first n bios of the request with one host call.
bool rw_file(disk *d, const pending &p, size_t n, bool write)
{
    iov_buf iov;
    u64 off = (u64)blk_rq_pos(&p.rq) << 9;

    request_iovecs(p, n, &iov);
    return full_io(io_fd(d, iov.data(), iov.n, off), iov.data(), (int)iov.n, off, parts_bytes(p, n),
                   write, &d->transfers);
}

bool zero_range(disk *d, u64 off, u64 len)
{
    if (!d->is_image) {
        by_stripe(d, off, len, [d](u64 at, u64, u64 n) { std::memset(d->mem + at, 0, n); });
        return true;
    }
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
    return !d->is_image || fdatasync(d->fd) == 0;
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

// Transfers what comes before the first fault and completes the request. failed: the host
// fails the whole request with it (no transfer).
void run(disk *d, const pending &p, blk_status_t failed = BLK_STS_OK)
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

// The status of a ring request that completed with res (bytes, or a negative errno); the
// rest of a short or retried transfer is done here, synchronously.
blk_status_t ring_status(disk *d, ring_req *r, int res)
{
    bool write = op_is_write(req_op(&r->p->rq));

    if (res < 0 && res != -EAGAIN && res != -EINTR)
        return BLK_STS_IOERR;
    size_t done = res > 0 ? (size_t)res : 0;
    if (done < r->len) {
        std::vector<struct iovec> iov = r->iov;
        size_t skip = done;
        size_t i = 0;
        while (i < iov.size() && skip >= iov[i].iov_len)
            skip -= iov[i++].iov_len;
        if (i < iov.size()) {
            iov[i].iov_base = static_cast<char *>(iov[i].iov_base) + skip;
            iov[i].iov_len -= skip;
        }
        if (!full_io(host_fd(d), iov.data() + i, (int)(iov.size() - i), r->offset + done,
                     r->len - done, write, &d->transfers))
            return BLK_STS_IOERR;
    }
    if (write && (r->p->rq.cmd_flags & REQ_FUA) && !sync_file(d))
        return BLK_STS_IOERR;
    return BLK_STS_OK;
}

void reaper_main(disk *d)
{
    for (;;) {
        void *user = nullptr;
        int res = 0;

        if (!vsk_uring::wait(d->ring, &user, &res))
            return;
        ring_req *r = static_cast<ring_req *>(user);

        if (!r)
            return; // the stop marker
        complete(d, *r->p, ring_status(d, r, res), r->p->parts.size());
        delete r->p;
        delete r;
        std::lock_guard<std::mutex> lock(d->m);
        d->ring_inflight--;
        d->cv.notify_all();
    }
}

// A ring request for all of p.
ring_req make_ring_req(pending *p)
{
    iov_buf iov;

    request_iovecs(*p, p->parts.size(), &iov);
    return ring_req{p, (u64)blk_rq_pos(&p->rq) << 9, blk_rq_bytes(&p->rq),
                    std::vector<struct iovec>(iov.data(), iov.data() + iov.n)};
}

// Queues a read or write request to the ring, which then owns it; false when the ring cannot
// take it (then the caller uses the completion task instead, and keeps p).
bool ring_submit(disk *d, pending *p)
{
    ring_req *r = new ring_req(make_ring_req(p));
    {
        std::unique_lock<std::mutex> lock(d->m);
        d->cv.wait(lock, [d] { return d->ring_inflight < (long)kRingEntries; });
        d->ring_inflight++;
    }
    if (vsk_uring::submit_rw(d->ring, io_fd(d, r->iov.data(), r->iov.size(), r->offset),
                             op_is_write(req_op(&p->rq)), r->iov.data(),
                             (unsigned int)r->iov.size(), r->offset, r)) {
        d->transfers.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    delete r;
    std::lock_guard<std::mutex> lock(d->m);
    d->ring_inflight--;
    d->cv.notify_all();
    return false;
}

bool matches(const host::disk_fault &f, struct bio *bio)
{
    if (f.op >= 0 && (unsigned)f.op != (unsigned)bio_op(bio))
        return false;
    sector_t start = bio->bi_iter.bi_sector;
    sector_t len = max_t(sector_t, bio_sectors(bio), 1);

    return start < f.sector + f.nr_sects && f.sector < start + len;
}

// A read or write that the host's io_uring may carry: no fault met, data to move.
bool ring_able(disk *d, const pending &p)
{
    unsigned int op = req_op(&p.rq);

    return good_parts(p) == p.parts.size() && (op == REQ_OP_READ || op == REQ_OP_WRITE) &&
           blk_rq_bytes(&p.rq) && !(p.rq.cmd_flags & REQ_PREFLUSH) &&
           !(d->read_only && op_is_write(op));
}

// Starts a request on the disk: held, queued to the completion task, or done now. A request
// that a plug held until its task schedules goes to the completion task (from_schedule), as
// the kernel's scheduler leaves an unplugged queue to kblockd.
void dispatch(disk *d, pending &&p, bool from_schedule)
{
    completion mode;
    unsigned int delay;

    {
        std::lock_guard<std::mutex> lock(d->m);
        mode = d->mode;
        delay = d->delay_msecs;
        p.due_msecs = delay ? now_msecs() + delay : 0;
        if (mode == completion::held) {
            d->held_q.push_back(std::move(p));
            d->cv.notify_all();
            return;
        }
        if (from_schedule) {
            d->worker_q.push_back(std::move(p));
            d->cv.notify_all();
            return;
        }
    }

    switch (mode) {
    case completion::sync:
    case completion::submitter:
        if (delay)
            sleep_msecs(delay);
        run(d, p);
        return;
    case completion::async:
        if (d->ring && ring_able(d, p)) {
            pending *pp = new pending(std::move(p));

            if (ring_submit(d, pp))
                return;
            p = std::move(*pp);
            delete pp;
        }
        [[fallthrough]];
    default: {
        std::lock_guard<std::mutex> lock(d->m);
        d->worker_q.push_back(std::move(p));
        d->cv.notify_all();
        return;
    }
    }
}

void hostdisk_queue_rq(struct request *rq, bool from_schedule)
{
    pending *p = container_of(rq, pending, rq);
    disk *d = static_cast<disk *>(rq->q->queuedata);

    dispatch(d, std::move(*p), from_schedule);
    delete p;
}

// A plug's batch on an image disk in the submitter mode: every read and write request goes to
// a ring of the flushing task's own at once, and the task reaps them itself, completing each
// bio in atomic context, as the task that waits does with polled I/O. Others (flushes,
// discards, faults) are started alone, in order, after what was batched before them has
// completed.
constexpr unsigned kBatchEntries = 128;

struct thread_ring {
    vsk_uring::ring *r = nullptr;
    bool tried = false;
    ~thread_ring()
    {
        vsk_uring::destroy(r);
    }
};
thread_local thread_ring t_ring;

vsk_uring::ring *batch_ring()
{
    if (!t_ring.tried) {
        t_ring.tried = true;
        t_ring.r = vsk_uring::create(kBatchEntries);
    }
    return t_ring.r;
}

void run_batch(disk *d, std::vector<pending *> &batch)
{
    // A batch of one (a plug's run merged into one request, say) gains nothing from the ring:
    // the task waits for it anyway, and a buffered write there would go to the host's
    // workers.
    if (batch.size() == 1) {
        run(d, *batch[0]);
        delete batch[0];
        batch.clear();
        return;
    }
    vsk_uring::ring *r = batch_ring();
    std::vector<ring_req> reqs;
    std::vector<bool> alone(batch.size(), true);
    unsigned queued = 0;

    reqs.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); i++) {
        reqs.push_back(make_ring_req(batch[i]));
        ring_req &rr = reqs.back();
        if (r && vsk_uring::queue_rw(r, io_fd(d, rr.iov.data(), rr.iov.size(), rr.offset),
                                     op_is_write(req_op(&batch[i]->rq)), rr.iov.data(),
                                     (unsigned int)rr.iov.size(), rr.offset, &rr)) {
            d->transfers.fetch_add(1, std::memory_order_relaxed);
            queued++;
            alone[i] = false;
        }
    }
    if (queued) {
        bool ok = vsk_uring::submit_and_wait(r, queued);

        BUG_ON(!ok); // the host's io_uring failed with entries queued
        for (unsigned n = 0; n < queued; n++) {
            void *user = nullptr;
            int res = 0;
            bool got = vsk_uring::wait(r, &user, &res);

            BUG_ON(!got);
            ring_req *rr = static_cast<ring_req *>(user);
            complete(d, *rr->p, ring_status(d, rr, res), rr->p->parts.size());
        }
    }
    for (size_t i = 0; i < batch.size(); i++) {
        if (alone[i])
            run(d, *batch[i]);
        delete batch[i];
    }
    batch.clear();
}

void hostdisk_queue_rqs(struct list_head *rqs, bool from_schedule)
{
    struct request *first = list_first_entry(rqs, struct request, queuelist);
    disk *d = static_cast<disk *>(first->q->queuedata);
    bool batch_it;

    {
        std::lock_guard<std::mutex> lock(d->m);
        batch_it = d->is_image && d->use_uring && d->mode == completion::submitter &&
                   !d->delay_msecs && !from_schedule;
    }
    std::vector<pending *> batch;

    while (!list_empty(rqs)) {
        struct request *rq = list_first_entry(rqs, struct request, queuelist);
        pending *p = container_of(rq, pending, rq);

        list_del_init(&rq->queuelist);
        if (batch_it && ring_able(d, *p)) {
            batch.push_back(p);
            if (batch.size() == kBatchEntries)
                run_batch(d, batch);
            continue;
        }
        if (!batch.empty())
            run_batch(d, batch);
        hostdisk_queue_rq(rq, from_schedule);
    }
    if (!batch.empty())
        run_batch(d, batch);
}

blk_qc_t hostdisk_make_request(struct request_queue *q, struct bio *bio)
{
    disk *d = static_cast<disk *>(q->queuedata);

    // Request-based: cut to the queue's limits (the rest comes back through the queue's
    // request function), then merged into a request on the task's plug, or plugged as a new
    // one, when the task has a plug.
    if (d->request_based)
        blk_queue_split(q, &bio);
    bool plugged = d->request_based && current->plug;
    struct request *into = nullptr;
    enum elv_merge how = plugged ? blk_attempt_plug_merge(q, bio, &into) : ELEVATOR_NO_MERGE;
    pending *owner = into ? container_of(into, pending, rq) : nullptr;
    part pt{bio, 0, BLK_STS_OK, {}};

    {
        std::lock_guard<std::mutex> lock(d->m);
        host::disk_request r{};

        pt.seq = d->next_seq++;
        r.seq = pt.seq;
        r.request = owner ? owner->parts.front().info.request : pt.seq;
        r.opf = bio->bi_opf;
        r.sector = bio->bi_iter.bi_sector;
        r.size = bio->bi_iter.bi_size;
        r.segments = bio_segments(bio);
        r.partno = bio->bi_partno;
        r.pid = current->pid;
        r.plugged = plugged;
        pt.info = r;
        if (d->log.size() >= kLogLimit) {
            d->log.erase(d->log.begin(), d->log.begin() + kLogLimit / 2);
            d->log_base += kLogLimit / 2;
        }
        d->log.push_back(r);
        for (auto it = d->faults.begin(); it != d->faults.end(); ++it) {
            if (!matches(*it, bio))
                continue;
            pt.preset = it->status ? it->status : BLK_STS_IOERR;
            if (it->count > 0 && --it->count == 0)
                d->faults.erase(it);
            break;
        }
    }
    if (owner) {
        if (how == ELEVATOR_BACK_MERGE)
            owner->parts.push_back(pt);
        else
            owner->parts.push_front(pt);
        return BLK_QC_T_NONE;
    }
    pending *pp = plugged ? new pending() : nullptr;
    pending local;
    pending &p = pp ? *pp : local;

    blk_rq_init_from_bio(&p.rq, q, bio);
    p.parts.push_back(pt);
    if (pp) {
        blk_queue_request(&pp->rq);
        return BLK_QC_T_NONE;
    }
    dispatch(d, std::move(p), false);
    return BLK_QC_T_NONE;
}

int setup_disk(disk *d, const host::disk_config &c)
{
    {
        std::lock_guard<std::mutex> lock(g_sd_lock);
        int index = 0;

        while (index < kSdMaxDisks && g_sd_used.count(index))
            index++;
        if (index == kSdMaxDisks)
            return -ENOSPC;
        if (g_sd_used.empty()) {
            int ret = register_blkdev(kSdMajor, "sd");
            if (ret < 0)
                return ret;
        }
        g_sd_used.insert(index);
        d->index = index;
    }
    d->q = blk_alloc_queue(GFP_KERNEL);
    d->gd = alloc_disk(kSdMinors);
    if (!d->q || !d->gd)
        return -ENOMEM;
    d->q->queuedata = d;
    d->request_based = c.request_based;
    blk_queue_make_request(d->q, hostdisk_make_request);
    if (d->request_based)
        blk_queue_request_based(d->q, hostdisk_queue_rq, hostdisk_queue_rqs);
    blk_queue_logical_block_size(d->q, (unsigned short)c.logical_block_size);
    if (c.physical_block_size)
        blk_queue_physical_block_size(d->q, c.physical_block_size);
    if (c.max_hw_sectors)
        blk_queue_max_hw_sectors(d->q, c.max_hw_sectors);
    if (c.max_segments)
        blk_queue_max_segments(d->q, (unsigned short)c.max_segments);
    if (c.max_segment_size)
        blk_queue_max_segment_size(d->q, c.max_segment_size);
    blk_queue_write_cache(d->q, c.write_cache, c.write_cache);
    if (c.discard) {
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, d->q);
        blk_queue_max_discard_sectors(d->q, UINT_MAX >> 9);
        blk_queue_max_write_zeroes_sectors(d->q, UINT_MAX >> 9);
    }
    d->gd->major = kSdMajor;
    d->gd->first_minor = d->index * kSdMinors;
    std::snprintf(d->gd->disk_name, sizeof(d->gd->disk_name), "%s", sd_name(d->index).c_str());
    static const struct block_device_operations sd_fops = {};
    d->gd->fops = &sd_fops;
    d->gd->queue = d->q;
    d->gd->private_data = d;
    if (!c.partition_scan)
        d->gd->flags |= GENHD_FL_NO_PART_SCAN;
    set_capacity(d->gd, d->bytes >> 9);
    set_disk_probe_fd(d->gd, host_fd(d));
    std::string name = "vsk_disk/" + std::string(d->gd->disk_name);
    d->worker = host::spawn_kthread(name, [d] { worker_main(d); });
    return 0;
}

void teardown(disk *d)
{
    if (d->gd && (__atomic_load_n(&d->gd->flags, __ATOMIC_ACQUIRE) & GENHD_FL_UP))
        del_gendisk(d->gd);
    if (d->q)
        blk_cleanup_queue(d->q);
    // What is still held or queued fails; requests on the ring finish first.
    std::deque<pending> left;
    {
        std::unique_lock<std::mutex> lock(d->m);
        d->cv.wait(lock, [d] { return d->ring_inflight == 0; });
        left.swap(d->held_q);
        d->stopping = true;
        d->cv.notify_all();
    }
    if (d->worker.joinable())
        d->worker.join();
    for (pending &p : d->worker_q)
        left.push_back(std::move(p));
    d->worker_q.clear();
    for (const pending &p : left)
        for (const part &pt : p.parts)
            finish(d, pt.bio, pt.seq, BLK_STS_IOERR);
    if (d->ring) {
        if (vsk_uring::submit_nop(d->ring, nullptr) && d->reaper.joinable())
            d->reaper.join();
        vsk_uring::destroy(d->ring);
    }
    if (d->gd)
        put_disk(d->gd);
    if (d->mem)
        munmap(d->mem, d->bytes);
    if (d->fd >= 0)
        close(d->fd);
    if (d->cached_fd >= 0)
        close(d->cached_fd);
    if (d->index >= 0) {
        std::lock_guard<std::mutex> lock(g_sd_lock);
        g_sd_used.erase(d->index);
        if (g_sd_used.empty())
            unregister_blkdev(kSdMajor, "sd");
    }
    delete d;
}

disk *fail(disk *d, int err, int *errp)
{
    if (errp)
        *errp = err;
    teardown(d);
    return nullptr;
}

} // namespace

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
        if (!bytes)
            bytes = ((u64)end + 511) & ~511ULL;
    }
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
    if (config.mbr_partitions.size() > 4 || (!config.mbr_partitions.empty() && bytes < 512))
        return fail(d, -EINVAL, err);
    if (!config.mbr_partitions.empty()) {
        u8 *mbr = d->mem;
        std::memset(mbr + 446, 0, 64);
        for (size_t i = 0; i < config.mbr_partitions.size(); i++) {
            u8 *e = mbr + 446 + 16 * i;
            u32 start = (u32)config.mbr_partitions[i].first;
            u32 len = (u32)config.mbr_partitions[i].second;
            const u8 chs[3] = {0xfe, 0xff, 0xff}; // beyond CHS: the LBA fields count
            std::memcpy(e + 1, chs, 3);
            e[4] = 0x83;
            std::memcpy(e + 5, chs, 3);
            for (int b = 0; b < 4; b++) {
                e[8 + b] = (u8)(start >> (8 * b));
                e[12 + b] = (u8)(len >> (8 * b));
            }
        }
        mbr[510] = 0x55;
        mbr[511] = 0xaa;
    }
    d->mode = config.mode == completion::async       ? completion::thread
              : config.mode == completion::submitter ? completion::sync
                                                     : config.mode;
    int ret = setup_disk(d, config);
    if (ret)
        return fail(d, ret, err);
    add_disk(d->gd);
    return d;
}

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
    d->bytes = config.sectors ? config.sectors << 9 : ((u64)end & ~511ULL);
    if (!d->bytes || d->bytes > (u64)end)
        return fail(d, -EINVAL, err);
    // The submitter mode by default: the bio costs what the file's own call costs, at every
    // depth (docs/platform.md, "The stand-in's disks"); async hands every bio to the completion
    // task and back.
    d->mode = config.mode == completion::sync ? completion::submitter : config.mode;
    d->use_uring = config.use_uring;
    if (config.use_uring && (d->ring = vsk_uring::create(kRingEntries)))
        d->reaper = host::spawn_kthread("vsk_uring", [d] { reaper_main(d); });
    int ret = setup_disk(d, config);
    if (ret)
        return fail(d, ret, err);
    add_disk(d->gd);
    return d;
}

void destroy_disk(disk *d)
{
    if (d) {
        might_sleep();
        teardown(d);
    }
}

struct gendisk *gendisk_of(disk *d)
{
    return d->gd;
}

dev_t devt(disk *d, int partno)
{
    return MKDEV(d->gd->major, d->gd->first_minor + partno);
}

int partition_count(disk *d)
{
    int n = 0;

    for (int i = 1; i < d->gd->minors; i++)
        n += disk_get_part(d->gd, i) != nullptr;
    return n;
}

bool partition_geometry(disk *d, int partno, sector_t *start, sector_t *nr_sects)
{
    struct hd_struct *p = disk_get_part(d->gd, partno);

    if (!p)
        return false;
    *start = p->start_sect;
    *nr_sects = part_nr_sects_read(p);
    return true;
}

bool uses_uring(disk *d)
{
    return d->ring != nullptr;
}

u64 host_transfers(disk *d)
{
    return d->transfers.load(std::memory_order_relaxed);
}

bool read_data(disk *d, u64 offset, void *buf, size_t len)
{
    if (offset > d->bytes || len > d->bytes - offset)
        return false;
    if (!d->is_image) {
        copy_from_mem(d, offset, buf, len);
        return true;
    }
    struct iovec iov = {buf, len};
    return full_io(host_fd(d), &iov, 1, offset, len, false);
}

bool write_data(disk *d, u64 offset, const void *buf, size_t len)
{
    if (offset > d->bytes || len > d->bytes - offset)
        return false;
    if (!d->is_image) {
        copy_to_mem(d, offset, buf, len);
        return true;
    }
    struct iovec iov = {const_cast<void *>(buf), len};
    return full_io(host_fd(d), &iov, 1, offset, len, true);
}

void add_fault(disk *d, const disk_fault &fault)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults.push_back(fault);
}

void clear_faults(disk *d)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->faults.clear();
}

void set_delay(disk *d, unsigned int msecs)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->delay_msecs = msecs;
}

void set_completion(disk *d, completion mode)
{
    std::lock_guard<std::mutex> lock(d->m);
    if (mode == completion::async && !d->is_image)
        mode = completion::thread;
    if (mode == completion::submitter && !d->is_image)
        mode = completion::sync;
    d->mode = mode;
}

std::vector<disk_request> log(disk *d)
{
    std::lock_guard<std::mutex> lock(d->m);
    return d->log;
}

void clear_log(disk *d)
{
    std::lock_guard<std::mutex> lock(d->m);
    d->log.clear();
    d->log_base = d->next_seq;
}

// Held requests hold one bio or several merged: the host sees bios (one entry each, as in
// the log); releasing any bio of a request releases the request.
std::vector<disk_request> held(disk *d)
{
    std::lock_guard<std::mutex> lock(d->m);
    std::vector<disk_request> out;

    for (const pending &p : d->held_q)
        for (const part &pt : p.parts)
            out.push_back(pt.info);
    return out;
}

static size_t held_bios_locked(disk *d)
{
    size_t n = 0;

    for (const pending &p : d->held_q)
        n += p.parts.size();
    return n;
}

bool wait_held(disk *d, size_t n, unsigned int timeout_msecs)
{
    u64 deadline = now_msecs() + timeout_msecs;
    std::unique_lock<std::mutex> lock(d->m);

    while (held_bios_locked(d) < n) {
        if (now_msecs() >= deadline)
            return false;
        d->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

// Completes the held request holding bio seq; returns its bios (0 when none is held).
static size_t complete_held_request(disk *d, u64 seq, blk_status_t status)
{
    pending p;
    {
        std::lock_guard<std::mutex> lock(d->m);
        auto it = d->held_q.begin();
        auto has = [seq](const pending &h) {
            for (const part &pt : h.parts)
                if (pt.seq == seq)
                    return true;
            return false;
        };
        while (it != d->held_q.end() && !has(*it))
            ++it;
        if (it == d->held_q.end())
            return 0;
        p = std::move(*it);
        d->held_q.erase(it);
    }
    run(d, p, status);
    return p.parts.size();
}

bool complete_held(disk *d, u64 seq, blk_status_t status)
{
    return complete_held_request(d, seq, status) != 0;
}

// Only what is held on entry: a completion runs the submitter's code here, and what that
// code submits (a write let go behind its copy, say) may arrive at any point of the loop, so
// completing it too would make the count depend on timing.
size_t complete_all_held(disk *d, blk_status_t status)
{
    std::vector<u64> seqs;
    size_t n = 0;

    {
        std::lock_guard<std::mutex> lock(d->m);
        for (const pending &p : d->held_q)
            seqs.push_back(p.parts.front().seq);
    }
    for (u64 seq : seqs)
        n += complete_held_request(d, seq, status);
    return n;
}

} // namespace host
