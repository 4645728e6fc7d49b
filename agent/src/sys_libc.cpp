// The seam over the host's C library: what the agent uses on a real kernel.
#include "agent/sys.h"

#include <cerrno>
#include <pthread.h>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace agent
{
namespace
{

// Carries out the agent's system calls through the C library and keeps the errno of a failure per
// thread. Most calls pass their result through keep, and last_error hands the saved value back to
// the same thread. A success does not clear it, so it has meaning only right after a failed call.
thread_local int t_error;

// Saves errno at once, before later library calls can overwrite it. The test is for a negative
// result, so mmap, which fails with MAP_FAILED, needs its own handling.
template <class T> T keep(T ret)
{
    if (ret < 0)
        t_error = errno;
    return ret;
}

int open_flags(open_mode mode)
{
    switch (mode) {
    case open_mode::read:
        return O_RDONLY | O_CLOEXEC;
    case open_mode::read_write:
        return O_RDWR | O_CLOEXEC;
    case open_mode::create_trunc:
        // O_TRUNC empties a file that already exists; the 0600 given by open applies only when the
        // file is created.
        return O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
    }
    return O_RDONLY | O_CLOEXEC;
}

class libc_thread : public thread
{
  public:
    explicit libc_thread(std::thread t) : t_(std::move(t)) {}
    ~libc_thread() override
    {
        // Destroying a joinable std::thread would terminate the process. The join can block, which
        // is why session releases the handle when its I/O thread may stay in the driver.
        join();
    }
    void join() override
    {
        if (t_.joinable())
            t_.join();
    }

  private:
    std::thread t_;
};

class libc : public syscalls
{
  public:
    int open(const std::string &path, open_mode mode) override
    {
        return keep(::open(path.c_str(), open_flags(mode), 0600));
    }
    int close(int fd) override
    {
        return keep(::close(fd));
    }
    int ioctl(int fd, unsigned long request, uaddr arg) override
    {
        return keep(::ioctl(fd, request, reinterpret_cast<void *>(arg)));
    }
    long read(int fd, uaddr buf, std::size_t count) override
    {
        return keep((long)::read(fd, reinterpret_cast<void *>(buf), count));
    }
    long pread(int fd, uaddr buf, std::size_t count, std::int64_t offset) override
    {
        return keep((long)::pread(fd, reinterpret_cast<void *>(buf), count, (off_t)offset));
    }
    int mknod(const std::string &path, bool block, unsigned major, unsigned minor) override
    {
        mode_t type = block ? S_IFBLK : S_IFCHR;
        return keep(::mknod(path.c_str(), type | 0600, makedev(major, minor)));
    }
    int unlink(const std::string &path) override
    {
        return keep(::unlink(path.c_str()));
    }
    uaddr map(std::size_t len) override
    {
        void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // MAP_FAILED is all ones, not null, so it becomes the zero that mapping tests for, with
        // errno saved by hand.
        if (p == MAP_FAILED) {
            t_error = errno;
            return 0;
        }
        return reinterpret_cast<uaddr>(p);
    }
    int unmap(uaddr addr, std::size_t len) override
    {
        return keep(::munmap(reinterpret_cast<void *>(addr), len));
    }
    void *view(uaddr addr, std::size_t len) override
    {
        (void)len;
        // Addresses here already belong to the agent's own process, so no translation is needed.
        return reinterpret_cast<void *>(addr);
    }
    std::unique_ptr<thread> start_thread(const std::string &name, std::function<void()> fn) override
    {
        // Linux thread names hold 15 characters.
        std::string cut = name.substr(0, 15);
        // When no thread can be created, this constructor throws; the caller never gets null. An
        // exception that escapes fn ends the process.
        std::thread t([cut, fn = std::move(fn)] {
            // A longer name would be refused, not shortened. The prefix "tlm_io/" takes 7
            // characters, leaving 8 for the digits of a session id.
            pthread_setname_np(pthread_self(), cut.c_str());
            fn();
        });
        return std::make_unique<libc_thread>(std::move(t));
    }
    int last_error() override
    {
        return t_error;
    }
};

} // namespace

std::unique_ptr<syscalls> libc_syscalls()
{
    return std::make_unique<libc>();
}

} // namespace agent
