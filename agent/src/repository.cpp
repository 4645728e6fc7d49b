// The backup repository: manifest, atomic replacement, lock.
#include "agent/repository.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/error.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace agent
{

// Keeps a directory of backup images described by one JSON manifest, held in memory as a list of
// backups and a list of pending image names. Opening runs through parse(), which refuses a
// manifest whose entries contradict each other. A change alters the lists first, and save() then
// rewrites the whole manifest through a temporary file and a rename. A new image is announced with
// begin_image() and ends in add() or abandon_image(); leftovers() finds what a killed run left
// from the pending names. No method here takes repo_lock, so a caller that changes the repository
// holds one around loading and saving.
void (*repository::before_rename_hook)() = nullptr;

// These words are stored in the manifest and read back by parse_state(), so both functions must
// change together.
const char *state_name(backup_state s)
{
    switch (s) {
    case backup_state::verified:
        return "verified";
    case backup_state::unverified:
        return "unverified";
    case backup_state::failed:
        return "failed";
    }
    // Reached only by a value outside the three cases. It is then written as unverified, so
    // usable_parent() does not pick that backup after a reload.
    return "unverified";
}

namespace
{

// to_json() writes this tag and parse() compares it, so a changed value would make every existing
// manifest unreadable.
constexpr const char *format_tag = "vsk-repository";

backup_state parse_state(const std::string &s)
{
    if (s == "verified")
        return backup_state::verified;
    if (s == "failed")
        return backup_state::failed;
    if (s == "unverified")
        return backup_state::unverified;
    // An unknown word is an error and not a default: guessing a state could offer a bad backup as
    // a parent.
    throw error(errc::repository, "unknown backup state \"" + s + "\"");
}

std::string read_whole(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw system_error("cannot read " + path, errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may change errno, so the read error is kept first.
            int err = errno;
            ::close(fd);
            throw system_error("cannot read " + path, err);
        }
        if (n == 0)
            break;
        out.append(buf, (std::size_t)n);
    }
    ::close(fd);
    return out;
}

// write() may take only part of the data, so the loop goes on from where the last call stopped.
// The descriptor stays open on an error; save() closes it.
void write_all(int fd, const std::string &data, const std::string &path)
{
    std::size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw system_error("cannot write " + path, errno);
        at += (std::size_t)n;
    }
}

// A rename is an entry in the directory, and syncing the file alone does not make that entry
// durable.
void fsync_dir(const std::string &dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw system_error("cannot open " + dir, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // EINVAL means the file system cannot sync a directory, which is no reason to fail a save that
    // has otherwise worked.
    if (rc < 0 && err != EINVAL)
        throw system_error("cannot sync " + dir, err);
}

// The keys must match those backup_from() reads. An empty parent is written as null, so a full
// backup looks different from an incremental with a parent name.
json backup_json(const repo_backup &b)
{
    return {{"name", b.name},
            {"device", b.device},
            {"kind", b.full ? "full" : "incremental"},
            {"parent", b.parent.empty() ? json(nullptr) : json(b.parent)},
            {"image", b.image},
            {"frozen_at", b.frozen_at},
            {"virtual_size", b.virtual_size},
            {"changed_bytes", b.changed_bytes},
            {"bytes_on_disk", b.bytes_on_disk},
            {"cluster_size", b.cluster_size},
            {"tracking",
             {{"intact", b.tracking_intact},
              {"extents", b.changed_extents},
              {"note", b.tracking_note}}},
            {"state", state_name(b.state)},
            {"state_detail", b.state_detail},
            {"content_failed", b.content_failed},
            {"checked_at", b.checked_at}};
}

// Missing keys or wrong types throw a json exception, which parse() turns into a repository error.
// The name is read first because the messages below quote it.
repo_backup backup_from(const json &j)
{
    repo_backup b;
    b.name = j.at("name").get<std::string>();
    b.device = j.at("device").get<std::string>();
    std::string kind = j.at("kind").get<std::string>();
    if (kind != "full" && kind != "incremental")
        throw error(errc::repository, "backup " + b.name + ": unknown kind \"" + kind + "\"");
    b.full = kind == "full";
    if (!j.at("parent").is_null())
        b.parent = j.at("parent").get<std::string>();
    b.image = j.at("image").get<std::string>();
    // path_of() joins this name to the directory, so it must be a plain file name. "../x" would
    // lead outside, and an absolute "/x" would replace the directory in the join altogether. The
    // test for empty comes first because the last one reads image[0].
    if (b.image.empty() || b.image.find('/') != std::string::npos || b.image[0] == '.')
        throw error(errc::repository, "backup " + b.name + ": image \"" + b.image +
                                          "\" is not a file of the repository");
    b.frozen_at = j.at("frozen_at").get<std::string>();
    b.virtual_size = j.at("virtual_size").get<std::uint64_t>();
    b.changed_bytes = j.at("changed_bytes").get<std::uint64_t>();
    b.bytes_on_disk = j.at("bytes_on_disk").get<std::uint64_t>();
    b.cluster_size = j.at("cluster_size").get<std::uint64_t>();
    const json &t = j.at("tracking");
    b.tracking_intact = t.at("intact").get<bool>();
    b.changed_extents = t.at("extents").get<std::uint64_t>();
    b.tracking_note = t.at("note").get<std::string>();
    b.state = parse_state(j.at("state").get<std::string>());
    // These three may be absent from a manifest and then get a default; the keys read with at()
    // are required.
    b.state_detail = j.value("state_detail", "");
    b.content_failed = j.value("content_failed", false);
    b.checked_at = j.value("checked_at", "");
    // A backup is full exactly when it has no parent. With full true and parent "a" the test is
    // true != false and throws; an incremental with no parent gives false != true and throws too.
    if (b.full != b.parent.empty())
        throw error(errc::repository, "backup " + b.name +
                                          (b.full ? ": a full backup with a parent"
                                                  : ": an incremental without a parent"));
    return b;
}

} // namespace

