// Fault points: exact counts with nothing armed, from many threads at once, and the switch to
// and from arming (the n-th next operation, always, the task filter, resets).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/sched.h>

#include <host/fault.h>
#include <host/task.h>

#include "platform_test.h"

namespace
{

// Fixture whose hammer() puts load on one fault point from several tasks at once. The cases
// compare its return value, the failures handed out, with the point's own totals for operations
// and injected failures.
class Faults : public vsk::PlatformTest
{
  protected:
    // threads tasks of this process ask the point per times each; returns how many were
    // told to fail.
    static unsigned long hammer(host::FaultPoint &p, int threads, int per)
    {
        // Every asker adds its results here, so the sum has to be atomic. fault_should_fail()
        // contributes 1 when told to fail and 0 otherwise.
        std::atomic<unsigned long> failed{0};
        std::vector<host::Thread> ts;
        for (int t = 0; t < threads; t++)
            ts.push_back(host::spawn_thread(current, "asker" + std::to_string(t), [&] {
                for (int i = 0; i < per; i++)
                    failed += host::fault_should_fail(p);
            }));
        // The lambdas refer to locals of this function, so each task must have ended before it
        // returns.
        for (host::Thread &t : ts)
            t.join();
        return failed.load();
    }
};

TEST_F(Faults, CountsAreExactWithNothingArmedFromManyThreads)
{
    host::FaultPoint &p = host::fault_point("test:count");
    EXPECT_EQ(hammer(p, 40, 1000), 0u);
    // 40 tasks asking 1000 times each make 40000. An unsynchronised counter would lose some of
    // them.
    EXPECT_EQ(host::fault_count("test:count"), 40000u) << "more threads than shards";
    EXPECT_EQ(host::fault_injected("test:count"), 0u);
    // Asking by name must reach the same counter as asking through the reference: 40000 + 5 =
    // 40005.
    for (int i = 0; i < 5; i++)
        EXPECT_FALSE(host::fault_should_fail("test:count"));
    EXPECT_EQ(host::fault_count("test:count"), 40005u);
    host::fault_reset_counts();
    EXPECT_EQ(host::fault_count("test:count"), 0u);
    EXPECT_EQ(hammer(p, 3, 7), 0u);
    EXPECT_EQ(host::fault_count("test:count"), 21u);
    // Clearing everything drops the counts too, not just what is armed.
    host::fault_clear_all();
    EXPECT_EQ(host::fault_count("test:count"), 0u);
}

// A thread's counts while it lives, across a reset, and after it ended.
TEST_F(Faults, CountsOfALiveThreadSurviveItsEndAndAResetForgetsThem)
{
    host::FaultPoint &p = host::fault_point("test:live");
    // Steps the two threads through a fixed order: 1 after the first 100 asks, 2 once the reset is
    // done, 3 after 5 more asks, 4 to let the asker end.
    std::atomic<int> step{0};
    auto wait_for = [&](int s) {
        while (step.load() != s)
            std::this_thread::yield();
    };
    host::Thread t = host::spawn_thread(current, "asker", [&] {
        for (int i = 0; i < 100; i++)
            host::fault_should_fail(p);
        step = 1;
        wait_for(2);
        for (int i = 0; i < 5; i++)
            host::fault_should_fail(p);
        step = 3;
        // Keeps the asker alive while the main thread reads the count of 5, so that value is known
        // to come from a live thread.
        wait_for(4);
    });
    wait_for(1);
    EXPECT_FALSE(host::fault_should_fail(p));
    // The asker's 100 and this thread's 1 are summed while both threads are alive.
    EXPECT_EQ(host::fault_count("test:live"), 101u);
    host::fault_reset_counts();
    EXPECT_EQ(host::fault_count("test:live"), 0u) << "the reset forgets the live thread's 100";
    step = 2;
    wait_for(3);
    EXPECT_EQ(host::fault_count("test:live"), 5u);
    step = 4;
    t.join();
    EXPECT_EQ(host::fault_count("test:live"), 5u) << "an ended thread's counts stay";
    host::fault_reset_counts();
    EXPECT_EQ(host::fault_count("test:live"), 0u);
}

TEST_F(Faults, ArmingAfterUnarmedCountsFailsTheNthNextExactly)
{
    host::FaultPoint &p = host::fault_point("test:nth");
    EXPECT_EQ(hammer(p, 8, 100), 0u);
    // The n-th operation is counted from the arming, not from the start. With 800 already counted,
    // the third ask from here fails, and that uses up the arming.
    host::fault_fail_nth("test:nth", 3);
    EXPECT_EQ(host::fault_count("test:nth"), 800u) << "arming keeps the count";
    EXPECT_FALSE(host::fault_should_fail(p));
    EXPECT_FALSE(host::fault_should_fail(p));
    EXPECT_TRUE(host::fault_should_fail(p));
    EXPECT_FALSE(host::fault_should_fail(p)) << "once";
    EXPECT_EQ(host::fault_count("test:nth"), 804u);
    EXPECT_EQ(host::fault_injected("test:nth"), 1u);

    // Many threads with one failure armed: exactly one of them gets it.
    host::fault_fail_nth("test:nth", 500);
    EXPECT_EQ(hammer(p, 8, 100), 1u);
    EXPECT_EQ(host::fault_count("test:nth"), 1604u);
    EXPECT_EQ(host::fault_injected("test:nth"), 2u);

    // All 40 asks fail while this is armed, and 40 more pass once it is cleared. That gives 1604 +
    // 80 = 1684 operations and 2 + 40 = 42 injected failures.
    host::fault_fail_always("test:nth");
    EXPECT_EQ(hammer(p, 4, 10), 40u);
    host::fault_clear("test:nth");
    EXPECT_EQ(hammer(p, 4, 10), 0u) << "cleared: unarmed again";
    EXPECT_EQ(host::fault_count("test:nth"), 1684u);
    EXPECT_EQ(host::fault_injected("test:nth"), 42u);
}

TEST_F(Faults, TheTaskFilterCountsOnlyItsTaskAlsoForPointsMadeLater)
{
    // One point exists before the filter is set and one is made after it, since the filter must
    // reach both.
    host::FaultPoint &before = host::fault_point("test:filter_before");
    host::fault_set_task_filter(current->pid);
    host::FaultPoint &after = host::fault_point("test:filter_after");
    // The 40 asks from hammer() come from other tasks and are not counted. The single ask from
    // this task is, so each point ends at 1.
    for (host::FaultPoint *p : {&before, &after}) {
        EXPECT_EQ(hammer(*p, 4, 10), 0u);
        EXPECT_FALSE(host::fault_should_fail(*p));
    }
    EXPECT_EQ(host::fault_count("test:filter_before"), 1u);
    EXPECT_EQ(host::fault_count("test:filter_after"), 1u);
    // A filter of 0 means no filter: the other tasks count again, and 1 + 40 = 41.
    host::fault_set_task_filter(0);
    EXPECT_EQ(hammer(after, 4, 10), 0u);
    EXPECT_EQ(host::fault_count("test:filter_after"), 41u);

    // A sweep keeps a filter set before it: the other tasks' operations neither count nor fail.
    host::fault_set_task_filter(current->pid);
    std::vector<unsigned long> failed_at;
    // The sweep reruns the body with the failure moved one operation further each time. This task
    // makes three counted asks per run, so the failures land on asks 1, 2 and 3, and the sweep
    // returns 3.
    unsigned long n = host::fault_sweep(
        "test:filter_after",
        [&] {
            // These ten asks come before the loop in each run. If the filter were dropped during
            // the sweep, they would take the early failures and shift failed_at.
            EXPECT_EQ(hammer(after, 2, 5), 0u);
            for (int i = 0; i < 3; i++)
                if (host::fault_should_fail(after))
                    failed_at.push_back((unsigned long)i + 1);
        },
        [](unsigned long) {});
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(failed_at, (std::vector<unsigned long>{1, 2, 3}));
    EXPECT_EQ(host::fault_count("test:filter_after"), 0u) << "the sweep clears at its end";
}

} // namespace
