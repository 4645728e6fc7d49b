// The stand-in clock: host monotonic time, scaled, plus explicit advances. jiffies,
// ktime and every timed wait read it.
#include <chrono>
#include <deque>
#include <mutex>
#include <sched.h>
#include <thread>

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/sched.h>
#include <host/clock.h>

#include "internal.h"

namespace
{

using steady = std::chrono::steady_clock;

// Stand-in time = base_virt + (real - base_real) * scale. Parameters are immutable once
// published; a change publishes a new set (kept, so readers never see freed memory).
struct Params {
    steady::time_point base_real;
    std::uint64_t base_virt;
    double scale;
};

// Serialises writers; readers load params without taking it.
std::mutex params_mutex;
// push_back on a deque leaves existing elements where they are, so pointers that readers already
// hold stay good.
std::deque<Params> params_store;
std::atomic<const Params *> params{nullptr};
std::int64_t wall_at_start_ns;

const Params *current_params()
{
    const Params *p = params.load(std::memory_order_acquire);
    if (likely(p))
        return p;
    vsk_core::clock_init();
    return params.load(std::memory_order_acquire);
}

// With base_virt 5 s and scale 10, a point 2 s after base_real gives 25 s. A reader may have
// sampled real before a newer base was published; the clamp then gives base_virt, not a negative
// step.
std::uint64_t virt_at(const Params *p, steady::time_point real)
{
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(real - p->base_real).count();
    if (d < 0)
        d = 0;
    return p->base_virt + (std::uint64_t)((double)d * p->scale);
}

void publish(steady::time_point real, std::uint64_t virt, double scale)
{
    // The caller holds params_mutex. The entry is complete before the release store shows it to
    // readers.
    params_store.push_back({real, virt, scale});
    params.store(&params_store.back(), std::memory_order_release);
}

} // namespace

namespace vsk_core
{

void clock_init()
{
    std::lock_guard<std::mutex> lk(params_mutex);
    if (params.load())
        return;
    // Set before the first publish, so a reader that has obtained a Params also sees this value.
    wall_at_start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    publish(steady::now(), 0, 1.0);
}

std::uint64_t now_ns()
{
    return virt_at(current_params(), steady::now());
}

std::chrono::nanoseconds to_real(std::uint64_t virt_ns)
{
    double scale = current_params()->scale;
    return std::chrono::nanoseconds((std::int64_t)((double)virt_ns / scale));
}

} // namespace vsk_core

using vsk_core::now_ns;

namespace host
{

void clock_set_scale(double scale)
{
    // Written as a negated test so that NaN falls back to 1.0 along with zero and negative values.
    if (!(scale > 0))
        scale = 1.0;
    // Called before locking, because on first use it runs clock_init(), which takes the same
    // mutex.
    current_params();
    std::lock_guard<std::mutex> lk(params_mutex);
    auto real = steady::now();
    // The new base is the present time under the old scale, so the clock does not jump and just
    // its speed changes.
    publish(real, virt_at(params.load(), real), scale);
}

double clock_scale()
{
    return current_params()->scale;
}

std::uint64_t clock_now_ns()
{
    return now_ns();
}

void clock_advance_ns(std::uint64_t ns)
{
    current_params();
    std::lock_guard<std::mutex> lk(params_mutex);
    const Params *p = params.load();
    auto real = steady::now();
    // Sleepers are not notified; a timed sleep sees the jump when its capped wait ends and it
    // reads the clock again.
    publish(real, virt_at(p, real) + ns, p->scale);
}

} // namespace host

// ---- jiffies and ktime

unsigned long vsk_jiffies(void)
{
    return INITIAL_JIFFIES + (unsigned long)(now_ns() / (NSEC_PER_SEC / HZ));
}

u64 get_jiffies_64(void)
{
    return (u64)vsk_jiffies();
}

ktime_t ktime_get(void)
{
    return (ktime_t)now_ns();
}

ktime_t ktime_get_boottime(void)
{
    return (ktime_t)now_ns();
}

ktime_t ktime_get_real(void)
{
    current_params();
    return wall_at_start_ns + (ktime_t)now_ns();
}

