// Sleeping mutual exclusion with an owner: only the task that locked a mutex may unlock it
// (checked builds report other unlocks), and a mutex is not recursive.
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/lockdep.h>

// Callers lock through the lowercase macros, which pass their own file and line to the vsk_
// functions, so that a report can name the locking site. A mutex is set up first, by DEFINE_MUTEX
// for a static one or mutex_init at run time.
struct task_struct;

struct mutex {
    struct vsk_raw_lock wait_lock;
    struct task_struct *owner; // accessed atomically
    struct list_head wait_list;
    struct lockdep_map dep_map;
};

// Values are positional and must follow the field order of struct mutex. The wait list's head
// points to itself when empty, so lockname must be the very variable being initialised.
#define __MUTEX_INITIALIZER(lockname)                                                              \
    {                                                                                              \
        {0}, NULL, LIST_HEAD_INIT((lockname).wait_list), VSK_DEP_MAP_INIT(#lockname)               \
    }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void vsk_mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key);
// The static key is one per place of expansion, so mutexes initialised by the same line share a
// lock class.
#define mutex_init(mutex)                                                                          \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_mutex_init((mutex), #mutex, &__vsk_key);                                               \
    } while (0)

void vsk_mutex_lock(struct mutex *lock, const char *file, int line);
// Can return without the lock, so the caller must check the result before touching guarded data.
int vsk_mutex_lock_interruptible(struct mutex *lock, const char *file, int line);
int vsk_mutex_lock_killable(struct mutex *lock, const char *file, int line);
// Returns 1 when taken, 0 when not (as spin_trylock).
int vsk_mutex_trylock(struct mutex *lock, const char *file, int line);
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
// Does nothing: it neither checks that the mutex is free nor wakes waiters.
static inline void mutex_destroy(struct mutex *) {}

#define mutex_lock(l) vsk_mutex_lock((l), __FILE__, __LINE__)
// The subclass is dropped unevaluated, so this is exactly mutex_lock.
#define mutex_lock_nested(l, subclass) vsk_mutex_lock((l), __FILE__, __LINE__)
#define mutex_lock_interruptible(l) vsk_mutex_lock_interruptible((l), __FILE__, __LINE__)
#define mutex_lock_killable(l) vsk_mutex_lock_killable((l), __FILE__, __LINE__)
#define mutex_trylock(l) vsk_mutex_trylock((l), __FILE__, __LINE__)