std::string utc_now()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// st_blocks counts units of 512 bytes whatever the block size of the file system, so 8 blocks are
// 4096 bytes. For a sparse image this is less than the file's length. A file that cannot be
// examined counts as 0.
std::uint64_t bytes_on_disk(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return (std::uint64_t)st.st_blocks * 512;
}

// An error while looking, such as a directory that may not be searched, also gives false.
bool repository::exists(const std::string &dir)
{
    std::error_code ec;
    return fs::exists(fs::path(dir) / manifest_name, ec);
}

// True for a directory that holds nothing but the lock and the temporary manifest, in other words
// one where making a repository began and did not finish. A symbolic link to a directory gives
// false, since the link itself is examined.
bool repository::unmade(const std::string &dir)
{
    std::error_code ec;
    if (exists(dir) || !fs::is_directory(fs::symlink_status(dir, ec)))
        return false;
    std::string tmp = std::string(manifest_name) + ".tmp";
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name != "lock" && name != tmp)
            return false;
    }
    // A directory that could not be listed is not taken for an empty one.
    return !ec;
}

repository repository::parse(const std::string &dir, const std::string &text)
{
    std::string where = (fs::path(dir) / manifest_name).string();
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception &e) {
        throw error(errc::repository, where + " is not valid JSON (" + e.what() +
                                          "); the repository was left as it is");
    }
    repository r;
    r.dir_ = dir;
    try {
        if (!j.is_object() || j.value("format", "") != format_tag)
            throw error(errc::repository, where + " is not the manifest of a vsk repository");
        int version = j.at("version").get<int>();
        // Checked before the backups are read, so entries of another format version are never
        // interpreted by these rules.
        if (version != format_version)
            throw error(errc::repository,
                        where + " is of format version " + std::to_string(version) +
                            "; this vsk reads version " + std::to_string(format_version) +
                            " only; the repository was left as it is");
        for (const json &b : j.at("backups"))
            r.backups_.push_back(backup_from(b));
        if (j.contains("pending"))
            r.pending_ = j.at("pending").get<std::vector<std::string>>();
    } catch (const json::exception &e) {
        throw error(errc::repository, where + ": " + e.what());
    } catch (const error &e) {
        if (e.code() != errc::repository)
            throw;
        // Errors thrown in this block already begin with the manifest's path and pass unchanged.
        // Those from backup_from() know only the backup, so they get the path in front.
        if (std::string(e.what()).rfind(where, 0) == 0)
            throw;
        throw error(errc::repository, where + ": " + e.what());
    }
    // These checks need the whole list, so they run after it is read; a parent may therefore stand
    // after its child. They do not notice parents that form a loop, which is left to chain().
    for (const repo_backup &b : r.backups_) {
        if (std::count_if(r.backups_.begin(), r.backups_.end(),
                          [&](const repo_backup &o) { return o.name == b.name; }) != 1)
            throw error(errc::repository, where + ": backup " + b.name + " appears twice");
        if (!b.full && !r.find(b.parent))
            throw error(errc::repository,
                        where + ": the parent " + b.parent + " of " + b.name + " is not in it");
    }
    return r;
}

