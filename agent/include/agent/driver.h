// The driver handle: the control device and every command the agent gives, in typed form.
//
// Opens the control device (creating its node, character major 120 minor 0, when it is
// missing), keeps it open for its lifetime and closes it at the end. Keep one handle open
// for as long as change records matter: the driver drops the queued records, and marks
// change tracking as not intact, when its last handle is closed.
//
// Every command maps its payload in the calling process, fills it, gives the ioctl and
// decodes the reply; failures throw agent::error (never a bare -1). The commands are safe
// to give from several threads at once (the I/O thread's command blocks in its own thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/error.h"
#include "agent/sys.h"

namespace agent
{

struct device_id {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    auto operator<=>(const device_id &) const = default;
    std::string text() const; // "(8,1)"
};

struct driver_version {
    std::uint64_t major = 0, minor = 0, maint = 0, build = 0;
    std::string text() const; // "4.6.474 build 151"
};

// One entry of the session list.
struct session_entry {
    int id = 0;
    std::uint64_t block_size = 0;
    int mode = 0;
    bool failed = false;
    std::uint64_t time = 0;
};

// What IOCTL_START_VS2 is given.
struct start_request {
    device_id device;
    std::string device_name;  // for messages, e.g. "sda1"
    std::string device_path;  // e.g. "/dev/sda1"
    std::string backing_file; // the name the driver keeps (it appends ".cow_vsk<id>")
    int mode = 0;             // VSK_MODE_* bits
};

struct start_reply {
    int id = 0;
    int active_sessions = 0;
    int mode = 0;
};

// One drained change record (version 2), sectors relative to the device.
struct change_record {
    device_id device;
    std::uint64_t start_sector = 0;
    std::uint64_t num_sectors = 0;
};

struct change_batch {
    std::vector<change_record> records;
    bool tracking = true; // false: changes may have been missed
    int inqueue = 0;      // records left queued
};

class driver
{
  public:
    static constexpr const char *default_path = "/dev/vskdriver";

    explicit driver(syscalls &sys, const std::string &path = default_path);
    ~driver();
    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;

    syscalls &sys() const
    {
        return sys_;
    }
    int fd() const
    {
        return fd_;
    }

    // Queries.
    driver_version version();
    std::vector<session_entry> sessions(int capacity = 16);
    int session_count();
    std::optional<int> session_of(device_id device);
    std::string device_path(int id);  // errc::no_session when no session has the id
    std::string backing_file(int id); // the stored name, with its suffix
    // The session's error text: "" while it has not failed; "NO ERROR" when no session has
    // the id (the driver's answer).
    std::string error_text(int id);
    // Writes the state of every I/O queue to the kernel log.
    void queue_report();

    // Change tracking.
    // Waits until `wait_for` records are queued (or an unblock), then takes up to that many.
    change_batch get_changes(int wait_for);
    // Takes everything queued now, without waiting (it asks for no more than is queued; a
    // second reader of the queue at the same time could make it wait for more).
    change_batch drain_changes();
    void unblock_changes();
    // Marks every change tracking as having missed writes.
    void error_all();

    // Session control (agent::session drives these).
    start_reply start(const start_request &request);
    // Stops the session; errc::stop_refused while its snapshot device is held open outside
    // the agent (the driver retries for about five seconds first). Returns the stored
    // backing-file name the driver reported.
    std::string stop(int id);
    // Waits (the driver's 30 s) for the session's I/O thread; false when it did not come.
    bool wait_for_thread(int id);
    // Stops a session that has no I/O thread; true when the driver shut it down.
    bool no_thread_shutdown(int id);
    // Enters the driver as the session's I/O thread; returns when the session has ended.
    void run_io_thread(int thread_no, int session_id, int file_fd, uaddr buffer, int size);

    // Stops every session and releases the driver's tables; errc::refused when a session
    // could not be stopped.
    void unload();

  private:
    // The ioctl's result, or -1 with *err set.
    long command(unsigned long cmd, uaddr arg, int *err);
    std::string string_query(unsigned long cmd, int id, long *result, int *err);

    syscalls &sys_;
    int fd_ = -1;
};

// Path of the snapshot device of session id: "/dev/vsk<id>".
std::string snapshot_device_path(int id);

} // namespace agent
