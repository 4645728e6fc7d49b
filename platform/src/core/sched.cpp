// Tasks and processes, sleeping and waking, signals, kernel threads.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <sched.h>
#include <signal.h>
#include <unordered_map>
#include <vector>

#include <linux/err.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <host/account.h>
#include <host/task.h>

#include "internal.h"

using namespace vsk_core;

// The task this thread runs as. become() sets it when a thread takes up a task, and task_exit()
// clears it before dropping the running reference. Null means the thread has no task.
thread_local struct task_struct *vsk_current_task;

// State shared by a process's threads. Only the leader's task_struct points at it; other threads
// reach it through group_leader, and free_task() deletes it together with the leader.
struct vsk_process {
    // Stays valid after the leader's own thread ends, because each further thread holds a
    // reference to it, taken in spawn_thread().
    task_struct *leader;
    int live = 0;                       // threads not yet exited; under tasklist_mutex
    std::vector<task_struct *> threads; // live threads, oldest first; under tasklist_mutex
};

namespace
{

// Also guards changes to the parent links, ptrace and pid->task. It is not recursive: the _locked
// helpers expect it held, and code run under it must not look tasks up by number.
std::mutex tasklist_mutex;
std::unordered_map<pid_t, task_struct *> tasks_by_pid; // live tasks; under tasklist_mutex
pid_t last_pid = 99;                                   // the last number given; tasklist_mutex
constexpr pid_t kPidMax = 32768, kReservedPids = 300;  // the kernel's defaults
task_struct *idle, *init, *kthreadd;

// Held to add to or copy the hook lists, not while hooks run, so a hook may itself register
// another.
std::mutex hooks_mutex;
std::vector<void (*)(task_struct *)> release_hooks;
std::vector<void (*)(task_struct *, task_struct *)> create_hooks;

host::Counter &task_counter()
{
    static host::Counter &c = host::account_counter("task");
    return c;
}

host::Counter &pid_counter()
{
    static host::Counter &c = host::account_counter("pid");
    return c;
}

// The lowest free number above last_pid, wrapping at kPidMax to kReservedPids, as the
// kernel's cyclic allocation (tasklist_mutex held).
pid_t alloc_pid_nr_locked()
{
    // The first number handed out is 100. After 32767 the search goes on at 300, so lower numbers
    // come up again only if set_last_pid() moves last_pid down. Numbers of live tasks are skipped.
    pid_t nr = last_pid;
    for (pid_t tries = 0; tries < kPidMax; tries++) {
        if (++nr >= kPidMax)
            nr = kReservedPids;
        if (!tasks_by_pid.count(nr)) {
            last_pid = nr;
            return nr;
        }
    }
    BUG(); // every number in use
    return -1;
}

void set_comm(task_struct *t, const char *name)
{
    std::strncpy(t->comm, name, TASK_COMM_LEN - 1);
    t->comm[TASK_COMM_LEN - 1] = '\0';
}

// A task with no process yet; pid assigned (nr, or the next free one when nr < 0) and listed
// (tasklist_mutex held).
task_struct *new_task_locked(const char *comm, unsigned int flags, bool counted, pid_t nr = -1)
{
    // Value-initialised, so links not set here start null. task_exit() relies on that: a null
    // vsk_process marks a thread that is not the leader.
    auto *t = new task_struct{};
    t->vsk = new vsk_task;
    t->state = TASK_RUNNING;
    t->flags = flags;
    t->prio = t->static_prio = t->normal_prio = DEFAULT_PRIO;
    set_comm(t, comm);
    spin_lock_init(&t->alloc_lock);
    atomic_set(&t->usage, 1); // the running reference, dropped when the thread ends
    t->pid = nr >= 0 ? nr : alloc_pid_nr_locked();
    tasks_by_pid[t->pid] = t;
    auto *pid = new ::pid();
    atomic_set(&pid->count, 1); // the task's, dropped when it is freed
    pid->nr = t->pid;
    pid->task = t;
    t->thread_pid = pid;
    pid_counter().add(1);
    if (counted)
        task_counter().add(1);
    return t;
}

sighand_struct *new_sighand(const sighand_struct *copy_from)
{
    auto *sh = new sighand_struct{};
    // Starts at zero: whoever attaches the table to a task raises the count, and free_task()
    // deletes it when the last task sharing it is freed.
    atomic_set(&sh->count, 0);
    spin_lock_init(&sh->siglock);
    // The copy is made under the source's siglock so that it cannot catch a handler change
    // halfway. With no source, every signal gets its default action.
    if (copy_from) {
        vsk_raw_lock(const_cast<struct vsk_raw_lock *>(&copy_from->siglock.raw));
        std::memcpy(sh->action, copy_from->action, sizeof sh->action);
        vsk_raw_unlock(const_cast<struct vsk_raw_lock *>(&copy_from->siglock.raw));
    } else {
        for (auto &a : sh->action)
            a.sa.sa_handler = SIG_DFL;
    }
    return sh;
}

// A new process's first thread (tasklist_mutex held).
task_struct *new_process_locked(const char *comm, task_struct *parent, unsigned int flags,
                                const sighand_struct *copy_from, bool counted, pid_t nr = -1)
{
    task_struct *t = new_task_locked(comm, flags, counted, nr);
    t->tgid = t->pid;
    t->group_leader = t;
    // With no parent given, the task is its own parent, so following parent links ends at idle and
    // not at null.
    t->parent = t->real_parent = parent ? parent : t;
    t->sighand = new_sighand(copy_from);
    atomic_inc(&t->sighand->count);
    auto *proc = new vsk_process;
    proc->leader = t;
    proc->live = 1;
    proc->threads.push_back(t);
    t->vsk_process = proc;
    return t;
}

// Runs when the last reference goes, which may be long after the thread ended. A non-leader also
// gives back its reference to the leader, so the leader and its vsk_process outlast the other
// threads.
void free_task(task_struct *t)
{
    // Read before t is deleted and put last, since that put may free the leader through a nested
    // call.
    task_struct *leader = t->group_leader;
    if (atomic_dec_and_test(&t->sighand->count))
        delete t->sighand;
    if (leader == t)
        delete t->vsk_process;
    put_pid(t->thread_pid);
    delete t->vsk;
    delete t;
    task_counter().sub(1);
    if (leader != t)
        put_task_struct(leader);
}

// Runs the hooks on the creating thread, once the task is listed but before it starts running. The
// creator is null except for spawn_child_process().
void run_create_hooks(task_struct *leader, task_struct *creator)
{
    std::vector<void (*)(task_struct *, task_struct *)> hooks;
    {
        std::lock_guard<std::mutex> lk(hooks_mutex);
        hooks = create_hooks;
    }
    for (auto fn : hooks)
        fn(leader, creator);
}

void setup_statics()
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    if (idle)
        return;
    // They never end, so their numbers are never given again.
    idle = new_process_locked("swapper/0", nullptr, PF_IDLE | PF_KTHREAD, nullptr, false, 0);
    // idle has to exist first, being the parent of this task and of kthreadd.
    init = new_process_locked("init", idle, 0, nullptr, false, 1);
    kthreadd = new_process_locked("kthreadd", idle, PF_KTHREAD, nullptr, false, 2);
}

