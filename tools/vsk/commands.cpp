// vsk list, restore, check and cleanup.
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/backup.h"
#include "agent/error.h"
#include "agent/proc.h"
#include "agent/repository.h"
#include "common.h"
#include "workdir.h"

namespace fs = std::filesystem;
using agent::backup_state;
using agent::errc;
using agent::repo_backup;
using agent::repository;
// Output documents keep their keys in the order written.
using json = nlohmann::ordered_json;

namespace vsk_tool
{
namespace
{

// The repository at dir; a work directory given for its repository gets a pointer to it.
repository open_repo(const std::string &dir)
{
    if (!repository::exists(dir) && repository::exists(repo_of(dir)))
        throw agent::error(errc::repository, dir + " is not a vsk repository; " + repo_of(dir) +
                                                 " is (a run's repository is DIR/repo)");
    return repository::open(dir);
}

int guard(const std::function<int()> &fn)
{
    try {
        return fn();
    } catch (const agent::error &e) {
        if (e.code() == errc::interrupted) {
            say("vsk: interrupted; nothing was left behind");
            return exit_interrupted;
        }
        say("vsk: " + std::string(e.what()));
        return exit_error;
    } catch (const std::exception &e) {
        say("vsk: " + std::string(e.what()));
        return exit_error;
    }
}

void print_json(const json &j)
{
    std::printf("%s\n", j.dump(2).c_str());
    std::fflush(stdout);
}

// The work directory of a run's repository (DIR for DIR/repo), "" for another repository.
std::string workdir_of(const repository &r)
{
    fs::path dir = fs::path(r.dir()).lexically_normal();
    if (dir.filename().empty())
        dir = dir.parent_path();
    if (dir.filename() != "repo")
        return "";
    return dir.parent_path().empty() ? "." : dir.parent_path().string();
}

// Names what interrupted commands left in the repository (and says how to remove it).
void mention_leftovers(const repository &r)
{
    // A run's repository is DIR/repo: the scratch directories of killed runs are beside it.
    std::string workdir = workdir_of(r);
    if (!workdir.empty()) {
        for (const std::string &d : stale_scratch(workdir, false))
            say("vsk: " + d +
                " is the scratch directory of a run that was killed; `vsk cleanup "
                "--workdir " +
                workdir + "` removes it");
    }
    std::vector<std::string> left = r.leftovers();
    if (left.empty())
        return;
    std::string list;
    for (const std::string &l : left)
        list += (list.empty() ? "" : ", ") + l;
    say("vsk: " + r.dir() + " holds what an interrupted command left: " + list +
        "; `vsk cleanup --repo " + r.dir() + "` removes it");
}

json backup_doc(const repository &r, const repo_backup &b)
{
    std::error_code ec;
    return {{"name", b.name},
            {"device", b.device},
            {"kind", b.full ? "full" : "incremental"},
            {"parent", b.parent.empty() ? json(nullptr) : json(b.parent)},
            {"state", agent::state_name(b.state)},
            {"state_detail", b.state_detail},
            {"image", b.image},
            {"image_present", fs::exists(r.path_of(b), ec)},
            {"frozen_at", b.frozen_at},
            {"virtual_size", b.virtual_size},
            {"changed_bytes", b.changed_bytes},
            {"bytes_on_disk", b.bytes_on_disk},
            {"cluster_size", b.cluster_size},
            {"tracking_intact", b.tracking_intact},
            {"checked_at", b.checked_at}};
}

// The depth of b in its chain (0 for a full backup).
int depth_of(const repository &r, const repo_backup &b)
{
    int d = 0;
    for (const repo_backup *p = &b; p && !p->full && d < 1000; p = r.find(p->parent))
        d++;
    return d;
}

// A temporary file beside path, made by mkstemp (so it is ours), removed unless released.
class temp_beside
{
  public:
    explicit temp_beside(const std::string &path)
    {
        std::string tmpl = path + ".vsk-partial.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        int fd = ::mkstemp(buf.data());
        if (fd < 0)
            throw agent::system_error("cannot make a file beside " + path, errno);
        ::close(fd);
        path_ = buf.data();
    }
    ~temp_beside()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    const std::string &path() const
    {
        return path_;
    }
    void release()
    {
        path_.clear();
    }

