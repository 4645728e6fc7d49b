// Host API: the checked-build rules and their reports.
//
// Reported bugs: a sleep in atomic context ("sleeping function called from invalid
// context"), a lock-order inversion ("possible circular locking dependency"), a lock
// taken both in completion context and with interrupts enabled ("inconsistent lock
// state"), unlocking a lock not held, a task ending with locks held, BUG()/BUG_ON, an
// allocation that may start I/O inside a block request function, current used outside a
// task, freeing what was not allocated, a refcount_t or kref going below zero, incremented
// from zero, saturating, or brought to zero by refcount_dec ("refcount"). Each report names
// the task, what it holds and where each was taken. By default a report is printed to stderr and
// the program aborts; in record mode it is kept for take_bug_reports() and the code carries on.
#pragma once

#include <string>
#include <vector>

namespace host
{

enum class BugMode { abort, record };
void set_bug_mode(BugMode mode);
BugMode bug_mode();

struct BugReport {
    std::string kind; // "sleep in atomic", "lock order", "lock state", "lock misuse", "BUG",
                      // "gfp in request", "bad free", "refcount", ...
    std::string text; // the full report
};
// Returns the recorded reports and forgets them.
std::vector<BugReport> take_bug_reports();
std::size_t bug_report_count();

// Completion context for the block layer: between atomic_enter and atomic_exit the task is
// atomic and in_interrupt(); `what` names the context in reports ("bio completion").
// Nestable.
void atomic_enter(const char *what);
void atomic_exit();

class AtomicSection
{
  public:
    explicit AtomicSection(const char *what)
    {
        atomic_enter(what);
    }
    ~AtomicSection()
    {
        atomic_exit();
    }
    AtomicSection(const AtomicSection &) = delete;
    AtomicSection &operator=(const AtomicSection &) = delete;
};

// What the calling thread holds, one line per lock or context, "" when nothing.
std::string held_locks();
int held_lock_count();
bool in_atomic_context();

// Forgets every learned lock order (for tests of the checker itself).
void lockdep_reset();

} // namespace host
