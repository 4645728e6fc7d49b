// The backup repository: its manifest (versioned, relative paths, replaced atomically), the
// states and which backup may be a parent, what interrupted commands leave, and the lock.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"

#include "agent/error.h"
#include "agent/repository.h"

namespace fs = std::filesystem;

namespace
{

using namespace agent;

// Drives the repository through its manifest on disk: a test changes it with one object, then
// opens the directory again or reads manifest.json itself to see what was really stored. Backups
// are mere records made by backup(), and image files, where a test needs them, are short texts
// written by hand. Crashes are real ones, a child process that kills itself in before_rename_hook,
// after which the parent examines the same directory. SetUp removes dir_ without making it again,
// so a test begins with no directory at all.
class AgentRepository : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir_ = vsk::agent_temp("repo");
        fs::remove_all(dir_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
    }
    std::string dir() const
    {
        return dir_.string();
    }
    static repo_backup backup(const std::string &name, const std::string &parent,
                              backup_state st = backup_state::verified)
    {
        repo_backup b;
        b.name = name;
        // The device is the name up to its first dash, sda1 for sda1-inc1, so the names the tests
        // choose decide which chain a record belongs to.
        b.device = name.substr(0, name.find('-'));
        // An empty parent makes the record a full backup, and tracking_intact below is set for
        // incrementals only.
        b.full = parent.empty();
        b.parent = parent;
        b.image = name + ".qcow2";
        b.frozen_at = "2027-01-03T10:00:00Z";
        b.virtual_size = 1 << 20;
        b.changed_bytes = 4096;
        b.bytes_on_disk = 8192;
        b.cluster_size = 4096;
        b.tracking_intact = !b.full;
        b.state = st;
        return b;
    }
    static std::string slurp(const fs::path &p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void write(const fs::path &p, const std::string &text)
    {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before the next line reads it.
        std::ofstream(p, std::ios::trunc) << text;
    }
    // The message of the agent::error fn throws, with its kind checked.
    template <typename F> static std::string error_of(F fn, errc kind)
    {
        try {
            fn();
        } catch (const error &e) {
            // Kinds are compared by name so that a mismatch prints words and not numbers. An
            // exception of another type is not caught here and fails the test by itself.
            EXPECT_EQ(errc_name(e.code()), std::string(errc_name(kind))) << e.what();
            return e.what();
        }
        ADD_FAILURE() << "no error";
        return "";
    }
    fs::path dir_;
};

TEST_F(AgentRepository, ManifestRoundTripsWithRelativePathsAndChainOrder)
{
    {
        repository r = repository::open_or_create(dir());
        r.add(backup("sda1-full", ""));
        r.add(backup("sda2-full", ""));
        r.add(backup("sda1-inc1", "sda1-full"));
        // The two devices are added in turn, so the order of adding differs from the chain order
        // checked below, and failed and unverified records must be listed as well.
        r.add(backup("sda2-inc1", "sda2-full", backup_state::failed));
        r.add(backup("sda1-inc2", "sda1-inc1", backup_state::unverified));
    }
    std::string text = slurp(dir_ / "manifest.json");
    EXPECT_EQ(text.find(dir()), std::string::npos) << "an absolute path in the manifest";
    nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["format"], "vsk-repository");
    EXPECT_EQ(j["version"], 1);
    // The manifest keeps the order of adding: index 2 is sda1-inc1, index 3 the failed sda2-inc1.
    EXPECT_EQ(j["backups"][2]["parent"], "sda1-full");
    EXPECT_TRUE(j["backups"][0]["parent"].is_null());
    EXPECT_EQ(j["backups"][3]["state"], "failed");

    // Moved as a whole, it still opens and says the same.
    fs::path moved = dir_.string() + "-moved";
    fs::remove_all(moved);
    fs::rename(dir_, moved);
    repository r = repository::open(moved.string());
    // Compared as text, so opening and writing out again must not change a byte.
    EXPECT_EQ(r.to_json(), text);
    std::vector<std::string> order;
    for (const repo_backup *b : r.in_chain_order())
        order.push_back(b->name);
    // Chain by chain, each parent before its children: both sda1 incrementals come before
    // sda2-full, which was added earlier than they were.
    EXPECT_EQ(order, (std::vector<std::string>{"sda1-full", "sda1-inc1", "sda1-inc2", "sda2-full",
                                               "sda2-inc1"}));
    std::vector<std::string> chain;
    for (const repo_backup *b : r.chain("sda1-inc2"))
        chain.push_back(b->name);
    EXPECT_EQ(chain, (std::vector<std::string>{"sda1-full", "sda1-inc1", "sda1-inc2"}));
    // The path is built from the directory the repository was opened in, not from the one it was
    // made in.
    EXPECT_EQ(r.path_of(*r.find("sda1-inc1")), (moved / "sda1-inc1.qcow2").string());
    // Moved back because TearDown removes dir_ and knows nothing of the other name.
    fs::rename(moved, dir_);
}

