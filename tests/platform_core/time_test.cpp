// The scaled clock: jiffies and timed waits agree with each other at any scale, and a
// scaled wait takes a fraction of the real time.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <host/clock.h>

#include "platform_test.h"

namespace
{

// Checks that jiffies, ktime, wall time, sleeps, timeouts and timers all move with one clock whose
// speed a ClockScale sets. The usual pattern is to read a start value, wait, and compare. Lower
// bounds are strict because a wait must not end early, while upper bounds are loose to allow for a
// busy host. One test jumps the clock forward instead of waiting for it.
class Time : public vsk::PlatformTest
{
};

TEST(Jiffies, Conversions)
{
    EXPECT_EQ(HZ, 250);
    EXPECT_EQ(msecs_to_jiffies(1000), 250u);
    // At 250 ticks per second a jiffy lasts 4 ms, so 1 ms would become 0 without rounding up.
    EXPECT_EQ(msecs_to_jiffies(1), 1u) << "rounds up";
    EXPECT_EQ(msecs_to_jiffies(30000), 7500u);
    EXPECT_EQ(jiffies_to_msecs(1250), 5000u);
    // The conversion treats a value that is negative as an int as an endless timeout.
    EXPECT_EQ(msecs_to_jiffies((unsigned int)-1), (unsigned long)MAX_JIFFY_OFFSET);
    unsigned long near_wrap = 0xfffffff0UL;
    EXPECT_TRUE(time_after(near_wrap + 0x20, near_wrap));
    // The comparison uses the signed difference: -5 minus 3 is -8, so -5 counts as earlier
    // although it is huge as an unsigned number.
    EXPECT_TRUE(time_before((unsigned long)-5, 3UL)) << "across the wrap";
    EXPECT_TRUE(time_after_eq(5UL, 5UL));
}

TEST_F(Time, ScaledSleepKeepsStandInDurations)
{
    host::ClockScale scale(200.0);
    auto real0 = std::chrono::steady_clock::now();
    unsigned long j0 = jiffies;
    ktime_t k0 = ktime_get();
    msleep(2000);
    unsigned long slept = jiffies - j0;
    s64 ms = ktime_ms_delta(ktime_get(), k0);
    auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - real0)
                       .count();
    EXPECT_GE(slept, 500u) << "2 s of stand-in time is 500 jiffies";
    EXPECT_GE(ms, 2000);
    // An unscaled sleep would take 2000 ms, so this limit still separates the two cases on a slow
    // host.
    EXPECT_LT(real_ms, 1000) << "and takes about 10 ms of real time";
}

TEST_F(Time, TimeoutsRunOnTheSameClock)
{
    host::ClockScale scale(200.0);
    DECLARE_WAIT_QUEUE_HEAD(wq);
    unsigned long j0 = jiffies;
    EXPECT_EQ(wait_event_timeout(wq, false, 1250), 0);
    EXPECT_GE(jiffies - j0, 1250u);
    // A shorter timeout ends first: order and ratios hold.
    j0 = jiffies;
    // schedule_timeout sleeps only if the task state has been changed first; a task still marked
    // running could return early.
    set_current_state(TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(schedule_timeout(250), 0);
    unsigned long one = jiffies - j0;
    EXPECT_GE(one, 250u);
    EXPECT_LT(one, 250u * 20) << "generous: a loaded machine may run late, never early";
}

TEST_F(Time, AdvanceWakesTimedSleepers)
{
    host::ClockScale scale(1.0); // real time: the sleeper would wait an hour
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> done{false};
    std::atomic<unsigned long> slept{0};
    host::Thread t = host::spawn_thread(current, "sleeper", [&] {
        unsigned long j0 = jiffies;
        EXPECT_EQ(wait_event_timeout(wq, false, 3600 * HZ), 0);
        slept = jiffies - j0;
        done = true;
    });
    // The sleeper may not have taken its start time yet: advance until it is done.
    while (!done.load()) {
        // 3601 s is more than the wait of 3600 s, so the first jump after the sleeper has read its
        // start time is enough to end it.
        host::clock_advance_ns(3601ULL * NSEC_PER_SEC);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    EXPECT_GE(slept.load(), 3600UL * HZ);
}

TEST_F(Time, WallClockFollowsTheScaledClock)
{
    host::ClockScale scale(1000.0);
    struct timespec64 a, b;
    ktime_get_real_ts64(&a);
    msleep(10000);
    ktime_get_real_ts64(&b);
    // Ten seconds were slept; asking for 9 leaves a second of slack.
    EXPECT_GE(b.tv_sec - a.tv_sec, 9);
    struct timeval tv;
    do_gettimeofday(&tv);
    EXPECT_GE(tv.tv_sec, b.tv_sec);
    EXPECT_GT(get_seconds(), 1600000000UL) << "the host's wall clock at start";
}

TEST_F(Time, JiffiesStartNearTheWrap)
{
    // Five minutes of stand-in uptime before the 32-bit wrap, as the kernel starts.
    EXPECT_GE(jiffies, INITIAL_JIFFIES);
}

} // namespace

#include <linux/timer.h>

namespace
{

// The timer is embedded so that the callback, which receives only the timer, can find the counters
// next to it.
struct ticker {
    struct timer_list timer;
    std::atomic<int> fired{0};
    std::atomic<bool> was_atomic{false};
};

// Stores was_atomic before raising fired, because the test reads it as soon as it sees fired
// change.
void tick(struct timer_list *t)
{
    ticker *k = from_timer(k, t, timer);
    k->was_atomic = in_interrupt() && in_atomic();
    k->fired++;
}

TEST_F(Time, TimersFireOnTheScaledClockInCompletionContext)
{
    ticker k;
    timer_setup(&k.timer, tick, 0);
    unsigned long j0 = jiffies;
    // Returns 0 because the timer was idle; the next call returns 1 because it was pending, and it
    // moves the expiry from 5 s to 1 s instead of adding a second one.
    EXPECT_EQ(mod_timer(&k.timer, j0 + 5 * HZ), 0);
    EXPECT_TRUE(timer_pending(&k.timer));
    EXPECT_EQ(mod_timer(&k.timer, j0 + HZ), 1) << "re-armed earlier";
    while (k.fired.load() == 0)
        sched_yield();
    EXPECT_GE(jiffies - j0, (unsigned long)HZ);
    EXPECT_TRUE(k.was_atomic.load());
    EXPECT_FALSE(timer_pending(&k.timer));
    // Set far ahead so that the timer is still pending when it is deleted, which gives the 1. It
    // must be off before k leaves the stack.
    mod_timer(&k.timer, jiffies + 100 * HZ);
    EXPECT_EQ(del_timer_sync(&k.timer), 1);
    EXPECT_EQ(k.fired.load(), 1);
}

} // namespace