  private:
    std::string path_;
};

// A private temporary directory (for check --fs), removed whole at the end.
class temp_dir
{
  public:
    temp_dir()
    {
        const char *t = std::getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vsk-check.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!::mkdtemp(buf.data()))
            throw agent::system_error("cannot make a temporary directory", errno);
        dir_ = buf.data();
    }
    ~temp_dir()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string &dir() const
    {
        return dir_;
    }

  private:
    std::string dir_;
};

// The problems of one image of the repository as it stands (no restore): present, a sound
// qcow2 image, the size and backing link the manifest says.
std::vector<std::string> image_problems(const repository &r, const repo_backup &b)
{
    std::vector<std::string> problems;
    std::string path = r.path_of(b);
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        problems.push_back("image " + b.image + " is missing from the repository");
        return problems;
    }
    std::string damage = agent::check_image_file(path);
    if (!damage.empty()) {
        problems.push_back(damage);
        return problems;
    }
    std::string backing = agent::backing_of(path);
    std::string expected = b.full ? "" : r.get(b.parent).image;
    if (backing != expected)
        problems.push_back("its backing file is " +
                           (backing.empty() ? "none" : "\"" + backing + "\"") +
                           ", the manifest says " +
                           (expected.empty() ? "none (a full backup)"
                                             : "\"" + expected + "\" (backup " + b.parent + ")"));
    std::uint64_t size = agent::image_size(path);
    if (size != b.virtual_size)
        problems.push_back("its size is " + std::to_string(size) + " bytes, the manifest says " +
                           std::to_string(b.virtual_size));
    return problems;
}

// errc::check naming the first problem of the chain up to name.
void require_sound_chain(const repository &r, const std::string &name)
{
    for (const repo_backup *b : r.chain(name)) {
        std::vector<std::string> p = image_problems(r, *b);
        if (!p.empty())
            throw agent::error(errc::check, "the chain of " + name + " is damaged at " + b->name +
                                                ": " + p.front() + "; `vsk check --repo " +
                                                r.dir() + "` tells more");
    }
}

} // namespace

int list_command(const list_options &o)
{
    return guard([&] {
        repository r = open_repo(o.repo);
        mention_leftovers(r);
        std::vector<const repo_backup *> order = r.in_chain_order();
        if (o.json) {
            json list = json::array();
            for (const repo_backup *b : order)
                list.push_back(backup_doc(r, *b));
            print_json({{"repository", r.dir()},
                        {"format_version", repository::format_version},
                        {"backups", list}});
            return exit_ok;
        }
        int chains = 0;
        for (const repo_backup *b : order)
            chains += b->full;
        std::printf("repository %s: %zu backups in %d chains\n", r.dir().c_str(), order.size(),
                    chains);
        if (order.empty())
            return exit_ok;
        std::printf("%-22s %-12s %-20s %-20s %10s %10s  %s\n", "backup", "kind", "parent",
                    "frozen at", "changed", "on disk", "state");
        std::error_code ec;
        for (const repo_backup *b : order) {
            std::string name = std::string(2 * (std::size_t)depth_of(r, *b), ' ') + b->name;
            std::string state = agent::state_name(b->state);
            if (!b->state_detail.empty() && b->state != backup_state::verified)
                state += ": " + b->state_detail;
            if (!fs::exists(r.path_of(*b), ec))
                state += " (image missing)";
            std::printf("%-22s %-12s %-20s %-20s %10s %10s  %s\n", name.c_str(),
                        b->full ? "full" : "incremental", b->full ? "-" : b->parent.c_str(),
                        b->frozen_at.c_str(), size_text(b->changed_bytes).c_str(),
                        size_text(b->bytes_on_disk).c_str(), state.c_str());
        }
        return exit_ok;
    });
}

