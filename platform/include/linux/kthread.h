// Kernel threads: each is its own process (PF_KTHREAD, no mm), a child of kthreadd
// (pid 2). kthread_create makes it stopped until wake_up_process; kthread_stop asks it to
// stop (kthread_should_stop() turns true), wakes it, waits for it and returns its result.
// A kthread never woken is stopped without running threadfn (result -EINTR).
#pragma once

#include <linux/err.h>
#include <linux/sched.h>

__printf(3, 4) struct task_struct *kthread_create(int (*threadfn)(void *data), void *data,
                                                  const char *namefmt, ...);
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
#define kthread_run(threadfn, data, namefmt, ...)                                                  \
    ([&]() -> struct task_struct * {                                                               \
        struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);          \
        if (!IS_ERR(__k))                                                                          \
            wake_up_process(__k);                                                                  \
        return __k;                                                                                \
    }())
