// Change tracking on the agent's side: changed extents per device, the tracking-intact flag,
// and the state file that carries both from one backup to the next.
//
// The driver queues one record per write it passes down to a tracked device (version 2
// records: device, first sector relative to the device, length). The agent drains them into
// an extent_set per device: sorted, disjoint, adjacent extents merged, clipped to the
// device's size. A drain that reports tracking as not intact clears the flag of every
// tracked device (the driver's flag is not per device); the flag stays clear until the next
// full backup of that device.
//
// Which records belong to which backup. A session's freeze is passed by every write that
// completed before it; such a write is queued before the start command returns. Writes after
// the freeze are queued too and cannot be told apart from those before it. So the backup
// of a device goes:
//   drain (absorb)            records before the start: changes since the last backup
//   start the session
//   session_started(dev)      from here on, drained records also belong to the next backup
//   drain (absorb)            the freeze is in here somewhere
//   backup_extents(dev, size) what this backup must copy
//   ... copy ...; drains meanwhile keep going to both sets
//   commit_backup or abort_backup
// commit_backup makes the records drained since the start the device's new set; after
// abort_backup the set still holds everything since the last good backup, so the next
// incremental is still right.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/driver.h"

namespace agent
{

struct extent {
    std::uint64_t start = 0;  // sector
    std::uint64_t length = 0; // sectors
    bool operator==(const extent &) const = default;
};

class extent_set
{
  public:
    void add(std::uint64_t start, std::uint64_t length);
    void add(const extent_set &other);
    // Drops everything at or past limit sectors.
    void clip(std::uint64_t limit);
    void clear()
    {
        map_.clear();
    }
    bool empty() const
    {
        return map_.empty();
    }
    std::size_t count() const
    {
        return map_.size();
    }
    std::uint64_t sectors() const;
    std::vector<extent> extents() const;
    bool contains(std::uint64_t sector) const;
    bool operator==(const extent_set &) const = default;

  private:
    std::map<std::uint64_t, std::uint64_t> map_; // start -> end (exclusive)
};

// What the agent knows of one tracked device.
struct device_state {
    device_id device;
    std::uint64_t size_sectors = 0; // 0: not known yet (no clipping)
    bool tracking_intact = false;   // true from a full backup on while nothing was missed
    std::string last_backup;        // the newest complete backup (top of its chain)
    std::vector<std::string> chain; // the backups from the full one to last_backup
    extent_set changed;             // changes since last_backup
    extent_set pending;             // drained since the running backup's session started
    bool in_backup = false;
    bool lost_since_start = false; // a drain since that start said tracking is not intact
    bool loaded = false;           // the flag was cleared by a load (see load())
};

class change_tracker
{
  public:
    // The device's state, created on first use.
    device_state &device(device_id dev);
    const device_state *find(device_id dev) const;
    const std::map<device_id, device_state> &devices() const
    {
        return devices_;
    }

    // Routes drained records to their devices (records of devices not tracked here create
    // them), and clears every flag when the batch says tracking is not intact.
    void absorb(const change_batch &batch);

    // The session of dev's next backup has started (see above).
    void session_started(device_id dev);
    // The extents the backup of dev must copy, clipped to the device's size.
    extent_set backup_extents(device_id dev, std::uint64_t size_sectors);
    // Whether an incremental backup of dev can be made: a previous backup exists and
    // tracking has stayed intact since it. When not, *why says why.
    bool incremental_possible(device_id dev, std::string *why) const;
    // The backup is complete: it is the device's last backup. full: it starts a new chain
    // and sets the tracking flag (unless records were lost since its session started).
    void commit_backup(device_id dev, const std::string &path, bool full);
    void abort_backup(device_id dev);

    // JSON state file: {"version": 1, "devices": [...]}. load() of a missing file gives an
    // empty tracker; errc::state for a file that cannot be read or parsed. save() replaces
    // the file atomically (written beside it, then renamed).
    //
    // The tracking flags read from a file are cleared unless trust_tracking: between the
    // save and the load the agent's control handle may have been closed (the driver then
    // drops its queued records) or the driver reloaded (it then knows nothing of the writes
    // before), and neither shows in a retrieval. So the first backup of each device after a
    // load is a full one, unless the caller kept its control handle open throughout.
    static change_tracker load(const std::string &path, bool trust_tracking = false);
    void save(const std::string &path) const;

    std::string to_json() const;
    static change_tracker from_json(const std::string &text);

  private:
    static change_tracker read_file(const std::string &path);
    std::map<device_id, device_state> devices_;
};

} // namespace agent
