// Tasks: identity, Linux parentage, reparenting, tracing, pids and their reuse, RCU and the
// freeing of reaped tasks, names and nice values, signals and dispositions, kernel threads,
// process release.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <host/checks.h>
#include <linux/wait.h>

#include "platform_test.h"

namespace
{

// Checks the emulated Linux task layer from inside its own tasks: each lambda or kthread body runs
// with its own current, and expectations run there as well as in the test task. Tests hold tasks
// at a known point with completions, atomics or Waiter, inspect them from outside, then let them
// go and join. Results come back through locals captured by reference, so a task has to be joined
// before its results are read. Later tests steer the pid allocator, open RCU read sections and
// record bug reports to check reuse, freeing and misuse.
class Sched : public vsk::PlatformTest
{
};

// The parent chain is test, then init (pid 1), then idle (pid 0), and idle is its own parent. A
// walk up the chain therefore has to stop at pid 0, since it never meets a null pointer.
TEST_F(Sched, TestThreadIsAProcessUnderInit)
{
    task_struct *me = current;
    EXPECT_STREQ(me->comm, "test");
    EXPECT_EQ(me->pid, me->tgid);
    EXPECT_EQ(me->group_leader, me);
    EXPECT_EQ(me->parent, host::init_task());
    EXPECT_EQ(me->parent->pid, 1);
    EXPECT_EQ(me->parent->parent, host::idle_task());
    EXPECT_EQ(host::idle_task()->pid, 0);
    EXPECT_EQ(host::idle_task()->parent, host::idle_task());
    EXPECT_EQ(find_task_by_vpid(me->pid), me);
    EXPECT_EQ(host::find_task(1), host::init_task());
}

TEST_F(Sched, ParentageOfProcessesThreadsAndChildren)
{
    task_struct *me = current;
    task_struct *child = nullptr, *child_thread = nullptr, *grandchild = nullptr;
    task_struct *my_thread = nullptr, *stranger = nullptr;
    // Needs no lock although the child's lambda also inserts into it: the test task is blocked in
    // c.join() while those inserts run.
    std::set<pid_t> pids{me->pid};

    host::Thread t1 = host::spawn_thread(me, "worker", [&] {
        my_thread = current;
        // A new thread's parent is its process's parent.
        EXPECT_EQ(current->parent, me->parent);
        EXPECT_EQ(current->tgid, me->tgid);
        EXPECT_EQ(current->group_leader, me);
        EXPECT_EQ(current->sighand, me->sighand);
    });
    t1.join();
    pids.insert(t1.pid());

    host::Thread c = host::spawn_child_process("child", [&] {
        child = current;
        EXPECT_EQ(current->parent, me); // a new process's parent is its creator
        EXPECT_EQ(current->tgid, current->pid);
        EXPECT_NE(current->sighand, me->sighand);
        // The child process starts this thread, yet its parent is the test task: a thread takes
        // the parent of its process, not the task that created it.
        host::Thread ct = host::spawn_thread(current, "child-t", [&] {
            child_thread = current;
            EXPECT_EQ(current->parent, me);
            EXPECT_EQ(current->tgid, child->tgid);
        });
        ct.join();
        pids.insert(ct.pid());
        host::Thread g = host::spawn_child_process("grandchild", [&] {
            grandchild = current;
            EXPECT_EQ(current->parent, child);
            EXPECT_EQ(current->parent->parent, me);
            // The chain ends at task id 0.
            task_struct *p = current;
            int steps = 0;
            while (p->pid != 0 && steps < 10) {
                p = p->parent;
                ++steps;
            }
            EXPECT_EQ(p, host::idle_task());
            EXPECT_EQ(steps, 4); // grandchild -> child -> test -> init -> idle
        });
        g.join();
        pids.insert(g.pid());
    });
    c.join();
    pids.insert(c.pid());

    // Unlike spawn_child_process, this gives the new process init as its parent even though the
    // test task makes the call.
    host::Thread s = host::spawn_process("stranger", [&] {
        stranger = current;
        EXPECT_EQ(current->parent, host::init_task());
    });
    s.join();
    pids.insert(s.pid());
    // The six are test, worker, child, child-t, grandchild and stranger. Several have ended before
    // later ones start, so the count also requires that a number just freed is not handed out
    // again at once.
    EXPECT_EQ(pids.size(), 6u) << "pids are unique per thread";
    EXPECT_NE(my_thread, nullptr);
    EXPECT_NE(child_thread, nullptr);
    EXPECT_NE(grandchild, nullptr);
    EXPECT_NE(stranger, nullptr);
}

TEST_F(Sched, ChildrenOfAnExitedParentAreReparented)
{
    task_struct *me = current;
    // The two completions keep the orphan alive while its parent and the helper end; without them
    // it could exit before its new parent is checked.
    DECLARE_COMPLETION_ONSTACK(orphan_ready);
    DECLARE_COMPLETION_ONSTACK(parent_gone);
    host::Thread orphan;
    task_struct *parent_task = nullptr;
    host::Thread helper = host::spawn_thread(me, "helper", [&] {
        // A process whose creator is this helper thread: when the helper ends, the child
        // goes to another live thread of the helper's process (the test thread).
        host::Thread p = host::spawn_child_process("parent", [&] {
            parent_task = current;
            orphan = host::spawn_child_process("orphan", [&] {
                complete(&orphan_ready);
                wait_for_completion(&parent_gone);
                EXPECT_EQ(current->parent, host::init_task())
                    << "a process whose parent's process is gone goes to init";
            });
            wait_for_completion(&orphan_ready);
            EXPECT_EQ(orphan.task()->parent, current);
        });
        p.join();
    });
    helper.join();
    // Read while the orphan is still blocked on parent_gone, so its task is alive. Completing only
    // afterwards also means that the orphan's own check sees the final parent.
    EXPECT_EQ(orphan.task()->parent, host::init_task());
    complete(&parent_gone);
    orphan.join();

    // Reparenting to a sibling thread of the exiting parent.
    DECLARE_COMPLETION_ONSTACK(kid_ready);
    DECLARE_COMPLETION_ONSTACK(check_done);
    host::Thread kid;
    // Here the exiting creator shares a process with the live test task, so the kid goes to that
    // task. In the first half the parent process had no other thread, and the orphan went to init.
    host::Thread creator = host::spawn_thread(me, "creator", [&] {
        kid = host::spawn_child_process("kid", [&] {
            complete(&kid_ready);
            wait_for_completion(&check_done);
        });
        wait_for_completion(&kid_ready);
        EXPECT_EQ(kid.task()->parent, current);
    });
    creator.join();
    EXPECT_EQ(kid.task()->parent, me) << "reparented to a live thread of the same process";
    complete(&check_done);
    kid.join();
}

TEST_F(Sched, CommAndNice)
{
    host::Thread t = host::spawn_process("abcdefghijklmnopqrstuvwxyz", [] {
        EXPECT_STREQ(current->comm, "abcdefghijklmno") << "15 bytes and the NUL";
        // The lock covers the whole rewrite of comm, so that another task taking it does not see a
        // half-written name.
        task_lock(current);
        snprintf(current->comm, sizeof(current->comm), "vsk_io/%d/%d", 123, 4567);
        current->flags |= PF_NOFREEZE | PF_LESS_THROTTLE;
        task_unlock(current);
        EXPECT_STREQ(current->comm, "vsk_io/123/4567");
        EXPECT_EQ(task_nice(current), 0);
        set_user_nice(current, -19);
        EXPECT_EQ(task_nice(current), -19);
        // The nice value is -19 before this call, so reading MIN_NICE afterwards shows that -40 is
        // clamped to the limit rather than ignored.
        set_user_nice(current, -40);
        EXPECT_EQ(task_nice(current), MIN_NICE);
        // Masks out the other flags and compares with a literal, which pins the numeric values of
        // the two bits as well as the fact that they were set.
        EXPECT_EQ(current->flags & (PF_NOFREEZE | PF_LESS_THROTTLE), 0x108000u);
    });
}

TEST_F(Sched, SignalEndsInterruptibleWaits)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    DECLARE_COMPLETION_ONSTACK(waiting);
    // Starts at 1, which is neither a success (0) nor an error code, so a result that was never
    // stored cannot pass the final check.
    std::atomic<long> result{1};
    host::Thread t = host::spawn_process("sleeper", [&] {
        complete(&waiting);
        result = wait_event_interruptible(wq, false);
        EXPECT_TRUE(signal_pending(current));
    });
    wait_for_completion(&waiting);
    // The completion fires before the sleeper enters its wait. Polling its state until
    // TASK_INTERRUPTIBLE makes the signal reach a task that is going to sleep, not one still on
    // its way there. The load is atomic because the other thread writes the state.
    while (__atomic_load_n(&t.task()->state, __ATOMIC_SEQ_CST) != TASK_INTERRUPTIBLE)
        sched_yield();
    EXPECT_EQ(host::send_signal(t.task(), SIGINT), 0);
    t.join();
    EXPECT_EQ(result.load(), -ERESTARTSYS);
}

