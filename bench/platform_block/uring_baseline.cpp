// See uring_baseline.h.
#include "uring_baseline.h"

#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#ifdef VSK_BENCH_HAVE_URING
#include <liburing.h>
#endif

namespace vsk_bench
{

// Times random block I/O through one io_uring ring, with a buffer and a slot number for each
// request in flight. The first batch fills the slots, then each good completion hands its slot to
// the next request until count is reached. The first failure stops refilling and turns the result
// into -1.
double uring_random_io(int fd, bool write, size_t bytes, unsigned depth, unsigned long long span,
                       unsigned long count)
{
#ifdef VSK_BENCH_HAVE_URING
    struct io_uring ring;

    if (io_uring_queue_init(depth, &ring, 0) != 0)
        return -1;
    std::vector<void *> bufs(depth);
    for (auto &b : bufs) {
        b = std::aligned_alloc(4096, bytes);
        if (!b)
            return -1;
    }
    // The fixed seed gives repeated runs with equal arguments the same offset sequence.
    std::mt19937_64 rng(42);
    // Must not be zero, since offsets are taken modulo it. A span of 1048576 with 4096-byte blocks
    // gives 256 blocks, the last at offset 1044480.
    const unsigned long long blocks = span / bytes;
    unsigned long submitted = 0, completed = 0;
    bool failed = false;
    auto queue_one = [&](unsigned slot) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&ring);
        unsigned long long off = (rng() % blocks) * bytes;
        if (write)
            io_uring_prep_write(sqe, fd, bufs[slot], (unsigned)bytes, off);
        else
            io_uring_prep_read(sqe, fd, bufs[slot], (unsigned)bytes, off);
        io_uring_sqe_set_data(sqe, (void *)(unsigned long)slot);
        submitted++;
    };
    auto start = std::chrono::steady_clock::now();
    // With depth 32 and count 10, only 10 requests are queued.
    for (unsigned i = 0; i < depth && submitted < count; i++)
        queue_one(i);
    io_uring_submit(&ring);
    while (completed < count) {
        struct io_uring_cqe *cqe;
        if (io_uring_wait_cqe(&ring, &cqe) != 0) {
            failed = true;
            break;
        }
        // Read the slot before the entry is marked seen, because the kernel may then reuse it.
        unsigned slot = (unsigned)(unsigned long)io_uring_cqe_get_data(cqe);
        // A short transfer counts as a failure, as does a negative error code.
        if (cqe->res != (int)bytes)
            failed = true;
        io_uring_cqe_seen(&ring, cqe);
        completed++;
        if (failed)
            break;
        if (submitted < count) {
            queue_one(slot);
            io_uring_submit(&ring);
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Whatever is still in flight after a failure is reaped before the buffers go.
    while (completed < submitted) {
        struct io_uring_cqe *cqe;
        if (io_uring_wait_cqe(&ring, &cqe) != 0)
            break;
        io_uring_cqe_seen(&ring, cqe);
        completed++;
    }
    io_uring_queue_exit(&ring);
    for (void *b : bufs)
        std::free(b);
    return failed ? -1 : secs;
#else
    (void)fd;
    (void)write;
    (void)bytes;
    (void)depth;
    (void)span;
    (void)count;
    return -1;
#endif
}

} // namespace vsk_bench