u64 ktime_get_ns(void)
{
    return now_ns();
}

u64 ktime_get_real_ns(void)
{
    return (u64)ktime_get_real();
}

time64_t ktime_get_seconds(void)
{
    return (time64_t)(now_ns() / NSEC_PER_SEC);
}

time64_t ktime_get_real_seconds(void)
{
    return ktime_get_real() / NSEC_PER_SEC;
}

unsigned long get_seconds(void)
{
    return (unsigned long)ktime_get_real_seconds();
}

void ktime_get_ts64(struct timespec64 *ts)
{
    ktime_t t = ktime_get();
    ts->tv_sec = t / NSEC_PER_SEC;
    ts->tv_nsec = (long)(t % NSEC_PER_SEC);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
    ktime_t t = ktime_get_real();
    ts->tv_sec = t / NSEC_PER_SEC;
    ts->tv_nsec = (long)(t % NSEC_PER_SEC);
}

void do_gettimeofday(struct timeval *tv)
{
    ktime_t t = ktime_get_real();
    tv->tv_sec = t / NSEC_PER_SEC;
    tv->tv_usec = (t % NSEC_PER_SEC) / NSEC_PER_USEC;
}

void getnstimeofday64(struct timespec64 *ts)
{
    ktime_get_real_ts64(ts);
}

void getnstimeofday(struct timespec *ts)
{
    ktime_t t = ktime_get_real();
    ts->tv_sec = t / NSEC_PER_SEC;
    ts->tv_nsec = (long)(t % NSEC_PER_SEC);
}

struct timespec current_kernel_time(void)
{
    struct timespec ts;
    getnstimeofday(&ts);
    return ts;
}

// ---- delays

void vsk_msleep(unsigned int msecs, const char *file, int line)
{
    vsk_core::check_sleep(file, line, "msleep()");
    // One tick is added because the current tick is already partly gone and the timeout ends on a
    // tick boundary.
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    task_struct *t = get_current();
    while (timeout) {
        // Set again in each round, since the sleep returns with TASK_RUNNING. Looping on the
        // remaining ticks keeps an early wakeup from shortening the delay.
        __atomic_store_n(&t->state, (long)TASK_UNINTERRUPTIBLE, __ATOMIC_SEQ_CST);
        timeout = vsk_core::schedule_timeout_nocheck(timeout);
    }
}

unsigned long vsk_msleep_interruptible(unsigned int msecs, const char *file, int line)
{
    vsk_core::check_sleep(file, line, "msleep_interruptible()");
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    task_struct *t = get_current();
    // A pending signal ends the loop, and the unused time is returned in milliseconds; after other
    // wakeups the task sleeps on. A full sleep returns 0.
    while (timeout && !signal_pending(t)) {
        __atomic_store_n(&t->state, (long)TASK_INTERRUPTIBLE, __ATOMIC_SEQ_CST);
        timeout = vsk_core::schedule_timeout_nocheck(timeout);
    }
    return jiffies_to_msecs((unsigned long)timeout);
}

void vsk_usleep_range(unsigned long min, unsigned long, const char *file, int line)
{
    vsk_core::check_sleep(file, line, "usleep_range()");
    task_struct *t = get_current();
    __atomic_store_n(&t->state, (long)TASK_UNINTERRUPTIBLE, __ATOMIC_SEQ_CST);
    // The lower bound alone sets the deadline, which is in nanoseconds and so not rounded to
    // ticks.
    vsk_core::sleep_until(t, now_ns() + (u64)min * NSEC_PER_USEC);
}

namespace
{

void busy_wait_ns(u64 ns)
{
    // Spins on the scaled clock and leaves the task's state alone. At scale 10, mdelay(20) takes
    // about 2 ms of real time.
    u64 end = now_ns() + ns;
    while (now_ns() < end)
        sched_yield();
}

} // namespace

void udelay(unsigned long usecs)
{
    busy_wait_ns((u64)usecs * NSEC_PER_USEC);
}

void ndelay(unsigned long nsecs)
{
    busy_wait_ns(nsecs);
}

void mdelay(unsigned long msecs)
{
    busy_wait_ns((u64)msecs * NSEC_PER_MSEC);
}
