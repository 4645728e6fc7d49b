// A backup repository: a directory holding the qcow2 images of backups and a manifest that
// says what each one is.
//
//   <dir>/manifest.json      {"format": "vsk-repository", "version": 1, "backups": [...],
//                             "pending": [...]}; every path in it relative to <dir>
//   <dir>/<name>.qcow2       a backup's image; an incremental's backing file is its parent's
//                            image, named relative to it, so the directory can be moved
//   <dir>/lock               flock'ed by the command that changes the repository; holds its pid
//
// The manifest is replaced atomically (written to manifest.json.tmp, fsync'ed, renamed, the
// directory fsync'ed): a kill at any moment leaves the previous manifest or the new one. An
// image being written is named "<name>.qcow2.partial" and recorded under "pending" before it
// is made, so what an interrupted command left is known by name and nothing else is ever
// taken for it.
//
// A backup's state: verified (its check passed), unverified (never checked, or the check
// could not run), failed (its check found it damaged). Only a verified backup is a parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent
{

enum class backup_state { verified, unverified, failed };
const char *state_name(backup_state s);

struct repo_backup {
    std::string name;   // "sda1-inc1"
    std::string device; // "sda1"
    bool full = true;
    std::string parent;    // the parent backup's name ("" for a full one)
    std::string image;     // file name relative to the repository
    std::string frozen_at; // UTC time of the session's freeze, ISO 8601
    std::uint64_t virtual_size = 0;
    std::uint64_t changed_bytes = 0; // logical bytes the image holds (a full: the device)
    std::uint64_t bytes_on_disk = 0; // the image file's allocated size
    std::uint64_t cluster_size = 0;
    // The change tracking this backup relied on: intact (an incremental's extents are
    // complete), the number of extents, and for a full one why it is full.
    bool tracking_intact = false;
    std::uint64_t changed_extents = 0;
    std::string tracking_note;
    backup_state state = backup_state::unverified;
    std::string state_detail; // why it failed, or what the check covered
    // Failed by a check of its data (against what it should hold), which a later check of
    // the image's structure cannot undo.
    bool content_failed = false;
    std::string checked_at; // "" until checked
};

// The UTC time now, ISO 8601 with seconds ("2027-01-03T19:47:28Z").
std::string utc_now();

class repository
{
  public:
    static constexpr int format_version = 1;
    static constexpr const char *manifest_name = "manifest.json";

    // Opens an existing repository: errc::repository when dir holds no manifest, a manifest
    // of another format or version, or one that is not valid JSON.
    static repository open(const std::string &dir);
    // Opens dir's repository, or makes a new one when dir is missing or unmade(); any other
    // directory without a manifest is refused (it is not ours to write into).
    static repository open_or_create(const std::string &dir);
    // Whether dir holds a manifest.
    static bool exists(const std::string &dir);
    // Whether dir is a directory without a manifest that holds nothing but what making a
    // repository there leaves before its first manifest is in place (the lock,
    // manifest.json.tmp): an empty directory, or a making that was killed.
    static bool unmade(const std::string &dir);

    const std::string &dir() const
    {
        return dir_;
    }
    const std::vector<repo_backup> &backups() const
    {
        return backups_;
    }
    const std::vector<std::string> &pending() const
    {
        return pending_;
    }
    // nullptr when there is none of that name.
    const repo_backup *find(const std::string &name) const;
    // errc::not_found naming the backups there are.
    const repo_backup &get(const std::string &name) const;
    // The chain from its full backup to name, oldest first; errc::repository when a parent
    // is missing from the manifest.
    std::vector<const repo_backup *> chain(const std::string &name) const;
    // The backups in chain order: each full backup followed by its descendants, in the
    // order they were made.
    std::vector<const repo_backup *> in_chain_order() const;
    // The newest verified backup of device ("" when none): the only one a new incremental
    // may build on.
    std::string usable_parent(const std::string &device) const;
    std::string path_of(const repo_backup &b) const;
    std::string path_of(const std::string &file) const;

    // Changes, each saved at once.
    // Records name's partial image as pending and returns its path; errc::target_exists
    // when the partial or the image is there already (not ours).
    std::string begin_image(const std::string &name);
    // The partial image was removed (the backup failed): forgets it.
    void abandon_image(const std::string &name);
    // The partial image was renamed to b.image: records b (unverified unless set otherwise).
    void add(const repo_backup &b);
    // content: the state comes from a check of the data (see repo_backup::content_failed).
    void set_state(const std::string &name, backup_state s, const std::string &detail,
                   bool content = false);

    // What interrupted commands left: pending partial images, images renamed from them that
    // no backup names, and a manifest.json.tmp, as paths. remove_leftovers() removes exactly those
    // and forgets them.
    std::vector<std::string> leftovers() const;
    std::vector<std::string> remove_leftovers();

    void save() const;
    std::string to_json() const;

    // Tests: called between the fsync of the new manifest and its rename.
    static void (*before_rename_hook)();

  private:
    static repository parse(const std::string &dir, const std::string &text);
    std::string dir_;
    std::vector<repo_backup> backups_;
    std::vector<std::string> pending_;
};

// The exclusive lock of a repository while a command changes it: flock on <dir>/lock, which
// then holds the holder's pid. errc::busy at once ("repository DIR is in use by pid N") when
// another holds it; errc::read_only when the lock file cannot be made or opened for writing
// because the repository is read-only.
class repo_lock
{
  public:
    explicit repo_lock(const std::string &dir);
    ~repo_lock();
    repo_lock(const repo_lock &) = delete;
    repo_lock &operator=(const repo_lock &) = delete;

    // Whether dir's lock is free now (no command is changing it); for cleanup decisions.
    static bool held_by_other(const std::string &dir);

  private:
    int fd_ = -1;
};

// The allocated size of a file (st_blocks), 0 when it cannot be read.
std::uint64_t bytes_on_disk(const std::string &path);

} // namespace agent
