// Scratch directories and what killed runs left.
#include "workdir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "agent/error.h"

namespace fs = std::filesystem;

namespace vsk_tool
{
namespace
{

constexpr const char *prefix = ".vsk-run.";

} // namespace

scratch_dir::scratch_dir(const std::string &workdir)
{
    std::string tmpl = workdir + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data()))
        throw agent::system_error("cannot make a scratch directory in " + workdir, errno);
    dir_ = buf.data();
    std::string owner = path("owner");
    lock_fd_ = ::open(owner.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw agent::system_error("cannot make " + owner, err);
    }
    std::string me = std::to_string(::getpid()) + "\n";
    if (::write(lock_fd_, me.data(), me.size()) < 0) {
    }
}

scratch_dir::~scratch_dir()
{
    std::error_code ec;
    if (keep_) {
        int fd = ::open(path("kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            ::close(fd);
    } else {
        remove_scratch(dir_, ec);
    }
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

void scratch_dir::keep()
{
    keep_ = true;
}

void remove_scratch(const std::string &dir, std::error_code &ec)
{
    ec.clear();
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        ec.clear(); // gone already, as fs::remove_all takes it
        return;
    }
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename() == "owner")
            continue;
        fs::remove_all(e.path(), ec);
        if (ec)
            return;
    }
    if (ec)
        return;
    fs::remove(fs::path(dir) / "owner", ec);
    if (!ec)
        fs::remove(dir, ec);
}

std::vector<std::string> stale_scratch(const std::string &workdir, bool with_kept)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(workdir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.size() != std::strlen(prefix) + 6)
            continue;
        if (e.is_symlink(ec) || !e.is_directory(ec))
            continue;
        fs::path owner = e.path() / "owner";
        if (fs::is_empty(e.path(), ec) && !ec) {
            out.push_back(e.path().string());
            continue;
        }
        if (fs::is_symlink(owner, ec) || !fs::is_regular_file(owner, ec))
            continue; // not one of ours
        if (!with_kept && fs::exists(e.path() / "kept", ec))
            continue;
        int fd = ::open(owner.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free)
            out.push_back(e.path().string());
    }
    return out;
}

} // namespace vsk_tool