TEST_F(Sched, PendingSignalFailsInterruptibleCallsAtOnceUntilCleared)
{
    host::send_signal(current, SIGTERM);
    EXPECT_TRUE(signal_pending(current));
    // Signal n occupies bit n - 1 of the set: SIGTERM is 15, so bit 14 is set and the mask is
    // 0x4000.
    EXPECT_EQ(host::pending_signals(current), 1ULL << (SIGTERM - 1));
    DECLARE_WAIT_QUEUE_HEAD(wq);
    // The condition is constantly false and nothing wakes the queue, so this call returns only
    // because the pending signal is noticed; otherwise the test would hang here.
    EXPECT_EQ(wait_event_interruptible(wq, false), -ERESTARTSYS);
    EXPECT_EQ(wait_event_interruptible_timeout(wq, false, HZ), -ERESTARTSYS);
    // Uninterruptible waits are not affected.
    EXPECT_EQ(wait_event_timeout(wq, false, 2), 0);
    // Clears the flag only and leaves SIGTERM in the pending set. Interruptible waits look at the
    // flag, so the next one runs its full 2 jiffies; recalc_sigpending then rebuilds the flag from
    // the set, and flush_signals empties both.
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    EXPECT_FALSE(signal_pending(current));
    EXPECT_EQ(wait_event_interruptible_timeout(wq, false, 2), 0);
    recalc_sigpending(); // still in the pending set
    EXPECT_TRUE(signal_pending(current));
    flush_signals(current);
    EXPECT_FALSE(signal_pending(current));
    EXPECT_EQ(host::pending_signals(current), 0u);
}

