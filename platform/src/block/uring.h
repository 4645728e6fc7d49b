// A small io_uring wrapper. Free of linux/ headers: liburing includes the host's
// <linux/...> headers, which the stand-in's include directory would shadow, so its unit is
// built without that directory.
#pragma once

#include <sys/uio.h>

namespace vsk_uring
{

struct ring;

// A ring of entries submissions, or null when io_uring is not available here.
ring *create(unsigned int entries);
void destroy(ring *r);
// Queues one readv or writev and submits it (safe from several threads). False when the
// ring refused it.
bool submit_rw(ring *r, int fd, bool write, const struct iovec *iov, unsigned int n,
               unsigned long long offset, void *user);
bool submit_nop(ring *r, void *user);
// Waits for the next completion (one thread only): its user pointer and result (bytes or
// a negative errno). False when waiting failed.
bool wait(ring *r, void **user, int *res);

// Batches, for a ring that one thread owns: queue readv/writev entries without submitting
// them (false when the ring is full), then submit everything queued and wait until at least
// wait_nr have completed (false on failure); completions are then taken with wait.
bool queue_rw(ring *r, int fd, bool write, const struct iovec *iov, unsigned int n,
              unsigned long long offset, void *user);
bool submit_and_wait(ring *r, unsigned int wait_nr);

} // namespace vsk_uring
