// vsk: the agent's command-line tool. Without a subcommand it makes the default run (run.h).
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "run.h"
#include "serve/serve.h"

int main(int argc, char **argv)
{
    CLI::App app{"vsk: snapshot backups with the vskdriver agent. Without a subcommand: the "
                 "default run (a full and two incremental backups of each partition of an "
                 "embedded disk, each checked)."};
    vsk_tool::run_config cfg;
    auto add_run_options = [&cfg](CLI::App *a) {
        a->add_option("--workdir", cfg.workdir,
                      "Directory for the images, backups and state (default: a new one under "
                      "/tmp, removed afterwards)");
        a->add_flag("--keep", cfg.keep, "Keep the work directory");
        a->add_flag("--quick", cfg.quick, "Small partitions (the test suite's run)");
        a->add_option("--status-every", cfg.status_every,
                      "Report the driver's sessions every this many seconds while backing up");
        a->add_flag("--json", cfg.status_json, "Session reports as JSON");
        a->add_flag("--log", cfg.log, "Print the kernel log, with levels, at the end");
        a->add_option("--progress", cfg.progress,
                      "1: a progress bar, 0: plain lines (default: a bar on a terminal)");
        // For the tests of Ctrl-C: the run interrupts itself during the backup after this many.
        a->add_option("--sigint-after", cfg.sigint_after)->group("");
        // For the tests of a session that goes invalid: this backup meets a full backing file.
        a->add_option("--fail-backing", cfg.fail_backing)->group("");
    };
    add_run_options(&app);
    CLI::App *run = app.add_subcommand("run", "The default run (the same as no subcommand)");
    add_run_options(run);
    vsk_tool::serve_cli serve(app);
    CLI11_PARSE(app, argc, argv);
    if (serve.chosen())
        return serve.run();
    return vsk_tool::default_run(cfg);
}
