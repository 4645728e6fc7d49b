// The checked-build rules: sleeping in atomic context, lock order, lock state, misuse.
// Reports are recorded (host::BugMode::record) so that each case can assert its report.
#include <string>

#include <gtest/gtest.h>

#include <linux/delay.h>
#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched/mm.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <host/checks.h>

#include "platform_test.h"

#if defined(VSK_CHECKED) && VSK_CHECKED

namespace
{

// Fixture for the cases below. SetUp switches the host to recording and clears what the lock
// checker has learned, a case then provokes one broken rule at a time, and only_report() collects
// and checks the result.
class Checks : public vsk::PlatformTest
{
  protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the mode and the reset made here
        // apply on top of its state.
        vsk::PlatformTest::SetUp();
        host::set_bug_mode(host::BugMode::record);
        host::lockdep_reset();
    }
    void TearDown() override
    {
        // Some cases leave lock orders behind, and one leaves a lock held by an ended task.
        // Clearing them here keeps them out of the next test.
        host::lockdep_reset();
        vsk::PlatformTest::TearDown();
    }

    // The one report expected, of the given kind.
    std::string only_report(const char *kind)
    {
        // Taking the reports also empties the record. A case can therefore call this several times
        // and afterwards expect a count of 0.
        auto reports = host::take_bug_reports();
        // EXPECT lets the function go on to return a string, which gtest's ASSERT macros do not
        // allow here. The empty check below therefore has to guard reports[0].
        EXPECT_EQ(reports.size(), 1u);
        if (reports.empty())
            return "";
        EXPECT_EQ(reports[0].kind, kind) << reports[0].text;
        return reports[0].text;
    }
};

// The lock sits inside a struct so that its reported name is the whole expression given to
// spin_lock_init, "&s.users_lock", and not a bare variable name.
struct session {
    spinlock_t users_lock;
    struct semaphore sem;
};

TEST_F(Checks, SleepUnderSpinLockNamesTheLockAndWhereItWasTaken)
{
    struct session s;
    spin_lock_init(&s.users_lock);
    sema_init(&s.sem, 1);
    unsigned long flags;
    spin_lock_irqsave(&s.users_lock, flags);
    // This must stay directly below the spin_lock_irqsave call: __LINE__ - 1 is that call's line,
    // which the report has to quote as the place where the lock was taken.
    int line = __LINE__ - 1;
    // The count is 1, so this down() succeeds without waiting. It is reported all the same,
    // because the rule concerns calls that may sleep, not calls that did.
    down(&s.sem);
    up(&s.sem);
    spin_unlock_irqrestore(&s.users_lock, flags);
    std::string text = only_report("sleep in atomic");
    EXPECT_NE(text.find("sleeping function called from invalid context"), std::string::npos);
    EXPECT_NE(text.find("&s.users_lock (spin lock), taken at"), std::string::npos) << text;
    EXPECT_NE(text.find("checks_test.cpp:" + std::to_string(line)), std::string::npos) << text;
    // The irqsave form turned interrupts off before the semaphore was taken, hence the 1.
    EXPECT_NE(text.find("irqs_disabled(): 1"), std::string::npos) << text;
}

