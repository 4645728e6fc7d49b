// The io_uring wrapper (see uring.h).
#include "uring.h"

#include <cerrno>
#include <mutex>

#include <liburing.h>

namespace vsk_uring
{

struct ring {
    struct io_uring uring;
    std::mutex sq_lock; // the submission queue
};

ring *create(unsigned int entries)
{
    ring *r = new ring();

    if (io_uring_queue_init(entries, &r->uring, 0) != 0) {
        delete r;
        return nullptr;
    }
    return r;
}

void destroy(ring *r)
{
    if (!r)
        return;
    io_uring_queue_exit(&r->uring);
    delete r;
}

bool submit_rw(ring *r, int fd, bool write, const struct iovec *iov, unsigned int n,
               unsigned long long offset, void *user)
{
    std::lock_guard<std::mutex> lock(r->sq_lock);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&r->uring);

    if (!sqe)
        return false;
    if (write)
        io_uring_prep_writev(sqe, fd, iov, n, offset);
    else
        io_uring_prep_readv(sqe, fd, iov, n, offset);
    io_uring_sqe_set_data(sqe, user);
    return io_uring_submit(&r->uring) >= 1;
}

bool queue_rw(ring *r, int fd, bool write, const struct iovec *iov, unsigned int n,
              unsigned long long offset, void *user)
{
    std::lock_guard<std::mutex> lock(r->sq_lock);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&r->uring);

    if (!sqe)
        return false;
    if (write)
        io_uring_prep_writev(sqe, fd, iov, n, offset);
    else
        io_uring_prep_readv(sqe, fd, iov, n, offset);
    io_uring_sqe_set_data(sqe, user);
    return true;
}

bool submit_and_wait(ring *r, unsigned int wait_nr)
{
    int ret;

    std::lock_guard<std::mutex> lock(r->sq_lock);
    do {
        ret = io_uring_submit_and_wait(&r->uring, wait_nr);
    } while (ret == -EINTR);
    return ret >= 0;
}

bool submit_nop(ring *r, void *user)
{
    std::lock_guard<std::mutex> lock(r->sq_lock);
    struct io_uring_sqe *sqe = io_uring_get_sqe(&r->uring);

    if (!sqe)
        return false;
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data(sqe, user);
    return io_uring_submit(&r->uring) >= 1;
}

bool wait(ring *r, void **user, int *res)
{
    struct io_uring_cqe *cqe = nullptr;
    int ret;

    do {
        ret = io_uring_wait_cqe(&r->uring, &cqe);
    } while (ret == -EINTR);
    if (ret < 0)
        return false;
    *user = io_uring_cqe_get_data(cqe);
    *res = cqe->res;
    io_uring_cqe_seen(&r->uring, cqe);
    // The submission was made under sq_lock; taking it here orders everything the submitter
    // did before it (the request, the bio) before what the caller does now, for every
    // checker: the ring's memory, written by the kernel, is invisible to the thread
    // sanitizer.
    std::lock_guard<std::mutex> lock(r->sq_lock);
    return true;
}

} // namespace vsk_uring
