// Host API: tasks and processes.
//
// Every thread that runs stand-in or driver code must be a task. The test main makes its
// thread the first thread of a process named "test" (host::adopt_current_thread); other
// threads are started here and joined through host::Thread.
//
// Parentage (Linux's): spawn_process makes an unrelated process (parent: init, pid 1);
// spawn_child_process makes a child process of the calling task (parent: current);
// spawn_thread adds a thread to an existing process (parent: that process's parent).
// Chains end at the idle task, pid 0. spawn_kthread makes a kernel thread (a process of
// its own, PF_KTHREAD, parent kthreadd, pid 2).
//
// A task is reaped as its thread ends: its pid number is free from then on, and is given
// again as Linux does, counting up from the last one given and wrapping at pid_max() to 300.
// Its task_struct is freed after an RCU grace period, once no reference is left.
//
// A process's shared state (sighand, files, mm) lives until its last thread is gone; then
// every hook registered with add_process_release_hook runs, in registration order, on the
// thread that exited last (still a task at that point, so hooks may sleep), with the
// process's leader (which stays valid for the hooks' duration). The io library uses it to
// free the descriptor table and the address space.
#pragma once

#include <functional>
#include <string>
#include <linux/sched.h>

namespace host
{

// Sets the platform up (idempotent): idle, init and kthreadd tasks, the clock, the log.
void platform_init();

// Makes the calling thread the first thread of a new process (parent init). Returns its
// task. The thread stops being a task with release_current_thread() (or at thread exit).
task_struct *adopt_current_thread(const char *comm);
void release_current_thread();

// A started task's thread. The destructor joins it. The task stays valid (referenced)
// until the Thread is destroyed.
class Thread
{
  public:
    Thread() = default;
    Thread(Thread &&other) noexcept;
    Thread &operator=(Thread &&other) noexcept;
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;
    ~Thread();

    task_struct *task() const
    {
        return task_;
    }
    pid_t pid() const
    {
        return task_ ? task_->pid : -1;
    }
    bool joinable() const;
    // Waits for the thread's function to return (idempotent).
    void join();

  private:
    friend Thread start_task(task_struct *, std::function<void()>);
    task_struct *task_ = nullptr;
    struct Impl;
    Impl *impl_ = nullptr;
};

Thread spawn_process(const std::string &comm, std::function<void()> fn);
Thread spawn_child_process(const std::string &comm, std::function<void()> fn);
// A new thread in the process of `of` (any of its threads).
Thread spawn_thread(task_struct *of, const std::string &comm, std::function<void()> fn);
Thread spawn_kthread(const std::string &name, std::function<void()> fn);

// Sends sig (1..64) to the task: ignored (no effect) when the process's disposition is
// SIG_IGN; otherwise marks it pending, sets TIF_SIGPENDING and wakes an interruptible (or,
// for SIGKILL, killable) sleep. Returns 0, or -EINVAL for a bad number.
int send_signal(task_struct *t, int sig);

// How often the task has called io_schedule or io_schedule_timeout (a task polling in a
// request function shows it has come round at least once).
unsigned long io_schedule_count(task_struct *t);
// The process of t is going away (exit_group, or a fatal signal taking the whole group):
// SIGKILL is made pending on every one of its threads whatever the dispositions (SIG_IGN
// included, as the kernel's zap_other_threads does) and each is woken from an interruptible
// or killable sleep. Nothing is ended: each thread's function still returns by itself.
// Returns the number of threads signalled.
int signal_group_exit(task_struct *t);
// Drops the task's pending signals and clears TIF_SIGPENDING.
void clear_signals(task_struct *t);
// The pending set: bit (sig - 1) per signal.
u64 pending_signals(task_struct *t);

// Pid numbers: the next new task gets the lowest free number above last (wrapping at
// pid_max to 300), as writing /proc/sys/kernel/ns_last_pid does; how tests make a number be
// given again. pid_max is 32768.
void set_last_pid(pid_t last);
pid_t pid_max();

// Tracing: tracee's parent becomes tracer (real_parent stays) until ptrace_detach or the
// tracer's end. 0, or -EPERM when tracee is already traced or is tracer itself.
int ptrace_attach(task_struct *tracer, task_struct *tracee);
void ptrace_detach(task_struct *tracee);

// A live task by pid, or nullptr. No reference is taken.
task_struct *find_task(pid_t pid);
// The idle task (pid 0), init (pid 1) and kthreadd (pid 2).
task_struct *idle_task();
task_struct *init_task();
task_struct *kthreadd_task();
// Number of live tasks other than idle, init and kthreadd.
int live_task_count();

void add_process_release_hook(void (*fn)(task_struct *leader));

// The block library's flush of a task's plug (struct blk_plug) when the task schedules, as
// the kernel's schedule() does before a task sleeps (sched_submit_work) and io_schedule()
// always does: fn(task, true) runs in the task, with task->plug set, before it sleeps
// (its state is then not TASK_RUNNING: fn must not sleep). One hook; a later call replaces it.
void set_plug_flush_hook(void (*fn)(task_struct *task, bool from_schedule));

// Runs fn(leader, creator) for every new process, on the creating thread, before the new
// thread starts: creator is the parent for spawn_child_process (fork-like: the io library
// may copy the descriptor table), nullptr for unrelated processes and kernel threads.
void add_process_create_hook(void (*fn)(task_struct *leader, task_struct *creator));

// Calls fn for every live thread of t's process, under the task list lock (fn must not
// start or end tasks). For setting a lazily created shared pointer (files, mm) on every
// thread: do it under task_lock(t->group_leader) so two threads cannot both create it.
void for_each_thread(task_struct *t, const std::function<void(task_struct *)> &fn);

} // namespace host
