// Host API: fault injection.
//
// Every fallible operation of the stand-in belongs to a kind, a string: "kmalloc",
// "vmalloc", "page", "page_address", "cache:<name>" (one per kmem_cache name), and the
// kinds the io and block libraries add (see their headers). Each operation calls
// fault_should_fail(kind), which counts it and says whether to fail it.
//
// Sweeping an operation: reset the counts, run it once, read fault_count(kind) = N; then
// for i in 1..N: fault_fail_nth(kind, i), run it again, check it failed cleanly (no leak,
// the right error), fault_clear_all().
#pragma once

#include <functional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace host
{

// For library code: counts one operation of the kind; true when it must fail.
bool fault_should_fail(std::string_view kind);

// The same for hot paths: look the point up once, keep the reference (valid for the
// program), ask it per operation.
struct FaultPoint;
FaultPoint &fault_point(std::string_view kind);
bool fault_should_fail(FaultPoint &point);

// The n-th next operation of the kind fails (n = 1: the very next), once.
void fault_fail_nth(std::string_view kind, unsigned long n);
// Every operation of the kind fails until cleared.
void fault_fail_always(std::string_view kind);
void fault_clear(std::string_view kind);
// Clears every kind's injection and count, and the task filter.
void fault_clear_all();
// Only operations made by the task with this pid are counted and failed (0: any task, the
// default). For sweeping one task's operation while others allocate in the background.
void fault_set_task_filter(pid_t pid);
// Operations of the kind seen since the last reset, and failures injected.
unsigned long fault_count(std::string_view kind);
unsigned long fault_injected(std::string_view kind);
void fault_reset_counts();
// Kinds that have been seen or armed.
std::vector<std::string> fault_kinds();

// Runs op once to count the operations of kind, then once more for each of them with that
// one failing (a task filter set before stays in force for the whole sweep). check(i) runs after
// the i-th failing run (1-based); leaks must be checked there. Returns the number of operations
// found.
unsigned long fault_sweep(std::string_view kind, const std::function<void()> &op,
                          const std::function<void(unsigned long)> &check);

} // namespace host