// Each sleeping primitive is caught under a spin lock; the non-sleeping forms are not.
TEST_F(Checks, EverySleepingCallIsCaughtInAtomicContext)
{
    // The locks are static so that the lambdas below can use them without captures. A lambda with
    // captures would not convert to the plain function pointer in Case.
    static DEFINE_SPINLOCK(lock);
    static DEFINE_MUTEX(mtx);
    static DECLARE_RWSEM(rw);
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    struct Case {
        const char *what;
        void (*run)();
        bool sleeps;
    };
    static wait_queue_head_t *wqp;
    wqp = &wq;
    // Each entry cleans up after itself, since it runs twice. The wait_event condition is already
    // true and the mutex is free, so nothing really blocks. The allocation flags split by whether
    // they permit sleeping: GFP_KERNEL, GFP_NOIO and GFP_NOFS do, GFP_ATOMIC and GFP_NOWAIT do
    // not.
    const Case cases[] = {
        {"mutex_lock",
         [] {
             mutex_lock(&mtx);
             mutex_unlock(&mtx);
         },
         true},
        {"down_read",
         [] {
             down_read(&rw);
             up_read(&rw);
         },
         true},
        {"msleep", [] { msleep(1); }, true},
        {"wait_event", [] { wait_event(*wqp, true); }, true},
        {"cond_resched", [] { cond_resched(); }, true},
        {"kmalloc GFP_KERNEL", [] { kfree(kmalloc(8, GFP_KERNEL)); }, true},
        {"kmalloc GFP_NOIO", [] { kfree(kmalloc(8, GFP_NOIO)); }, true},
        {"alloc_page GFP_NOFS", [] { __free_page(alloc_page(GFP_NOFS)); }, true},
        {"kmalloc GFP_ATOMIC", [] { kfree(kmalloc(8, GFP_ATOMIC)); }, false},
        {"kmalloc GFP_NOWAIT", [] { kfree(kmalloc(8, GFP_NOWAIT)); }, false},
        {"mutex_trylock",
         [] {
             if (mutex_trylock(&mtx))
                 mutex_unlock(&mtx);
         },
         false},
        {"wake_up", [] { wake_up(wqp); }, false},
        {"udelay", [] { udelay(1); }, false},
    };
    for (const Case &c : cases) {
        spin_lock(&lock);
        c.run();
        spin_unlock(&lock);
        auto reports = host::take_bug_reports();
        // Exactly one report is expected even where the entry makes two calls, so the matching
        // unlock or free must not add another.
        EXPECT_EQ(reports.size(), c.sleeps ? 1u : 0u) << c.what;
        // The same calls outside atomic context are fine.
        c.run();
        EXPECT_EQ(host::bug_report_count(), 0u) << c.what;
    }
}

TEST_F(Checks, CompletionContextAndIrqsOffAreAtomic)
{
    {
        // The section lasts as long as this object. The inner block ends it before the report is
        // read and before in_interrupt() is expected to be false again.
        host::AtomicSection ctx("bio completion");
        EXPECT_TRUE(in_interrupt());
        EXPECT_TRUE(in_atomic());
        // GFP_NOIO rules out starting I/O but still allows sleeping, so it is not enough in a
        // completion.
        void *p = kmalloc(16, GFP_NOIO);
        kfree(p);
    }
    std::string text = only_report("sleep in atomic");
    EXPECT_NE(text.find("bio completion (completion context)"), std::string::npos) << text;
    EXPECT_FALSE(in_interrupt());

    unsigned long flags;
    // Here no lock is held and no section is open; interrupts being off is enough to make msleep()
    // a violation.
    local_irq_save(flags);
    EXPECT_TRUE(irqs_disabled());
    msleep(1);
    local_irq_restore(flags);
    EXPECT_FALSE(irqs_disabled());
    only_report("sleep in atomic");

    // The page is allocated as the argument, before the mapping makes the context atomic, so
    // GFP_KERNEL is allowed here. The single report comes from cond_resched().
    void *addr = kmap_atomic(alloc_page(GFP_KERNEL));
    cond_resched();
    kunmap_atomic(addr);
    // The page pointer was not kept, so it is worked out again from the mapped address.
    __free_page(virt_to_page(addr));
    text = only_report("sleep in atomic");
    EXPECT_NE(text.find("preemption disabled at"), std::string::npos) << text;
}

