// A snapshot session: started on a device, served by its own I/O thread, read through its
// snapshot device, stopped.
//
// Start: the agent creates the backing file, gives IOCTL_START_VS2, starts the session's
// I/O thread (a thread of the agent that maps its staging buffer in its own process and
// enters IOCTL_RUN_IO_THREAD, where it stays until the session ends) and waits for the
// thread to attach (IOCTL_THREAD_WAIT_TIMEOUT). When it does not attach, the session is shut
// down with IOCTL_NO_THREAD_SHUTDOWN and the start fails with errc::no_io_thread.
//
// Reading: read() reads the snapshot device; a failed read asks the driver for the session's
// error text and throws errc::session_failed with it. The driver lets only the thread that
// started the session, and processes descended from it, open the snapshot device: read()
// belongs to that thread (and is for one thread at a time). The agent's process should be
// named beginning with "tlm": the driver counts opens by other processes as ordinary
// openers, which make a stop wait and fail.
//
// Stop: IOCTL_STOP_VS, then the I/O thread is joined, the backing file closed and removed.
// A refused stop (errc::stop_refused) leaves the session running; stop() may be called
// again. The destructor stops a session still running and swallows the errors.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/driver.h"
#include <vsk/vskdriver.h>

namespace agent
{

struct session_options {
    device_id device;
    std::string device_name;  // e.g. "sda1"
    std::string device_path;  // e.g. "/dev/sda1"
    std::string backing_file; // created by the agent, removed after the stop
    // VSK_MODE_* bits given to the driver: change tracking, and the I/O thread the session
    // always has (the driver starts no session without it; it is added when missing).
    int mode = VSK_MODE_TRACK_CHANGES | VSK_MODE_IO_THREAD;
    std::size_t staging_size = 1 << 20; // the I/O thread's staging buffer
    std::size_t read_size = 1 << 20;    // bytes per read of the snapshot device
};

class session
{
  public:
    session(driver &drv, const session_options &options);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    int id() const
    {
        return id_;
    }
    const session_options &options() const
    {
        return opt_;
    }
    const std::string &snapshot_path() const
    {
        return snapshot_path_;
    }
    // Bytes of the snapshot device (the device's size).
    std::uint64_t size() const
    {
        return size_;
    }
    int backing_fd() const
    {
        return backing_fd_;
    }
    bool running() const
    {
        return running_;
    }

    // Reads len bytes at offset of the snapshot image into dst; into a buffer() without a
    // copy.
    void read(std::uint64_t offset, void *dst, std::size_t len);
    // len bytes of the agent's memory the snapshot device reads into directly; kept until
    // release() or the session's end. Same thread as read().
    void *buffer(std::size_t len);
    void release(void *buf);
    // The driver's error text for the session ("" while it has not failed).
    std::string error_text();
    // Throws errc::session_failed when the session has failed.
    void check();

    void stop();

  private:
    void open_snapshot();
    void close_snapshot();
    void finish_stop();
    [[noreturn]] void read_failed(int err);

    driver &drv_;
    session_options opt_;
    int id_ = 0;
    int backing_fd_ = -1;
    int snap_fd_ = -1;
    std::string snapshot_path_;
    std::uint64_t size_ = 0;
    bool running_ = false;
    mapping read_buf_;
    std::vector<mapping> buffers_; // buffer()'s

    std::unique_ptr<thread> io_;
    std::mutex io_mutex_;
    std::string io_error_; // what the I/O thread's command reported, if it failed
};

} // namespace agent