TEST_F(Sched, IgnoredSignalsAreNoOps)
{
    DECLARE_COMPLETION_ONSTACK(ignoring);
    DECLARE_COMPLETION_ONSTACK(go);
    std::atomic<long> left{0};
    host::Thread t = host::spawn_process("ignorer", [&] {
        // As the driver's I/O thread does: every disposition of the process to ignored.
        spin_lock_irq(&current->sighand->siglock);
        // The table is indexed by signal number minus one, so entries 0 to _NSIG - 1 cover signals
        // 1 to _NSIG. The siglock is held because all threads of the process share the table.
        for (int i = 0; i < _NSIG; ++i)
            current->sighand->action[i].sa.sa_handler = SIG_IGN;
        spin_unlock_irq(&current->sighand->siglock);
        complete(&ignoring);
        wait_for_completion(&go);
        DECLARE_WAIT_QUEUE_HEAD(wq);
        left = wait_event_interruptible_timeout(wq, false, 5);
        EXPECT_FALSE(signal_pending(current));
    });
    wait_for_completion(&ignoring);
    // The target is parked in an uninterruptible wait on go, so its pending set can be inspected
    // before the timed wait begins.
    EXPECT_EQ(host::send_signal(t.task(), SIGINT), 0);
    // Even SIGKILL is dropped when its handler is SIG_IGN: the call reports success and nothing
    // becomes pending.
    EXPECT_EQ(host::send_signal(t.task(), SIGKILL), 0);
    EXPECT_EQ(host::pending_signals(t.task()), 0u);
    complete(&go);
    t.join();
    EXPECT_EQ(left.load(), 0) << "the wait ran to its timeout";
    // Valid numbers run from 1 to 64, so 0 and 65 test the values just outside each end.
    EXPECT_EQ(host::send_signal(current, 0), -EINVAL);
    EXPECT_EQ(host::send_signal(current, 65), -EINVAL);
}