int restore_command(const restore_options &o)
{
    return guard([&] {
        repository r = open_repo(o.repo);
        mention_leftovers(r);
        const repo_backup &b = r.get(o.backup);
        struct stat st;
        bool exists = ::lstat(o.to.c_str(), &st) == 0;
        // Never into the repository itself (--force would replace an image).
        std::error_code ec;
        fs::path where = fs::weakly_canonical(fs::absolute(o.to).parent_path(), ec);
        if (!ec && where == fs::weakly_canonical(fs::absolute(r.dir()), ec))
            throw agent::error(errc::target_exists, o.to + " is inside the repository " + r.dir() +
                                                        "; not writing there");
        if (exists && !o.force)
            throw agent::error(errc::target_exists,
                               o.to + " exists; not overwriting it (--force replaces it)");
        if (exists && !S_ISREG(st.st_mode))
            throw agent::error(errc::target_exists,
                               o.to + " exists and is not a regular file; not replacing it");
        if (b.state != backup_state::verified)
            say("vsk: note: backup " + b.name + " is " + agent::state_name(b.state) +
                (b.state_detail.empty() ? "" : " (" + b.state_detail + ")"));
        require_sound_chain(r, b.name);
        check_interrupt();
        // Written beside the target and renamed over it when complete: a failed restore
        // (a full file system, an interrupt) leaves the target as it was.
        temp_beside tmp(o.to);
        say("vsk: restoring " + b.name + " (" + std::to_string(r.chain(b.name).size()) +
            " images) to " + o.to);
        try {
            agent::restore_chain(r.path_of(b), tmp.path());
        } catch (const agent::error &e) {
            if (e.code() == errc::interrupted)
                throw;
            throw agent::error(errc::tool,
                               "cannot restore " + b.name + " to " + o.to + ": " + e.what());
        }
        check_interrupt();
        if (::rename(tmp.path().c_str(), o.to.c_str()) != 0)
            throw agent::system_error("cannot rename " + tmp.path() + " to " + o.to, errno);
        tmp.release();
        if (o.json)
            print_json({{"restored", b.name},
                        {"to", o.to},
                        {"bytes", b.virtual_size},
                        {"chain",
                         [&] {
                             json c = json::array();
                             for (const repo_backup *x : r.chain(b.name))
                                 c.push_back(x->name);
                             return c;
                         }()},
                        {"state", agent::state_name(b.state)}});
        else
            std::printf("restored %s (%s) to %s\n", b.name.c_str(),
                        size_text(b.virtual_size).c_str(), o.to.c_str());
        return exit_ok;
    });
}

