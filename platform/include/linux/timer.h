// Timers on the scaled clock. The function runs on the stand-in's timer thread in
// completion (atomic, interrupt) context, as a softirq would: it must not sleep.
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
    struct list_head entry; // stand-in private
    unsigned long expires;
    void (*function)(struct timer_list *);
    unsigned int flags;
    int vsk_pending;
};

void vsk_timer_setup(struct timer_list *timer, void (*func)(struct timer_list *),
                     unsigned int flags);
#define timer_setup(timer, callback, flags) vsk_timer_setup((timer), (callback), (flags))
#define from_timer(var, callback_timer, timer_fieldname)                                           \
    container_of(callback_timer, __typeof__(*var), timer_fieldname)
void add_timer(struct timer_list *timer);
// Returns 1 when the timer was pending.
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
// Also waits for a running function to finish (must not be called holding its locks).
int del_timer_sync(struct timer_list *timer);
int timer_pending(const struct timer_list *timer);
