// Changed extents, their tracking per device, and the state file.
#include "agent/changes.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace agent
{

// Keeps the sectors changed on each device since its last backup, as sorted [start, end) extents
// that neither overlap nor touch. Driver batches enter through absorb: changed gathers them for
// the next backup, pending gathers those that arrive while a backup runs. A backup goes through
// session_started, backup_extents and then commit_backup, which turns pending into the new
// changed, or abort_backup, which drops pending. Between runs the state lives in a JSON file,
// written by save and read back by load.
void extent_set::add(std::uint64_t start, std::uint64_t length)
{
    if (length == 0)
        return;
    // A sum that wraps past 64 bits is capped, so end cannot fall before start.
    std::uint64_t end = start + length < start ? UINT64_MAX : start + length;
    // Join every extent that overlaps or touches [start, end).
    auto it = map_.upper_bound(start);
    // Stored extents are disjoint, so at most one that begins at or before start can reach it.
    // With [0,8) and [16,24) stored, adding start 8, length 8 steps back to [0,8); the loop then
    // takes [16,24) too and leaves [0,24).
    if (it != map_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start)
            it = prev;
    }
    while (it != map_.end() && it->first <= end) {
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = map_.erase(it);
    }
    map_.emplace(start, end);
}

void extent_set::add(const extent_set &other)
{
    for (const auto &[s, e] : other.map_)
        add(s, e - s);
}

void extent_set::clip(std::uint64_t limit)
{
    // After the erase only the last extent can still cross limit. With limit 100, [110,120) is
    // erased and [90,105) becomes [90,100).
    auto it = map_.lower_bound(limit);
    map_.erase(it, map_.end());
    if (!map_.empty()) {
        auto last = std::prev(map_.end());
        if (last->second > limit)
            last->second = limit;
    }
}

std::uint64_t extent_set::sectors() const
{
    std::uint64_t n = 0;
    for (const auto &[s, e] : map_)
        n += e - s;
    return n;
}

std::vector<extent> extent_set::extents() const
{
    std::vector<extent> out;
    out.reserve(map_.size());
    for (const auto &[s, e] : map_)
        out.push_back({s, e - s});
    return out;
}

bool extent_set::contains(std::uint64_t sector) const
{
    // The candidate is the last extent that begins at or before sector. Ends are exclusive:
    // [16,24) contains 23 but not 24.
    auto it = map_.upper_bound(sector);
    if (it == map_.begin())
        return false;
    return std::prev(it)->second > sector;
}

device_state &change_tracker::device(device_id dev)
{
    auto it = devices_.find(dev);
    if (it == devices_.end()) {
        it = devices_.emplace(dev, device_state{}).first;
        it->second.device = dev;
    }
    return it->second;
}

const device_state *change_tracker::find(device_id dev) const
{
    auto it = devices_.find(dev);
    return it == devices_.end() ? nullptr : &it->second;
}

void change_tracker::absorb(const change_batch &batch)
{
    for (const change_record &r : batch.records) {
        device_state &d = device(r.device);
        d.changed.add(r.start_sector, r.num_sectors);
        // Changes during a backup go into both sets: changed still needs them if the backup is
        // aborted, pending carries them over if it is committed.
        if (d.in_backup)
            d.pending.add(r.start_sector, r.num_sectors);
        // Size 0 counts as not known yet; clipping to it would empty both sets.
        if (d.size_sectors) {
            d.changed.clip(d.size_sectors);
            d.pending.clip(d.size_sectors);
        }
    }
    // Runs after the records so that devices first seen in this batch are marked too. The batch
    // names no device for the loss, so it applies to all of them.
    if (!batch.tracking)
        for (auto &[id, d] : devices_) {
            d.tracking_intact = false;
            if (d.in_backup)
                d.lost_since_start = true;
        }
}

void change_tracker::session_started(device_id dev)
{
    device_state &d = device(dev);
    d.pending.clear();
    d.in_backup = true;
    d.lost_since_start = false;
}

extent_set change_tracker::backup_extents(device_id dev, std::uint64_t size_sectors)
{
    device_state &d = device(dev);
    d.size_sectors = size_sectors;
    d.changed.clip(size_sectors);
    d.pending.clip(size_sectors);
    return d.changed;
}