int check_command(const check_options &o)
{
    return guard([&] {
        repository r = open_repo(o.repo);
        mention_leftovers(r);
        // The check records the states it found, under the lock; a read-only repository is
        // checked all the same, its states left as they are.
        std::unique_ptr<agent::repo_lock> lock;
        bool record = true;
        try {
            lock = std::make_unique<agent::repo_lock>(o.repo);
            r = repository::open(o.repo); // as the lock holder sees it
        } catch (const agent::error &e) {
            if (e.code() != errc::read_only)
                throw;
            record = false;
            say("vsk: " + std::string(e.what()) + "; checking without recording states");
        }
        std::vector<const repo_backup *> targets;
        if (o.backup.empty())
            targets = r.in_chain_order();
        else
            targets = r.chain(o.backup);
        // The restored copies: in a scratch directory of the work directory of a run's
        // repository, where a killed check's copies are named and removed like a killed
        // run's; in TMPDIR for another repository or a work directory we cannot write.
        std::unique_ptr<scratch_dir> scratch;
        std::unique_ptr<temp_dir> tmp;
        std::string copies;
        if (o.fs) {
            std::string workdir = workdir_of(r);
            if (!workdir.empty()) {
                try {
                    scratch = std::make_unique<scratch_dir>(workdir);
                    copies = scratch->dir();
                } catch (const agent::error &) {
                }
            }
            if (!scratch) {
                tmp = std::make_unique<temp_dir>();
                copies = tmp->dir();
            }
        }

        struct outcome {
            std::string name;
            std::vector<std::string> problems;
            std::vector<std::string> checks;
        };
        std::vector<outcome> results;
        std::map<std::string, bool> sound;
        int damaged = 0;
        for (const repo_backup *b : targets) {
            check_interrupt();
            outcome out{b->name, image_problems(r, *b), {"qemu-img check", "backing link", "size"}};
            if (out.problems.empty() && !b->full && !sound[b->parent])
                out.problems.push_back("its parent " + b->parent + " is damaged");
            // What the image holds was found wrong when it was made; a sound structure does
            // not make it right.
            bool content = b->state == backup_state::failed && b->content_failed;
            if (out.problems.empty() && content)
                out.problems.push_back("its data failed the check when it was made: " +
                                       b->state_detail);
            if (out.problems.empty() && o.fs) {
                std::string raw = copies + "/" + b->name + ".raw";
                agent::restore_chain(r.path_of(*b), raw);
                agent::tool_result fsck = agent::run_tool({"e2fsck", "-fn", "--", raw});
                ::unlink(raw.c_str());
                out.checks.push_back("e2fsck -fn");
                if (fsck.status != 0) {
                    std::string text = fsck.output;
                    while (!text.empty() && text.back() == '\n')
                        text.pop_back();
                    out.problems.push_back("e2fsck -fn: status " + std::to_string(fsck.status) +
                                           ": " + text);
                }
            }
            sound[b->name] = out.problems.empty();
            damaged += !out.problems.empty();
            if (record) {
                std::string detail;
                for (const std::string &p : out.problems)
                    detail += (detail.empty() ? "" : "; ") + p;
                if (detail.empty())
                    for (const std::string &c : out.checks)
                        detail += (detail.empty() ? "checked: " : ", ") + c;
                if (content)
                    detail = b->state_detail;
                r.set_state(b->name,
                            out.problems.empty() ? backup_state::verified : backup_state::failed,
                            detail, content);
            }
            if (!o.json) {
                if (out.problems.empty()) {
                    std::printf("%-22s ok (", b->name.c_str());
                    for (std::size_t i = 0; i < out.checks.size(); i++)
                        std::printf("%s%s", i ? ", " : "", out.checks[i].c_str());
                    std::printf(")\n");
                } else {
                    for (const std::string &p : out.problems)
                        std::printf("%-22s DAMAGED: %s\n", b->name.c_str(), p.c_str());
                }
                std::fflush(stdout);
            }
            results.push_back(std::move(out));
        }
        if (o.json) {
            json list = json::array();
            for (const outcome &x : results)
                list.push_back({{"name", x.name},
                                {"state", x.problems.empty() ? "verified" : "failed"},
                                {"checks", x.checks},
                                {"problems", x.problems}});
            print_json({{"repository", r.dir()},
                        {"backups", list},
                        {"damaged", damaged},
                        {"states_recorded", record}});
        } else {
            std::printf("%zu checked, %d damaged%s\n", results.size(), damaged,
                        record ? "" : " (read-only repository: states not recorded)");
        }
        return damaged ? exit_check_failed : exit_ok;
    });
}

int cleanup_command(const cleanup_options &o)
{
    return guard([&] {
        std::vector<std::string> removed;
        std::string repo_dir = o.repo;
        if (!o.workdir.empty()) {
            struct stat st;
            if (::stat(o.workdir.c_str(), &st) != 0)
                throw agent::system_error("no work directory " + o.workdir, errno);
            if (repo_dir.empty() && repository::exists(repo_of(o.workdir)))
                repo_dir = repo_of(o.workdir);
        }
        // A killed live run's daemon may still hold the repository's lock: what such runs
        // left on the host is undone before the lock is taken.
        if (!o.workdir.empty())
            for (const std::string &d : stale_scratch(o.workdir, true))
                undo_scratch_leftovers(d);
        std::unique_ptr<agent::repo_lock> lock;
        if (!repo_dir.empty()) {
            repository r = open_repo(repo_dir);
            lock = std::make_unique<agent::repo_lock>(repo_dir);
            r = repository::open(repo_dir);
            for (const std::string &p : r.remove_leftovers())
                removed.push_back(p);
        }
        if (!o.workdir.empty())
            for (const std::string &d : stale_scratch(o.workdir, true)) {
                std::error_code ec;
                remove_scratch(d, ec);
                if (ec)
                    throw agent::error(errc::system, "cannot remove " + d + ": " + ec.message(),
                                       ec.value());
                removed.push_back(d);
            }
        if (o.json) {
            print_json({{"removed", removed}});
        } else if (removed.empty()) {
            std::printf("nothing to clean up\n");
        } else {
            for (const std::string &p : removed)
                std::printf("removed %s\n", p.c_str());
        }
        return exit_ok;
    });
}

} // namespace vsk_tool
