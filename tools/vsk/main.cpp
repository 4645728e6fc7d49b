// vsk: the agent's command-line tool. Without a subcommand it makes the default run (run.h);
// list, restore, check and cleanup work on the repository it writes (commands.h).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include <vsk/vskdriver.h>

#include "commands.h"
#include "common.h"
#include "leftovers.h"
#include "live.h"
#include "run.h"
#include "serve/serve.h"

#ifndef VSK_TOOL_VERSION
// A build that defines VSK_TOOL_VERSION itself wins; without that, --version prints "vsk 0".
#define VSK_TOOL_VERSION "0"
#endif

namespace
{

// A path option's value may not look like an option: "--workdir --quick" is a mistake, not
// a directory named "--quick" (a path that begins with "-" can be given as ./-name).
const CLI::Validator not_an_option(
    [](std::string &value) -> std::string {
        // CLI11 takes an empty return as a pass and any other text as the error message, so each
        // refusal returns its own sentence. Only the first character counts: "-" alone is refused,
        // while "./-name" passes because it begins with a dot.
        if (value.empty())
            return "an empty path";
        if (value[0] == '-')
            return "\"" + value + "\" looks like an option (write ./" + value +
                   " for a path that begins with -)";
        return "";
    },
    "");

// Only checks the text, returning a message or "" as not_an_option does; the number is not handed
// on from here, since CLI11 converts the option's value for cfg.cluster_size itself.
const CLI::Validator cluster_size(
    [](std::string &value) -> std::string {
        unsigned long long v = 0;
        try {
            std::size_t used = 0;
            // Base 0 takes decimal, 0x and leading-0 octal forms, so 0x1000 is 4096. stoull stops
            // at the first character it cannot use, and the used count exposes the rest: "64k"
            // gives 64 with 2 of 3 characters used, and is refused.
            v = std::stoull(value, &used, 0);
            if (used != value.size())
                return "not a number of bytes: " + value;
        } catch (...) {
            // stoull throws both for text without digits and for a number too large for the type;
            // either becomes a usage error here instead of leaving the validator as an exception.
            return "not a number of bytes: " + value;
        }
        // v & (v - 1) clears the lowest set bit, so it is zero just for a power of two: 4096 &
        // 4095 is 0, 6144 & 6143 is 4096. The lower bound has already refused 0, which would pass
        // that test, and the upper bound refuses a negative number, which stoull wraps to a huge
        // one.
        if (v < 512 || v > (2u << 20) || (v & (v - 1)))
            return "a qcow2 cluster size is a power of two from 512 to 2097152 bytes, not " + value;
        return "";
    },
    "");

// Both versions are fixed when the tool is built; no loaded driver is asked, so --version works
// without one.
std::string version_text()
{
    return std::string("vsk ") + VSK_TOOL_VERSION + "\ndriver " + VSK_VERSION_STRING +
           " (the control interface this vsk speaks)";
}

} // namespace

