// Bug reports: abort by default, or record them for tests.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <linux/bug.h>
#include <linux/printk.h>
#include <linux/refcount.h>
#include <linux/sched.h>
#include <host/checks.h>

#include "internal.h"

namespace
{
// Turns failed kernel checks into text and either ends the process or stores the report for later
// collection. vsk_bug and vsk_refcount_report build the text, with the task's label, and pass it
// to report_bug, where the mode decides. Stored reports sit in one list under reports_mutex until
// take_bug_reports empties it; the mode is atomic and read without that lock.
std::mutex reports_mutex;
std::vector<host::BugReport> reports;
std::atomic<host::BugMode> mode{host::BugMode::abort};
} // namespace

namespace vsk_core
{

std::string task_label()
{
    task_struct *t = vsk_current_task;
    if (!t)
        return "(not a task)";
    return std::string(t->comm) + "/" + std::to_string(t->pid);
}

void report_bug(const char *kind, const std::string &text)
{
    if (mode.load() == host::BugMode::record) {
        std::lock_guard<std::mutex> lk(reports_mutex);
        reports.push_back({kind, text});
        // In record mode the caller gets control back, so code after a failed check goes on
        // running.
        return;
    }
    std::fprintf(stderr, "\n=== stand-in bug report (%s) ===\n%s\n", kind, text.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace vsk_core

void vsk_bug(const char *file, int line, const char *func, const char *cond)
{
    std::string text = "kernel BUG at " + std::string(file) + ":" + std::to_string(line) + " in " +
                       func + "(): " + cond + "\ntask: " + vsk_core::task_label();
    vsk_core::report_bug("BUG", text);
}

void vsk_warn(const char *file, int line, const char *func, const char *)
{
    // A warning is only logged: it neither aborts nor counts as a report, whatever the mode.
    printk(KERN_WARNING "WARNING: at %s:%d %s()\n", file, line, func);
}

void vsk_refcount_report(const refcount_t *r, enum vsk_refcount_fault fault, const char *file,
                         int line)
{
    if constexpr (!vsk_core::checked)
        return;
    static const char *const texts[] = {
        "refcount_t: saturated; leaking memory.",
        "refcount_t: addition on 0; use-after-free.",
        "refcount_t: increment on 0; use-after-free.",
        "refcount_t: underflow; use-after-free.",
        "refcount_t: decrement hit 0; leaking memory.",
    };
    char where[64];
    std::snprintf(where, sizeof(where), "refcount_t %p, now %u", (const void *)r, refcount_read(r));
    // The fault value indexes texts directly, so the strings must stay in the order of the enum.
    std::string text = std::string(texts[fault]) + "\nat " + file + ":" + std::to_string(line) +
                       ", " + where + "\ntask: " + vsk_core::task_label();
    std::string held = vsk_core::describe_held(vsk_core::thread_check());
    if (!held.empty())
        text += "\nheld:\n" + held;
    vsk_core::report_bug("refcount", text);
}

[[noreturn]] void vsk_no_current(void)
{
    // Prints and aborts by itself instead of using report_bug, which returns in record mode, while
    // this function must not return.
    std::fprintf(stderr, "\n=== stand-in bug report (no task) ===\n"
                         "current used by a thread that is not a task: start threads with "
                         "host::spawn_* or host::adopt_current_thread\n");
    std::fflush(stderr);
    std::abort();
}

namespace host
{

void set_bug_mode(BugMode m)
{
    mode.store(m);
}

BugMode bug_mode()
{
    return mode.load();
}

std::vector<BugReport> take_bug_reports()
{
    std::lock_guard<std::mutex> lk(reports_mutex);
    std::vector<BugReport> out;
    // Swapping under the lock hands each report out once and leaves the list empty for the next
    // round.
    out.swap(reports);
    return out;
}

std::size_t bug_report_count()
{
    std::lock_guard<std::mutex> lk(reports_mutex);
    return reports.size();
}

} // namespace host
