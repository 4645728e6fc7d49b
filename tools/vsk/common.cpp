// Exit codes, interrupts, messages and test hooks.
#include "common.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <unistd.h>

#include "agent/error.h"
#include "agent/proc.h"
#include "agent/repository.h"

namespace vsk_tool
{
namespace
{

std::atomic<bool> flag{false};

void on_signal(int)
{
    flag = true;
}

bool tool_cancelled()
{
    return flag.load();
}

test_hooks parse_hooks()
{
    test_hooks h;
    const char *env = std::getenv("VSK_TEST_INJECT");
    if (!env)
        return h;
    std::istringstream items(env);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::size_t eq = item.find('=');
        std::string key = item.substr(0, eq),
                    value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "sigint-after") {
            h.sigint_after = std::atoi(value.c_str());
        } else if (key == "fail-backing") {
            h.fail_backing = value;
        } else if (key == "fail-check") {
            h.fail_check = value;
        } else if (key == "signal") {
            std::size_t at = value.find('@');
            std::string sig = value.substr(0, at);
            h.signal = sig == "INT"    ? SIGINT
                       : sig == "TERM" ? SIGTERM
                       : sig == "KILL" ? SIGKILL
                       : sig == "STOP" ? SIGSTOP
                                       : 0;
            h.signal_phase = at == std::string::npos ? "" : value.substr(at + 1);
        } else if (key == "free-bytes") {
            h.free_bytes = std::atoll(value.c_str());
        } else if (key == "kill-at-save") {
            h.kill_at_save = std::atoi(value.c_str());
        } else if (key == "backup-chunk-ms") {
            h.backup_chunk_ms = std::atoi(value.c_str());
        } else if (key == "bridge-hold-at") {
            h.bridge_hold_at = std::atoll(value.c_str());
        } else if (key == "bridge-hold-while") {
            h.bridge_hold_while = value;
        } else if (key == "no-guard") {
            h.no_guard = true;
        } else if (key == "freeze-delay-ms") {
            h.freeze_delay_ms = std::atoi(value.c_str());
        } else if (key == "no-bridge") {
            h.no_bridge = true;
        } else if (key == "fault") {
            // PHASE or PHASE/KIND/N; a kind may hold ':' ("cache:tlm_record_cache").
            std::size_t a = value.find('/'), b = value.rfind('/');
            h.fault_phase = value.substr(0, a);
            if (a != std::string::npos && b > a) {
                h.fault_kind = value.substr(a + 1, b - a - 1);
                h.fault_nth = std::strtoul(value.c_str() + b + 1, nullptr, 10);
            }
        } else {
            std::fprintf(stderr, "vsk: VSK_TEST_INJECT: unknown hook \"%s\"\n", key.c_str());
            std::exit(exit_usage);
        }
    }
    return h;
}

std::atomic<int> saves{0};

void save_hook()
{
    if (++saves == hooks().kill_at_save)
        ::kill(::getpid(), SIGKILL);
}

} // namespace

void install_signal_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    agent::set_tool_cancel(tool_cancelled);
}

bool interrupted()
{
    return flag.load();
}

void check_interrupt()
{
    if (flag)
        throw agent::error(agent::errc::interrupted, "interrupted");
}

void say(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string size_text(std::uint64_t bytes)
{
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof(buf), "%llu B", (unsigned long long)bytes);
    else if (bytes < (1ull << 20))
        std::snprintf(buf, sizeof(buf), "%.1f KiB", (double)bytes / 1024);
    else if (bytes < (1ull << 30))
        std::snprintf(buf, sizeof(buf), "%.1f MiB", (double)bytes / (1 << 20));
    else
        std::snprintf(buf, sizeof(buf), "%.1f GiB", (double)bytes / (1 << 30));
    return buf;
}

void print_table(const std::vector<table_row> &rows)
{
    std::printf("\n%-18s %-12s %11s %11s %11s %8s %9s  %s\n", "backup", "kind", "read", "written",
                "on disk", "time", "MiB/s", "verdict");
    for (const table_row &r : rows) {
        double rate = r.seconds > 0 ? (double)r.read / r.seconds / (1 << 20) : 0;
        std::printf("%-18s %-12s %11s %11s %11s %7.2fs %9.1f  %s\n", r.label.c_str(),
                    r.kind.c_str(), size_text(r.read).c_str(), size_text(r.written).c_str(),
                    r.kind == "baseline" ? "-" : size_text(r.on_disk).c_str(), r.seconds, rate,
                    r.verdict.c_str());
    }
    for (const table_row &base : rows) {
        if (base.kind != "baseline" || base.seconds <= 0)
            continue;
        std::string name = base.label.substr(0, base.label.find(' '));
        for (const table_row &r : rows) {
            if (r.kind != "full" || r.label.rfind(name + " ", 0) != 0 || r.seconds <= 0)
                continue;
            double full = (double)r.read / r.seconds, plain = (double)base.read / base.seconds;
            std::printf(
                "%s: full backup %.1f MiB/s, %.0f%% of a plain sequential read (%.1f MiB/s)\n",
                name.c_str(), full / (1 << 20), 100 * full / plain, plain / (1 << 20));
            break;
        }
    }
    std::fflush(stdout);
}

const test_hooks &hooks()
{
    static const test_hooks h = parse_hooks();
    return h;
}

void phase_hook(const std::string &phase)
{
    static std::atomic<bool> sent{false};
    const test_hooks &h = hooks();
    if (h.signal && h.signal_phase == phase && !sent.exchange(true))
        ::kill(::getpid(), h.signal);
}

void arm_save_hook()
{
    if (hooks().kill_at_save)
        agent::repository::before_rename_hook = save_hook;
}

} // namespace vsk_tool
