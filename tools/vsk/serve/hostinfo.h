// What the host's kernel says about the bridge's users: loop devices over its files and the
// file systems mounted on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vsk_serve
{

struct loop_user {
    std::string loop; // "/dev/loop3"
    unsigned major = 0, minor = 0;
    std::string backing; // the file it reads, as the kernel names it
    // The file systems over it: on the loop device, its partitions and the devices stacked
    // on them (device-mapper, md).
    std::vector<std::string> mountpoints;
};

// Loop devices whose backing file lies in dir (a path prefix, without the final slash).
std::vector<loop_user> loops_over(const std::string &dir);
// The first line of a (sysfs or proc) file, without its end; "" when it cannot be read.
std::string read_line_of(const std::string &path);
// Mount points of the file systems on device (major, minor), from /proc/self/mountinfo.
std::vector<std::string> mounts_of(unsigned major, unsigned minor);
// Whether something is mounted at path (from /proc/self/mountinfo: a dead FUSE mount answers
// no stat).
bool is_mountpoint(const std::string &path);
// Mount points at or below dir, deepest first, each once (/proc/self/mountinfo).
std::vector<std::string> mounts_below(const std::string &dir);
// Whether path (or, when it does not exist yet, its directory) lives on the bridge mounted
// at bridge_dir (device bridge_dev) or on a file system mounted over one of its files; *why
// says where.
bool served_by_bridge(const std::string &path, std::uint64_t bridge_dev,
                      const std::string &bridge_dir, std::string *why);

// FIFREEZE on the file system mounted at mountpoint, waiting at most timeout_ms. On a
// timeout the freeze is abandoned: if it completes later it is thawed at once. Returns an
// open descriptor of the mount point (for thaw_fs), or -1 with *err (and *timed_out set when
// it was the time bound).
int freeze_fs(const std::string &mountpoint, int timeout_ms, std::string *err,
              bool *timed_out = nullptr);
// Whether path is the root of a mounted file system whose device is dev (a mount point
// unmounted since shows the file system below it).
bool still_mounted(const std::string &path, std::uint64_t dev);
// FITHAW through the descriptor freeze_fs returned, and closes it; false with *err.
bool thaw_fs(int fd, std::string *err);

} // namespace vsk_serve
