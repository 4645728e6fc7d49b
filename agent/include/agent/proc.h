// Running the external tools the backups rely on (qemu-img, qemu-nbd, sfdisk, mkfs.ext4,
// e2fsck): argument vectors only, never a shell, so no name or path can change what runs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace agent
{

struct tool_result {
    int status = -1;    // exit status; 128 + signal when killed
    std::string output; // stdout and stderr together
};

// Runs argv[0] (searched in PATH, then the sbin directories) and waits; its standard input
// is the file input (or /dev/null). errc::tool when it cannot be started: a tool that is not
// installed says so and names the deps script.
tool_result run_tool(const std::vector<std::string> &argv, const std::string &input = "");
// The same, with errc::tool (carrying the tool's output) when it exits non-zero.
std::string run_tool_checked(const std::vector<std::string> &argv, const std::string &input = "");
// errc::tool when the program is not found in PATH.
void require_tool(const std::string &name);
// The program's path: itself when it has a slash, else searched in PATH, then the sbin
// directories; "" when not found.
std::string find_program(const std::string &name);
// How start_program starts a program.
struct start_options {
    int out_fd = -1;   // its standard output and error (-1: the caller's)
    std::string input; // the file its standard input reads ("": /dev/null)
    int umask = -1;    // its umask (-1: the caller's)
};
// Starts argv[0] (found as find_program finds it) in a process group of its own, killed
// (SIGKILL) when the thread that started it ends, with no signal blocked or ignored and no
// descriptor of the caller's open but its standard three; returns its pid. errc::tool when it
// cannot be started (one not installed names the deps script).
pid_t start_program(const std::vector<std::string> &argv, const start_options &o = {});
// A waitpid status as tool_result::status gives it: the exit status, 128 + signal when
// killed, -1 otherwise.
int exit_status(int wait_status);
// A predicate run_tool polls (every 50 ms) while a tool runs: when it turns true the tool is
// stopped (SIGTERM to its process group, which is its own) and run_tool throws
// errc::interrupted. Tools run in a process group of their own, so a terminal's Ctrl-C
// reaches only the agent; this is how it ends them. A tool dies with the thread that started
// it (SIGKILL, PR_SET_PDEATHSIG): a killed agent leaves no qemu-nbd waiting for its client.
// nullptr: never.
void set_tool_cancel(bool (*cancelled)());

// A started program that keeps running: stop() kills it (SIGTERM) and waits; wait() waits.
class child_process
{
  public:
    explicit child_process(const std::vector<std::string> &argv);
    ~child_process();
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    // Exit status (as tool_result::status); waits.
    int wait();
    // Non-blocking: whether it has exited (then *status holds its status).
    bool exited(int *status);
    void stop();

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

} // namespace agent