// Must be called on the thread that will carry the task, before task code runs there, since
// vsk_current_task is thread-local.
void become(task_struct *t)
{
    vsk_current_task = t;
    t->vsk->check = &thread_check();
}

// The end of a task's thread: reparent its children, release the process when it was the
// last thread, drop the running reference.
void task_exit(task_struct *t)
{
    check_thread_exit(thread_check());
    __atomic_fetch_or(&t->flags, (unsigned)PF_EXITING, __ATOMIC_RELAXED);
    vsk_process *proc = t->vsk_process ? t->vsk_process : t->group_leader->vsk_process;
    bool last;
    {
        // Reaped: the number is free, the pid no longer names a task, and no task's parent
        // links lead here any more.
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        tasks_by_pid.erase(t->pid);
        __atomic_store_n(&t->thread_pid->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
        auto &th = proc->threads;
        th.erase(std::remove(th.begin(), th.end(), t), th.end());
        last = --proc->live == 0;
        // Children pass to the oldest thread still live in this process, or to init when none is
        // left.
        task_struct *reaper = th.empty() ? init : th.front();
        for (auto &entry : tasks_by_pid) {
            task_struct *c = entry.second;
            // real_parent is changed first because the parent link below is copied from it. A
            // child with both links to t ends with both at the reaper; one merely traced by t
            // returns to its unchanged real parent.
            if (c->real_parent == t)
                __atomic_store_n(&c->real_parent, reaper, __ATOMIC_RELEASE);
            if (c->parent == t) {
                // Its tracer ended (tracing ends with it), or its untraced real parent did.
                c->ptrace = 0;
                __atomic_store_n(&c->parent, c->real_parent, __ATOMIC_RELEASE);
            }
        }
        // Here t itself was being traced, so its parent link goes back from the tracer to the real
        // parent.
        if (t->ptrace) {
            t->ptrace = 0;
            __atomic_store_n(&t->parent, t->real_parent, __ATOMIC_RELEASE);
        }
    }
    // Readers that found this task through a parent link before it was unlinked may still
    // be walking it: free it only after they are done.
    synchronize_rcu();
    if (last) {
        std::vector<void (*)(task_struct *)> hooks;
        {
            std::lock_guard<std::mutex> lk(hooks_mutex);
            hooks = release_hooks;
        }
        // The leader is still allocated even when another thread ends last, because that thread's
        // reference to it is put no earlier than free_task().
        for (auto fn : hooks)
            fn(proc->leader);
        check_thread_exit(thread_check());
    }
    t->exit_state = EXIT_DEAD;
    // Both pointers are cleared before the put, which may free t and t->vsk.
    vsk_current_task = nullptr;
    t->vsk->check = nullptr;
    put_task_struct(t);
}

} // namespace

