// Without liburing: no ring, so image disks use their completion task with preadv/pwritev.
#include "uring.h"

namespace vsk_uring
{

ring *create(unsigned int)
{
    return nullptr;
}
void destroy(ring *) {}
bool submit_rw(ring *, int, bool, const struct iovec *, unsigned int, unsigned long long, void *)
{
    return false;
}
bool submit_nop(ring *, void *)
{
    return false;
}
bool wait(ring *, void **, int *)
{
    return false;
}
bool queue_rw(ring *, int, bool, const struct iovec *, unsigned int, unsigned long long, void *)
{
    return false;
}
bool submit_and_wait(ring *, unsigned int)
{
    return false;
}

} // namespace vsk_uring
