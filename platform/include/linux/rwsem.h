// Read-write semaphores: many readers or one writer, sleeping. Waiters are served in
// arrival order, so a waiting writer holds back readers that come after it (as the
// kernel's does: taking a read lock twice in one task can deadlock behind a writer).
#pragma once

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/lockdep.h>

struct rw_semaphore {
    struct vsk_raw_lock wait_lock;
    long count; // -1: a writer holds it; n > 0: n readers; 0: free
    struct list_head wait_list;
    struct lockdep_map dep_map;
};

#define __RWSEM_INITIALIZER(name)                                                                  \
    {                                                                                              \
        {0}, 0, LIST_HEAD_INIT((name).wait_list), VSK_DEP_MAP_INIT(#name)                          \
    }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void vsk_init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key);
#define init_rwsem(sem)                                                                            \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_init_rwsem((sem), #sem, &__vsk_key);                                                   \
    } while (0)

void vsk_down_read(struct rw_semaphore *sem, const char *file, int line);
int vsk_down_read_killable(struct rw_semaphore *sem, const char *file, int line);
int vsk_down_read_trylock(struct rw_semaphore *sem, const char *file, int line); // 1: taken
void up_read(struct rw_semaphore *sem);
void vsk_down_write(struct rw_semaphore *sem, const char *file, int line);
int vsk_down_write_killable(struct rw_semaphore *sem, const char *file, int line);
int vsk_down_write_trylock(struct rw_semaphore *sem, const char *file, int line); // 1: taken
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
int rwsem_is_locked(struct rw_semaphore *sem);

#define down_read(sem) vsk_down_read((sem), __FILE__, __LINE__)
#define down_read_nested(sem, subclass) vsk_down_read((sem), __FILE__, __LINE__)
#define down_read_killable(sem) vsk_down_read_killable((sem), __FILE__, __LINE__)
#define down_read_trylock(sem) vsk_down_read_trylock((sem), __FILE__, __LINE__)
#define down_write(sem) vsk_down_write((sem), __FILE__, __LINE__)
#define down_write_nested(sem, subclass) vsk_down_write((sem), __FILE__, __LINE__)
#define down_write_killable(sem) vsk_down_write_killable((sem), __FILE__, __LINE__)
#define down_write_trylock(sem) vsk_down_write_trylock((sem), __FILE__, __LINE__)