// ---- sleeping and waking

namespace vsk_core
{

// The block library's plug flush (host::set_plug_flush_hook).
std::atomic<void (*)(task_struct *, bool)> plug_flush_hook{nullptr};

void flush_plug(task_struct *t)
{
    void (*fn)(task_struct *, bool) = plug_flush_hook.load(std::memory_order_acquire);

    if (t->plug && fn)
        fn(t, true);
}

// The sleep behind schedule() and its variants. The caller stores its sleeping state, tests its
// condition, then comes here; a wakeup in between has already set the state back to TASK_RUNNING,
// so the sleep ends at once. On return the state is TASK_RUNNING, whether a wakeup, a signal or
// the deadline ended the sleep.
void sleep_until(task_struct *t, std::uint64_t deadline_ns)
{
    vsk_task *p = t->vsk;

    // A task that is about to sleep sends what it holds plugged first, as the kernel's
    // schedule() does: its own sleep may wait for those requests.
    if (t->plug && __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) != TASK_RUNNING)
        flush_plug(t);
    // wake_up_state() changes the state and notifies under this same mutex, so a wakeup cannot
    // slip in between the state test and the wait.
    std::unique_lock<std::mutex> lk(p->m);
    for (;;) {
        long st = __atomic_load_n(&t->state, __ATOMIC_SEQ_CST);
        if (st == TASK_RUNNING)
            return;
        // The sleeping state decides which signals count: a plain uninterruptible sleep goes on
        // with signals pending.
        if (signal_pending_state(st, t))
            break;
        if (deadline_ns == UINT64_MAX) {
            p->cv.wait(lk);
            continue;
        }
        std::uint64_t now = now_ns();
        if (now >= deadline_ns)
            break;
        // The wait is capped at max_real_wait, after which the clock is read again: its scale may
        // change or it may be advanced meanwhile, and neither notifies the sleeper.
        auto real = std::min<std::chrono::nanoseconds>(to_real(deadline_ns - now), max_real_wait);
        p->cv.wait_for(lk, real);
    }
    __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
}

long schedule_timeout_nocheck(long timeout)
{
    task_struct *t = get_current();
    // Beyond about 100 years of ticks, a timeout is as good as none.
    if (timeout == MAX_SCHEDULE_TIMEOUT || timeout > (1L << 40)) {
        sleep_until(t, UINT64_MAX);
        return timeout;
    }
    // The caller may already have set a sleeping state, which must be undone because no sleep
    // follows.
    if (timeout < 0) {
        __atomic_store_n(&t->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
        return 0;
    }
    // The deadline falls on a tick boundary, so the sleep can be short by part of a tick. At 50.9
    // ticks since the start, a timeout of 10 gives a deadline at tick 60, which is 9.1 ticks away.
    unsigned long expire = vsk_jiffies() + (unsigned long)timeout;
    std::uint64_t deadline = (std::uint64_t)(expire - INITIAL_JIFFIES) * (NSEC_PER_SEC / HZ);
    sleep_until(t, deadline);
    // With expire at tick 60, a wakeup at tick 53 returns 7, and one past the deadline returns 0.
    // The signed difference still works when the tick counter wraps.
    long left = (long)(expire - vsk_jiffies());
    return left < 0 ? 0 : left;
}

} // namespace vsk_core

long vsk_schedule_timeout_nocheck(long timeout)
{
    return schedule_timeout_nocheck(timeout);
}

