// What the tool's commands share: exit codes, interrupts, messages, sizes, and the hooks the
// test suite sets through the environment (never through options a user sees).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vsk_tool
{

// The exit codes (the man page lists them).
enum exit_code : int {
    exit_ok = 0,
    exit_check_failed = 1, // a check found a backup damaged or wrong
    exit_error = 2,        // an error; the message says which
    exit_usage = 64,       // bad options or arguments
    exit_interrupted = 130 // SIGINT, SIGTERM or SIGHUP
};

// SIGINT, SIGTERM and SIGHUP set a flag that the work polls, so every command ends by its
// orderly path; a closed output pipe does not kill a command half-way.
void install_signal_handlers();
bool interrupted();
// errc::interrupted when the flag is set.
void check_interrupt();

// A message for the user: on stderr, so stdout holds only a command's result.
void say(const std::string &line);

// "512 B", "12.0 KiB", "3.5 MiB", "1.2 GiB".
std::string size_text(std::uint64_t bytes);

// A row of the runs' result table: a backup, or a plain read (kind "baseline") labelled
// "sda1 plain read".
struct table_row {
    std::string label, kind;
    std::uint64_t read = 0, written = 0, on_disk = 0;
    double seconds = 0;
    std::string verdict;
};
// The table on stdout: its head, a line per row, then for each plain read a line setting the
// partition's first full backup against it.
void print_table(const std::vector<table_row> &rows);

// Test hooks, read once from VSK_TEST_INJECT: a comma-separated list of
//   sigint-after=N        the run raises SIGINT during the backup after N complete ones
//   fail-backing=NAME     the backup NAME ("sda1-inc1") meets a full backing file
//   fail-check=NAME       the check of the backup NAME finds it wrong
//   signal=SIG@PHASE      the run sends itself SIG (INT, TERM, KILL, STOP) on entering PHASE:
//                         build (after the first file system is made), backup (the first
//                         backup's first chunk), check (the first check), baseline
//   free-bytes=N          the free-space check sees N bytes free
//   kill-at-save=N        SIGKILL between the write and the rename of the Nth manifest save
//   backup-chunk-ms=N     vsk serve's backups sleep N ms after each chunk they copy
//   bridge-hold-at=OFF    vsk serve's bridge holds a read or write starting at byte OFF ...
//   bridge-hold-while=P   ... while the file P exists (at most 60 s)
//   no-guard              the live run starts no guardian (what a killed guardian leaves)
//   freeze-delay-ms=N     vsk serve's freezes of the host's file systems wait N ms first
//   no-bridge             vsk serve mounts no FUSE bridge (its commands and backups only)
//   fault=PHASE[/KIND/N]  vsk serve points the stand-in's fault injection at the task that
//                         first passes PHASE (serve/faults.h): counts its fallible operations,
//                         or fails the Nth of KIND
struct test_hooks {
    int sigint_after = 0;
    std::string fail_backing;
    std::string fail_check;
    int signal = 0;
    std::string signal_phase;
    long long free_bytes = -1;
    int kill_at_save = 0;
    int backup_chunk_ms = 0;
    long long bridge_hold_at = -1;
    std::string bridge_hold_while;
    bool no_guard = false;
    int freeze_delay_ms = 0;
    bool no_bridge = false;
    std::string fault_phase, fault_kind;
    unsigned long fault_nth = 0;
};
const test_hooks &hooks();
// Sends the hooked signal when phase is the hooked one (once).
void phase_hook(const std::string &phase);
// Arms kill-at-save on the repository's manifest saves.
void arm_save_hook();

} // namespace vsk_tool
