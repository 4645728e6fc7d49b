// poll: a file's poll operation reports which events are ready now and, through poll_wait,
// the wait queues whose wake-up may change that. The system-call layer's poll queues the
// caller on those and sleeps until one is woken, the timeout ends or a signal arrives,
// then asks again.
#pragma once

#include <poll.h>
#include <linux/types.h>
#include <linux/wait.h>

struct file;

// Event bits: the C library's values are the kernel's.
#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif
#ifndef POLLFREE
#define POLLFREE 0x4000
#endif

// What a file without a poll operation reports.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

typedef unsigned int __poll_t;

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

typedef struct poll_table_struct {
    poll_queue_proc _qproc; // null: the caller does not wait (a second pass, or no timeout)
    unsigned long _key;     // the events the caller asks for
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_table *p)
{
    return p == NULL || p->_qproc == NULL;
}

static inline unsigned long poll_requested_events(const poll_table *p)
{
    return p ? p->_key : ~0UL;
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0UL;
}