bool change_tracker::incremental_possible(device_id dev, std::string *why) const
{
    const device_state *d = find(dev);
    std::string reason;
    // An empty reason means yes. The loaded case comes before the general one, which would
    // otherwise hide it.
    if (!d || d->last_backup.empty())
        reason = "no previous backup of " + dev.text();
    else if (!d->tracking_intact && d->loaded)
        reason = "change tracking of " + dev.text() + " since " + d->last_backup +
                 " cannot be trusted: the state was loaded from a file";
    else if (!d->tracking_intact)
        reason = "change tracking of " + dev.text() + " is not intact since " + d->last_backup;
    if (why)
        *why = reason;
    return reason.empty();
}

void change_tracker::commit_backup(device_id dev, const std::string &path, bool full)
{
    device_state &d = device(dev);
    // A full backup does not depend on earlier tracking, so it starts a new chain and can make
    // tracking intact again. It cannot if a loss was reported after session_started, because
    // pending may then lack changes. An incremental leaves the flag as it is.
    if (full) {
        d.chain.clear();
        d.tracking_intact = !d.lost_since_start;
        d.loaded = false;
    }
    d.chain.push_back(path);
    d.last_backup = path;
    // Changes made during the backup may be missing from it, so they start the next set.
    d.changed = std::move(d.pending);
    d.pending.clear();
    d.in_backup = false;
}

void change_tracker::abort_backup(device_id dev)
{
    device_state &d = device(dev);
    // changed already holds what pending holds.
    d.pending.clear();
    d.in_backup = false;
}

std::string change_tracker::to_json() const
{
    nlohmann::json devs = nlohmann::json::array();
    for (const auto &[id, d] : devices_) {
        nlohmann::json ext = nlohmann::json::array();
        // A backup in progress is not complete: its changes stay in the set (changed holds
        // pending).
        for (const extent &e : d.changed.extents())
            ext.push_back({e.start, e.length});
        devs.push_back({{"major", id.major},
                        {"minor", id.minor},
                        {"size_sectors", d.size_sectors},
                        {"tracking_intact", d.tracking_intact},
                        {"last_backup", d.last_backup},
                        {"chain", d.chain},
                        {"changed", ext}});
    }
    nlohmann::json j = {{"version", 1}, {"devices", devs}};
    return j.dump(2) + "\n";
}

change_tracker change_tracker::from_json(const std::string &text)
{
    change_tracker t;
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (j.at("version").get<int>() != 1)
            throw error(errc::state, "state file: unknown version " + j.at("version").dump());
        for (const auto &dj : j.at("devices")) {
            device_id id{dj.at("major").get<std::uint64_t>(), dj.at("minor").get<std::uint64_t>()};
            device_state &d = t.device(id);
            d.size_sectors = dj.at("size_sectors").get<std::uint64_t>();
            d.tracking_intact = dj.at("tracking_intact").get<bool>();
            d.last_backup = dj.at("last_backup").get<std::string>();
            d.chain = dj.at("chain").get<std::vector<std::string>>();
            for (const auto &e : dj.at("changed"))
                d.changed.add(e.at(0).get<std::uint64_t>(), e.at(1).get<std::uint64_t>());
            if (d.size_sectors)
                d.changed.clip(d.size_sectors);
        }
    } catch (const nlohmann::json::exception &e) {
        throw error(errc::state, std::string("state file: ") + e.what());
    }
    return t;
}

change_tracker change_tracker::load(const std::string &path, bool trust_tracking)
{
    change_tracker t = read_file(path);
    if (!trust_tracking)
        for (auto &[id, d] : t.devices_) {
            // Must come before the flag is cleared: loaded remembers that the file claimed intact
            // tracking, which selects the message in incremental_possible.
            d.loaded = d.tracking_intact;
            d.tracking_intact = false;
        }
    return t;
}

change_tracker change_tracker::read_file(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        // The stream does not say why it failed, so fopen repeats the attempt to get errno. Only a
        // missing file yields an empty tracker; other failures must not pass for a first run.
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (!f && errno == ENOENT)
            return change_tracker{};
        if (f)
            std::fclose(f);
        throw error(errc::state, "cannot read state file " + path);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return from_json(ss.str());
}

void change_tracker::save(const std::string &path) const
{
    std::string tmp = path + ".tmp";
    {
        // The inner block closes the file before the rename, and the flush makes a failed write
        // visible to the check.
        std::ofstream out(tmp, std::ios::trunc);
        out << to_json();
        out.flush();
        if (!out)
            throw error(errc::state, "cannot write state file " + tmp);
    }
    // The rename replaces the old state in one step, so a reader of path does not meet a
    // half-written file.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw error(errc::state, "cannot replace state file " + path);
    }
}

} // namespace agent