// Follows one chain as its states change: the parent for the next incremental is the newest
// verified backup of that device, so an unverified or failed one is passed over for the one before
// it.
TEST_F(AgentRepository, OnlyAVerifiedBackupIsAParent)
{
    repository r = repository::open_or_create(dir());
    EXPECT_EQ(r.usable_parent("sda1"), "");
    r.add(backup("sda1-full", ""));
    r.add(backup("sda1-inc1", "sda1-full", backup_state::unverified));
    EXPECT_EQ(r.usable_parent("sda1"), "sda1-full");
    r.set_state("sda1-inc1", backup_state::verified, "");
    EXPECT_EQ(r.usable_parent("sda1"), "sda1-inc1");
    r.add(backup("sda1-inc2", "sda1-inc1", backup_state::unverified));
    r.set_state("sda1-inc2", backup_state::failed, "qemu-img check: status 2");
    EXPECT_EQ(r.usable_parent("sda1"), "sda1-inc1");
    // Read through a newly opened repository, which shows that set_state stored the detail at once
    // and not when r goes away.
    EXPECT_EQ(repository::open(dir()).find("sda1-inc2")->state_detail, "qemu-img check: status 2");
    EXPECT_EQ(r.usable_parent("sda2"), "");
    // The last argument marks the content itself as wrong. Setting the state again without it, as
    // below, clears the mark.
    r.set_state("sda1-inc2", backup_state::failed, "differs from its snapshot", true);
    EXPECT_TRUE(repository::open(dir()).find("sda1-inc2")->content_failed);
    r.set_state("sda1-inc2", backup_state::verified, "");
    EXPECT_FALSE(repository::open(dir()).find("sda1-inc2")->content_failed);
}

TEST_F(AgentRepository, BadManifestsAndNamesAreRefusedWithTheirReason)
{
    // The temporary repository is gone after this line; the manifest it wrote is the valid text
    // the broken ones are derived from.
    repository::open_or_create(dir()).add(backup("sda1-full", ""));
    std::string good = slurp(dir_ / "manifest.json");
    std::string m = (dir_ / "manifest.json").string();

    struct bad_case {
        std::string text;
        std::string message;
    };
    nlohmann::json newer = nlohmann::json::parse(good);
    newer["version"] = 2;
    nlohmann::json orphan = nlohmann::json::parse(good);
    // A copy of the full backup's entry, so turning it into an incremental leaves the original in
    // place and the missing parent is the only thing wrong.
    nlohmann::json inc = orphan["backups"][0];
    inc["name"] = "sda1-inc1";
    inc["kind"] = "incremental";
    inc["parent"] = "sda1-gone";
    orphan["backups"].push_back(inc);
    nlohmann::json escape = nlohmann::json::parse(good);
    // An image path that leads out of the directory has to be refused when the manifest is read,
    // before anything could open or remove that file.
    escape["backups"][0]["image"] = "../elsewhere.qcow2";
    std::vector<bad_case> cases = {
        {newer.dump(), m + " is of format version 2; this vsk reads version 1 only; the "
                           "repository was left as it is"},
        {good.substr(0, good.size() / 2), m + " is not valid JSON ("},
        {"{\"backups\": []}", m + " is not the manifest of a vsk repository"},
        {orphan.dump(), m + ": the parent sda1-gone of sda1-inc1 is not in it"},
        {escape.dump(), m + ": backup sda1-full: image \"../elsewhere.qcow2\" is not a file of "
                            "the repository"},
    };
    for (const bad_case &c : cases) {
        write(m, c.text);
        std::string msg = error_of([&] { repository::open(dir()); }, errc::repository);
        // Only the beginning is compared: for the truncated manifest the expected text stops at
        // the bracket, after which the details follow.
        EXPECT_EQ(msg.substr(0, c.message.size()), c.message);
        EXPECT_EQ(slurp(m), c.text) << "the manifest was changed";
        // Not taken for an empty place either: nothing is written over it.
        error_of([&] { repository::open_or_create(dir()); }, errc::repository);
        EXPECT_EQ(slurp(m), c.text);
    }
    write(m, good);
    // With the valid manifest back, a name it lacks is a different kind of error, not_found, and
    // the message lists the names there are.
    EXPECT_EQ(error_of([&] { repository::open(dir()).get("sda9-full"); }, errc::not_found),
              "no backup sda9-full in " + dir() + " (it holds sda1-full)");
}

