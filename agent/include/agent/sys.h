// The agent's seam to the system: the few system calls it makes, behind one interface.
//
// Two implementations: libc_syscalls() (the host's C library, for a real kernel) and
// standin_syscalls() (agent/standin.h: the stand-in's system-call layer, used by the tool
// and every test). Nothing else of the agent touches the system.
//
// Memory passed to the system is named by its address in the calling process (uaddr): with
// libc that is an ordinary pointer, in the stand-in an address of the calling process's
// simulated address space. map() gives zeroed read-write memory, view() the process's own
// pointer to it, so the agent can fill payloads and read replies either way.
//
// Results follow the C library: -1 (or 0 for map) with the calling thread's error number
// in last_error(). Every call runs in the calling thread, which for the stand-in must be a
// task of the agent's process; start_thread() starts another thread of that process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace agent
{

using uaddr = std::uint64_t;

enum class open_mode {
    read,         // O_RDONLY
    read_write,   // O_RDWR
    create_trunc, // O_RDWR | O_CREAT | O_TRUNC, mode 0600
};

// A started thread; join() waits for its function to return (idempotent). The destructor
// joins.
class thread
{
  public:
    virtual ~thread() = default;
    virtual void join() = 0;
};

class syscalls
{
  public:
    virtual ~syscalls() = default;

    virtual int open(const std::string &path, open_mode mode) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, uaddr arg) = 0;
    virtual long read(int fd, uaddr buf, std::size_t count) = 0;
    virtual long pread(int fd, uaddr buf, std::size_t count, std::int64_t offset) = 0;
    // Creates a device node (block or character) for major:minor; 0 or -1.
    virtual int mknod(const std::string &path, bool block, unsigned major, unsigned minor) = 0;
    // Removes a file (the backing file after its session); 0 or -1.
    virtual int unlink(const std::string &path) = 0;
    // Anonymous zeroed read-write memory of len bytes in the calling process; 0 on failure.
    virtual uaddr map(std::size_t len) = 0;
    virtual int unmap(uaddr addr, std::size_t len) = 0;
    // The calling process's own pointer to [addr, addr + len) of a mapping; null when the
    // range is not inside one mapping.
    virtual void *view(uaddr addr, std::size_t len) = 0;
    // Starts fn in a new thread of the calling process, named name (cut to the system's
    // length); null when no thread could be started.
    virtual std::unique_ptr<thread> start_thread(const std::string &name,
                                                 std::function<void()> fn) = 0;
    // The calling thread's error number after a failed call.
    virtual int last_error() = 0;
};

// The host's C library.
std::unique_ptr<syscalls> libc_syscalls();

// A mapping owned for a scope: unmapped by the destructor.
class mapping
{
  public:
    mapping() = default;
    mapping(syscalls &sys, std::size_t len);
    mapping(mapping &&other) noexcept;
    mapping &operator=(mapping &&other) noexcept;
    mapping(const mapping &) = delete;
    mapping &operator=(const mapping &) = delete;
    ~mapping();

    explicit operator bool() const
    {
        return addr_ != 0;
    }
    uaddr addr() const
    {
        return addr_;
    }
    std::size_t size() const
    {
        return len_;
    }
    void *data() const
    {
        return ptr_;
    }
    template <class T> T *as() const
    {
        return static_cast<T *>(ptr_);
    }

  private:
    void reset();
    syscalls *sys_ = nullptr;
    uaddr addr_ = 0;
    std::size_t len_ = 0;
    void *ptr_ = nullptr;
};

} // namespace agent
