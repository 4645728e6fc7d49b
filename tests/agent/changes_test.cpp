// Changed extents, their tracking per device across backups, and the state file.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

#include "agent/changes.h"

namespace
{

using namespace agent;

// Follows the driver's change records up to the choice between a full and an incremental backup.
// An extent_set keeps sector ranges sorted and merged, and a change_tracker holds one such set per
// device. A backup goes through session_started, absorb and backup_extents, and ends with
// commit_backup or abort_backup. The order matters, because records absorbed after session_started
// are kept for the next backup too. The state file tests carry the tracker through save and load,
// where a plain load keeps the changes but not the trust in them.
std::vector<extent> ex(std::initializer_list<extent> l)
{
    return l;
}

TEST(AgentExtents, MergeTable)
{
    struct step {
        std::uint64_t start, len;
    };
    struct row {
        const char *what;
        std::vector<step> adds;
        std::vector<extent> want;
    } rows[] = {
        {"disjoint stay apart", {{10, 5}, {30, 5}}, {{10, 5}, {30, 5}}},
        {"touching join", {{10, 5}, {15, 5}}, {{10, 10}}},
        {"touching before join", {{15, 5}, {10, 5}}, {{10, 10}}},
        {"overlap joins", {{10, 10}, {15, 10}}, {{10, 15}}},
        {"inside changes nothing", {{10, 10}, {12, 2}}, {{10, 10}}},
        {"cover swallows several", {{10, 2}, {20, 2}, {30, 2}, {5, 40}}, {{5, 40}}},
        {"bridge joins neighbours", {{10, 5}, {20, 5}, {15, 5}}, {{10, 15}}},
        {"empty is nothing", {{10, 0}}, {}},
        {"out of order", {{50, 1}, {10, 1}, {30, 1}}, {{10, 1}, {30, 1}, {50, 1}}},
    };
    // Comparing the whole list also checks order and merging, not just which sectors are covered.
    // In the bridge row, {10, 5} and {20, 5} leave sectors 15 to 19 open; {15, 5} fills them, and
    // one extent {10, 15} remains.
    for (const row &r : rows) {
        extent_set s;
        for (const step &a : r.adds)
            s.add(a.start, a.len);
        EXPECT_EQ(s.extents(), r.want) << r.what;
    }
}

TEST(AgentExtents, ClipSectorsAndContains)
{
    extent_set s;
    s.add(0, 8);
    s.add(90, 20);
    s.add(200, 8);
    // Cutting at 100 shortens {90, 20} to {90, 10} and drops {200, 8}, which leaves 8 + 10 = 18
    // sectors.
    s.clip(100);
    // The parentheses of ex keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(s.extents(), ex({{0, 8}, {90, 10}}));
    EXPECT_EQ(s.sectors(), 18u);
    EXPECT_TRUE(s.contains(99));
    EXPECT_FALSE(s.contains(100));
    // An extent's end is exclusive: {0, 8} holds sectors 0 to 7.
    EXPECT_FALSE(s.contains(8));
    EXPECT_TRUE(s.contains(0));
    s.clip(0);
    EXPECT_TRUE(s.empty());
}

// Builds a batch as a drain returns it, with all records for one device. The tracking flag belongs
// to the batch, so it can be false even with records present.
change_batch batch(device_id d, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> rs,
                   bool tracking = true)
{
    change_batch b;
    b.tracking = tracking;
    for (auto [s, n] : rs)
        b.records.push_back({d, s, n});
    return b;
}

const device_id sda1{8, 1}, sda2{8, 2};

TEST(AgentTracker, RecordsGoToTheirDevicesClipped)
{
    change_tracker t;
    // With the size known, {96, 16} is cut at sector 100 to {96, 4}. No size is set for sda2, and
    // its record has to come through whole.
    t.device(sda1).size_sectors = 100;
    change_batch b = batch(sda1, {{0, 8}, {96, 16}});
    b.records.push_back({sda2, 40, 8});
    t.absorb(b);
    EXPECT_EQ(t.device(sda1).changed.extents(), ex({{0, 8}, {96, 4}}));
    EXPECT_EQ(t.device(sda2).changed.extents(), ex({{40, 8}}));
}

// Records drained right after a start may be writes after the freeze: they belong to this
// backup and to the next; a failed backup keeps everything since the last good one.
TEST(AgentTracker, RecordsAfterAStartCountForTheNextBackupToo)
{
    change_tracker t;
    std::string why;
    EXPECT_FALSE(t.incremental_possible(sda1, &why));
    EXPECT_EQ(why, "no previous backup of (8,1)");

    t.session_started(sda1);
    t.absorb(batch(sda1, {{8, 8}})); // around the full backup's freeze
    t.backup_extents(sda1, 1000);
    t.commit_backup(sda1, "full.qcow2", true);
    EXPECT_TRUE(t.incremental_possible(sda1, &why)) << why;
    EXPECT_EQ(t.device(sda1).changed.extents(), ex({{8, 8}}));

    t.absorb(batch(sda1, {{100, 8}})); // before the next start
    t.session_started(sda1);
    t.absorb(batch(sda1, {{200, 8}})); // freeze somewhere in here
    EXPECT_EQ(t.backup_extents(sda1, 1000).extents(), ex({{8, 8}, {100, 8}, {200, 8}}));
    t.absorb(batch(sda1, {{300, 8}})); // during the backup
    // The commit forgets {8, 8} and {100, 8}, which were absorbed before this session's start and
    // are in inc1. {200, 8} is in inc1 as well but may have been written after the freeze, so it
    // stays, along with {300, 8}.
    t.commit_backup(sda1, "inc1.qcow2", false);
    EXPECT_EQ(t.device(sda1).changed.extents(), ex({{200, 8}, {300, 8}}));
    // An incremental is appended to the chain that the full backup began.
    EXPECT_EQ(t.device(sda1).chain, (std::vector<std::string>{"full.qcow2", "inc1.qcow2"}));

    // A failed backup: nothing is forgotten.
    t.session_started(sda1);
    t.absorb(batch(sda1, {{400, 8}}));
    t.backup_extents(sda1, 1000);
    // The abort must keep the extents handed out for the backup as well as the later ones, and
    // leave last_backup as it was.
    t.abort_backup(sda1);
    EXPECT_EQ(t.device(sda1).changed.extents(), ex({{200, 8}, {300, 8}, {400, 8}}));
    EXPECT_EQ(t.device(sda1).last_backup, "inc1.qcow2");
}

TEST(AgentTracker, LostTrackingForcesAFullBackupUntilOneIsMade)
{
    change_tracker t;
    t.session_started(sda1);
    t.backup_extents(sda1, 1000);
    t.commit_backup(sda1, "full.qcow2", true);
    t.absorb(batch(sda2, {}, false)); // the driver's flag is not per device
    std::string why;
    EXPECT_FALSE(t.incremental_possible(sda1, &why));
    EXPECT_EQ(why, "change tracking of (8,1) is not intact since full.qcow2");

    // Lost after the full backup's start: that backup does not make it intact.
    t.session_started(sda1);
    t.absorb(batch(sda1, {{0, 8}}, false));
    t.backup_extents(sda1, 1000);
    // The flag was false after the start, so writes since the freeze may be missing: the backup is
    // recorded, but no incremental may build on it.
    t.commit_backup(sda1, "full2.qcow2", true);
    EXPECT_FALSE(t.incremental_possible(sda1, nullptr));

    t.session_started(sda1);
    t.absorb(batch(sda1, {{0, 8}}));
    t.backup_extents(sda1, 1000);
    t.commit_backup(sda1, "full3.qcow2", true);
    EXPECT_TRUE(t.incremental_possible(sda1, nullptr));
    // A full backup starts the chain afresh, without the earlier files.
    EXPECT_EQ(t.device(sda1).chain, (std::vector<std::string>{"full3.qcow2"}));
}

TEST(AgentStateFile, RoundTripAndAtomicReplace)
{
    std::string path = vsk::agent_temp("state.json");
    std::filesystem::remove(path);
    // A missing file is no error: it loads as a tracker without devices.
    change_tracker empty = change_tracker::load(path);
    EXPECT_TRUE(empty.devices().empty());

    change_tracker t;
    t.session_started(sda1);
    t.absorb(batch(sda1, {{8, 8}, {64, 16}}));
    // The size is given to the tracker only here, and must come back from the file as
    // size_sectors.
    t.backup_extents(sda1, 2048);
    t.commit_backup(sda1, "/b/full.qcow2", true);
    t.absorb(batch(sda1, {{1000, 8}}));
    // Calling device for an unknown id adds an entry; this one has a size but no backup.
    t.device(sda2).size_sectors = 4096;
    t.save(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // The true argument keeps the saved tracking flag; the plain load further down drops it.
    change_tracker back = change_tracker::load(path, true);
    const device_state *d = back.find(sda1);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->tracking_intact);
    EXPECT_EQ(d->size_sectors, 2048u);
    EXPECT_EQ(d->last_backup, "/b/full.qcow2");
    EXPECT_EQ(d->changed, t.device(sda1).changed);
    ASSERT_TRUE(back.find(sda2));
    EXPECT_FALSE(back.find(sda2)->tracking_intact);
    EXPECT_EQ(back.to_json(), t.to_json());

    // A plain load does not trust the flag: the driver may have dropped records meanwhile.
    change_tracker fresh = change_tracker::load(path);
    std::string why;
    EXPECT_FALSE(fresh.incremental_possible(sda1, &why));
    EXPECT_EQ(why, "change tracking of (8,1) since /b/full.qcow2 cannot be trusted: the state "
                   "was loaded from a file");
    // The extents survive even though they are not trusted to be complete.
    EXPECT_EQ(fresh.find(sda1)->changed, t.device(sda1).changed);
    // A full backup made after the load does not depend on the old records, so it makes
    // incrementals possible again.
    fresh.session_started(sda1);
    fresh.backup_extents(sda1, 2048);
    fresh.commit_backup(sda1, "/b/full2.qcow2", true);
    EXPECT_TRUE(fresh.incremental_possible(sda1, &why)) << why;

    // A backup in progress is saved with its changes, so a crash loses nothing.
    t.session_started(sda1);
    t.absorb(batch(sda1, {{1500, 8}}));
    t.save(path);
    EXPECT_TRUE(change_tracker::load(path).find(sda1)->changed.contains(1500));
    std::filesystem::remove(path);
}

TEST(AgentStateFile, BadFilesAreStateErrors)
{
    std::string path = vsk::agent_temp("state_bad.json");
    // The texts fail at different depths: no JSON at all, valid JSON with another version, and a
    // device entry with nothing but its major number.
    for (const char *text : {"not json", "{\"version\": 2, \"devices\": []}",
                             "{\"version\": 1, \"devices\": [{\"major\": 8}]}"}) {
        {
            // The inner block closes the stream, so the text is in the file before load reads it.
            std::ofstream out(path);
            out << text;
        }
        try {
            change_tracker::load(path);
            ADD_FAILURE() << text;
        } catch (const error &e) {
            EXPECT_EQ(e.code(), errc::state) << text;
        }
    }
    std::filesystem::remove(path);
}

} // namespace
