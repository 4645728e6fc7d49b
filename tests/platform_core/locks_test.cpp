// Locks and waiting: exclusion, wake-up order, interruptible forms, timeouts, completions.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <host/clock.h>

#include "platform_test.h"

namespace
{

// Adds nothing of its own; the cases need the base fixture's set-up, for instance to have a
// current task.
class Locks : public vsk::PlatformTest
{
};

// Waits until t sleeps (in any sleeping state).
void wait_until_sleeping(task_struct *t)
{
    // The state is written by the other task, hence the atomic load. There is no time limit: if t
    // does not go to sleep, this spins until the test is killed.
    while (__atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
        sched_yield();
}

TEST_F(Locks, ExclusionUnderContention)
{
    static DEFINE_SPINLOCK(spin);
    static DEFINE_MUTEX(mtx);
    static DEFINE_SEMAPHORE(sem);
    static DECLARE_RWSEM(rw);
    // Plain longs on purpose: an increment is a separate read and write, so a lock that let two
    // workers in together could lose one. Each counter must reach 4 * 2000 = 8000.
    long counters[4] = {0, 0, 0, 0};
    std::vector<host::Thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(host::spawn_thread(current, "worker", [&] {
            for (int n = 0; n < 2000; ++n) {
                unsigned long flags;
                spin_lock_irqsave(&spin, flags);
                counters[0]++;
                spin_unlock_irqrestore(&spin, flags);
                mutex_lock(&mtx);
                counters[1]++;
                mutex_unlock(&mtx);
                down(&sem);
                counters[2]++;
                up(&sem);
                down_write(&rw);
                counters[3]++;
                up_write(&rw);
                down_read(&rw);
                EXPECT_GE(counters[3], 0);
                up_read(&rw);
            }
        }));
    }
    threads.clear(); // joins
    for (long c : counters)
        EXPECT_EQ(c, 8000);
}

TEST_F(Locks, SemaphoreCountsAndWakesInOrder)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 0);
    // Both counts are gone. Trylocks on a semaphore return 0 for success, the reverse of
    // mutex_trylock.
    EXPECT_EQ(down_trylock(&sem), 1) << "1 means not taken";
    std::vector<int> order;
    spinlock_t order_lock;
    spin_lock_init(&order_lock);
    std::vector<host::Thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(host::spawn_thread(current, "w", [&, i] {
            down(&sem);
            spin_lock(&order_lock);
            order.push_back(i);
            spin_unlock(&order_lock);
        }));
        // Each waiter must be asleep before the next one starts, which fixes the queue order as 0,
        // 1, 2.
        wait_until_sleeping(waiters.back().task());
    }
    for (size_t n = 1; n <= 3; ++n) {
        up(&sem); // hands the count to the oldest waiter
        // Waits until the woken task has recorded itself before the next up(). Otherwise two woken
        // tasks could race for order_lock and swap places in the vector.
        for (;;) {
            spin_lock(&order_lock);
            size_t got = order.size();
            spin_unlock(&order_lock);
            if (got == n)
                break;
            sched_yield();
        }
    }
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(Locks, InterruptibleLocksReturnEintr)
{
    static DEFINE_SEMAPHORE(sem);
    static DEFINE_MUTEX(mtx);
    down(&sem);
    mutex_lock(&mtx);
    // Starts at 1, which is neither success nor -EINTR, so a call that did not run cannot pass as
    // either.
    std::atomic<int> sem_ret{1}, mutex_ret{1};
    host::Thread t = host::spawn_process("waiter", [&] {
        sem_ret = down_interruptible(&sem);
        mutex_ret = mutex_lock_interruptible(&mtx);
    });
    wait_until_sleeping(t.task());
    // One signal ends both waits. The first call does not consume it, so the second one fails as
    // well, although the signal was sent just once.
    host::send_signal(t.task(), SIGINT);
    t.join();
    EXPECT_EQ(sem_ret.load(), -EINTR);
    EXPECT_EQ(mutex_ret.load(), -EINTR) << "the signal is still pending";
    up(&sem);
    mutex_unlock(&mtx);
    // Both are free again and nothing was taken by the interrupted waiter.
    EXPECT_EQ(down_trylock(&sem), 0);
    up(&sem);
    EXPECT_EQ(mutex_trylock(&mtx), 1);
    mutex_unlock(&mtx);
}

TEST_F(Locks, WaitingWriterHoldsBackNewReaders)
{
    static DECLARE_RWSEM(rw);
    // Held for reading, so the writer has to queue while another reader could in principle still
    // join.
    down_read(&rw);
    std::atomic<int> step{0};
    host::Thread writer = host::spawn_thread(current, "writer", [&] {
        down_write(&rw);
        step = 1;
        up_write(&rw);
    });
    wait_until_sleeping(writer.task());
    EXPECT_EQ(down_read_trylock(&rw), 0) << "a queued writer comes first";
    EXPECT_EQ(down_write_trylock(&rw), 0);
    host::Thread reader = host::spawn_thread(current, "reader", [&] {
        down_read(&rw);
        // The reader queued behind the writer, so by the time it gets the lock the writer must
        // have set step.
        EXPECT_EQ(step.load(), 1);
        up_read(&rw);
    });
    wait_until_sleeping(reader.task());
    // Both tasks are asleep in the queue by now. Releasing the last read hold lets the writer go
    // first.
    up_read(&rw);
    writer.join();
    reader.join();
    EXPECT_FALSE(rwsem_is_locked(&rw));
}

