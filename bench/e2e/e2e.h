// bench/e2e: what the driver costs a workload, end to end, as ratios against baselines
// measured in the same run on the same disks. The pieces shared by the program's files:
// the table of figures, the stand-in world (an image disk over a real host file and a
// memory disk, both mounted, the module loaded, the nodes made), the workloads (writers as
// processes of their own, several at once for depth, and sequential readers), and a session
// driven as the agent drives it (IOCTL_START_VS2, an I/O thread of the agent's process
// inside IOCTL_RUN_IO_THREAD, IOCTL_THREAD_WAIT_TIMEOUT, reads of vsk<N>, IOCTL_STOP_VS).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <linux/types.h>

#include "agent/driver.h"
#include "agent/sys.h"

namespace host
{
struct disk;
class machine;
} // namespace host
struct super_block;

namespace e2e
{

constexpr double nan = NAN;

// One line of the table: a figure, what it was measured against, and its goal.
struct row {
    std::string name;         // what is measured, "subject / baseline" for ratios
    std::string disk;         // "image", "memory", or "-" for a figure of no disk
    double value = nan;       // the figure: a ratio, or an absolute value in `unit`
    std::string unit;         // "x" for ratios; "ms", "us", "KiB/GiB", ...
    double subject = nan;     // for ratios: the subject's throughput, in `rate_unit`
    double baseline = nan;    // the baseline's throughput
    std::string rate_unit;    // "MiB/s", "IOPS"
    std::string goal_op;      // ">=", "<=" or "" (no goal)
    double goal = nan;        //
    std::string note;         // "not measured: <why>" when value is nan, or a remark
    std::vector<double> runs; // the figure of each repetition, before the median
};

void add_row(row r);
// Not measured: the row is listed with its reason.
void add_missing(const std::string &name, const std::string &disk, const std::string &unit,
                 const std::string &goal_op, double goal, const std::string &why);
// "yes", "no" or "-".
std::string met(const row &r);
void print_table();
// The table as JSON at path, with the run's settings; false when it cannot be written.
bool write_json(const std::string &path, const std::string &settings_json);

double median(std::vector<double> v);
double now_s();

// ---- The stand-in world ---------------------------------------------------------------------

struct options {
    unsigned mib = 256; // size of each disk
    int reps = 3;       // repetitions of each paired measurement
    int depth = 16;     // submitting tasks for the random writes
    unsigned records = 1u << 20;
    std::string json = "bench_e2e.json"; // main puts it beside the program
    std::string dir;                     // work directory ("" makes one under $TMPDIR or /tmp)
    // The image disk's completion: "submitter" (transfer and completion in the submitting
    // task) or "async" (io_uring and a completion task); o_direct bypasses the host's cache.
    std::string image_mode = "submitter";
    bool o_direct = false;
};

struct target {
    std::string label; // "image" or "memory"
    host::disk *disk = nullptr;
    std::string node; // "/dev/sda"
    std::string name; // "sda"
    dev_t dev = 0;
    struct super_block *sb = nullptr;
    u64 bytes = 0;
};

// Made by the main task (the agent's process, "tlm_e2e"), undone in reverse order.
class world
{
  public:
    explicit world(const options &opt);
    ~world();
    world(const world &) = delete;
    world &operator=(const world &) = delete;

    std::string dir;
    std::string image_path;
    std::vector<target> targets;
    std::unique_ptr<host::machine> machine; // the disks, their nodes and mounts, the module
};

// ---- Workloads --------------------------------------------------------------------------------

struct load_result {
    double seconds = 0;
    u64 bytes = 0;
    u64 ops = 0;
    bool failed = false;
};

// Writes len bytes at each offset of the node, through tasks processes of their own (named
// "e2e_wr/<i>"), task i taking offsets i, i + tasks, ...; timed from the moment all are
// ready to the last write's return. Task i writes bytes of value fill + i.
load_result run_writes(const std::string &node, const std::vector<u64> &offsets, size_t len,
                       int tasks, int fill = 0x5a);
// The 4 KiB blocks at offsets of the node, read in the calling task, one after the other in
// one vector; empty when a read failed.
std::vector<char> read_blocks(const std::string &node, const std::vector<u64> &offsets);
// Flushes the node (an empty REQ_PREFLUSH write; on the image disk an fsync of its file), so
// that what follows finds nothing to write back.
void flush_device(const std::string &node);
// Reads the node from 0 to bytes, len at a time, in the calling task.
load_result run_read(const std::string &node, u64 bytes, size_t len);

// ---- A session, as the agent drives it ------------------------------------------------------

struct session_memory {
    u64 bitmap_pages = 0; // pages installed in copying, cowed, reading, spares included
    u64 bitmap_bytes = 0; // those pages and the three page tables
    u64 extent_nodes = 0; // extent nodes alive (the I/O thread's map)
    u64 extent_bytes = 0;
};

class session
{
  public:
    // Starts a session on t (tracking when track), its I/O thread with a staging buffer of
    // staging bytes, and waits for it to attach. Throws agent::error when refused.
    session(agent::driver &drv, const target &t, const std::string &backing, bool track,
            size_t staging = 1 << 20);
    ~session();
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    int id() const
    {
        return id_;
    }
    std::string snapshot_node() const;
    double start_ms() const
    {
        return start_ms_;
    } // IOCTL_START_VS2, call to reply
    double attach_ms() const
    {
        return attach_ms_;
    } // start, I/O thread started and attached
    // IOCTL_STOP_VS, call to reply, in ms; then the I/O thread is joined.
    double stop();
    // The last stop's call to reply in stand-in time, in ms: the time the driver's own timed
    // waits (the I/O thread's idle sleep among them) are counted in.
    double stop_standin_ms() const
    {
        return stop_standin_ms_;
    }
    // Waits until the I/O thread has nothing queued (the copies so far are in the file).
    void wait_idle();
    // The most bios the session's I/O queue has held at once, or -1.
    int queue_peak() const;
    // What the session's indexes hold now; extent nodes counted from extent_base, the
    // cache's count before the session.
    session_memory memory() const;
    long extent_base() const
    {
        return extent_base_;
    }
    std::string error_text();

  private:
    agent::driver &drv_;
    int id_ = 0;
    int backing_fd_ = -1;
    std::string backing_;
    std::unique_ptr<agent::thread> io_;
    double start_ms_ = 0, attach_ms_ = 0, stop_standin_ms_ = 0;
    long extent_base_ = 0;
    bool running_ = false;
};

// The extent-node cache's live objects and its object size.
long extent_nodes_alive();
unsigned extent_node_size();

} // namespace e2e
