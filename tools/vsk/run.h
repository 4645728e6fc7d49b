// The default run of vsk: a whole backup cycle on an embedded default, checked by tools
// nobody here wrote.
//
// It builds a GPT disk image with two ext4 partitions (block sizes 4096 and 1024, the first
// populated from a directory), attaches it to the stand-in as an image disk, mounts both,
// loads the driver, and with a writer task stamping free blocks of each partition makes a
// full backup of each partition and then two incremental ones (the writers are stopped
// before the last, so that it is taken with no writer running). Each backup is checked:
// the restored chain against the session's snapshot image (qemu-img compare), against the
// writers' model at that session's freeze, and, for the last, with e2fsck -fn. A table
// reports each backup and a plain sequential read of each partition for comparison.
#pragma once

#include <string>

namespace vsk_tool
{

struct run_config {
    std::string workdir;     // "" : a new directory under /tmp, removed afterwards
    bool keep = false;       // keep the work directory (images, backups, state)
    bool quick = false;      // small partitions: for the test suite
    double status_every = 0; // seconds between session reports while backing up; 0: none
    bool status_json = false;
    bool log = false;  // print the kernel log at the end
    int progress = -1; // 1 bar, 0 lines, -1: a bar when stdout is a terminal
    // Tests: raise SIGINT in the middle of the backup that follows this many complete ones
    // (0: never).
    int sigint_after = 0;
    // Tests: the backup of this name ("sda1-inc1") meets a full backing file; the run
    // expects it to fail with the driver's "FILE IO ERROR" and the next one to be right.
    std::string fail_backing;
};

// 0 when every backup and check passed, 1 when a check failed, 2 for an error, 130 when
// interrupted.
int default_run(const run_config &config);

} // namespace vsk_tool