repository repository::open(const std::string &dir)
{
    std::string where = (fs::path(dir) / manifest_name).string();
    struct stat st;
    // The directory is tested on its own so that a missing path and a directory without a manifest
    // give different messages.
    if (::stat(dir.c_str(), &st) != 0)
        throw system_error("no repository at " + dir, errno);
    if (::stat(where.c_str(), &st) != 0) {
        if (errno == ENOENT)
            throw error(errc::repository,
                        dir + " is not a vsk repository (it has no " + manifest_name + ")");
        throw system_error("cannot read " + where, errno);
    }
    return parse(dir, read_whole(where));
}

repository repository::open_or_create(const std::string &dir)
{
    if (exists(dir))
        return open(dir);
    std::error_code ec;
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec))
            throw error(errc::repository, dir + " exists and is not a directory; not touching it");
        // Empty but for the lock its creator may already hold, or the first manifest of a
        // making that was killed (save() replaces it).
        if (!unmade(dir))
            throw error(errc::repository, dir +
                                              " exists, is not empty and is not a vsk repository; "
                                              "not touching it");
    } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        // EEXIST is let through: another process may have made the directory since the test above.
        throw system_error("cannot make the repository " + dir, errno);
    }
    repository r;
    r.dir_ = dir;
    // Writing an empty manifest at once is what makes exists() true for the next caller.
    r.save();
    return r;
}

// The pointer leads into backups_ itself, as do those from get(), chain() and in_chain_order(), so
// it must not be kept past a change to the list.
const repo_backup *repository::find(const std::string &name) const
{
    for (const repo_backup &b : backups_)
        if (b.name == name)
            return &b;
    return nullptr;
}

const repo_backup &repository::get(const std::string &name) const
{
    if (const repo_backup *b = find(name))
        return *b;
    std::string names;
    for (const repo_backup &b : backups_)
        names += (names.empty() ? "" : ", ") + b.name;
    throw error(errc::not_found,
                "no backup " + name + " in " + dir_ +
                    (names.empty() ? " (it holds none)" : " (it holds " + names + ")"));
}