TEST_F(Sched, GroupExitKillsEveryThreadDespiteIgnoredDispositions)
{
    DECLARE_COMPLETION_ONSTACK(ready);
    DECLARE_COMPLETION_ONSTACK(sibling_ready);
    std::atomic<long> leader_wait{1}, sibling_wait{1};
    std::atomic<int> leader_fatal{0}, sibling_fatal{0};
    host::Thread sibling;
    host::Thread t = host::spawn_process("doomed", [&] {
        spin_lock_irq(&current->sighand->siglock);
        for (int i = 0; i < _NSIG; ++i)
            current->sighand->action[i].sa.sa_handler = SIG_IGN;
        spin_unlock_irq(&current->sighand->siglock);
        sibling = host::spawn_thread(current, "doomed-2", [&] {
            DECLARE_WAIT_QUEUE_HEAD(wq);
            complete(&sibling_ready);
            // A killable sleep ends too.
            sibling_wait = wait_event_killable(wq, false);
            sibling_fatal = fatal_signal_pending(current);
        });
        // The leader reports ready only once the sibling has started, so both threads exist when
        // the group exit counts them.
        wait_for_completion(&sibling_ready);
        complete(&ready);
        DECLARE_WAIT_QUEUE_HEAD(wq);
        // The 100 second timeout only bounds a failure; -ERESTARTSYS in leader_wait shows that the
        // kill ended the wait, since a timeout would give 0.
        leader_wait = wait_event_interruptible_timeout(wq, false, 100 * HZ);
        leader_fatal = fatal_signal_pending(current);
    });
    wait_for_completion(&ready);
    // A plain kill is dropped by the ignored disposition...
    EXPECT_EQ(host::send_signal(t.task(), SIGKILL), 0);
    EXPECT_EQ(host::pending_signals(t.task()), 0u);
    // ...the group's exit is not.
    EXPECT_EQ(host::signal_group_exit(t.task()), 2);
    // The leader is joined first because its lambda assigns the sibling handle used on the next
    // line.
    t.join();
    sibling.join();
    EXPECT_EQ(leader_wait.load(), -ERESTARTSYS);
    EXPECT_EQ(sibling_wait.load(), -ERESTARTSYS);
    EXPECT_EQ(leader_fatal.load(), 1);
    EXPECT_EQ(sibling_fatal.load(), 1);
}

TEST_F(Sched, DispositionsAreSharedByThreadsAndCopiedToChildren)
{
    task_struct *me = current;
    auto saved = me->sighand->action[SIGUSR1 - 1].sa.sa_handler;
    me->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_IGN;
    host::Thread t = host::spawn_thread(me, "sibling", [] {
        EXPECT_EQ(current->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_IGN);
    });
    host::Thread c = host::spawn_child_process("forked", [] {
        EXPECT_EQ(current->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_IGN);
        // Changes the child's own copy. The test process still reading SIG_IGN after the join
        // proves that the table was copied and not shared.
        current->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_DFL;
    });
    c.join();
    EXPECT_EQ(me->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_IGN);
    // Has to come before the handler is restored: the sibling reads the same table and could
    // otherwise find the saved value instead of SIG_IGN.
    t.join();
    me->sighand->action[SIGUSR1 - 1].sa.sa_handler = saved;
}

int kthread_body(void *data)
{
    auto *loops = (std::atomic<int> *)data;
    EXPECT_TRUE(current->flags & PF_KTHREAD);
    EXPECT_EQ(current->mm, nullptr);
    EXPECT_EQ(current->parent, host::kthreadd_task());
    while (!kthread_should_stop()) {
        ++*loops;
        // The state is set before the stop flag is tested again. If kthread_stop sets the flag and
        // wakes the thread between the test and the sleep, the wake puts the state back to running
        // and the sleep ends at once, so the stop is not lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule_timeout(1);
        // Needed when the second test skips the sleep, which leaves the state at
        // TASK_INTERRUPTIBLE.
        __set_current_state(TASK_RUNNING);
    }
    return 42;
}

TEST_F(Sched, KernelThreads)
{
    std::atomic<int> loops{0};
    task_struct *k = kthread_run(kthread_body, &loops, "vsk_kt/%d", 7);
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_STREQ(k->comm, "vsk_kt/7");
    // Three rounds show that the thread keeps waking from its one-jiffy sleeps, not merely that it
    // started.
    while (loops.load() < 3)
        sched_yield();
    EXPECT_EQ(kthread_stop(k), 42);

    // kthread_create leaves the thread unstarted, unlike kthread_run. Stopping it in that state
    // gives -EINTR instead of the body's 42.
    task_struct *never = kthread_create(kthread_body, &loops, "never");
    EXPECT_EQ(kthread_stop(never), -EINTR) << "a thread never woken does not run";
}

std::atomic<int> released_tgid{-1};
void on_release(task_struct *leader)
{
    released_tgid = leader->tgid;
    EXPECT_NE(vsk_current_task, nullptr) << "hooks run on a task";
}

