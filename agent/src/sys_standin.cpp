// The seam over the stand-in's system-call layer.
#include "agent/standin.h"

#include <cerrno>
#include <unistd.h>

#include <linux/fcntl.h>
#include <linux/kdev_t.h>
#include <linux/sched.h>
#include <host/devnode.h>
#include <host/syscall.h>
#include <host/task.h>
#include <host/usermem.h>

namespace agent
{
namespace
{

// Provides the agent's system calls over the sys and host layers, so the code above the seam runs
// unchanged. Addresses from map belong to that layer's user memory and pass through view before
// the agent dereferences them. Errors are read from the layer's errno, so the calls that bypass
// sys, mknod and unlink, store theirs there.
int open_flags(open_mode mode)
{
    switch (mode) {
    case open_mode::read:
        return O_RDONLY;
    case open_mode::read_write:
        return O_RDWR;
    case open_mode::create_trunc:
        return O_RDWR | O_CREAT | O_TRUNC;
    }
    return O_RDONLY;
}

class standin_thread : public thread
{
  public:
    explicit standin_thread(host::Thread t) : t_(std::move(t)) {}
    ~standin_thread() override
    {
        // Dropping the handle waits for the thread, so a caller that must not wait has to release
        // it instead.
        join();
    }
    void join() override
    {
        if (t_.joinable())
            t_.join();
    }

  private:
    host::Thread t_;
};

class standin : public syscalls
{
  public:
    int open(const std::string &path, open_mode mode) override
    {
        return sys::open(path.c_str(), open_flags(mode), 0600);
    }
    int close(int fd) override
    {
        return sys::close(fd);
    }
    int ioctl(int fd, unsigned long request, uaddr arg) override
    {
        return sys::ioctl(fd, request, (unsigned long)arg);
    }
    long read(int fd, uaddr buf, std::size_t count) override
    {
        return (long)sys::read(fd, (unsigned long)buf, count);
    }
    long pread(int fd, uaddr buf, std::size_t count, std::int64_t offset) override
    {
        return (long)sys::pread(fd, (unsigned long)buf, count, (loff_t)offset);
    }
    int mknod(const std::string &path, bool block, unsigned major, unsigned minor) override
    {
        int ret = host::mknod(path, block ? host::node_type::blk : host::node_type::chr,
                              MKDEV(major, minor));
        // host::mknod returns a negated error code, while callers expect -1 and an errno. For
        // example, -EEXIST becomes -1 with EEXIST stored, which session::open_snapshot accepts as
        // a node already present.
        if (ret < 0) {
            sys::set_errno(-ret);
            return -1;
        }
        return 0;
    }
    int unlink(const std::string &path) override
    {
        // Files the stand-in opens by path are the host's own files; nodes are its own.
        if (host::node_lookup(path)) {
            // Nodes are looked up first, so if a path names both a node and a host file, only the
            // node goes.
            host::unlink_node(path);
            return 0;
        }
        if (::unlink(path.c_str()) < 0) {
            // The host's unlink sets the C library's errno, but last_error reads the layer's, so
            // the value is copied across.
            sys::set_errno(errno);
            return -1;
        }
        return 0;
    }
    uaddr map(std::size_t len) override
    {
        unsigned long addr =
            sys::mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The address comes back as an integer; unconverted, the all-ones failure value would pass
        // for a valid mapping.
        if (addr == (unsigned long)MAP_FAILED)
            return 0;
        return addr;
    }
    int unmap(uaddr addr, std::size_t len) override
    {
        return sys::munmap((unsigned long)addr, len);
    }
    void *view(uaddr addr, std::size_t len) override
    {
        // A layer address is not a pointer the agent can use, so the layer translates it for the
        // given length.
        return host::user_host_ptr((unsigned long)addr, len);
    }
    std::unique_ptr<thread> start_thread(const std::string &name, std::function<void()> fn) override
    {
        // The thread is spawned from current, the calling task, and its name is passed whole.
        host::Thread t = host::spawn_thread(current, name, std::move(fn));
        // A failed start gives null, not an exception; session::finish_stop checks for that before
        // joining.
        if (!t.joinable())
            return nullptr;
        return std::make_unique<standin_thread>(std::move(t));
    }
    int last_error() override
    {
        return sys::get_errno();
    }
};

} // namespace

std::unique_ptr<syscalls> standin_syscalls()
{
    return std::make_unique<standin>();
}

} // namespace agent
