// A baseline for the block bench, in the manner of fio's io_uring engine: one thread keeps
// `depth` reads or writes of `bytes` each in flight on a file descriptor (O_DIRECT in the
// bench), at random block offsets below `span`, until `count` have completed. Built without
// the stand-in's headers (liburing includes the system's linux/ headers). Returns the seconds
// taken, or a negative value when io_uring is not available or an I/O failed.
#pragma once

#include <cstddef>

namespace vsk_bench
{
double uring_random_io(int fd, bool write, size_t bytes, unsigned depth, unsigned long long span,
                       unsigned long count);
} // namespace vsk_bench
