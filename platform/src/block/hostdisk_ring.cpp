// The stand-in's image disks on the host's io_uring: the async mode's ring and its completion
// task, and a plug's batch in the submitter mode on a ring of the flushing task's own.
#include <cerrno>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace
{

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

// A ring request for all of p.
ring_req make_ring_req(pending *p)
{
    iov_buf iov;

    request_iovecs(*p, p->parts.size(), &iov);
    return ring_req{p, (u64)blk_rq_pos(&p->rq) << 9, blk_rq_bytes(&p->rq),
                    std::vector<struct iovec>(iov.data(), iov.data() + iov.n)};
}

// The flushing task's own ring for its plug's batches, made at its first batch.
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

} // namespace

namespace vsk_hostdisk
{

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

bool ring_able(disk *d, const pending &p)
{
    unsigned int op = req_op(&p.rq);

    return good_parts(p) == p.parts.size() && (op == REQ_OP_READ || op == REQ_OP_WRITE) &&
           blk_rq_bytes(&p.rq) && !(p.rq.cmd_flags & REQ_PREFLUSH) &&
           !(d->read_only && op_is_write(op));
}

// A plug's batch on an image disk in the submitter mode: every read and write request goes to
// a ring of the flushing task's own at once, and the task reaps them itself, completing each
// bio in atomic context, as the task that waits does with polled I/O. Others (flushes,
// discards, faults) are started alone, in order, after what was batched before them has
// completed.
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

} // namespace vsk_hostdisk