void vsk_schedule(const char *file, int line)
{
    task_struct *t = get_current();

    check_sleep(file, line, "schedule()");
    // A task still running only lets others run, as the kernel's schedule() does for it.
    if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
        sched_yield();
    else
        sleep_until(t, UINT64_MAX);
}

long vsk_schedule_timeout(long timeout, const char *file, int line)
{
    check_sleep(file, line, "schedule_timeout()");
    return schedule_timeout_nocheck(timeout);
}

long vsk_schedule_timeout_state(long timeout, long state, const char *file, int line)
{
    // Without a sleeping state set, sleep_until() would return at once and no time would pass.
    __atomic_store_n(&get_current()->state, state, __ATOMIC_SEQ_CST);
    return vsk_schedule_timeout(timeout, file, line);
}

// io_schedule sends the task's plugged requests whatever its state; a task still running
// only yields the processor (the kernel's schedule() of a runnable task lets others run).
void vsk_io_schedule(const char *file, int line)
{
    task_struct *t = get_current();

    check_sleep(file, line, "io_schedule()");
    t->vsk->io_schedules.fetch_add(1, std::memory_order_relaxed);
    flush_plug(t);
    if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
        sched_yield();
    else
        sleep_until(t, UINT64_MAX);
}

long vsk_io_schedule_timeout(long timeout, const char *file, int line)
{
    task_struct *t = get_current();

    check_sleep(file, line, "io_schedule_timeout()");
    t->vsk->io_schedules.fetch_add(1, std::memory_order_relaxed);
    flush_plug(t);
    // The task was woken already or set no sleeping state, so the full timeout is handed back as
    // unused.
    if (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING) {
        sched_yield();
        return timeout;
    }
    return schedule_timeout_nocheck(timeout);
}

int vsk_cond_resched(const char *file, int line)
{
    // Checks that sleeping is allowed here but does not yield; 0 tells the caller that nothing
    // else was run.
    check_sleep(file, line, "cond_resched()");
    return 0;
}

void yield(void)
{
    sched_yield();
}

// The state argument is a mask of the sleeping states to wake from. TASK_RUNNING is zero and
// matches no mask, so of two wakers racing for one sleep the first gets 1 and the second 0.
int wake_up_state(struct task_struct *p, unsigned int state)
{
    vsk_task *tp = p->vsk;
    std::lock_guard<std::mutex> lk(tp->m);
    long st = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
    if (!(st & (long)state))
        return 0;
    __atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
    tp->cv.notify_one();
    return 1;
}

int wake_up_process(struct task_struct *p)
{
    // TASK_NORMAL covers interruptible and uninterruptible sleeps, not stopped tasks.
    return wake_up_state(p, TASK_NORMAL);
}

// ---- task properties

void set_user_nice(struct task_struct *p, long nice)
{
    // Values out of range are clamped, not refused: nice 50 becomes 19, which gives priority 139,
    // while nice 0 gives 120.
    nice = std::clamp<long>(nice, MIN_NICE, MAX_NICE);
    p->static_prio = p->normal_prio = p->prio = NICE_TO_PRIO((int)nice);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
    task_lock(tsk);
    // Copies the whole array, so buf must have room for TASK_COMM_LEN bytes however short the name
    // is.
    std::memcpy(buf, tsk->comm, TASK_COMM_LEN);
    task_unlock(tsk);
    return buf;
}

void set_task_comm(struct task_struct *tsk, const char *name)
{
    task_lock(tsk);
    set_comm(tsk, name);
    task_unlock(tsk);
}

void get_task_struct(struct task_struct *t)
{
    atomic_inc(&t->usage);
}

void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        free_task(t);
}

// Returns the task without taking a reference. The pointer holds good while the caller has a
// reference by other means, or stays in an RCU read section begun before the call, since
// task_exit() unlists the task and then waits for such sections.
struct task_struct *find_task_by_vpid(pid_t nr)
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    auto it = tasks_by_pid.find(nr);
    return it == tasks_by_pid.end() ? nullptr : it->second;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, void *)
{
    return find_task_by_vpid(nr);
}

// ---- pids

struct pid *get_pid(struct pid *pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}

void put_pid(struct pid *pid)
{
    if (!pid || !atomic_dec_and_test(&pid->count))
        return;
    delete pid;
    pid_counter().sub(1);
}

