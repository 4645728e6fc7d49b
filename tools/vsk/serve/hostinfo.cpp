// Loop devices and mounts over the bridge, read from sysfs and mountinfo.
#include "hostinfo.h"

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vsk_serve
{
// Works out which mounts and loop devices depend on a directory's files, and freezes or thaws a
// file system on the host. Lookups in the mount table share one scanner, each_mount. Loop lookups
// start at /sys/block and climb through partitions and holders, gathering mount points by device
// number. No result is cached, so an answer describes the host only at the moment of the call. A
// successful freeze_fs leaves the file system frozen and its caller owning a descriptor, which
// must go to thaw_fs.
std::string read_line_of(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

namespace
{

// Calls f(devno "major:minor", mount point) for each line of /proc/self/mountinfo while it
// returns true.
template <class F> void each_mount(F f)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        // The line "41 29 7:3 / /mnt/a rw" gives devno "7:3" and point "/mnt/a"; the rest is
        // ignored.
        fields >> id >> parent >> devno >> root >> point;
        if (!f(devno, point))
            return;
    }
}

} // namespace

std::vector<std::string> mounts_below(const std::string &dir)
{
    std::vector<std::string> out;
    each_mount([&](const std::string &, const std::string &point) {
        // The added slash keeps siblings out: for "/run/b", "/run/b/x" matches and "/run/bc" does
        // not.
        if (point == dir || point.rfind(dir + "/", 0) == 0)
            out.push_back(point);
        return true;
    });
    // A nested mount point has a longer path than the one holding it, so sorting by length puts it
    // first, the order unmounting needs.
    std::sort(out.begin(), out.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> mounts_of(unsigned major, unsigned minor)
{
    std::vector<std::string> out;
    std::string want = std::to_string(major) + ":" + std::to_string(minor);
    each_mount([&](const std::string &devno, const std::string &point) {
        // Whole strings are compared, so 7:3 does not also match 7:30.
        if (devno == want)
            out.push_back(point);
        return true;
    });
    return out;
}

bool is_mountpoint(const std::string &path)
{
    bool found = false;
    each_mount([&](const std::string &, const std::string &point) {
        // The scan must stop at the first match, or the next line would overwrite found with
        // false.
        found = point == path;
        return !found;
    });
    return found;
}

namespace
{
// Mount points of the file systems on block device `name` (a /sys/class/block entry), on its
// partitions and on the devices stacked over it (device-mapper, md: its holders), each once.
void stacked_mounts(const std::string &name, int depth, std::vector<std::string> *out)
{
    std::string base = "/sys/class/block/" + name;
    unsigned major = 0, minor = 0;
    // An unreadable dev file yields "", which parses no numbers: no mounts are added, but the walk
    // goes on. The search before adding matters because one device can be reached twice, as when a
    // mapping spans two partitions.
    if (std::sscanf(read_line_of(base + "/dev").c_str(), "%u:%u", &major, &minor) == 2)
        for (const std::string &point : mounts_of(major, minor))
            if (std::find(out->begin(), out->end(), point) == out->end())
                out->push_back(point);
    if (depth >= 8) // stacks are shallow; a bound keeps a sysfs cycle harmless
        return;
    // The first pass finds partitions in the device's own directory, the second the devices
    // stacked on it.
    for (const char *sub : {"", "/holders"}) {
        DIR *d = ::opendir((base + sub).c_str());
        if (!d)
            continue;
        while (struct dirent *e = ::readdir(d)) {
            std::string child = e->d_name;
            if (child == "." || child == "..")
                continue;
            // Directly below the device, only its partitions.
            if (!*sub && (child.rfind(name, 0) != 0 ||
                          ::access((base + "/" + child + "/partition").c_str(), F_OK) != 0))
                continue;
            // Recursing from the child reaches deeper layers: loop3, then its partition loop3p1,
            // then dm-0 held by that partition.
            stacked_mounts(child, depth + 1, out);
        }
        ::closedir(d);
    }
}
} // namespace

std::vector<loop_user> loops_over(const std::string &dir)
{
    std::vector<loop_user> out;
    DIR *d = ::opendir("/sys/block");
    if (!d)
        return out;
    std::string prefix = dir + "/";
    while (struct dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0)
            continue;
        std::string backing = read_line_of("/sys/block/" + name + "/loop/backing_file");
        // A loop device with no backing file reads as "" and drops out here too.
        if (backing.rfind(prefix, 0) != 0)
            continue;
        loop_user u;
        u.loop = "/dev/" + name;
        u.backing = backing;
        std::string devno = read_line_of("/sys/block/" + name + "/dev");
        std::sscanf(devno.c_str(), "%u:%u", &u.major, &u.minor);
        stacked_mounts(name, 0, &u.mountpoints);
        out.push_back(u);
    }
    ::closedir(d);
    return out;
}

// The device number alone is not enough, since a plain subdirectory of the mount shares it; hence
// the look at the parent.
bool still_mounted(const std::string &path, std::uint64_t dev)
{
    struct stat st, up;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (std::uint64_t)st.st_dev != dev)
        return false;
    if (::stat((path + "/..").c_str(), &up) != 0)
        return false;
    // A mount's root: its parent lies on another file system, or it is the root itself.
    return up.st_dev != st.st_dev || up.st_ino == st.st_ino;
}

