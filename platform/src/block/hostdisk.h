// The stand-in's disks (host/disk.h), private to their sources: the disk, its requests, and
// what the sources share. Which file holds what: docs/platform.md, "The stand-in's disks".
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include <host/disk.h>
#include <host/task.h>
#include <linux/bio.h>
#include <linux/blkdev.h>

#include "internal.h"
#include "uring.h"

namespace vsk_hostdisk
{

constexpr unsigned kRingEntries = 128; // a disk's ring (the async mode)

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

// One io_uring request: the request and the vectors that must live until it completes.
struct ring_req {
    pending *p;
    u64 offset;
    size_t len;
    std::vector<struct iovec> iov;
};

} // namespace vsk_hostdisk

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
    std::deque<vsk_hostdisk::pending> worker_q;
    std::deque<vsk_hostdisk::pending> held_q;
    bool stopping = false;
    long ring_inflight = 0;

    host::Thread worker;

    vsk_uring::ring *ring = nullptr; // image disks with io_uring
    host::Thread reaper;             // its completion task
};

} // namespace host

namespace vsk_hostdisk
{

using host::completion;
using host::disk;

// ---- completion (hostdisk_complete.cpp)

// Every completion of these disks runs here, in atomic context.
void finish(disk *d, struct bio *bio, u64 seq, blk_status_t status);
// The number of bios of p before the first one a fault met: what the disk transfers.
size_t good_parts(const pending &p);
// Completes every bio of the request in order, as blk_update_request does: the first good
// ones with status (the transfer's), the rest with their fault's status, or failed's, or the
// first fault's: a disk that fails a request at a sector fails it from there to its end.
void complete(disk *d, const pending &p, blk_status_t status, size_t good,
              blk_status_t failed = BLK_STS_OK);
// Transfers what comes before the first fault and completes the request. failed: the host
// fails the whole request with it (no transfer).
void run(disk *d, const pending &p, blk_status_t failed = BLK_STS_OK);
// The completion task: runs the requests queued to it, in order.
void worker_main(disk *d);

// ---- data of both kinds

// Calls fn(memory, bytes) for every segment of the first n bios of the request, in order.
template <typename Fn> void for_each_seg(const pending &p, size_t n, Fn fn)
{
    struct bio_vec bv;
    struct bvec_iter iter;

    for (size_t i = 0; i < n; i++)
        bio_for_each_segment(bv, p.parts[i].bio, iter)
            fn(vsk_block::bvec_data(bv), (size_t)bv.bv_len);
}

// ---- memory disks (hostdisk_memory.cpp)

void copy_to_mem(disk *d, u64 off, const void *buf, u64 len);
void copy_from_mem(disk *d, u64 off, void *buf, u64 len);
// Moves data between the first n bios' segments and the disk, in one pass.
bool rw_mem(disk *d, const pending &p, size_t n, bool write);
void zero_mem(disk *d, u64 off, u64 len);

// ---- image disks (hostdisk_image.cpp)

// calls: counts the host calls made, when given.
bool full_io(int fd, struct iovec *iov, int cnt, u64 off, size_t len, bool write,
             std::atomic<u64> *calls = nullptr);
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

void request_iovecs(const pending &p, size_t n, iov_buf *iov);
// The bytes of the first n bios.
size_t parts_bytes(const pending &p, size_t n);
// The descriptor for a transfer: the O_DIRECT one when everything is aligned for it.
int io_fd(disk *d, const struct iovec *iov, size_t n, u64 off);
// The host's own access to an image disk's file.
int host_fd(disk *d);
// The first n bios of the request with one host call.
bool rw_file(disk *d, const pending &p, size_t n, bool write);
bool zero_file(disk *d, u64 off, u64 len);
bool sync_file(disk *d);

// ---- the host's io_uring (hostdisk_ring.cpp)

constexpr unsigned kBatchEntries = 128; // requests of a plug's batch on one ring

// The completion task of a disk's ring.
void reaper_main(disk *d);
// Queues a read or write request to the ring, which then owns it; false when the ring cannot
// take it (then the caller uses the completion task instead, and keeps p).
bool ring_submit(disk *d, pending *p);
// A read or write that the host's io_uring may carry: no fault met, data to move.
bool ring_able(disk *d, const pending &p);
// Transfers a plug's batch of read and write requests in the submitter mode, and empties it.
void run_batch(disk *d, std::vector<pending *> &batch);

// ---- submission (hostdisk_submit.cpp)

void hostdisk_queue_rq(struct request *rq, bool from_schedule);
void hostdisk_queue_rqs(struct list_head *rqs, bool from_schedule);
blk_qc_t hostdisk_make_request(struct request_queue *q, struct bio *bio);

// ---- set-up (hostdisk_setup.cpp)

// The queue and gendisk of a disk whose data is ready, and its completion task.
int setup_disk(disk *d, const host::disk_config &c);
// Undoes what was set up, failing what is still held or queued, and frees d.
void teardown(disk *d);
// Tears d down and returns null, err in *errp when given.
disk *fail(disk *d, int err, int *errp);

} // namespace vsk_hostdisk