TEST_F(Checks, LockOrderInversionIsReportedOnce)
{
    static DEFINE_SEMAPHORE(workLock);
    static DEFINE_SEMAPHORE(session_list_lock);
    // This nesting teaches the checker the order workLock, then session_list_lock. One order alone
    // is no fault, so the count stays 0.
    down(&workLock);
    down(&session_list_lock);
    up(&session_list_lock);
    up(&workLock);
    EXPECT_EQ(host::bug_report_count(), 0u);

    // Another task takes them the other way round: a deadlock waiting to happen, reported
    // even though this run did not deadlock.
    host::Thread t = host::spawn_thread(current, "other", [] {
        down(&session_list_lock);
        down(&workLock);
        up(&workLock);
        up(&session_list_lock);
    });
    // Joining before reading the report means the other task has made both calls. This task holds
    // neither lock meanwhile, so the two cannot block each other.
    t.join();
    std::string text = only_report("lock order");
    EXPECT_NE(text.find("possible circular locking dependency"), std::string::npos);
    EXPECT_NE(text.find("trying to acquire workLock"), std::string::npos) << text;
    EXPECT_NE(text.find("while holding session_list_lock"), std::string::npos) << text;
    EXPECT_NE(text.find("workLock taken at"), std::string::npos) << text;

    // The same inversion again, this time from the first task. The earlier report was already
    // taken, so a count of 0 shows that no second one was made.
    down(&session_list_lock);
    down(&workLock);
    up(&workLock);
    up(&session_list_lock);
    EXPECT_EQ(host::bug_report_count(), 0u) << "the same pair is reported once";
}

TEST_F(Checks, TransitiveInversionThroughThreeClasses)
{
    // Three kinds of order are chained here: a before b, b before c, then c before a. No task
    // holds a and c together until the end, so the cycle can be found only by following the chain
    // through b.
    struct obj {
        struct mutex a;
        struct rw_semaphore b;
        struct mutex c;
    } o;
    mutex_init(&o.a);
    init_rwsem(&o.b);
    mutex_init(&o.c);
    // Teaches a before b. Taking b for reading is enough to record the order.
    mutex_lock(&o.a);
    down_read(&o.b);
    up_read(&o.b);
    mutex_unlock(&o.a);
    // Teaches b before c. b is taken for writing this time, yet it must count as the same lock for
    // the chain to join up.
    down_write(&o.b);
    mutex_lock(&o.c);
    mutex_unlock(&o.c);
    up_write(&o.b);
    EXPECT_EQ(host::bug_report_count(), 0u);

    // Trylocks never wait, so they add no order.
    mutex_lock(&o.c);
    if (mutex_trylock(&o.a))
        mutex_unlock(&o.a);
    EXPECT_EQ(host::bug_report_count(), 0u);
    mutex_unlock(&o.c);

    // c then a closes a -> b -> c.
    mutex_lock(&o.c);
    mutex_lock(&o.a);
    mutex_unlock(&o.a);
    mutex_unlock(&o.c);
    std::string text = only_report("lock order");
    EXPECT_NE(text.find("trying to acquire &o.a"), std::string::npos) << text;
    // b is not held when the inversion happens. It appears in the text only because it links a to
    // c.
    EXPECT_NE(text.find("&o.b taken at"), std::string::npos) << "the chain is shown: " << text;
    EXPECT_NE(text.find("&o.c taken at"), std::string::npos) << text;
}

TEST_F(Checks, SpinLockSharedWithCompletionsNeedsIrqsOff)
{
    static DEFINE_SPINLOCK(list_lock);
    {
        // Taking the lock inside a completion marks it as one that completions use. From then on,
        // holding it elsewhere with interrupts on is a fault: a completion could interrupt the
        // holder and spin on the lock forever.
        host::AtomicSection ctx("bio completion");
        spin_lock(&list_lock);
        spin_unlock(&list_lock);
    }
    unsigned long flags;
    spin_lock_irqsave(&list_lock, flags);
    spin_unlock_irqrestore(&list_lock, flags);
    EXPECT_EQ(host::bug_report_count(), 0u) << "irqsave outside completions is right";
    // The plain form leaves interrupts on, and this is the one acquisition that gets reported.
    spin_lock(&list_lock);
    spin_unlock(&list_lock);
    std::string text = only_report("lock state");
    EXPECT_NE(text.find("list_lock"), std::string::npos);
}

