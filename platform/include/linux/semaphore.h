// Counting semaphores. down() sleeps until the count is positive; down_interruptible()
// returns -EINTR when a signal is pending; up() hands the count to the oldest waiter.
// A semaphore initialised to 1 is a lock for the order checker (held from down to up,
// which may come from another task); one initialised otherwise is a counter and is not
// order-checked.
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/lockdep.h>

struct semaphore {
    struct vsk_raw_lock lock;
    unsigned int count;
    struct list_head wait_list;
    struct lockdep_map dep_map;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
    {                                                                                              \
        {0}, (n), LIST_HEAD_INIT((name).wait_list),                                                \
        {                                                                                          \
#name, NULL, NULL, NULL, (n) == 1 ? 0 : VSK_DEP_UNTRACKED                              \
        }                                                                                          \
    }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

void vsk_sema_init(struct semaphore *sem, int val, const char *name,
                   const struct lock_class_key *key);
#define sema_init(sem, val)                                                                        \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_sema_init((sem), (val), #sem, &__vsk_key);                                             \
    } while (0)

void vsk_down(struct semaphore *sem, const char *file, int line);
int vsk_down_interruptible(struct semaphore *sem, const char *file, int line);
int vsk_down_killable(struct semaphore *sem, const char *file, int line);
int vsk_down_timeout(struct semaphore *sem, long jiffies_timeout, const char *file, int line);
// Returns 0 when the semaphore was taken, 1 when not (note: the opposite of spin_trylock).
int vsk_down_trylock(struct semaphore *sem, const char *file, int line);
void up(struct semaphore *sem);

#define down(sem) vsk_down((sem), __FILE__, __LINE__)
#define down_interruptible(sem) vsk_down_interruptible((sem), __FILE__, __LINE__)
#define down_killable(sem) vsk_down_killable((sem), __FILE__, __LINE__)
#define down_timeout(sem, j) vsk_down_timeout((sem), (j), __FILE__, __LINE__)
#define down_trylock(sem) vsk_down_trylock((sem), __FILE__, __LINE__)