pid_t pid_nr(struct pid *pid)
{
    return pid ? pid->nr : 0;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid || type != PIDTYPE_PID)
        return nullptr;
    // No reference is taken, so the caller has to be in an RCU read section. The result is null
    // once the task has ended, even though the pid itself is still held.
    vsk_rcu_check_deref(__FILE__, __LINE__, false);
    return __atomic_load_n(&pid->task, __ATOMIC_ACQUIRE);
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    if (type != PIDTYPE_PID)
        return nullptr;
    return get_pid(task->thread_pid);
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid || type != PIDTYPE_PID)
        return nullptr;
    // The task list lock keeps a task from being reaped and freed meanwhile.
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    task_struct *t = __atomic_load_n(&pid->task, __ATOMIC_ACQUIRE);
    // A non-null link means the running reference is still held: task_exit() clears the link under
    // this lock and drops that reference later. The count cannot have reached zero here.
    if (t)
        get_task_struct(t);
    return t;
}

struct pid *find_get_pid(pid_t nr)
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    auto it = tasks_by_pid.find(nr);
    // The reference is taken under the lock, while the listed task still holds its own on the pid.
    return it == tasks_by_pid.end() ? nullptr : get_pid(it->second->thread_pid);
}

// ---- RCU

void vsk_rcu_read_lock(const char *file, int line)
{
    task_struct *t = get_current();
    // Not preemptible inside: a sleep here is a sleep in atomic context.
    vsk_preempt_disable(file, line);
    // Sections nest, and synchronize_rcu() takes a depth above zero as a reader at work. The
    // barrier that follows keeps the section's reads from running ahead of the raised depth.
    t->vsk->rcu_depth.fetch_add(1, std::memory_order_seq_cst);
    smp_mb();
}

void vsk_rcu_read_unlock(void)
{
    task_struct *t = get_current();
    int depth = t->vsk->rcu_depth.load(std::memory_order_relaxed);
    if (depth <= 0) {
        if constexpr (checked)
            report_bug("lock misuse", "rcu_read_unlock without rcu_read_lock by " + task_label());
        return;
    }
    // Counted for the outermost unlock only, and before the depth falls. A reader that ends one
    // section and quickly starts another shows a raised depth again, but the changed rcu_ends
    // tells synchronize_rcu() that the old section is over.
    if (depth == 1)
        t->vsk->rcu_ends.fetch_add(1, std::memory_order_seq_cst);
    t->vsk->rcu_depth.fetch_sub(1, std::memory_order_seq_cst);
    vsk_preempt_enable();
}

int rcu_read_lock_held(void)
{
    // A thread with no task counts as not holding the lock.
    task_struct *t = vsk_current_task;
    return t && t->vsk->rcu_depth.load(std::memory_order_relaxed) > 0;
}

void vsk_rcu_check_deref(const char *file, int line, bool protected_ok)
{
    if constexpr (!checked)
        return;
    if (protected_ok || rcu_read_lock_held())
        return;
    report_bug("suspicious RCU usage",
               "suspicious RCU usage at " + std::string(file ? file : "?") + ":" +
                   std::to_string(line) + " by " + task_label() +
                   ": an RCU-protected pointer read outside rcu_read_lock()");
}

// Waits for the read sections that the scan finds open. It takes tasklist_mutex, so the caller
// must not hold it, and the caller's own section is not waited for.
void synchronize_rcu(void)
{
    check_sleep(__FILE__, __LINE__, "synchronize_rcu()");
    // Pointers unpublished before this fence are not found by sections that begin after it.
    smp_mb();
    std::vector<std::pair<task_struct *, unsigned long>> readers;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        for (auto &entry : tasks_by_pid) {
            vsk_task *p = entry.second->vsk;
            if (entry.second == vsk_current_task || !p)
                continue;
            if (p->rcu_depth.load(std::memory_order_seq_cst) > 0) {
                // Keeps the reader's vsk_task readable if that task exits while it is polled
                // below, outside the lock.
                get_task_struct(entry.second);
                readers.emplace_back(entry.second, p->rcu_ends.load(std::memory_order_seq_cst));
            }
        }
    }
    // Read-side sections do not sleep: they end soon.
    for (auto &r : readers) {
        vsk_task *p = r.first->vsk;
        // If the scan saw depth 1 and rcu_ends 7, then depth 1 with rcu_ends 8 means a newer
        // section, and the wait is over.
        while (p->rcu_depth.load(std::memory_order_seq_cst) > 0 &&
               p->rcu_ends.load(std::memory_order_seq_cst) == r.second)
            std::this_thread::yield();
        put_task_struct(r.first);
    }
}