// Follows parents from the named backup to its full one, then reverses, so the full backup comes
// first and the named one last, the order in which they build on each other.
std::vector<const repo_backup *> repository::chain(const std::string &name) const
{
    std::vector<const repo_backup *> out;
    const repo_backup *b = &get(name);
    while (b) {
        // A chain without a loop holds each backup at most once. If two incrementals name each
        // other, the third entry makes the size 3 against 2 backups and the walk ends here.
        if (out.size() > backups_.size())
            throw error(errc::repository, "the chain of " + name + " loops");
        out.push_back(b);
        if (b->full)
            break;
        const repo_backup *p = find(b->parent);
        if (!p)
            throw error(errc::repository,
                        "the parent " + b->parent + " of " + b->name + " is not in the manifest");
        b = p;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<const repo_backup *> repository::in_chain_order() const
{
    std::vector<const repo_backup *> out;
    // Depth first from each full backup; children in the order they were made.
    std::vector<const repo_backup *> stack;
    // The stack gives back the last entry first, so pushing in reverse yields the order of the
    // list. With full F, then A and B on F, then C on A, the result is F, A, C, B.
    for (auto it = backups_.rbegin(); it != backups_.rend(); ++it)
        if (it->full)
            stack.push_back(&*it);
    while (!stack.empty()) {
        const repo_backup *b = stack.back();
        stack.pop_back();
        out.push_back(b);
        for (auto it = backups_.rbegin(); it != backups_.rend(); ++it)
            if (!it->full && it->parent == b->name)
                stack.push_back(&*it);
    }
    return out;
}

// Searches from the newest entry, as add() appends. Backups of the device that failed or were not
// verified are passed over, and an empty string means there is none to build on.
std::string repository::usable_parent(const std::string &device) const
{
    for (auto it = backups_.rbegin(); it != backups_.rend(); ++it)
        if (it->device == device && it->state == backup_state::verified)
            return it->name;
    return "";
}

std::string repository::path_of(const repo_backup &b) const
{
    return path_of(b.image);
}

std::string repository::path_of(const std::string &file) const
{
    return (fs::path(dir_) / file).string();
}

// Only reserves the name and returns the path to write to; it creates no image file. Call it
// before writing, and finish with add() or abandon_image().
std::string repository::begin_image(const std::string &name)
{
    std::string partial = name + ".qcow2.partial";
    std::error_code ec;
    // symlink_status() does not follow links, so even a dangling link under either name counts as
    // taken.
    for (const std::string &f : {partial, name + ".qcow2"})
        if (fs::exists(fs::symlink_status(path_of(f), ec)))
            throw error(errc::target_exists,
                        "backup target " + path_of(f) + " exists; not overwriting it");
    if (std::find(pending_.begin(), pending_.end(), partial) == pending_.end()) {
        pending_.push_back(partial);
        // The name must be on disk before the image is: a run killed while writing then leaves a
        // record by which leftovers() can find the file.
        save();
    }
    return path_of(partial);
}

// Drops the record and leaves the file alone. A partial image still on disk after this is no
// longer listed by leftovers(). A name that is not pending causes no save.
void repository::abandon_image(const std::string &name)
{
    std::string partial = name + ".qcow2.partial";
    auto it = std::find(pending_.begin(), pending_.end(), partial);
    if (it != pending_.end()) {
        pending_.erase(it);
        save();
    }
}

void repository::add(const repo_backup &b)
{
    if (find(b.name))
        throw error(errc::target_exists, "backup " + b.name + " is already in " + dir_);
    backups_.push_back(b);
    std::string partial = b.name + ".qcow2.partial";
    // The new backup and the end of its pending entry go out in the same save(), so a manifest on
    // disk shows the image as one or the other.
    pending_.erase(std::remove(pending_.begin(), pending_.end(), partial), pending_.end());
    save();
}

void repository::set_state(const std::string &name, backup_state s, const std::string &detail,
                           bool content)
{
    // A name that matches nothing falls through to get() below, which throws not_found with the
    // names that do exist.
    for (repo_backup &b : backups_)
        if (b.name == name) {
            b.state = s;
            b.state_detail = detail;
            // The flag is kept only with a failed state, so a later verified or unverified result
            // clears it whatever the caller passes.
            b.content_failed = s == backup_state::failed && content;
            b.checked_at = utc_now();
            save();
            return;
        }
    get(name);
}

std::vector<std::string> repository::leftovers() const
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const std::string &p : pending_) {
        if (fs::exists(fs::symlink_status(path_of(p), ec)))
            out.push_back(path_of(p));
        // Renamed to its image but killed before the manifest named it: the image is ours
        // too (its name was free when it was recorded as pending, or the command would have
        // refused), and no backup.
        std::string image = p.substr(0, p.size() - std::strlen(".partial"));
        // An image named by a backup is never a leftover, even if its pending entry is still
        // there. For "a.qcow2.partial" the name looked up is "a.qcow2".
        bool known = std::any_of(backups_.begin(), backups_.end(),
                                 [&](const repo_backup &b) { return b.image == image; });
        if (!known && fs::exists(fs::symlink_status(path_of(image), ec)))
            out.push_back(path_of(image));
    }
    std::string tmp = path_of(std::string(manifest_name) + ".tmp");
    if (fs::exists(fs::symlink_status(tmp, ec)))
        out.push_back(tmp);
    return out;
}

std::vector<std::string> repository::remove_leftovers()
{
    // The files go before the records. If an unlink fails, the pending names stay in the manifest
    // and a later call can try again; a file already gone is no error.
    std::vector<std::string> gone = leftovers();
    for (const std::string &p : gone)
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            throw system_error("cannot remove " + p, errno);
    if (!pending_.empty()) {
        pending_.clear();
        save();
    }
    return gone;
}