bool served_by_bridge(const std::string &path, std::uint64_t bridge_dev,
                      const std::string &bridge_dir, std::string *why)
{
    struct stat st;
    std::string p = path;
    // Climbs to the nearest ancestor that answers stat: "/mnt/a/new/x" may end at "/mnt/a". A
    // relative name without a slash falls back to ".".
    while (::stat(p.c_str(), &st) != 0) {
        std::size_t slash = p.find_last_of('/');
        // Shortened in place (assigning a literal here trips GCC 12's -Wrestrict at -O2).
        if (slash == std::string::npos)
            p.assign(1, '.');
        else if (slash == 0)
            p.assign(1, '/');
        else
            p.resize(slash);
        // Neither of these can be shortened further, so a failure here has to end the loop.
        if (p == "/" || p == ".") {
            if (::stat(p.c_str(), &st) != 0)
                return false;
            break;
        }
    }
    if (st.st_dev == bridge_dev) {
        if (why)
            *why = path + " lies on the bridge itself (" + bridge_dir + ")";
        return true;
    }
    for (const loop_user &u : loops_over(bridge_dir)) {
        if (st.st_dev == makedev(u.major, u.minor)) {
            if (why)
                *why = path + " lies on a file system on " + u.loop + ", whose backing file " +
                       u.backing + " is served by this bridge";
            return true;
        }
    }
    return false;
}

// The host's freeze ioctls (linux/fs.h of the host; that name is the stand-in's here).
#define HOST_FIFREEZE _IOWR('X', 119, int)
#define HOST_FITHAW _IOWR('X', 120, int)

int freeze_fs(const std::string &mountpoint, int timeout_ms, std::string *err, bool *timed_out)
{
    if (timed_out)
        *timed_out = false;
    // This descriptor is what the caller gets on success; while open, it also keeps the file
    // system from being unmounted normally.
    int fd = ::open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + mountpoint + ": " + std::strerror(errno);
        return -1;
    }
    // All fields are guarded by m. The thread sets done, result and error; the waiter sets
    // abandoned.
    struct state {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, abandoned = false;
        int result = 0, error = 0;
    };
    // Shared ownership, because after a timeout the detached thread outlives this call and still
    // uses the state.
    auto s = std::make_shared<state>();
    // The thread gets its own descriptor, so closing fd on a timeout does not take away the one it
    // may need for the thaw.
    int ioctl_fd = ::dup(fd);
    // The freeze writes the file system back through the bridge: it runs on a thread of its
    // own so that the wait for it is bounded.
    int delay_ms = vsk_tool::hooks().freeze_delay_ms;
    std::thread([s, ioctl_fd, delay_ms] {
        if (delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        int r = ::ioctl(ioctl_fd, HOST_FIFREEZE, 0);
        // errno belongs to this thread and later calls may change it, so it is saved at once and
        // handed over in the state.
        int e = errno;
        std::lock_guard<std::mutex> lock(s->m);
        s->done = true;
        s->result = r;
        s->error = e;
        // The caller already has -1 and no descriptor, so only this thread can thaw. With a 10000
        // ms bound and a freeze taking 12 s, the caller returns at 10 s and the thaw follows at 12
        // s.
        if (s->abandoned && r == 0)
            ::ioctl(ioctl_fd, HOST_FITHAW, 0);
        ::close(ioctl_fd);
        s->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(s->m);
    // The lock is held again when the wait returns, so a freeze ending near the deadline is either
    // seen as done or finds abandoned set, never neither.
    if (!s->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s->done; })) {
        s->abandoned = true;
        ::close(fd);
        if (timed_out)
            *timed_out = true;
        *err = "the freeze of " + mountpoint + " did not finish within " +
               std::to_string(timeout_ms) + " ms (abandoned; thawed when it ends)";
        return -1;
    }
    if (s->result != 0) {
        ::close(fd);
        *err = "FIFREEZE on " + mountpoint + ": " + std::strerror(s->error);
        return -1;
    }
    return fd;
}

bool thaw_fs(int fd, std::string *err)
{
    bool ok = ::ioctl(fd, HOST_FITHAW, 0) == 0;
    // The message is built before close can change errno. The descriptor is closed on failure too,
    // so the caller cannot retry with it.
    if (!ok)
        *err = std::string("FITHAW: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

} // namespace vsk_serve