// ---- signals

namespace
{

// The caller holds siglock and passes a sig of at least 1. Signals count from 1 and the table from
// 0, so signal 9 is read at index 8.
bool sig_ignored_locked(task_struct *t, int sig)
{
    auto handler = t->sighand->action[sig - 1].sa.sa_handler;
    if (handler == SIG_IGN)
        return true;
    // Signals whose default action is to ignore them.
    return handler == SIG_DFL &&
           (sig == SIGCHLD || sig == SIGCONT || sig == SIGWINCH || sig == SIGURG);
}

} // namespace

int __fatal_signal_pending(struct task_struct *p)
{
    // Signal n has bit n - 1, so SIGKILL, which is 9, is tested at bit 8.
    return (__atomic_load_n(&p->pending, __ATOMIC_SEQ_CST) >> (SIGKILL - 1)) & 1;
}

int send_sig(int sig, struct task_struct *p, int)
{
    return host::send_signal(p, sig);
}

void flush_signals(struct task_struct *t)
{
    host::clear_signals(t);
}

void recalc_sigpending(void)
{
    task_struct *t = get_current();
    // Senders set the pending bit and the flag under siglock too, so a signal arriving now cannot
    // end up pending with the flag clear.
    vsk_raw_lock(&t->sighand->siglock.raw);
    if (__atomic_load_n(&t->pending, __ATOMIC_SEQ_CST))
        set_tsk_thread_flag(t, TIF_SIGPENDING);
    else
        clear_tsk_thread_flag(t, TIF_SIGPENDING);
    vsk_raw_unlock(&t->sighand->siglock.raw);
}

// ---- kernel threads

struct task_struct *kthread_create(int (*threadfn)(void *data), void *data, const char *namefmt,
                                   ...)
{
    host::platform_init();
    // Longer than a comm can be; set_comm() later cuts the text to TASK_COMM_LEN - 1 characters.
    char name[TASK_COMM_LEN * 4];
    va_list ap;
    va_start(ap, namefmt);
    std::vsnprintf(name, sizeof name, namefmt, ap);
    va_end(ap);
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        t = new_process_locked(name, kthreadd, PF_KTHREAD | PF_NOFREEZE, nullptr, true);
    }
    run_create_hooks(t, nullptr);
    // Stored before the thread exists: were the state still TASK_RUNNING, the thread's first
    // sleep_until() would return at once and threadfn would start unasked.
    t->state = TASK_UNINTERRUPTIBLE; // until the first wake_up_process
    vsk_task *p = t->vsk;
    p->kthread = true;
    p->threadfn = threadfn;
    p->data = data;
    get_task_struct(t); // kthread_stop's
    p->kthread_thread = std::thread([t] {
        become(t);
        sleep_until(t, UINT64_MAX);
        vsk_task *tp = t->vsk;
        // A thread stopped before its first wakeup ends without running threadfn, and
        // kthread_stop() returns -EINTR.
        if (__atomic_load_n(&tp->should_stop, __ATOMIC_SEQ_CST))
            tp->result = -EINTR;
        else
            tp->result = tp->threadfn(tp->data);
        task_exit(t);
    });
    return t;
}

bool kthread_should_stop(void)
{
    return __atomic_load_n(&get_current()->vsk->should_stop, __ATOMIC_SEQ_CST);
}

int kthread_stop(struct task_struct *k)
{
    check_sleep(__FILE__, __LINE__, "kthread_stop()");
    vsk_task *p = k->vsk;
    // The flag is set before the wakeup so that the thread finds it when it runs again. If
    // threadfn has already returned, the call just joins the thread and collects its result.
    __atomic_store_n(&p->should_stop, true, __ATOMIC_SEQ_CST);
    wake_up_process(k);
    p->kthread_thread.join();
    // The join makes the value final, and it is read before the put, which may free the vsk_task
    // that holds it.
    int ret = p->result;
    put_task_struct(k);
    return ret;
}

// ---- host API

namespace host
{

void platform_init()
{
    // Repeated calls do nothing more, and threads that arrive during the first call wait until it
    // has finished.
    static std::once_flag once;
    std::call_once(once, [] {
        vsk_core::clock_init();
        vsk_core::log_init();
        setup_statics();
    });
}

task_struct *adopt_current_thread(const char *comm)
{
    platform_init();
    // The existing task is returned as it is, without applying comm, so one
    // release_current_thread() undoes several calls.
    if (vsk_current_task)
        return vsk_current_task;
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        t = new_process_locked(comm, init, 0, nullptr, true);
    }
    run_create_hooks(t, nullptr);
    become(t);
    return t;
}

