// What a live run sets up on the host (the vsk serve child, its bridge, loop devices, mounts,
// fio) is written down in its scratch directory as it is made, so that it can be undone
// when the run itself cannot undo it: by the run's guardian, a process of its own that the
// run starts first and that undoes it when the run dies without saying it is done, and by
// `vsk cleanup` and the next run, which undo it before they remove a killed run's scratch
// directory.
//
// The record, "live.record" in the scratch directory, one line each, appended:
//   run RUN_DIR                  the daemon's run directory (its bridge is RUN_DIR/dev)
//   daemon PID                   the vsk serve child
//   bridge CONNECTION            the bridge's FUSE connection number
//   loop /dev/loopN BACKING SEQ  a loop device over a bridge file, its attachment's diskseq
//   child PID                    a program writing on a mount (fio)
// Mount points are not recorded: everything mounted below the scratch directory is the run's.
#pragma once

#include <string>
#include <vector>

namespace vsk_tool
{

constexpr const char *live_record_name = "live.record";

// A program run to its end or killed (with its process group) after `seconds`, its output
// thrown away; its exit status, 128 + signal, or -1 when it was killed or not started.
int run_bounded(const std::vector<std::string> &argv, int seconds);

// Appends one line to the record in scratch and syncs it (the line is there before the thing
// it names is made).
void record_live(const std::string &scratch, const std::string &line);

// The sequence number of a loop device's current attachment (/sys/block/loopN/diskseq; the
// kernel gives each attachment a new one), or "" where the kernel has none.
std::string loop_diskseq(const std::string &dev);

// Undoes what the record in scratch names, in order: children stopped, mounts below scratch
// unmounted (lazily when busy), the loop devices over the bridge detached (waiting until
// they let go of their files), the daemon stopped (SIGTERM, SIGKILL after 30 s), the bridge
// unmounted (its connection aborted when the daemon is gone). Every wait is bounded. Returns
// what it did, one line each; *problems gets what it could not do ("" when nothing).
std::vector<std::string> undo_live(const std::string &scratch, std::string *problems);

// Whether anything is mounted at or below dir.
bool mounted_below(const std::string &dir);

// The guardian: `vsk live-guard SCRATCH` with the run's end of a pipe as descriptor 3 and
// the write end of a second one, which it holds until it ends, as descriptor 4. It waits
// for the first to close; unless the run wrote "done" first, it undoes the record.
int live_guard_main(const std::string &scratch);

struct live_guard {
    int tell = -1;  // the run writes "done" here, and closes it
    int alive = -1; // reads end-of-file once the guardian has ended
};

// Starts the guardian for scratch: its own session, terminal signals ignored. Both
// descriptors close-on-exec; tell is -1 (with errno) when it could not be started.
live_guard start_live_guard(const std::string &scratch);

// Tells the guardian the run is done (when done) and lets it go; when done, waits (at most
// 10 s) until it has ended, so that nothing of the run outlives it.
void end_live_guard(live_guard &g, bool done);

} // namespace vsk_tool
