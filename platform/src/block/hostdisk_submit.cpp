// The stand-in's disks: the request function (the log, faults, merging on the plug) and the
// start of a request in the disk's completion mode.
#include <linux/sched.h>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace
{

constexpr size_t kLogLimit = 1 << 16; // requests the log keeps (the latest ones)

bool matches(const host::disk_fault &f, struct bio *bio)
{
    if (f.op >= 0 && (unsigned)f.op != (unsigned)bio_op(bio))
        return false;
    sector_t start = bio->bi_iter.bi_sector;
    sector_t len = max_t(sector_t, bio_sectors(bio), 1);

    return start < f.sector + f.nr_sects && f.sector < start + len;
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

} // namespace

namespace vsk_hostdisk
{

void hostdisk_queue_rq(struct request *rq, bool from_schedule)
{
    pending *p = container_of(rq, pending, rq);
    disk *d = static_cast<disk *>(rq->q->queuedata);

    dispatch(d, std::move(*p), from_schedule);
    delete p;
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

} // namespace vsk_hostdisk
