// Pid structures. A task's `struct pid` stands for its task id as an object: it is counted
// (get_pid / put_pid), outlives the task while referenced, and is never the pid of another
// task, whereas the number (pid_nr) is freed when the task is reaped and may then be given
// to a new task. Holding a struct pid is the safe way to remember a task that may exit.
//
// Only PIDTYPE_PID is modelled (the task's own id); process groups and sessions are not.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>

enum pid_type {
    PIDTYPE_PID,
    PIDTYPE_PGID,
    PIDTYPE_SID,
    PIDTYPE_MAX,
};

struct task_struct;

struct pid {
    atomic_t count;
    int nr;                   // the number; may belong to a newer pid once the task is reaped
    struct task_struct *task; // the task using it, null once reaped; read under RCU
};

// Takes a reference (null passes through).
struct pid *get_pid(struct pid *pid);
// Drops a reference (null is a no-op); the last frees it.
void put_pid(struct pid *pid);
// The number, or 0 for null.
pid_t pid_nr(struct pid *pid);
// The task using pid, or null when it has been reaped. Call under rcu_read_lock.
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
// A reference on the task's pid (PIDTYPE_PID), or null for other types.
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
// The task using pid with a task reference (put_task_struct), or null.
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
// The pid of a live task by number, with a reference, or null.
struct pid *find_get_pid(pid_t nr);
