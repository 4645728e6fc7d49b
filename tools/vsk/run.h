// The default run of vsk: a whole backup cycle on an embedded default, checked by tools
// nobody here wrote.
//
// It builds a GPT disk image with two ext4 partitions (block sizes 4096 and 1024, the first
// populated from a directory), attaches it to the stand-in as an image disk, mounts both,
// loads the driver, and with a writer task stamping free blocks of each partition makes a
// full backup of each partition and then two incremental ones (the writers are stopped
// before the last, so that it is taken with no writer running), into the repository
// <workdir>/repo. Each backup is checked: the restored chain against the session's snapshot
// image (qemu-img compare), against the writers' model at that session's freeze, and, for
// the last, with e2fsck -fn; the repository records it verified or failed. A table reports
// each backup and a plain sequential read of each partition for comparison.
#pragma once

#include <cstdint>
#include <string>

#include "image.h"

namespace vsk_tool
{

struct run_config {
    std::string workdir = "vsk-work"; // holds the repository (repo/) and the run's scratch
    bool keep = false;                // keep the scratch directory (images, snapshots)
    bool quick = false;               // small partitions: for the test suite
    std::uint64_t cluster_size = 0;   // incrementals' qcow2 clusters; 0: default_cluster()
    double status_every = 0;          // seconds between session reports while backing up
    bool json = false;                // the result as one JSON document on stdout
    bool log = false;                 // print the kernel log at the end (stderr)
    int progress = -1;                // 1 bar, 0 lines, -1: a bar when stderr is a terminal
    bool live = false;                // through a vsk serve child and the host kernel (live.h)
    bool in_process = false;          // the stand-in's own file systems only; neither: live
                                      // where live_unavailable() says nothing is missing
};

// The default cluster size of an incremental of a partition: its block size; at least 4 KiB
// on a device so large that smaller clusters would make the qcow2 tables big.
std::uint64_t default_cluster(unsigned block_size, std::uint64_t device_bytes);

// The room the run needs in its work directory, in bytes.
std::uint64_t space_needed(bool quick);

// The run's disk image in dir, built and said (both runs use the same one).
built_disk build_run_disk(const std::string &dir, bool quick);

// An exit code (common.h): 0 when every backup and check passed, 1 when a check failed, 2 for
// an error, 130 when interrupted.
int default_run(const run_config &config);

} // namespace vsk_tool
