// Tasks. Every thread that runs stand-in or driver code is a task (made through
// host/task.h); `current` is the calling thread's task, and using it from a thread that is
// not a task is reported as a bug and aborts.
//
// Identity and parentage follow Linux: `pid` is unique among live threads, `tgid` is the
// pid of the process's first thread (`group_leader`); `thread_pid` is the task's struct pid
// (linux/pid.h), whose number may be given to a new task once this one is reaped. A new
// process's `real_parent` is the task that created it (host::spawn_child_process) or init
// (pid 1) for an unrelated process; a new thread's is its process's. `parent` is the same
// task unless the task is traced (host::ptrace_attach): then it is the tracer. Parent
// chains end at the idle task, pid 0, whose parents are itself. When a real parent exits,
// its children are reparented to another live thread of its process, else to init; when a
// tracer exits, its tracees get their real parent back as parent. Kernel threads are
// children of kthreadd (pid 2).
//
// Fields written by other tasks (state, thread_flags, pending) are accessed atomically.
// `parent` and `real_parent` change on reparenting and tracing, under the stand-in's task
// list lock, with atomic stores: read them with rcu_dereference inside rcu_read_lock
// (linux/rcupdate.h), as a task that exits is reaped at once and freed after a grace period.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/jiffies.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>

#define TASK_COMM_LEN 16

// Task states (the values of the kernel's).
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Per-task flags (task_struct.flags), the kernel's values.
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_VCPU 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_DUMPCORE 0x00000200
#define PF_SIGNALED 0x00000400
#define PF_MEMALLOC 0x00000800
#define PF_NPROC_EXCEEDED 0x00001000
#define PF_USED_MATH 0x00002000
#define PF_USED_ASYNC 0x00004000
#define PF_NOFREEZE 0x00008000
#define PF_FROZEN 0x00010000
#define PF_KSWAPD 0x00020000
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_LESS_THROTTLE 0x00100000
#define PF_KTHREAD 0x00200000
#define PF_RANDOMIZE 0x00400000
#define PF_SWAPWRITE 0x00800000

// Thread-info flags (task_struct.thread_flags).
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3

// Nice values map to static priorities 100..139, 120 being nice 0.
#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH (MAX_NICE - MIN_NICE + 1)
#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio)-DEFAULT_PRIO)

#define MAX_SCHEDULE_TIMEOUT LONG_MAX

// Signals 1.._NSIG; dispositions use the C library's struct sigaction (sa_handler,
// SIG_DFL, SIG_IGN have the kernel's meaning and values).
#undef _NSIG
#define _NSIG 64
#define _NSIG_BPW 64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

struct k_sigaction {
    struct sigaction sa;
};

// The signal handlers of a process, shared by all its threads.
// Lock rule: siglock guards action[] and every task's pending set.
struct sighand_struct {
    atomic_t count;
    struct k_sigaction action[_NSIG];
    spinlock_t siglock;
};

struct bio_list;     // the block layer's per-task pending submissions (linux/blkdev.h)
struct blk_plug;     // block layer
struct files_struct; // a process's descriptor table (linux/fdtable.h)
struct mm_struct;    // a process's address space (linux/mm_types.h)
struct vsk_task;     // the stand-in's private part
struct vsk_process;  // the stand-in's per-process record

struct task_struct {
    volatile long state;        // TASK_*; written with set_current_state
    unsigned long thread_flags; // TIF_*, atomic bit operations
    unsigned int flags;         // PF_*
    int prio;
    int static_prio; // NICE_TO_PRIO(nice)
    int normal_prio;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];        // NUL-ended; set under task_lock
    struct task_struct *real_parent; // the creator, or the reaper it was given to
    struct task_struct *parent;      // the tracer while traced, else real_parent
    unsigned int ptrace;             // PT_PTRACED while traced
    struct pid *thread_pid;          // this task's pid; a reference held until the task is freed
    struct task_struct *group_leader;
    struct sighand_struct *sighand;
    u64 pending;               // bit (sig - 1) for each pending signal; under sighand->siglock
    spinlock_t alloc_lock;     // task_lock(): guards comm, files, mm
    struct bio_list *bio_list; // non-null inside generic_make_request
    struct blk_plug *plug;
    struct files_struct *files; // shared by the process's threads; created lazily by io
    struct mm_struct *mm;       // shared by the process's threads; null for kernel threads
    struct mm_struct *active_mm;
    void *journal_info;
    int exit_code;
    int exit_state;
    atomic_t usage; // get_task_struct / put_task_struct
    struct vsk_task *vsk;
    struct vsk_process *vsk_process;
};

// The calling thread's task. vsk_current_task is null for threads that are not tasks.
extern thread_local struct task_struct *vsk_current_task;
[[noreturn]] void vsk_no_current(void);

static inline struct task_struct *get_current(void)
{
    struct task_struct *t = vsk_current_task;
    if (unlikely(!t))
        vsk_no_current();
    return t;
}

// `current` behaves as the kernel's: current->pid, task_struct *t = current, t == current.
struct vsk_current_t {
    struct task_struct *operator->() const
    {
        return get_current();
    }
    operator struct task_struct *() const
    {
        return get_current();
    }
};
inline constexpr vsk_current_t current{};

#define set_current_state(state_value)                                                             \
    __atomic_store_n(&get_current()->state, (long)(state_value), __ATOMIC_SEQ_CST)
#define __set_current_state(state_value)                                                           \
    __atomic_store_n(&get_current()->state, (long)(state_value), __ATOMIC_RELAXED)

