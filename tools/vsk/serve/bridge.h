// The bridge: one FUSE mount with a file per exported stand-in block device. A read or write
// of a file becomes a bio on its device, submitted and waited for by the worker that took
// the request, which then replies; fsync becomes a flush, fallocate's punch-hole and
// zero-range become a discard and a write-zeroes. A fixed pool of workers (stand-in tasks)
// reads /dev/fuse.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

struct fuse_session;

namespace vsk_serve
{

struct bridge_config {
    std::string mountpoint;
    int workers = 16;
    unsigned max_background = 64;
    // A worker busy with one request for longer than this is reported stuck; 0: no watchdog.
    int watchdog_ms = 30000;
    // false (a test hook): the files are kept, nothing is mounted and no worker runs.
    bool mount = true;
};

// A request a worker has been serving for longer than the watchdog's bound.
struct stuck_request {
    int worker = 0;
    std::string op; // "read", "write", "fsync", "fallocate"
    std::string file;
    std::uint64_t offset = 0, length = 0;
    std::uint64_t age_ms = 0;
};

class bridge
{
  public:
    explicit bridge(const bridge_config &cfg); // mounts and starts the workers; throws
    ~bridge();
    bridge(const bridge &) = delete;
    bridge &operator=(const bridge &) = delete;

    // Exports target as mountpoint/name.
    void add(const std::string &name, std::shared_ptr<block_target> target, bool read_only);
    // Removes the file and waits until no request uses the target; returns it (the caller
    // drops it in the task that should close it).
    std::shared_ptr<block_target> remove(const std::string &name);
    std::vector<std::string> names();
    // The mount's device number (st_dev of files on it) and its FUSE connection number.
    std::uint64_t st_dev() const
    {
        return st_dev_;
    }
    unsigned connection() const
    {
        return connection_;
    }
    const std::string &mountpoint() const
    {
        return cfg_.mountpoint;
    }
    // Ends the session, unmounts, joins the workers (aborting the connection when they do
    // not come back in time), releases every target.
    void stop();

    struct file {
        std::string name;
        std::uint64_t ino = 0;
        std::shared_ptr<block_target> target;
        bool read_only = false;
    };
    std::shared_ptr<file> by_ino(std::uint64_t ino);
    std::shared_ptr<file> by_name(const std::string &name);
    std::vector<std::shared_ptr<file>> files();
    std::uint64_t start_time() const
    {
        return start_time_;
    }
    const bridge_config &config() const
    {
        return cfg_;
    }
    // The requests the watchdog found stuck and that are still in progress, oldest first.
    std::vector<stuck_request> stuck();

    // What a worker is doing, for the watchdog: set by the worker around each request that
    // waits for a bio, read by the watchdog.
    struct slot {
        std::mutex m;             // guards the fields below
        std::uint64_t serial = 0; // of the request in progress; 0 while idle
        const char *op = nullptr;
        std::string file;
        std::uint64_t offset = 0, length = 0;
        std::chrono::steady_clock::time_point since;
        std::uint64_t reported = 0; // serial of the request last reported stuck
    };
    std::uint64_t new_serial()
    {
        return next_serial_++;
    }

  private:
    void worker(int index);
    void watchdog();
    bridge_config cfg_;
    struct fuse_session *se_ = nullptr;
    bool mounted_ = false;
    std::mutex m_; // guards files_ and next_ino_
    std::map<std::string, std::shared_ptr<file>> files_;
    std::uint64_t next_ino_ = 2;
    std::vector<task_thread> workers_;
    std::atomic<int> running_{0};
    std::vector<std::unique_ptr<slot>> slots_; // one per worker, fixed after the start
    std::atomic<std::uint64_t> next_serial_{1};
    std::mutex dog_m_; // guards dog_stop_
    std::condition_variable dog_cv_;
    bool dog_stop_ = false;
    std::thread dog_;
    std::uint64_t st_dev_ = 0;
    unsigned connection_ = 0;
    std::uint64_t start_time_ = 0;
};

// Writes "1" to /sys/fs/fuse/connections/<n>/abort; false when it could not.
bool abort_fuse_connection(unsigned connection);

} // namespace vsk_serve
