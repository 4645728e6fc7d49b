// Completions: complete() releases one waiter (or lets the next wait pass at once),
// complete_all() releases every present and future waiter until reinit_completion().
#pragma once

#include <linux/wait.h>

// A waiter and a completer share one counter and one wait queue, and the wait macros differ only
// in the task state, timeout and I/O flag they pass on. They all expand to a call carrying the
// caller's own file and line, which is why they are macros. An object must be initialised before
// its first wait or complete(), and must outlive both.
struct completion {
    unsigned int done;
    wait_queue_head_t wait;
};

// The values are positional, so they must follow the field order of the struct; work is named so
// that the queue's initialiser can refer to its own member.
#define COMPLETION_INITIALIZER(work)                                                               \
    {                                                                                              \
        0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait)                                              \
    }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

// The argument is evaluated twice, so it must have no side effects.
#define init_completion(x)                                                                         \
    do {                                                                                           \
        (x)->done = 0;                                                                             \
        init_waitqueue_head(&(x)->wait);                                                           \
    } while (0)

// Forgets earlier complete() calls (the wait queue is kept).
static inline void reinit_completion(struct completion *x)
{
    // This is a plain store without a lock, so a complete() running at the same time can be lost;
    // call it only between uses.
    x->done = 0;
}

void vsk_wait_for_completion(struct completion *x, bool io, const char *file, int line);
// Results: jiffies left (at least 1) when completed, 0 on timeout; -ERESTARTSYS when a
// signal ended an interruptible or killable wait.
long vsk_wait_for_completion_timeout(struct completion *x, long timeout, int state, bool io,
                                     const char *file, int line);

static inline unsigned long vsk_wfc_timeout(struct completion *x, long timeout, bool io,
                                            const char *file, int line)
{
    // The cast relies on the uninterruptible state: no signal can end this wait, so a negative
    // result, which would become a huge count of jiffies left, does not arise.
    return (unsigned long)vsk_wait_for_completion_timeout(x, timeout, TASK_UNINTERRUPTIBLE, io,
                                                          file, line);
}

static inline int vsk_wfc_state(struct completion *x, int state, const char *file, int line)
{
    // The jiffies left are dropped: 1 or more becomes 0, and -512 stays -ERESTARTSYS. A finite
    // timeout would not work here, since its 0 would read as success.
    return vsk_wait_for_completion_timeout(x, MAX_SCHEDULE_TIMEOUT, state, false, file, line) < 0
               ? -ERESTARTSYS
               : 0;
}

#define wait_for_completion(x) vsk_wait_for_completion((x), false, __FILE__, __LINE__)
#define wait_for_completion_io(x) vsk_wait_for_completion((x), true, __FILE__, __LINE__)
#define wait_for_completion_timeout(x, t) vsk_wfc_timeout((x), (long)(t), false, __FILE__, __LINE__)
#define wait_for_completion_io_timeout(x, t)                                                       \
    vsk_wfc_timeout((x), (long)(t), true, __FILE__, __LINE__)
#define wait_for_completion_interruptible(x)                                                       \
    vsk_wfc_state((x), TASK_INTERRUPTIBLE, __FILE__, __LINE__)
// Unlike the plain interruptible form, this passes the long result through, so callers must tell
// negative, zero and positive apart in a signed variable.
#define wait_for_completion_interruptible_timeout(x, t)                                            \
    vsk_wait_for_completion_timeout((x), (long)(t), TASK_INTERRUPTIBLE, false, __FILE__, __LINE__)
#define wait_for_completion_killable(x) vsk_wfc_state((x), TASK_KILLABLE, __FILE__, __LINE__)

bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