TEST_F(Checks, MisuseOfLocks)
{
    static DEFINE_MUTEX(mtx);
    static DEFINE_SPINLOCK(lock);
    mutex_lock(&mtx);
    // A mutex belongs to the task that locked it. The foreign unlock is reported and has no
    // effect, so the owner can still unlock normally below.
    host::Thread t = host::spawn_thread(current, "intruder", [] { mutex_unlock(&mtx); });
    t.join();
    only_report("lock misuse");
    EXPECT_TRUE(mutex_is_locked(&mtx)) << "the owner keeps it";
    mutex_unlock(&mtx);

    // The lock was not taken, so this unlock has no holder to match. The held count must stay at 0
    // and not drop below it.
    spin_unlock(&lock);
    only_report("lock misuse");
    EXPECT_EQ(host::held_lock_count(), 0);
}

TEST_F(Checks, SemaphoreReleasedByAnotherTask)
{
    // Unlike a mutex, a semaphore has no owner, and up() from another task is legal. The checker
    // must then remove the lock from the task that called down(), not from the one that called
    // up().
    static DEFINE_SEMAPHORE(handoff);
    down(&handoff);
    EXPECT_EQ(host::held_lock_count(), 1);
    host::Thread t = host::spawn_thread(current, "releaser", [] { up(&handoff); });
    t.join();
    EXPECT_EQ(host::held_lock_count(), 0) << "the holder no longer holds it";
    EXPECT_EQ(host::bug_report_count(), 0u);
}

TEST_F(Checks, TaskEndingWithALockHeld)
{
    struct mutex mtx; // left locked by a task that is gone: not reusable
    mutex_init(&mtx);
    host::Thread t = host::spawn_thread(current, "forgetful", [&mtx] { mutex_lock(&mtx); });
    t.join();
    // The report is made when the task ends, so it is there to read only after the join.
    std::string text = only_report("lock misuse");
    EXPECT_NE(text.find("ended with locks held"), std::string::npos) << text;
    EXPECT_NE(text.find("mtx (mutex)"), std::string::npos) << text;
}

TEST_F(Checks, IoAllocationInsideARequestFunction)
{
    // A non-null current->bio_list marks the task as being inside a request function. The value
    // 0x1 is just a marker and not a usable list, so it is cleared again before the case ends.
    struct bio_list *fake = (struct bio_list *)0x1;
    current->bio_list = fake;
    kfree(kmalloc(8, GFP_NOIO));
    EXPECT_EQ(host::bug_report_count(), 0u);
    unsigned int noio = memalloc_noio_save();
    kfree(kmalloc(8, GFP_KERNEL)); // a no-I/O scope makes it GFP_NOIO
    memalloc_noio_restore(noio);
    EXPECT_EQ(host::bug_report_count(), 0u);
    // The same allocation passed inside the no-I/O scope above. With the scope restored it may
    // start I/O, which is reported here.
    kfree(kmalloc(8, GFP_KERNEL));
    current->bio_list = nullptr;
    only_report("gfp in request");
}

TEST_F(Checks, BadFrees)
{
    // Both caches have the same object size, so the bad free differs only in which cache it names.
    struct kmem_cache *a = kmem_cache_create("vsk_test_a", 32, 0, 0, nullptr);
    struct kmem_cache *b = kmem_cache_create("vsk_test_b", 32, 0, 0, nullptr);
    void *obj = kmem_cache_alloc(a, GFP_KERNEL);
    kmem_cache_free(b, obj);
    only_report("bad free");
    // Objects from a named cache must go back through kmem_cache_free; kfree() is reported as
    // well.
    kfree(obj);
    only_report("bad free");
    // The two refused frees left the object allocated, so this one is valid and leaves the cache
    // empty before it is destroyed.
    kmem_cache_free(a, obj);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

TEST_F(Checks, BugOnIsReported)
{
    int x = 1;
    // In record mode BUG_ON returns and the case carries on. The report quotes the condition as it
    // is written in the source.
    BUG_ON(x == 1);
    std::string text = only_report("BUG");
    EXPECT_NE(text.find("x == 1"), std::string::npos);
    // WARN_ON hands back the value of its condition, so callers can branch on it, and leaves one
    // line in the log.
    EXPECT_TRUE(WARN_ON(x == 1));
    EXPECT_EQ(host::log_count("WARNING: at "), 1u);
}

} // namespace

#endif
