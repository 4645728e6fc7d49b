// The work directory of a run: the user's directory, into which the run puts only its
// repository (DIR/repo) and one private scratch directory (DIR/.vsk-run.XXXXXX) made fresh
// by mkdtemp and removed whole on every way out. Nothing else in DIR is read, written or
// removed.
//
// A scratch directory holds a file "owner" with the run's pid, flock'ed while the run lives;
// one whose lock is free was left by a run that was killed. The next run and `vsk cleanup`
// name such directories and remove them. One kept on request (--keep) holds a file "kept"
// as well and is left to `vsk cleanup`.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace vsk_tool
{

class scratch_dir
{
  public:
    explicit scratch_dir(const std::string &workdir);
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &dir() const
    {
        return dir_;
    }
    std::string path(const std::string &name) const
    {
        return dir_ + "/" + name;
    }
    // Leaves the directory in place at the end (marked as kept).
    void keep();

  private:
    std::string dir_;
    int lock_fd_ = -1;
    bool keep_ = false;
};

// Scratch directories in workdir that no live run owns; with_kept: those kept on request too.
// An empty one is stale as well: what a kill leaves between its owner's removal and its own
// (or between mkdtemp and the owner's making).
std::vector<std::string> stale_scratch(const std::string &workdir, bool with_kept);

// Undoes what a killed live run recorded in its scratch directory (leftovers.h), saying each
// step; false when something is still mounted below it.
bool undo_scratch_leftovers(const std::string &dir);

// Removes a scratch directory (its leftovers undone first) with its owner file last, so a kill part
// way leaves one that is still known as ours; ec as fs::remove_all.
void remove_scratch(const std::string &dir, std::error_code &ec);

// The work directory's repository.
inline std::string repo_of(const std::string &workdir)
{
    return workdir + "/repo";
}

// A run's first steps in its work directory, as both runs take them.
// The work directory, absolute and normal; made when missing (*made: by this call, which two
// runs starting at once may race for). Refused when it is not a directory.
std::string open_workdir(const std::string &workdir, bool *made);
// Its repository's directory: made when missing (*made), refused when it is something else
// or holds what is not a repository; take_unmade: one whose making was killed (a lock, a
// first manifest not yet renamed) is taken up, else only an empty one is.
std::string claim_repo_dir(const std::string &workdir, bool take_unmade, bool *made);
// Removes the scratch directories that killed runs left, saying which.
void remove_stale_scratch(const std::string &workdir);
// Refuses a run that needs more than the work directory has free.
void check_free_space(const std::string &workdir, std::uint64_t need);

// A run's last step: removes the repository directory it made (with the manifest and lock it
// wrote when empty_repo) and the work directory it made, each only when nothing else is in it.
void unmake_workdir(const std::string &workdir, bool made_workdir, bool made_repo, bool empty_repo);

} // namespace vsk_tool