void release_current_thread()
{
    if (vsk_current_task)
        task_exit(vsk_current_task);
}

struct Thread::Impl {
    std::thread th;
};

// The handle's reference is taken before the thread starts: a short fn may end and drop the
// running reference before this function returns, and task_ must stay valid.
Thread start_task(task_struct *t, std::function<void()> fn)
{
    Thread out;
    get_task_struct(t); // the handle's
    out.task_ = t;
    out.impl_ = new Thread::Impl;
    out.impl_->th = std::thread([t, fn = std::move(fn)] {
        become(t);
        fn();
        task_exit(t);
    });
    return out;
}

// The thread and the task reference both move over; the emptied handle then has nothing to join or
// put.
Thread::Thread(Thread &&other) noexcept : task_(other.task_), impl_(other.impl_)
{
    other.task_ = nullptr;
    other.impl_ = nullptr;
}

Thread &Thread::operator=(Thread &&other) noexcept
{
    if (this != &other) {
        this->~Thread();
        task_ = other.task_;
        impl_ = other.impl_;
        other.task_ = nullptr;
        other.impl_ = nullptr;
    }
    return *this;
}

// Blocks until the task's thread has ended, then gives back the handle's reference.
Thread::~Thread()
{
    join();
    delete impl_;
    impl_ = nullptr;
    if (task_)
        put_task_struct(task_);
    task_ = nullptr;
}

bool Thread::joinable() const
{
    return impl_ && impl_->th.joinable();
}

void Thread::join()
{
    if (joinable())
        impl_->th.join();
}

Thread spawn_process(const std::string &comm, std::function<void()> fn)
{
    platform_init();
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        t = new_process_locked(comm.c_str(), init, 0, nullptr, true);
    }
    run_create_hooks(t, nullptr);
    return start_task(t, std::move(fn));
}

Thread spawn_child_process(const std::string &comm, std::function<void()> fn)
{
    task_struct *parent = get_current();
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        // The child starts with a copy of its parent's signal handlers, and of the parent's flags
        // it inherits PF_KTHREAD alone.
        t = new_process_locked(comm.c_str(), parent, parent->flags & PF_KTHREAD, parent->sighand,
                               true);
    }
    run_create_hooks(t, parent);
    return start_task(t, std::move(fn));
}

Thread spawn_thread(task_struct *of, const std::string &comm, std::function<void()> fn)
{
    task_struct *leader = of->group_leader;
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        vsk_process *proc = leader->vsk_process;
        // Once the last thread has ended, the release hooks may have run, so no thread can be
        // added. task_exit() lowers live under this same lock.
        BUG_ON(proc->live == 0);
        t = new_task_locked(comm.c_str(), leader->flags & (PF_KTHREAD | PF_NOFREEZE), true);
        t->tgid = leader->tgid;
        t->group_leader = leader;
        t->parent = t->real_parent = leader->real_parent; // tracing is per thread
        // Shared and not copied as for a child process, so a handler changed by one thread holds
        // for the whole process.
        t->sighand = leader->sighand;
        atomic_inc(&t->sighand->count);
        t->files = leader->files;
        t->mm = leader->mm;
        t->active_mm = leader->active_mm;
        t->static_prio = t->normal_prio = t->prio = of->static_prio;
        get_task_struct(leader);
        proc->live++;
        proc->threads.push_back(t);
    }
    return start_task(t, std::move(fn));
}

Thread spawn_kthread(const std::string &name, std::function<void()> fn)
{
    platform_init();
    task_struct *t;
    {
        std::lock_guard<std::mutex> lk(tasklist_mutex);
        t = new_process_locked(name.c_str(), kthreadd, PF_KTHREAD | PF_NOFREEZE, nullptr, true);
    }
    run_create_hooks(t, nullptr);
    return start_task(t, std::move(fn));
}

unsigned long io_schedule_count(task_struct *t)
{
    return t ? t->vsk->io_schedules.load(std::memory_order_relaxed) : 0;
}