// Declares every option first, bound to local structs that live until main returns, then parses
// once and hands the filled struct to the command chosen. What follows the parse is ordered: serve
// and the live guardian leave before this process installs its signal handlers, the repository
// commands and the run after it.
int main(int argc, char **argv)
{
    CLI::App app{"vsk: snapshot backups with the vskdriver agent, kept in a repository.\n"
                 "Without a subcommand: the default run (vsk run)."};
    app.name("vsk");
    app.set_version_flag("--version", version_text(), "The tool's version and the driver's");
    // No subcommand is allowed, for the default run, and two are refused, so at most one of the
    // parsed() tests below can hold.
    app.require_subcommand(0, 1);
    app.footer("Exit status: 0 ok, 1 a check failed, 2 an error, 64 a usage error, 130 "
               "interrupted.\n"
               "Examples:\n"
               "  vsk --workdir ~/vsk-work          the default run; backups in ~/vsk-work/repo\n"
               "  vsk list --repo ~/vsk-work/repo\n"
               "  vsk check --repo ~/vsk-work/repo --fs\n"
               "  vsk restore --repo ~/vsk-work/repo sda1-inc2 --to sda1.raw\n"
               "See vsk(1) and `vsk COMMAND --help`.");

    vsk_tool::run_config cfg;
    // Called for the bare command and for `run`, and both sets of options write to the same cfg.
    // That is why the end of main need not ask which form was used.
    auto add_run_options = [&cfg](CLI::App *a) {
        a->add_option("--workdir", cfg.workdir,
                      "Work directory: the repository goes into DIR/repo, the run's scratch "
                      "files into a private DIR/.vsk-run.XXXXXX removed at the end; nothing "
                      "else in DIR is touched")
            ->type_name("DIR")
            ->check(not_an_option)
            ->capture_default_str();
        a->add_flag("--keep", cfg.keep,
                    "Keep the scratch directory (disk image, snapshot copies) for a look; "
                    "`vsk cleanup` removes it");
        a->add_flag("--quick", cfg.quick, "Small partitions (24 and 12 MiB; the test suite's run)");
        auto *live = a->add_flag(
            "--live", cfg.live,
            "The bridge form: the disk served by a vsk serve child to the host's kernel, real "
            "ext4 mounted over loop devices, real writers, backups through the daemon (root, "
            "/dev/fuse and loop devices; exit 2 elsewhere). The default where the host allows "
            "it");
        auto *in_process =
            a->add_flag("--in-process", cfg.in_process,
                        "The in-process form: the stand-in's own file systems and writers in "
                        "this process; the default where the bridge form cannot run");
        // Giving both flags is a parse error, so cfg reaches chosen_run with at most one of them
        // set from the same command level.
        live->excludes(in_process);
        a->add_option("--cluster-size", cfg.cluster_size,
                      "qcow2 cluster size of the incrementals (default: the partition's block "
                      "size; at least 4096 on a device over 16 GiB)")
            ->type_name("BYTES")
            ->check(cluster_size);
        // 0 is accepted and means no reports: the run looks at the clock only when the value is
        // above zero.
        a->add_option("--status-every", cfg.status_every,
                      "Report the driver's sessions every this many seconds while backing up "
                      "(on stderr)")
            ->check(CLI::NonNegativeNumber)
            ->type_name("SECONDS");
        a->add_flag("--json", cfg.json,
                    "The result as one JSON document on stdout (session reports as JSON lines "
                    "on stderr)");
        a->add_flag("--log", cfg.log, "Print the kernel log, with levels, at the end (stderr)");
        // The check admits just 0 and 1 from the user. The run reads a negative value as "not
        // given" and then asks whether stderr is a terminal.
        a->add_option("--progress", cfg.progress,
                      "1: a progress bar, 0: plain lines (default: a bar when stderr is a "
                      "terminal)")
            ->check(CLI::IsMember({0, 1}))
            ->type_name("0|1");
    };
    add_run_options(&app);
    CLI::App *run = app.add_subcommand(
        "run", "The default run (the same as no subcommand): builds a disk with two ext4 "
               "partitions, backs each up (full, then two incrementals) through snapshot "
               "sessions while writers change it, checks every backup, prints a table");
    add_run_options(run);
    // The sizes come from space_needed, which the run also uses for its own check of the free
    // space, so the help follows a change of the partition sizes: at present 898 MiB, or 186 MiB
    // with --quick.
    run->footer("Examples:\n"
                "  vsk run --workdir /var/tmp/vsk      backups in /var/tmp/vsk/repo\n"
                "  vsk run --quick --workdir w --json  a small run, its result as JSON\n"
                "Needs about " +
                vsk_tool::size_text(vsk_tool::space_needed(false)) + " free in DIR (" +
                vsk_tool::size_text(vsk_tool::space_needed(true)) + " with --quick).");

    vsk_tool::list_options lo;
    CLI::App *list = app.add_subcommand(
        "list", "The repository's backups in chain order: kind, parent, time of the freeze, "
                "changed bytes, bytes on disk, state (verified, unverified, failed)");
    list->add_option("--repo", lo.repo, "The repository")
        ->required()
        ->type_name("DIR")
        ->check(not_an_option);
    list->add_flag("--json", lo.json,
                   "{\"backups\": [{\"name\", \"device\", \"kind\", \"parent\", \"state\", "
                   "\"changed_bytes\", \"bytes_on_disk\", ...}]} on stdout");
    list->footer(
        "Examples:\n  vsk list --repo vsk-work/repo\n  vsk list --repo vsk-work/repo --json");

    vsk_tool::restore_options ro;
    CLI::App *restore = app.add_subcommand(
        "restore", "Writes the chain up to BACKUP as a raw image (qemu-img convert)");
    restore->add_option("--repo", ro.repo, "The repository")
        ->required()
        ->type_name("DIR")
        ->check(not_an_option);
    // A name without dashes makes this a positional argument, so the backup may stand before or
    // after --to.
    restore->add_option("backup", ro.backup, "The backup (a name `vsk list` shows)")
        ->required()
        ->type_name("BACKUP");
    restore->add_option("--to", ro.to, "The raw image to write; an existing file is refused")
        ->required()
        ->type_name("FILE")
        ->check(not_an_option);
    restore->add_flag("--force", ro.force,
                      "Replace an existing FILE (only once the restore is complete)");
    restore->add_flag("--json", ro.json, "The result as JSON on stdout");
    restore->footer("Examples:\n  vsk restore --repo vsk-work/repo sda1-inc2 --to sda1.raw\n"
                    "  e2fsck -fn sda1.raw");

    vsk_tool::check_options co;
    CLI::App *check = app.add_subcommand(
        "check", "qemu-img check of each image, each backing link against the manifest, "
                 "and with --fs e2fsck -fn of a restored copy; records the states found");
    check->add_option("--repo", co.repo, "The repository")
        ->required()
        ->type_name("DIR")
        ->check(not_an_option);
    check->add_option("backup", co.backup, "Check only the chain up to this backup")
        ->type_name("BACKUP");
    check->add_flag("--fs", co.fs, "Also e2fsck -fn each backup's restored copy (in $TMPDIR)");
    check->add_flag("--json", co.json, "The result as JSON on stdout");
    check->footer(
        "Exit status 1 when a backup is damaged.\nExamples:\n"
        "  vsk check --repo vsk-work/repo\n  vsk check --repo vsk-work/repo sda1-inc2 --fs");

    vsk_tool::cleanup_options clo;
    CLI::App *cleanup = app.add_subcommand(
        "cleanup", "Removes what killed commands left: scratch directories of runs in DIR, "
                   "partial images and manifest files in the repository");
    auto *cw = cleanup->add_option("--workdir", clo.workdir, "The run's work directory")
                   ->type_name("DIR")
                   ->check(not_an_option);
    auto *cr = cleanup->add_option("--repo", clo.repo, "A repository")
                   ->type_name("DIR")
                   ->check(not_an_option);
    cleanup->add_flag("--json", clo.json, "{\"removed\": [...]} on stdout");
    // CLI11 refuses the two together; that at least one is given is tested after the parse, since
    // neither option can be marked required alone.
    cw->excludes(cr);
    cleanup->footer(
        "Examples:\n  vsk cleanup --workdir vsk-work\n  vsk cleanup --repo vsk-work/repo");

    // Given the app before app.parse, because a subcommand has to be registered by then to be
    // recognised; chosen() is meaningful only after the parse.
    vsk_tool::serve_cli serve(app);

    // The live run's guardian, which the run starts itself.
    std::string guard_scratch;
    CLI::App *guard = app.add_subcommand("live-guard", "");
    // An empty group name keeps the subcommand out of the help while it still parses.
    guard->group("");
    guard->add_option("scratch", guard_scratch)->required();

    try {
        app.parse(argc, argv);
        // Thrown inside the try so that a bare `vsk cleanup` ends like any other usage error, with
        // the same hint and exit code.
        if (cleanup->parsed() && clo.workdir.empty() && clo.repo.empty())
            throw CLI::RequiredError("--workdir or --repo");
    } catch (const CLI::CallForHelp &e) {
        // CLI11 derives the help and version requests from ParseError, so they must be caught
        // before it; app.exit prints their text and returns 0. Behind the general handler, --help
        // would end as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // Not left to app.exit, which returns CLI11's own code for each kind of error; the tool
        // promises one code for them all.
        std::fprintf(stderr, "vsk: %s\nRun `vsk --help` for the options.\n", e.what());
        return vsk_tool::exit_usage;
    }

    // The daemon and its clients handle their own signals.
    if (serve.chosen()) {
        vsk_tool::arm_save_hook(); // the daemon's backups save manifests too
        return serve.run();
    }
    if (guard->parsed())
        return vsk_tool::live_guard_main(guard_scratch);

    // Installed before any repository command or run starts, as these poll for an interrupt and
    // unwind, which is what removes their scratch files.
    vsk_tool::install_signal_handlers();
    vsk_tool::arm_save_hook();
    if (list->parsed())
        return vsk_tool::list_command(lo);
    if (restore->parsed())
        return vsk_tool::restore_command(ro);
    if (check->parsed())
        return vsk_tool::check_command(co);
    if (cleanup->parsed())
        return vsk_tool::cleanup_command(clo);
    // Reached by `vsk run` and by plain `vsk` alike, with cfg filled from either set of options.
    return vsk_tool::chosen_run(cfg);
}
