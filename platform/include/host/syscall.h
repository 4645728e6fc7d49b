// The system-call layer: what a process (the agent, a tool, a test acting as one) calls to
// use device nodes and files. Each call runs in the calling task, so a driver operation
// sees current as the calling thread and reaches its process's descriptor table and
// address space. Buffers and ioctl arguments are user addresses of that address space
// (host/usermem.h).
//
// Results follow the C library: -1 with the calling thread's errno set to the error's
// magnitude (so an ioctl that returns -255 gives -1 and errno 255), anything else
// unchanged. Kernel-internal restart codes (-ERESTARTSYS and its relatives) reach the
// caller as EINTR. errno is per thread and left alone by successful calls.
//
// open(path) opens a device node (host/devnode.h); a path that is no node opens the host
// file of that name with the default host-file operations (host/files.h). close runs the
// file's flush, then drops the descriptor's reference (the last one runs release).
// read/write/pread/pwrite/lseek/fsync/fallocate go through the generic checks of
// linux/fs.h. poll waits on the wait queues the files' poll operations name, up to the
// timeout (milliseconds of stand-in time; negative: no limit), or until a signal
// (EINTR). mmap with MAP_ANONYMOUS maps zeroed memory; on a file it reserves the range,
// calls the file's mmap and returns the start (MAP_FAILED on error).
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <linux/types.h>

namespace sys
{

int open(const char *path, int flags, umode_t mode = 0);
int close(int fd);
ssize_t read(int fd, unsigned long buf, size_t count);
ssize_t write(int fd, unsigned long buf, size_t count);
ssize_t pread(int fd, unsigned long buf, size_t count, loff_t offset);
ssize_t pwrite(int fd, unsigned long buf, size_t count, loff_t offset);
loff_t lseek(int fd, loff_t offset, int whence);
int fsync(int fd);
int fdatasync(int fd);
int fallocate(int fd, int mode, loff_t offset, loff_t len);
int ioctl(int fd, unsigned long request, unsigned long arg);
int poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
unsigned long mmap(unsigned long addr, size_t length, int prot, int flags, int fd, loff_t offset);
int munmap(unsigned long addr, size_t length);

// The calling thread's errno.
int get_errno();
void set_errno(int value);

} // namespace sys
