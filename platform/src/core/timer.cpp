// Timers: one stand-in thread runs expired timers' functions, each in completion context,
// on the scaled clock. Pending timers are counted (kind "timer"), so a test that ends with
// one armed is told.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/jiffies.h>
#include <linux/timer.h>
#include <host/account.h>
#include <host/checks.h>

#include "internal.h"

namespace
{

// Never destroyed: the worker thread outlives static destruction.
std::mutex &timers_mutex = *new std::mutex;
// Shared by two kinds of waiter: the worker, which waits for a timer to be armed or to expire, and
// del_timer_sync(), which waits for running to change. Both signals therefore use notify_all.
std::condition_variable &timers_cv = *new std::condition_variable;
std::vector<timer_list *> &pending = *new std::vector<timer_list *>; // under timers_mutex
timer_list *running;                                                 // under timers_mutex
bool worker_started;                                                 // under timers_mutex

host::Counter &timer_counter()
{
    static host::Counter &c = host::account_counter("timer");
    return c;
}

// Rescans pending after each wait, because mod_timer() and del_timer() may have changed it
// meanwhile.
void worker()
{
    std::unique_lock<std::mutex> lk(timers_mutex);
    for (;;) {
        if (pending.empty()) {
            timers_cv.wait(lk);
            continue;
        }
        // pending is unordered, since mod_timer() changes expires in place; time_before() keeps
        // the comparison right when jiffies wrap.
        auto it =
            std::min_element(pending.begin(), pending.end(), [](timer_list *a, timer_list *b) {
                return time_before(a->expires, b->expires);
            });
        timer_list *t = *it;
        unsigned long now = vsk_jiffies();
        if (time_before(now, t->expires)) {
            // The cap may end the wait before the timer is due; the loop then just computes a new
            // wait.
            auto wait = std::min<std::chrono::nanoseconds>(
                vsk_core::to_real(jiffies_to_nsecs(t->expires - now)), vsk_core::max_real_wait);
            timers_cv.wait_for(lk, wait);
            continue;
        }
        // Unlisted before the call, so the function can rearm its own timer through mod_timer().
        pending.erase(it);
        t->vsk_pending = 0;
        timer_counter().sub(1);
        // Set before the lock is dropped, so del_timer_sync() finds the timer either pending or
        // running.
        running = t;
        // The function may call mod_timer() or del_timer(), which take this same mutex.
        lk.unlock();
        host::atomic_enter("timer");
        t->function(t);
        host::atomic_exit();
        lk.lock();
        // t is not dereferenced after its function returns, so the function may free it.
        running = nullptr;
        timers_cv.notify_all();
    }
}

} // namespace

void vsk_timer_setup(struct timer_list *timer, void (*func)(struct timer_list *),
                     unsigned int flags)
{
    timer->function = func;
    timer->flags = flags;
    timer->expires = 0;
    timer->vsk_pending = 0;
    INIT_LIST_HEAD(&timer->entry);
}

// Returns 1 if the timer was already pending, which only moves its expiry, and 0 if this call
// armed it.
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    std::lock_guard<std::mutex> lk(timers_mutex);
    if (!worker_started) {
        std::thread(worker).detach();
        worker_started = true;
    }
    int was = timer->vsk_pending;
    timer->expires = expires;
    if (!was) {
        timer->vsk_pending = 1;
        pending.push_back(timer);
        timer_counter().add(1);
    }
    // The new expiry may be earlier than the one the worker is sleeping towards.
    timers_cv.notify_all();
    return was;
}

void add_timer(struct timer_list *timer)
{
    mod_timer(timer, timer->expires);
}

int del_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(timers_mutex);
    int was = timer->vsk_pending;
    if (was) {
        pending.erase(std::find(pending.begin(), pending.end(), timer));
        timer->vsk_pending = 0;
        timer_counter().sub(1);
    }
    return was;
}

// Must not be called from the timer's own function: running would stay equal to timer and the wait
// would never end. A 0 result can still mean that a running function was waited for.
int del_timer_sync(struct timer_list *timer)
{
    int was = del_timer(timer);
    std::unique_lock<std::mutex> lk(timers_mutex);
    timers_cv.wait(lk, [timer] { return running != timer; });
    return was;
}

int timer_pending(const struct timer_list *timer)
{
    std::lock_guard<std::mutex> lk(timers_mutex);
    return timer->vsk_pending;
}
