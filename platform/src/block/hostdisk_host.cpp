// The stand-in's disks: the host's controls (direct data access, faults, delays, completion
// modes, the log, held requests).
#include <chrono>

#include "hostdisk.h"

using namespace vsk_block;
using namespace vsk_hostdisk;

namespace host
{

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
