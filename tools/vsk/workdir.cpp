// Scratch directories and what killed runs left.
#include "workdir.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "agent/error.h"
#include "agent/repository.h"
#include "common.h"
#include "leftovers.h"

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

bool undo_scratch_leftovers(const std::string &dir)
{
    std::error_code ec;
    if (!fs::exists(fs::path(dir) / live_record_name, ec) && !mounted_below(dir))
        return true;
    std::string problems;
    for (const std::string &d : undo_live(dir, &problems))
        say("vsk: " + dir + ": " + d);
    if (mounted_below(dir)) {
        say("vsk: " + dir + " is still mounted on: " + problems);
        return false;
    }
    return true;
}

void remove_scratch(const std::string &dir, std::error_code &ec)
{
    ec.clear();
    if (!fs::exists(fs::symlink_status(dir, ec))) {
        ec.clear(); // gone already, as fs::remove_all takes it
        return;
    }
    // A killed live run's mounts, loop devices and daemon go first: removing files below a
    // mount would remove the mounted file system's, and a dead bridge would hang the walk.
    if (!undo_scratch_leftovers(dir)) {
        ec = std::make_error_code(std::errc::device_or_resource_busy);
        return;
    }
    ec.clear();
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

std::string open_workdir(const std::string &workdir, bool *made)
{
    using agent::errc;
    if (workdir.empty())
        throw agent::error(errc::system, "the work directory may not be empty");
    fs::path dir = fs::absolute(workdir).lexically_normal();
    if (!dir.has_filename())
        dir = dir.parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        // Made by this run only when it made it (two runs may start at once).
        *made = fs::create_directories(dir, ec);
        if (ec)
            throw agent::error(
                errc::system,
                "cannot make the work directory " + dir.string() + ": " + ec.message(), ec.value());
    } else if (!fs::is_directory(dir, ec)) {
        throw agent::error(errc::system, dir.string() + " is not a directory");
    }
    return dir.string();
}

std::string claim_repo_dir(const std::string &workdir, bool take_unmade, bool *made)
{
    using agent::errc;
    std::string repo_dir = repo_of(workdir);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(repo_dir, ec))) {
        if (fs::is_symlink(fs::symlink_status(repo_dir, ec)) || !fs::is_directory(repo_dir, ec))
            throw agent::error(errc::repository, repo_dir + " exists and is not a directory; not "
                                                            "touching it");
        if (!agent::repository::exists(repo_dir) &&
            !(take_unmade ? agent::repository::unmade(repo_dir) : fs::is_empty(repo_dir, ec)))
            throw agent::error(errc::repository, repo_dir + " exists, is not empty and is not a "
                                                            "vsk repository; not touching it");
    } else if (::mkdir(repo_dir.c_str(), 0755) == 0) {
        *made = true;
    } else if (errno != EEXIST) {
        throw agent::system_error("cannot make the repository " + repo_dir, errno);
    }
    return repo_dir;
}

void remove_stale_scratch(const std::string &workdir)
{
    std::error_code ec;
    for (const std::string &left : stale_scratch(workdir, false)) {
        remove_scratch(left, ec);
        if (ec)
            throw agent::error(agent::errc::system, "cannot remove " + left + ": " + ec.message(),
                               ec.value());
        say("vsk: removed " + left + ", the scratch directory of a run that was killed");
    }
}

void check_free_space(const std::string &workdir, std::uint64_t need)
{
    struct statvfs sv;
    if (::statvfs(workdir.c_str(), &sv) != 0)
        throw agent::system_error("cannot read the free space of " + workdir, errno);
    std::uint64_t avail = (std::uint64_t)sv.f_bavail * sv.f_frsize;
    if (hooks().free_bytes >= 0)
        avail = (std::uint64_t)hooks().free_bytes;
    if (avail < need)
        throw agent::error(agent::errc::system,
                           "not enough free space in " + workdir + ": the run needs " +
                               size_text(need) + ", " + size_text(avail) + " are free",
                           ENOSPC);
}

void unmake_workdir(const std::string &workdir, bool made_workdir, bool made_repo, bool empty_repo)
{
    std::error_code ec;
    if (made_repo) {
        std::string dir = repo_of(workdir);
        if (empty_repo)
            for (const char *f : {"manifest.json", "lock"})
                fs::remove(fs::path(dir) / f, ec);
        fs::remove(dir, ec); // only when empty
    }
    if (made_workdir)
        fs::remove(workdir, ec); // only when empty
}

} // namespace vsk_tool
