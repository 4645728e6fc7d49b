// Wait queues and the wait_event family, with the kernel's semantics:
//   wait_event(wq, cond)                          uninterruptible, no result
//   wait_event_interruptible(wq, cond)            0, or -ERESTARTSYS when a signal is pending
//   wait_event_timeout(wq, cond, t)               0 if cond is still false after t jiffies,
//                                                 else the jiffies left (at least 1)
//   wait_event_interruptible_timeout(wq, cond, t) as above, or -ERESTARTSYS
// The condition is tested before the first sleep and after every wake-up. Wake-ups wake
// every non-exclusive waiter and the given number of exclusive ones.
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/sched.h>

struct wait_queue_entry;
typedef struct wait_queue_entry wait_queue_entry_t;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                                 void *key);

#define WQ_FLAG_EXCLUSIVE 0x01
#define WQ_FLAG_WOKEN 0x02

// `private` is a C++ keyword, hence private_ (the waiting task).
struct wait_queue_entry {
    unsigned int flags;
    void *private_;
    wait_queue_func_t func;
    struct list_head entry;
};

// Lock rule: lock guards head (the stand-in takes it itself; callers need not).
struct wait_queue_head {
    spinlock_t lock;
    struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
    {                                                                                              \
        __SPIN_LOCK_UNLOCKED(name.lock), LIST_HEAD_INIT((name).head)                               \
    }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name) DECLARE_WAIT_QUEUE_HEAD(name)

void vsk_init_waitqueue_head(struct wait_queue_head *wq_head, const char *name,
                             struct lock_class_key *key);
#define init_waitqueue_head(wq_head)                                                               \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_init_waitqueue_head((wq_head), #wq_head, &__vsk_key);                                  \
    } while (0)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
    wq_entry->flags = 0;
    wq_entry->private_ = p;
    wq_entry->func = default_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

static inline void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = (unsigned int)flags;
    wq_entry->private_ = get_current();
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}
#define init_wait(wait) init_wait_entry((wait), 0)

#define DEFINE_WAIT_FUNC(name, function)                                                           \
    struct wait_queue_entry name = {0, get_current(), function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)
#define DECLARE_WAITQUEUE(name, tsk)                                                               \
    struct wait_queue_entry name = {0, tsk, default_wake_function, LIST_HEAD_INIT((name).entry)}

static inline int waitqueue_active(struct wait_queue_head *wq_head)
{
    return !list_empty(&wq_head->head);
}
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
    smp_mb();
    return waitqueue_active(wq_head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                               int state);
// Queues the entry and sets the state, or, when a signal is pending and the state is
// interruptible, dequeues it and returns -ERESTARTSYS.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                           int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)

// Sleeps as schedule_timeout does, without the atomic-context check (made by the caller).
long vsk_schedule_timeout_nocheck(long timeout);

// The loop of every wait_event form. With a timeout, the result is the jiffies left
// (at least 1 once cond holds), 0 on timeout; an interruptible wait returns -ERESTARTSYS
// when a signal ends it.
template <class Cond>
static inline long vsk_wait_event(struct wait_queue_head *wq_head, Cond cond, int state,
                                  bool exclusive, bool timed, long timeout, bool io,
                                  const char *file, int line)
{
    (void)io; // I/O waits are not accounted apart
    (void)file;
    (void)line;
    long ret = timeout;
    struct wait_queue_entry entry;
    init_wait_entry(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
    for (;;) {
        long intr = prepare_to_wait_event(wq_head, &entry, state);
        bool c = cond();
        if (timed) {
            if (c && !ret)
                ret = 1;
            if (c || !ret)
                break;
        } else if (c) {
            break;
        }
        if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && intr) {
            return intr; // prepare_to_wait_event already dequeued the entry
        }
        // The atomic-context check was made once, before the first test of cond.
        ret = vsk_schedule_timeout_nocheck(timed ? ret : MAX_SCHEDULE_TIMEOUT);
    }
    finish_wait(wq_head, &entry);
    return timed ? ret : 0;
}

template <class Cond>
static inline long vsk_wait_event_check(struct wait_queue_head *wq_head, Cond cond, int state,
                                        bool exclusive, bool timed, long timeout, bool io,
                                        const char *file, int line)
{
    vsk_might_sleep(file, line);
    if (timed) {
        if (cond())
            return timeout ? timeout : 1;
    } else if (cond()) {
        return 0;
    }
    return vsk_wait_event(wq_head, cond, state, exclusive, timed, timeout, io, file, line);
}

template <class Cond>
static inline int vsk_wait_event_int(struct wait_queue_head *wq_head, Cond cond, int state,
                                     bool exclusive, const char *file, int line)
{
    return (int)vsk_wait_event_check(wq_head, cond, state, exclusive, false, 0, false, file, line);
}

#define VSK_WAIT_COND(condition) [&]() -> bool { return (condition); }

#define wait_event(wq_head, condition)                                                             \
    ((void)vsk_wait_event_check(&(wq_head), VSK_WAIT_COND(condition), TASK_UNINTERRUPTIBLE, false, \
                                false, 0, false, __FILE__, __LINE__))
#define io_wait_event(wq_head, condition)                                                          \
    ((void)vsk_wait_event_check(&(wq_head), VSK_WAIT_COND(condition), TASK_UNINTERRUPTIBLE, false, \
                                false, 0, true, __FILE__, __LINE__))
#define wait_event_timeout(wq_head, condition, timeout)                                            \
    vsk_wait_event_check(&(wq_head), VSK_WAIT_COND(condition), TASK_UNINTERRUPTIBLE, false, true,  \
                         (long)(timeout), false, __FILE__, __LINE__)
#define wait_event_interruptible(wq_head, condition)                                               \
    vsk_wait_event_int(&(wq_head), VSK_WAIT_COND(condition), TASK_INTERRUPTIBLE, false, __FILE__,  \
                       __LINE__)
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                              \
    vsk_wait_event_check(&(wq_head), VSK_WAIT_COND(condition), TASK_INTERRUPTIBLE, false, true,    \
                         (long)(timeout), false, __FILE__, __LINE__)
#define wait_event_interruptible_exclusive(wq_head, condition)                                     \
    vsk_wait_event_int(&(wq_head), VSK_WAIT_COND(condition), TASK_INTERRUPTIBLE, true, __FILE__,   \
                       __LINE__)
#define wait_event_killable(wq_head, condition)                                                    \
    vsk_wait_event_int(&(wq_head), VSK_WAIT_COND(condition), TASK_KILLABLE, false, __FILE__,       \
                       __LINE__)
#define wait_event_idle(wq_head, condition)                                                        \
    ((void)vsk_wait_event_check(&(wq_head), VSK_WAIT_COND(condition), TASK_IDLE, false, false, 0,  \
                                false, __FILE__, __LINE__))