std::string repository::to_json() const
{
    json list = json::array();
    for (const repo_backup &b : backups_)
        list.push_back(backup_json(b));
    json j = {{"format", format_tag},
              {"version", format_version},
              {"backups", list},
              {"pending", pending_}};
    return j.dump(2) + "\n";
}

// The old manifest stays in place until the rename, so a reader sees either the old text or the
// new one, never a part. An error before that removes the temporary file. The lists in memory are
// not rolled back.
void repository::save() const
{
    std::string target = path_of(manifest_name);
    std::string tmp = target + ".tmp";
    std::string text = to_json();
    // O_TRUNC reuses a temporary file left by a killed run, and O_NOFOLLOW refuses a link placed
    // under its name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EROFS || errno == EACCES || errno == EPERM)
            throw error(errc::read_only,
                        "repository " + dir_ + " is read-only: cannot write " + tmp + ": " +
                            std::strerror(errno),
                        errno);
        throw system_error("cannot write " + tmp, errno);
    }
    try {
        write_all(fd, text, tmp);
        // The data must reach the disk before the rename does, or a crash could leave the
        // manifest's name on an empty or partial file.
        if (::fsync(fd) != 0)
            throw system_error("cannot sync " + tmp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // Some file systems report a failed write only at close, so this result counts as well.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw system_error("cannot write " + tmp, err);
    }
    // Runs when the new text is complete and synced but the old manifest is still the valid one.
    if (before_rename_hook)
        before_rename_hook();
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        throw system_error("cannot replace " + target, err);
    }
    // An error from here comes after the replacement, so the new manifest is already in place when
    // it is thrown.
    fsync_dir(dir_);
}

// Takes an exclusive flock without waiting. The kernel drops it when the descriptor is closed,
// even if the process is killed, so a lock file left on disk does not by itself mean the
// repository is in use.
repo_lock::repo_lock(const std::string &dir)
{
    std::string path = (fs::path(dir) / "lock").string();
    // O_CLOEXEC keeps a started tool from inheriting the descriptor, which would hold the lock for
    // as long as the tool runs.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        int err = errno;
        if (err == EROFS || err == EACCES || err == EPERM)
            throw error(errc::read_only,
                        "repository " + dir + " is read-only: cannot open " + path + ": " +
                            std::strerror(err),
                        err);
        throw system_error("cannot open " + path, err);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err != EWOULDBLOCK) {
            ::close(fd_);
            fd_ = -1;
            throw system_error("cannot lock " + path, err);
        }
        // The holder writes its pid right after taking the lock: give it a moment.
        std::string pid;
        // Up to 50 tries 2 ms apart, about 100 ms in all. The pid serves only the message; the
        // lock is refused either way.
        for (int i = 0; i < 50; i++) {
            char buf[32] = {};
            ssize_t n = ::pread(fd_, buf, sizeof(buf) - 1, 0);
            if (n > 0) {
                pid = std::string(buf, (std::size_t)n);
                while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
                    pid.pop_back();
                if (!pid.empty())
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd_);
        fd_ = -1;
        throw error(errc::busy, "repository " + dir + " is in use by pid " +
                                    (pid.empty() ? std::string("(unknown)") : pid));
    }
    std::string me = std::to_string(::getpid()) + "\n";
    // Emptied first, because a shorter pid would leave the tail of a longer one: "99\n" over
    // "12345\n" would read "99\n45\n".
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, me.data(), me.size(), 0) != (ssize_t)me.size()) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw system_error("cannot write " + path, err);
    }
}

// The lock file itself stays. If it were unlinked, a process that had already opened it and one
// that made a new file could both hold a lock.
repo_lock::~repo_lock()
{
    if (fd_ >= 0) {
        // The pid goes first, so a waiting reader never names a holder that is gone.
        if (::ftruncate(fd_, 0) != 0) {
        }
        ::close(fd_);
    }
}

// Tests with a shared lock, which fails while a repo_lock holds the exclusive one, and gives it up
// at once. The answer is true only for that moment, so it cannot replace taking the lock. A lock
// file that cannot be opened counts as not held.
bool repo_lock::held_by_other(const std::string &dir)
{
    std::string path = (fs::path(dir) / "lock").string();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // errno is read here because close() may change it; other flock errors do not count as held.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace agent