TEST_F(Sched, ProcessReleaseHookRunsAfterLastThread)
{
    // Static, so that running the test again in the same program does not register the hook twice.
    static bool added = false;
    if (!added) {
        host::add_process_release_hook(on_release);
        added = true;
    }
    DECLARE_COMPLETION_ONSTACK(second_may_end);
    pid_t tgid = -1;
    host::Thread second;
    host::Thread p = host::spawn_process("proc", [&] {
        tgid = current->tgid;
        // Holds the process open after its leader returns; the release hook may run only when this
        // thread has ended too.
        second =
            host::spawn_thread(current, "second", [&] { wait_for_completion(&second_may_end); });
    });
    p.join(); // the leader has returned; "second" still runs
    EXPECT_NE(released_tgid.load(), tgid);
    complete(&second_may_end);
    second.join();
    EXPECT_EQ(released_tgid.load(), tgid);
}

// A task that waits until told to end.
struct Waiter {
    // The task polls this through the captured this pointer, so a Waiter must stay at its address
    // until the thread is joined.
    std::atomic<bool> go{false};
    host::Thread thread;
    Waiter(bool child, const char *name)
    {
        auto fn = [this] {
            while (!go.load())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        };
        // With child set, the calling task becomes the parent; otherwise init does.
        thread = child ? host::spawn_child_process(name, fn) : host::spawn_process(name, fn);
    }
    ~Waiter()
    {
        end();
    }
    // May run twice, once directly and once from the destructor, so joining an already joined
    // thread has to be harmless.
    void end()
    {
        go = true;
        thread.join();
    }
};

