// Internals shared by the core library's sources; not for other libraries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sched.h>
#include <linux/lockdep.h>
#include <host/account.h>
#include <host/fault.h>

namespace vsk_core
{

#if defined(VSK_CHECKED) && VSK_CHECKED
inline constexpr bool checked = true;
#else
inline constexpr bool checked = false;
#endif

// ---- bug reports (bug.cpp)
// Reports a bug of the given kind; aborts unless the host records reports.
void report_bug(const char *kind, const std::string &text);
// "<comm>/<pid>" of the calling thread, or "(not a task)".
std::string task_label();

// ---- the checker's per-thread state (lockdep.cpp)
struct LockClass;

struct HeldLock {
    lockdep_map *map; // null for a context entry (atomic section)
    LockClass *cls;   // null when the lock is not order-checked
    vsk_lock_kind kind;
    const char *file;
    int line;
    bool trylock;
    bool irqs_off;    // interrupts were disabled when it was taken
    const char *what; // context entries: their name
};

struct ThreadCheck {
    std::mutex m; // guards held: another task may release a semaphore this one took
    std::vector<HeldLock> held;
    int spin_depth = 0;      // spin locks and rwlocks held
    int preempt_depth = 0;   // preempt_disable nesting (kmap_atomic included)
    int interrupt_depth = 0; // completion context (host::atomic_enter)
    int bh_depth = 0;        // spin_lock_bh nesting: completions cannot run here
    bool irqs_off = false;
    const char *preempt_file = nullptr;
    int preempt_line = 0;
    std::vector<const char *> contexts; // names of the atomic sections entered
    std::vector<std::pair<const void *, const void *>> edge_cache; // learned edges, this thread

    bool atomic() const
    {
        return spin_depth > 0 || preempt_depth > 0 || interrupt_depth > 0 || bh_depth > 0 ||
               irqs_off;
    }
    ~ThreadCheck();
};

ThreadCheck &thread_check();
// The held locks, formatted for a report ("" when none).
std::string describe_held(ThreadCheck &tc);
// Called when a task's thread ends: reports locks still held and forgets them.
void check_thread_exit(ThreadCheck &tc);
// Records the calling thread as the holder of a lock another task may release (semaphores).
void note_owner(lockdep_map *map);
// Checks a sleep: reports when the calling thread is atomic.
void check_sleep(const char *file, int line, const char *what);
// Allocation flags check: sleeping flags in atomic context, I/O flags in a request function.
void check_gfp(unsigned int gfp, const char *file, int line, const char *what);

// ---- clock (time.cpp)
std::uint64_t now_ns();
// Converts a stand-in duration to real time at the present scale.
std::chrono::nanoseconds to_real(std::uint64_t virt_ns);
// Longest real wait between re-checks of the clock (picks up scale changes and advances).
inline constexpr std::chrono::milliseconds max_real_wait{5};
void clock_init();

// ---- tasks (sched.cpp): the task_struct's private part is ::vsk_task, below

// Sleeps in the state the task set before, until woken, a signal (interruptible states),
// or the stand-in deadline (absolute ns; UINT64_MAX: none). Returns with TASK_RUNNING.
void sleep_until(task_struct *t, std::uint64_t deadline_ns);
// schedule_timeout without the atomic-context check (the caller did it): jiffies left.
long schedule_timeout_nocheck(long timeout);

// ---- log (log.cpp)
void log_init();

// ---- accounting helpers (account.cpp)
// Providers of live-object details for the leak check: given the allocation sequence
// number of the snapshot, append lines for objects allocated after it.
void add_leak_detail(std::function<void(std::uint64_t since, std::string &out)> fn);
std::uint64_t next_alloc_seq();
std::uint64_t current_alloc_seq();

} // namespace vsk_core

// The stand-in's private part of a task (task_struct.vsk).
struct vsk_task {
    std::mutex m; // guards the sleep/wake hand-shake with state
    std::condition_variable cv;
    vsk_core::ThreadCheck *check = nullptr;
    // kthreads
    bool kthread = false;
    bool should_stop = false;
    int (*threadfn)(void *) = nullptr;
    void *data = nullptr;
    int result = 0;
    std::thread kthread_thread;
    // the thread's end, for join and kthread_stop
    std::mutex done_m;
    std::condition_variable done_cv;
    bool done = false;
    // io_schedule calls, for tests that must know a task has reached one
    std::atomic<unsigned long> io_schedules{0};
    // RCU read-side nesting, and how many outermost sections have ended (grace periods)
    std::atomic<int> rcu_depth{0};
    std::atomic<unsigned long> rcu_ends{0};
};

namespace host
{
// One fault kind. Every operation reads slow; while it is 0 (nothing armed, no task filter)
// the operation is only counted, by its own thread in a slot of that thread's (fault.cpp), so
// that threads counting one kind never write a shared line. Armed or filtered, operations
// count in count, which target is compared with. The kind's count is count, others (what
// ended threads and points past the per-thread table counted) and the threads' slots of the
// current epoch.
struct FaultPoint {
    explicit FaultPoint(std::string k) : kind(std::move(k)) {}
    static constexpr unsigned slow_armed = 1, slow_filtered = 2;

    alignas(64) std::atomic<unsigned> slow{0};
    std::atomic<unsigned> epoch{0}; // bumped by every reset of the counts
    unsigned index = ~0u;           // of the threads' slots; ~0u: none
    std::string kind;
    alignas(64) std::atomic<unsigned long> count{0};
    std::atomic<unsigned long> others{0};
    std::atomic<unsigned long> injected{0};
    std::atomic<unsigned long> target{0}; // count value that fails; 0: none
    std::atomic<bool> always{false};
};
} // namespace host
