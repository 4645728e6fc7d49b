// The live run (vsk run --live): the default run's disk image served to the host's kernel by
// a `vsk serve` child process, each partition on a loop device (direct I/O) over the bridge
// and mounted as real ext4, with writers that write whole stamped versions of their files
// (and fio when installed) while the daemon makes a full and two incremental backups of each
// partition into <workdir>/repo through its control socket (the writers stopped before the
// last). Each backup is restored and checked: e2fsck -fn clean, and every file in it one
// version that was complete when its freeze began. Needs root, /dev/fuse and loop devices;
// refused with the reason (exit 2) elsewhere.
#pragma once

#include <string>

#include "run.h"

namespace vsk_tool
{

// An exit code as default_run's.
int live_run(const run_config &config);

// What the live run needs and this host lacks ("root", "a usable /dev/fuse", ...); "" when
// it can run here.
std::string live_unavailable();

// The run the configuration picks: --live, --in-process, or else the live run where the
// host allows it and the in-process run (saying why) where it does not.
int chosen_run(const run_config &config);

} // namespace vsk_tool
