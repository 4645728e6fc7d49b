// The daemon's fault window (a test hook): the stand-in's fault injection on one task.
#include "faults.h"

#include <atomic>

#include <linux/sched.h>
#include <host/fault.h>

#include "common.h"
#include "log.h"

namespace vsk_serve
{
namespace
{
// Set by the first window that arms and never cleared, so at most one window per process is
// active, even if its phase runs again.
std::atomic<bool> used{false};
}

fault_window::fault_window(const char *phase) : phase_(phase)
{
    const vsk_tool::test_hooks &h = vsk_tool::hooks();
    // The exchange comes last, so a window of another phase, or one without a current task, does
    // not use up the single chance.
    if (h.fault_phase != phase_ || !vsk_current_task || used.exchange(true))
        return;
    active_ = true;
    host::fault_set_task_filter(vsk_current_task->pid);
    host::fault_reset_counts();
    // Without a kind, or with an nth of 0, the window only counts.
    if (!h.fault_kind.empty() && h.fault_nth)
        host::fault_fail_nth(h.fault_kind, h.fault_nth);
}

fault_window::~fault_window()
{
    // A window that never armed must not clear the filter or faults of one that did.
    if (!active_)
        return;
    const vsk_tool::test_hooks &h = vsk_tool::hooks();
    std::string points, injected = "none";
    // Each entry brings its own leading space: a kind "a" counted 3 times logs as "points a=3";
    // zero counts are left out.
    for (const std::string &k : host::fault_kinds())
        if (unsigned long c = host::fault_count(k))
            points += " " + k + "=" + std::to_string(c);
    if (!h.fault_kind.empty() && host::fault_injected(h.fault_kind))
        injected = h.fault_kind + " #" + std::to_string(h.fault_nth);
    host::fault_clear_all();
    host::fault_set_task_filter(0);
    logf(level::info, "test hook: fault window %s: points%s; injected %s", phase_.c_str(),
         points.empty() ? " none" : points.c_str(), injected.c_str());
}

} // namespace vsk_serve