// Real time, bounded: whether cond became true within 10 s.
template <typename F> bool eventually(F cond)
{
    for (int i = 0; i < 10000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

TEST_F(Sched, APidNumberIsGivenAgainOnlyOnceItsTaskIsReapedAndAStructPidNamesOneTask)
{
    auto first = std::make_unique<Waiter>(false, "first");
    task_struct *t = first->thread.task();
    pid_t nr = t->pid;
    // Takes a reference that keeps the struct pid valid after its task is gone; the put_pid near
    // the end of the test gives it back.
    struct pid *pid = get_task_pid(t, PIDTYPE_PID);
    ASSERT_EQ(pid, task_pid(t));
    EXPECT_EQ(pid_nr(pid), nr);
    rcu_read_lock();
    EXPECT_EQ(pid_task(pid, PIDTYPE_PID), t);
    rcu_read_unlock();
    struct pid *found = find_get_pid(nr);
    EXPECT_EQ(found, pid);
    put_pid(found);

    // In use: the next number above it.
    host::set_last_pid(nr - 1);
    {
        Waiter second(false, "second");
        EXPECT_EQ(second.thread.pid(), nr + 1);
    }

    // Reaped: the number is free again, the old pid names no task and is not the new one's.
    first.reset();
    EXPECT_EQ(host::find_task(nr), nullptr);
    // pid_task returns a pointer without a reference, so it is called inside a read section.
    // get_pid_task takes a reference instead, which the caller must drop with put_task_struct.
    rcu_read_lock();
    EXPECT_EQ(pid_task(pid, PIDTYPE_PID), nullptr);
    rcu_read_unlock();
    EXPECT_EQ(get_pid_task(pid, PIDTYPE_PID), nullptr);
    host::set_last_pid(nr - 1);
    Waiter again(true, "again");
    EXPECT_EQ(again.thread.pid(), nr);
    EXPECT_NE(task_pid(again.thread.task()), pid);
    EXPECT_EQ(pid_nr(pid), nr) << "the number stays with the pid";
    task_struct *got = get_pid_task(task_pid(again.thread.task()), PIDTYPE_PID);
    EXPECT_EQ(got, again.thread.task());
    put_task_struct(got);
    put_pid(pid); // the last reference: the leak check shows it freed

    // Numbers wrap at pid_max to 300.
    host::set_last_pid(host::pid_max() - 1);
    Waiter wrapped(false, "wrapped");
    EXPECT_GE(wrapped.thread.pid(), 300);
    EXPECT_LT(wrapped.thread.pid(), 310) << "the lowest free number from 300 on";
    EXPECT_EQ(get_task_pid(current, PIDTYPE_PGID), nullptr) << "groups are not modelled";
}

TEST_F(Sched, ATracerIsTheParentUntilItDetachesOrEndsAndTheRealParentStays)
{
    task_struct *me = current;
    Waiter child(true, "child");
    task_struct *c = child.thread.task();
    EXPECT_EQ(c->real_parent, me);
    EXPECT_EQ(c->parent, me);
    {
        Waiter tracer(false, "tracer");
        ASSERT_EQ(host::ptrace_attach(tracer.thread.task(), c), 0);
        EXPECT_EQ(c->parent, tracer.thread.task());
        EXPECT_EQ(c->real_parent, me);
        EXPECT_EQ(c->ptrace, (unsigned)PT_PTRACED);
        EXPECT_EQ(host::ptrace_attach(me, c), -EPERM) << "one tracer at a time";
        EXPECT_EQ(host::ptrace_attach(c, c), -EPERM);
        host::ptrace_detach(c);
        EXPECT_EQ(c->parent, me);
        EXPECT_EQ(c->ptrace, 0u);
        // Attached again so that the end of the tracer, at the close of this scope, has a trace to
        // undo.
        ASSERT_EQ(host::ptrace_attach(tracer.thread.task(), c), 0);
    } // the tracer ends: tracing ends with it
    EXPECT_EQ(c->parent, me);
    EXPECT_EQ(c->ptrace, 0u);

    // The real parent ends while the child is traced: the real parent is the reaper, the
    // tracer stays the parent.
    Waiter tracer(false, "tracer-2");
    // Declared outside the creator's lambda so that the handle outlives the creator and the orphan
    // can be examined afterwards.
    host::Thread orphan;
    DECLARE_COMPLETION_ONSTACK(made);
    DECLARE_COMPLETION_ONSTACK(checked);
    host::Thread creator = host::spawn_child_process("creator", [&] {
        orphan = host::spawn_child_process("orphan", [&] { wait_for_completion(&checked); });
        EXPECT_EQ(host::ptrace_attach(tracer.thread.task(), orphan.task()), 0);
        complete(&made);
    });
    wait_for_completion(&made);
    creator.join();
    EXPECT_EQ(orphan.task()->real_parent, host::init_task());
    EXPECT_EQ(orphan.task()->parent, tracer.thread.task());
    complete(&checked);
    orphan.join();
}

TEST_F(Sched, AReapedTaskIsFreedOnlyAfterTheReadersThatMayHoldItAreDone)
{
    auto waiter = std::make_unique<Waiter>(false, "exiting");
    task_struct *t = waiter->thread.task();
    pid_t nr = t->pid;
    std::atomic<bool> joined{false};

    // This open section is what delays the end of the exiting thread below. The test task cannot
    // do the join itself: it would wait for a grace period that waits for its own section.
    rcu_read_lock();
    task_struct *seen = rcu_dereference(t->real_parent);
    EXPECT_EQ(seen, host::init_task());
    // Not a task: joins the exiting thread, whose end waits for this reader.
    std::thread joiner([&] {
        waiter->end();
        joined = true;
    });
    EXPECT_TRUE(eventually([&] { return host::find_task(nr) == nullptr; })) << "reaped";
    // Gives a joiner that failed to wait for the reader time to finish, so that the next check
    // would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(joined.load()) << "its end waits for the grace period";
    rcu_read_unlock();
    EXPECT_TRUE(eventually([&] { return joined.load(); }));
    joiner.join();
    waiter.reset();

    // Sections nest; synchronize_rcu returns at once without readers.
    rcu_read_lock();
    rcu_read_lock();
    EXPECT_TRUE(rcu_read_lock_held());
    rcu_read_unlock();
    EXPECT_TRUE(rcu_read_lock_held());
    rcu_read_unlock();
    EXPECT_FALSE(rcu_read_lock_held());
    synchronize_rcu();
}

// The check is the checked build's: release builds compile it out.
#if defined(VSK_CHECKED) && VSK_CHECKED
TEST_F(Sched, RcuMisuseIsReported)
{
    // Record mode collects reports, and take_bug_reports hands them over and empties the list, so
    // each check below counts only what happened since the previous one.
    host::set_bug_mode(host::BugMode::record);
    task_struct *me = current;

    // Read outside any read section: the pointer is still returned correctly, and the misuse shows
    // up only as a report.
    task_struct *p = rcu_dereference(me->real_parent);
    EXPECT_EQ(p, host::init_task());
    auto reports = host::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "suspicious RCU usage");
    EXPECT_NE(reports[0].text.find("sched_test.cpp"), std::string::npos) << reports[0].text;
    // The true condition vouches for the access in place of a read section, so no report follows.
    EXPECT_EQ(rcu_dereference_check(me->real_parent, true), host::init_task());
    EXPECT_TRUE(host::take_bug_reports().empty());

    rcu_read_lock();
    msleep(1);
    rcu_read_unlock();
    reports = host::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "sleep in atomic");

    // No section is open at this point, so the unmatched unlock itself is reported.
    rcu_read_unlock();
    reports = host::take_bug_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "lock misuse");
}
#endif

} // namespace
