// vsk serve: the daemon that hosts the stand-in's disks for the host's kernel (a FUSE bridge
// with a file per device, loop devices over them), and the client subcommands that talk to it
// over its control socket.
#pragma once

#include <string>
#include <vector>

namespace CLI
{
class App;
}

namespace vsk_tool
{

struct serve_config {
    std::string run_dir;
    std::vector<std::string> disks;
    std::string log_file;
    std::string log_level = "info";
    int workers = 16;
    unsigned max_background = 64;
    bool force = false; // stop even while a loop device over a bridged file is attached
    // The bound on freezing the host's file system over a bridged device, in milliseconds.
    int freeze_timeout_ms = 10000;
    // A bridge worker busy with one request for longer than this is reported; 0: never.
    int watchdog_ms = 30000;
    // Image disks bypass the host's page cache for aligned transfers (O_DIRECT).
    bool o_direct = false;
};

// Runs the daemon in the foreground until SIGTERM/SIGINT. 0 after a clean stop, 2 on an error.
int serve_main(const serve_config &config);

// The protocol version of the control socket.
constexpr int control_protocol_version = 1;

// The serve and client subcommands, added to the tool's parser; run() after parsing.
class serve_cli
{
  public:
    explicit serve_cli(CLI::App &app);
    // Whether one of these subcommands was given.
    bool chosen() const;
    int run();

  private:
    int backup();
    int export_snapshot();
    int mount_info();
    serve_config serve_;
    std::string run_dir_;
    bool json_ = false, follow_ = false;
    std::string level_ = "debug", device_, backing_, repo_;
    bool full_ = false;
    int id_ = 0;
    std::string snapshot_, nbd_; // vsk export
    bool stop_ = false;
    std::string mountpoint_; // vsk mount-info
    bool clear_ = false;
    std::vector<CLI::App *> subs_;
    CLI::App *serve_cmd_ = nullptr;
};

} // namespace vsk_tool