int send_signal(task_struct *t, int sig)
{
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    vsk_raw_lock(&t->sighand->siglock.raw);
    // An ignored signal is dropped: it is not left pending and does not wake the task.
    if (sig_ignored_locked(t, sig)) {
        vsk_raw_unlock(&t->sighand->siglock.raw);
        return 0;
    }
    __atomic_fetch_or(&t->pending, 1ULL << (sig - 1), __ATOMIC_SEQ_CST);
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    vsk_raw_unlock(&t->sighand->siglock.raw);
    // SIGKILL also ends killable sleeps, other signals just interruptible ones. The pending bit is
    // set before the wakeup, so the woken task finds the signal.
    wake_up_state(t, TASK_INTERRUPTIBLE | (sig == SIGKILL ? TASK_WAKEKILL : 0));
    return 0;
}

int signal_group_exit(task_struct *t)
{
    std::vector<task_struct *> threads;
    // The references taken under tasklist_mutex keep a thread allocated if it exits before its
    // turn in the loop below, which runs without that lock. The returned count is of this
    // snapshot.
    for_each_thread(t, [&](task_struct *th) {
        get_task_struct(th);
        threads.push_back(th);
    });
    for (task_struct *th : threads) {
        // As the kernel's zap_other_threads: no disposition is consulted.
        vsk_raw_lock(&th->sighand->siglock.raw);
        __atomic_fetch_or(&th->pending, 1ULL << (SIGKILL - 1), __ATOMIC_SEQ_CST);
        set_tsk_thread_flag(th, TIF_SIGPENDING);
        vsk_raw_unlock(&th->sighand->siglock.raw);
        wake_up_state(th, TASK_INTERRUPTIBLE | TASK_WAKEKILL);
        put_task_struct(th);
    }
    return (int)threads.size();
}

void clear_signals(task_struct *t)
{
    vsk_raw_lock(&t->sighand->siglock.raw);
    __atomic_store_n(&t->pending, 0ULL, __ATOMIC_SEQ_CST);
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    vsk_raw_unlock(&t->sighand->siglock.raw);
}

u64 pending_signals(task_struct *t)
{
    return __atomic_load_n(&t->pending, __ATOMIC_SEQ_CST);
}

void set_last_pid(pid_t last)
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    // The search starts one higher: 500 leads to 501 if that is free, and kPidMax - 1 makes the
    // next number wrap to 300.
    last_pid = std::clamp<pid_t>(last, 0, kPidMax - 1);
}

pid_t pid_max()
{
    return kPidMax;
}

int ptrace_attach(task_struct *tracer, task_struct *tracee)
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    if (tracee->ptrace || tracer == tracee)
        return -EPERM;
    tracee->ptrace = PT_PTRACED;
    // The tracer takes over parent alone; real_parent is kept as the way back when tracing ends.
    __atomic_store_n(&tracee->parent, tracer, __ATOMIC_RELEASE);
    return 0;
}

void ptrace_detach(task_struct *tracee)
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    if (!tracee->ptrace)
        return;
    tracee->ptrace = 0;
    __atomic_store_n(&tracee->parent, tracee->real_parent, __ATOMIC_RELEASE);
}

task_struct *find_task(pid_t pid)
{
    return find_task_by_vpid(pid);
}

task_struct *idle_task()
{
    platform_init();
    return idle;
}

task_struct *init_task()
{
    platform_init();
    return init;
}

task_struct *kthreadd_task()
{
    platform_init();
    return kthreadd;
}

int live_task_count()
{
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    int n = 0;
    // Numbers 0 to 2 belong to idle, init and kthreadd, which are left out.
    for (auto &e : tasks_by_pid)
        n += e.first > 2;
    return n;
}

void set_plug_flush_hook(void (*fn)(task_struct *task, bool from_schedule))
{
    // Pairs with the acquire load in flush_plug(), so what was written before registration is
    // visible to the hook.
    plug_flush_hook.store(fn, std::memory_order_release);
}

void add_process_release_hook(void (*fn)(task_struct *leader))
{
    std::lock_guard<std::mutex> lk(hooks_mutex);
    release_hooks.push_back(fn);
}

void add_process_create_hook(void (*fn)(task_struct *leader, task_struct *creator))
{
    std::lock_guard<std::mutex> lk(hooks_mutex);
    create_hooks.push_back(fn);
}

void for_each_thread(task_struct *t, const std::function<void(task_struct *)> &fn)
{
    // fn runs with tasklist_mutex held, so it must not call what takes that lock, such as
    // find_task() or the spawn functions.
    std::lock_guard<std::mutex> lk(tasklist_mutex);
    for (task_struct *th : t->group_leader->vsk_process->threads)
        fn(th);
}

} // namespace host