// The sleeping entry points: each reports a sleep in atomic context (checked builds) with
// the caller's file:line, then sleeps in the state set before with set_current_state.
// A pending signal ends an interruptible sleep at once.
void vsk_schedule(const char *file, int line);
long vsk_schedule_timeout(long timeout, const char *file, int line);
long vsk_schedule_timeout_state(long timeout, long state, const char *file, int line);
void vsk_io_schedule(const char *file, int line);
long vsk_io_schedule_timeout(long timeout, const char *file, int line);
int vsk_cond_resched(const char *file, int line);
#define schedule() vsk_schedule(__FILE__, __LINE__)
// Returns the jiffies left (0 when the timeout passed).
#define schedule_timeout(t) vsk_schedule_timeout((t), __FILE__, __LINE__)
#define schedule_timeout_interruptible(t)                                                          \
    vsk_schedule_timeout_state((t), TASK_INTERRUPTIBLE, __FILE__, __LINE__)
#define schedule_timeout_killable(t)                                                               \
    vsk_schedule_timeout_state((t), TASK_KILLABLE, __FILE__, __LINE__)
#define schedule_timeout_uninterruptible(t)                                                        \
    vsk_schedule_timeout_state((t), TASK_UNINTERRUPTIBLE, __FILE__, __LINE__)
#define schedule_timeout_idle(t) vsk_schedule_timeout_state((t), TASK_IDLE, __FILE__, __LINE__)
#define io_schedule() vsk_io_schedule(__FILE__, __LINE__)
#define io_schedule_timeout(t) vsk_io_schedule_timeout((t), __FILE__, __LINE__)
#define cond_resched() vsk_cond_resched(__FILE__, __LINE__)
void yield(void);

// Wakes p if its state is in the mask; returns 1 when it was woken.
int wake_up_state(struct task_struct *p, unsigned int state);
int wake_up_process(struct task_struct *p);

void set_user_nice(struct task_struct *p, long nice);
static inline int task_nice(const struct task_struct *p)
{
    return PRIO_TO_NICE(p->static_prio);
}

// Macros, so that reports name the caller's line.
#define task_lock(p) spin_lock(&(p)->alloc_lock)
#define task_unlock(p) spin_unlock(&(p)->alloc_lock)

#define PT_PTRACED 0x00000001

// The task's pid (no reference taken).
static inline struct pid *task_pid(struct task_struct *task)
{
    return task->thread_pid;
}

static inline pid_t task_pid_nr(const struct task_struct *p)
{
    return p->pid;
}
static inline pid_t task_tgid_nr(const struct task_struct *p)
{
    return p->tgid;
}
static inline pid_t task_pid_vnr(const struct task_struct *p)
{
    return p->pid;
}
static inline pid_t task_tgid_vnr(const struct task_struct *p)
{
    return p->tgid;
}
static inline bool thread_group_leader(const struct task_struct *p)
{
    return p->group_leader == p;
}
static inline bool is_idle_task(const struct task_struct *p)
{
    return p->pid == 0;
}

// Copies the task's name (NUL-ended) into buf, which holds TASK_COMM_LEN bytes.
char *get_task_comm(char *buf, struct task_struct *tsk);
void set_task_comm(struct task_struct *tsk, const char *name);

void get_task_struct(struct task_struct *t);
void put_task_struct(struct task_struct *t);
// Finds a live task by pid; no reference is taken (as under rcu_read_lock in the kernel).
struct task_struct *find_task_by_vpid(pid_t nr);
struct task_struct *find_task_by_pid_ns(pid_t nr, void *ns);

// Thread-info flags.
static inline void set_tsk_thread_flag(struct task_struct *t, int flag)
{
    __atomic_fetch_or(&t->thread_flags, 1UL << flag, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, int flag)
{
    __atomic_fetch_and(&t->thread_flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}
static inline int test_tsk_thread_flag(struct task_struct *t, int flag)
{
    return (__atomic_load_n(&t->thread_flags, __ATOMIC_SEQ_CST) >> flag) & 1;
}
static inline int test_and_clear_tsk_thread_flag(struct task_struct *t, int flag)
{
    return (__atomic_fetch_and(&t->thread_flags, ~(1UL << flag), __ATOMIC_SEQ_CST) >> flag) & 1;
}
#define set_thread_flag(flag) set_tsk_thread_flag(get_current(), flag)
#define clear_thread_flag(flag) clear_tsk_thread_flag(get_current(), flag)
#define test_thread_flag(flag) test_tsk_thread_flag(get_current(), flag)
#define test_and_clear_thread_flag(flag) test_and_clear_tsk_thread_flag(get_current(), flag)

// Signals. A pending signal is shown by TIF_SIGPENDING; a signal whose disposition is
// SIG_IGN is dropped when sent, whatever the signal (SIGKILL included).
static inline int signal_pending(struct task_struct *p)
{
    return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING));
}
int __fatal_signal_pending(struct task_struct *p);
static inline int fatal_signal_pending(struct task_struct *p)
{
    return signal_pending(p) && __fatal_signal_pending(p);
}
static inline int signal_pending_state(long state, struct task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return 0;
    if (!signal_pending(p))
        return 0;
    return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}
// Sends sig to p (0, or -EINVAL for a number outside 1.._NSIG).
int send_sig(int sig, struct task_struct *p, int priv);
// Drops all pending signals of the task and clears TIF_SIGPENDING.
void flush_signals(struct task_struct *t);
// Sets TIF_SIGPENDING again when signals are still pending (after it was cleared).
void recalc_sigpending(void);
static inline void allow_signal(int) {}
static inline void disallow_signal(int) {}