TEST_F(AgentRepository, ADirectoryOfOtherFilesIsNeverMadeARepository)
{
    fs::create_directories(dir_);
    write(dir_ / "notes.txt", "mine");
    EXPECT_EQ(error_of([&] { repository::open_or_create(dir()); }, errc::repository),
              dir() + " exists, is not empty and is not a vsk repository; not touching it");
    EXPECT_EQ(error_of([&] { repository::open(dir()); }, errc::repository),
              dir() + " is not a vsk repository (it has no manifest.json)");
    EXPECT_EQ(slurp(dir_ / "notes.txt"), "mine");
    // Still a single entry: the refusals made no manifest, lock or temporary file beside the
    // user's.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

// A kill while the repository is being made, before its first manifest is renamed into
// place, leaves the lock and manifest.json.tmp: that is taken up, not refused as someone
// else's directory; one more file of any other name and it is refused.
TEST_F(AgentRepository, AKilledMakingIsTakenUp)
{
    // The statement runs in a child process, so the hook is set there only and the parent can use
    // the repository afterwards. SIGKILL cannot be caught, so no destructor or cleanup runs, as in
    // a real crash.
    EXPECT_EXIT(
        {
            fs::create_directories(dir_);
            write(dir_ / "lock", "");
            repository::before_rename_hook = [] { ::kill(::getpid(), SIGKILL); };
            repository::open_or_create(dir());
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_TRUE(fs::exists(dir_ / "manifest.json.tmp"));
    EXPECT_FALSE(repository::exists(dir()));
    // Not a repository, for want of a manifest, yet recognised as one whose making was cut short,
    // which is what lets open_or_create go on with it.
    EXPECT_TRUE(repository::unmade(dir()));
    write(dir_ / "notes.txt", "mine");
    EXPECT_FALSE(repository::unmade(dir()));
    EXPECT_EQ(error_of([&] { repository::open_or_create(dir()); }, errc::repository),
              dir() + " exists, is not empty and is not a vsk repository; not touching it");
    // With the foreign file gone, the same directory is accepted and the temporary manifest does
    // not survive.
    fs::remove(dir_ / "notes.txt");
    repository r = repository::open_or_create(dir());
    EXPECT_TRUE(r.backups().empty());
    EXPECT_TRUE(r.leftovers().empty());
    EXPECT_FALSE(fs::exists(dir_ / "manifest.json.tmp"));
    EXPECT_FALSE(repository::unmade(dir()));
}

// A kill between the new manifest's fsync and its rename: the old manifest stands, the new
// one's file is a leftover that is named and removed, and nothing else is taken for one.
TEST_F(AgentRepository, AKillBeforeTheRenameLeavesTheOldManifest)
{
    {
        repository r = repository::open_or_create(dir());
        r.add(backup("sda1-full", ""));
    }
    std::string before = slurp(dir_ / "manifest.json");
    EXPECT_EXIT(
        {
            repository::before_rename_hook = [] { ::kill(::getpid(), SIGKILL); };
            repository r = repository::open(dir());
            r.begin_image("sda1-inc1");
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(slurp(dir_ / "manifest.json"), before);
    EXPECT_TRUE(fs::exists(dir_ / "manifest.json.tmp"));
    // This has the very name begin_image would have used, but the kill came before the pending
    // entry was in place, so the manifest does not claim the file and it must not be removed.
    write(dir_ / "sda1-inc1.qcow2.partial", "not recorded as pending: a user's file");

    repository r = repository::open(dir());
    EXPECT_EQ(r.backups().size(), 1u);
    EXPECT_EQ(r.leftovers(), std::vector<std::string>{(dir_ / "manifest.json.tmp").string()});
    EXPECT_EQ(r.remove_leftovers(),
              std::vector<std::string>{(dir_ / "manifest.json.tmp").string()});
    EXPECT_FALSE(fs::exists(dir_ / "manifest.json.tmp"));
    EXPECT_EQ(slurp(dir_ / "sda1-inc1.qcow2.partial"), "not recorded as pending: a user's file");
}

TEST_F(AgentRepository, APendingImageIsALeftoverUntilAddedOrAbandoned)
{
    repository r = repository::open_or_create(dir());
    std::string partial = r.begin_image("sda1-full");
    EXPECT_EQ(partial, (dir_ / "sda1-full.qcow2.partial").string());
    // A pending name counts as a leftover only once a file for it exists.
    EXPECT_TRUE(r.leftovers().empty()) << "nothing made yet";
    write(partial, "half an image");
    // As another command finds it after a crash.
    EXPECT_EQ(repository::open(dir()).leftovers(), std::vector<std::string>{partial});
    // Drops the pending entry, after which a newly opened repository has nothing to report.
    r.abandon_image("sda1-full");
    EXPECT_TRUE(repository::open(dir()).leftovers().empty());
    fs::remove(partial);

    // Renamed to its image, killed before the manifest named it: the image is the leftover.
    r.begin_image("sda1-full");
    write((dir_ / "sda1-full.qcow2").string(), "a whole image");
    // The pending entry covers both names, the .partial file and the final image, and the one that
    // exists is reported.
    EXPECT_EQ(repository::open(dir()).leftovers(),
              std::vector<std::string>{(dir_ / "sda1-full.qcow2").string()});
    EXPECT_EQ(repository::open(dir()).remove_leftovers(),
              std::vector<std::string>{(dir_ / "sda1-full.qcow2").string()});

    // A name whose image is there already is not taken.
    write((dir_ / "sda2-full.qcow2").string(), "someone's");
    // Checked at the start of the image, before any work is done, so a file the repository did not
    // make is neither replaced nor recorded as pending.
    EXPECT_EQ(error_of([&] { r.begin_image("sda2-full"); }, errc::target_exists),
              "backup target " + (dir_ / "sda2-full.qcow2").string() +
                  " exists; not overwriting it");

    // Another object removed the leftover meanwhile, while r still holds what it knew before;
    // opening again starts from the state on disk.
    r = repository::open(dir());
    r.begin_image("sda1-full");
    write((dir_ / "sda1-full.qcow2").string(), "a whole image");
    r.add(backup("sda1-full", ""));
    // add() turns the pending image into a recorded backup, so the same file that was a leftover
    // above is none now.
    EXPECT_TRUE(r.leftovers().empty());
    EXPECT_TRUE(repository::open(dir()).pending().empty());
    EXPECT_EQ(error_of([&] { r.add(backup("sda1-full", "")); }, errc::target_exists),
              "backup sda1-full is already in " + dir());
}

TEST_F(AgentRepository, ASecondWriterIsToldWhoHoldsTheLock)
{
    repository::open_or_create(dir());
    {
        // Both locks are taken by this one process, so the lock has to exclude a second holder
        // even there, and the pid in the message is our own.
        repo_lock first(dir());
        EXPECT_TRUE(repo_lock::held_by_other(dir()));
        EXPECT_EQ(error_of([&] { repo_lock second(dir()); }, errc::busy),
                  "repository " + dir() + " is in use by pid " + std::to_string(::getpid()));
    }
    EXPECT_FALSE(repo_lock::held_by_other(dir()));
    // Succeeds only because the end of the block above released the first lock.
    repo_lock again(dir());
}

TEST_F(AgentRepository, AReadOnlyRepositoryCanBeReadButNotChanged)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes through permissions (the tool's script test uses a "
                        "read-only mount)";
    repository::open_or_create(dir()).add(backup("sda1-full", ""));
    // Without write permission on the directory no file can be created or renamed in it, which the
    // lock and a new manifest need; opening only reads.
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    repository r = repository::open(dir());
    EXPECT_EQ(r.backups().size(), 1u);
    error_of([&] { repo_lock l(dir()); }, errc::read_only);
    error_of([&] { r.set_state("sda1-full", backup_state::failed, ""); }, errc::read_only);
    // Given back so that TearDown can remove the files, which needs write permission on their
    // directory.
    fs::permissions(dir_, fs::perms::owner_all);
}

} // namespace