TEST_F(Locks, WaitEventResultsFollowTheKernel)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    int flag = 1;
    EXPECT_EQ(wait_event_timeout(wq, flag == 1, 10), 10) << "true at once: the whole timeout";
    EXPECT_EQ(wait_event_timeout(wq, flag == 1, 0), 1) << "true with no time left: 1";
    // The condition stays false for all 3 jiffies; 0 is the result kept for that case.
    EXPECT_EQ(wait_event_timeout(wq, flag == 2, 3), 0);
    EXPECT_EQ(wait_event_interruptible(wq, flag == 1), 0);

    std::atomic<int> cond{0};
    long left = 0;
    // Saved here because current inside the lambda would be the waker itself.
    task_struct *waiter = current;
    host::Thread t = host::spawn_thread(current, "waker", [&] {
        // Wake only once the waiter sleeps: a condition already true would return the whole
        // timeout, which is a different result.
        wait_until_sleeping(waiter);
        msleep(20);
        // The condition is set before the wake-up. The waiter checks it again when woken and would
        // go back to sleep if it were still false.
        cond = 1;
        wake_up(&wq);
    });
    left = wait_event_interruptible_timeout(wq, cond.load() == 1, 10 * HZ);
    t.join();
    EXPECT_GT(left, 0) << "woken before the timeout: the jiffies left";
    EXPECT_LT(left, 10 * HZ);
    wait_event(wq, cond.load() == 1);
}

TEST_F(Locks, WakeUpWakesAllPlainWaitersOneExclusive)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<int> go{0}, woke{0};
    std::vector<host::Thread> ts;
    for (int i = 0; i < 3; ++i) {
        ts.push_back(host::spawn_thread(current, "plain", [&] {
            wait_event(wq, go.load() > 0);
            ++woke;
        }));
        wait_until_sleeping(ts.back().task());
    }
    // Must come before wake_up(): the waiters recheck go and would sleep on if they still saw 0.
    go = 1;
    wake_up(&wq);
    ts.clear();
    EXPECT_EQ(woke.load(), 3);

    std::atomic<int> tickets{0}, served{0};
    for (int i = 0; i < 2; ++i) {
        ts.push_back(host::spawn_thread(current, "excl", [&] {
            // A waiter passes when tickets exceeds served. One ticket lets the first through,
            // which raises served to 1, and the second then needs tickets to be 2.
            wait_event_interruptible_exclusive(wq, tickets.load() > served.load());
            ++served;
        }));
        wait_until_sleeping(ts.back().task());
    }
    tickets = 1;
    wake_up(&wq); // one exclusive waiter only
    while (served.load() < 1)
        sched_yield();
    // Gives the second waiter time to show itself, had it been let through by the single wake-up.
    msleep(5);
    EXPECT_EQ(served.load(), 1);
    tickets = 2;
    wake_up_all(&wq);
    ts.clear();
    EXPECT_EQ(served.load(), 2);
}

TEST_F(Locks, Completions)
{
    DECLARE_COMPLETION_ONSTACK(done);
    EXPECT_EQ(wait_for_completion_timeout(&done, 2), 0u);
    EXPECT_FALSE(try_wait_for_completion(&done));
    complete(&done);
    EXPECT_TRUE(completion_done(&done));
    // complete() left one count, which this wait uses up. The check after it therefore finds the
    // completion not done.
    EXPECT_EQ(wait_for_completion_timeout(&done, 5), 5u) << "done already: the whole timeout";
    EXPECT_FALSE(completion_done(&done)) << "each complete releases one wait";

    // From here the completion stays done however many waits follow, until reinit_completion()
    // clears it.
    complete_all(&done);
    wait_for_completion(&done);
    wait_for_completion(&done);
    EXPECT_EQ(wait_for_completion_interruptible(&done), 0);
    reinit_completion(&done);
    EXPECT_FALSE(completion_done(&done));

    host::Thread t = host::spawn_thread(current, "completer", [&] {
        msleep(10);
        complete(&done);
    });
    // The limit is far longer than the completer's 10 ms, so a result of 0 would mean a lost
    // wake-up and not a slow machine.
    unsigned long left = wait_for_completion_timeout(&done, msecs_to_jiffies(30000));
    t.join();
    EXPECT_GT(left, 0u);

    // The signal stays pending across the calls below. Both interruptible waits return the error,
    // while the plain timed wait ignores it and runs out.
    host::send_signal(current, SIGINT);
    EXPECT_EQ(wait_for_completion_interruptible(&done), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, HZ), -ERESTARTSYS);
    EXPECT_EQ(wait_for_completion_timeout(&done, 1), 0u) << "uninterruptible: runs out";
}

TEST_F(Locks, ScheduleTimeoutAndStates)
{
    // Real time, so that a slow machine cannot eat the margins below.
    host::ClockScale scale(1.0);
    // The state has to be set before schedule_timeout(), since a task still marked running would
    // not sleep. On return the state is running again.
    set_current_state(TASK_INTERRUPTIBLE);
    EXPECT_EQ(schedule_timeout(1), 0);
    EXPECT_EQ(current->state, TASK_RUNNING);
    // A wake-up between setting the state and sleeping is not lost.
    set_current_state(TASK_UNINTERRUPTIBLE);
    // The wake-up sets the task back to running, so schedule_timeout() does not sleep and nearly
    // the full 10 seconds remain.
    wake_up_process(current);
    EXPECT_GT(schedule_timeout(10 * HZ), 9 * HZ) << "returns at once";
    // msleep_interruptible returns the time left when a signal ends it.
    host::send_signal(current, SIGUSR1);
    EXPECT_GT(msleep_interruptible(10000), 9000u);
}

} // namespace
