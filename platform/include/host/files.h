// Host API: host regular files opened into a process, their operations and injected faults.
//
// A host file is a real file of the host's file system, opened by path. The struct file
// the stand-in makes for it offers the operations the test chooses (read/write, or only
// read_iter/write_iter, or both; fallocate or not; llseek and fsync always), and its reads
// and writes take user addresses of the opening process and go through the user-memory
// check (-EFAULT when the buffer is not wholly mapped with the needed access; nothing of
// the file changes then).
//
// Faults, settable at open and changed later:
// - space_limit: the file system is full at this offset. A write or fallocate that starts
//   at or past it fails with -ENOSPC; a write that starts before it is cut short at it
//   (a partial write, as a file system reports it), and the next write gets -ENOSPC.
// - io_errors: byte ranges on which reads and/or writes fail with -EIO (a transfer or
//   fallocate that touches the range fails whole, nothing transferred).
// - short_max: every read and write moves at most this many bytes (0: no limit).
// - fallocate_error / fsync_error: a negative errno these operations return instead.
// - no_zero_range: the host file system is taken to have no FALLOC_FL_ZERO_RANGE, so zeroing
//   writes zeros, as it does where the host's says -EOPNOTSUPP.
// Every operation is recorded in the file's trace (op, offset, length, result) so that tests
// can assert which file I/O an operation caused.
//
// fallocate honours mode 0 (extend), FALLOC_FL_KEEP_SIZE, FALLOC_FL_ZERO_RANGE (the range
// reads as zeros; extends the file unless KEEP_SIZE; done by the host file system's own
// ZERO_RANGE, which writes no data, or by writing zeros where it has none) and
// FALLOC_FL_PUNCH_HOLE|KEEP_SIZE (zeros written within the current size); other modes get
// -EOPNOTSUPP.
#pragma once

#include <string>
#include <vector>
#include <linux/fs.h>

namespace host
{

enum class file_ops {
    rw,   // read and write
    iter, // read_iter and write_iter only
    both, // all four
};

struct io_error_range {
    loff_t start;
    loff_t len;
    bool on_read = true;
    bool on_write = true;
};

struct file_faults {
    loff_t space_limit = -1; // -1: no limit
    std::vector<io_error_range> io_errors;
    size_t short_max = 0;
    int fallocate_error = 0;
    int fsync_error = 0;
    bool no_zero_range = false; // the host file system refuses FALLOC_FL_ZERO_RANGE
};

struct file_options {
    file_ops ops = file_ops::rw;
    bool fallocate = true;
    file_faults faults;
};

struct file_io {
    enum op_kind { read, write, fallocate, fsync } op;
    loff_t pos;
    size_t len;
    long result;
    int mode; // fallocate's mode, else 0
    bool operator==(const file_io &) const = default;
};

// Opens path with the open flags (O_RDONLY/O_WRONLY/O_RDWR, O_CREAT, O_TRUNC, O_APPEND, ...)
// and installs it in the calling task's process; the descriptor, or a negative errno
// (-EMFILE, the host's open error, ...).
int file_open(const std::string &path, int flags, const file_options &opts = {},
              umode_t mode = 0600);
// The same without a descriptor: the file with one reference (drop it with fput), or an
// ERR_PTR.
struct file *file_open_file(const std::string &path, int flags, const file_options &opts = {},
                            umode_t mode = 0600);

bool is_host_file(const struct file *f);
// Replaces the faults of a host file (-EINVAL for another kind of file).
int file_set_faults(struct file *f, const file_faults &faults);
// The same for a descriptor of the calling task's process (-EBADF when not open).
int file_set_faults_fd(int fd, const file_faults &faults);
// The recorded operations, oldest first; file_trace_clear forgets them.
std::vector<file_io> file_trace(struct file *f);
void file_trace_clear(struct file *f);

// Descriptor-table helpers for tests: the file behind a descriptor of the calling task's
// process without taking a reference (valid while the descriptor stays open), and the
// number of open descriptors.
struct file *fd_peek(int fd);
int open_fd_count(task_struct *proc = nullptr);

} // namespace host
