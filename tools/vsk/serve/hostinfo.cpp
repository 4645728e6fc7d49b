// Loop devices and mounts over the bridge, read from sysfs and mountinfo.
#include "hostinfo.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace vsk_serve
{
namespace
{

std::string read_line_of(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

std::vector<std::string> mounts_of(unsigned major, unsigned minor)
{
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line, want = std::to_string(major) + ":" + std::to_string(minor);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, point;
        f >> id >> parent >> devno >> root >> point;
        if (devno == want)
            out.push_back(point);
    }
    return out;
}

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
        if (backing.rfind(prefix, 0) != 0)
            continue;
        loop_user u;
        u.loop = "/dev/" + name;
        u.backing = backing;
        std::string devno = read_line_of("/sys/block/" + name + "/dev");
        std::sscanf(devno.c_str(), "%u:%u", &u.major, &u.minor);
        u.mountpoints = mounts_of(u.major, u.minor);
        out.push_back(u);
    }
    ::closedir(d);
    return out;
}

bool served_by_bridge(const std::string &path, std::uint64_t bridge_dev,
                      const std::string &bridge_dir, std::string *why)
{
    struct stat st;
    std::string p = path;
    while (::stat(p.c_str(), &st) != 0) {
        std::size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) {
            p = ".";
        } else {
            p = slash == 0 ? "/" : p.substr(0, slash);
        }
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

} // namespace vsk_serve
