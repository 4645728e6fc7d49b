// Lock classes and the lock-order checker's interface (checked builds: VSK_CHECKED=1).
//
// Every spin lock, rwlock, mutex, read-write semaphore and mutex-like semaphore (initial
// count 1) carries a lockdep_map naming its class. The class is the static key of the
// initialisation site (spin_lock_init, mutex_init, sema_init, init_rwsem: each call site
// is one class, named after the expression, e.g. "&s->users_lock"), or for a statically
// defined lock (DEFINE_SPINLOCK, DEFINE_MUTEX, DEFINE_SEMAPHORE, DECLARE_RWSEM) the lock
// itself, named after its variable. The checker records, per task, which locks are held
// and where they were taken; it learns "A is taken while B is held" edges and reports the
// first acquisition that closes a cycle (an order inversion), with both acquisition sites.
// A lock that was never initialised (zeroed memory) works but is not order-checked.
#pragma once

#include <linux/types.h>

struct lock_class_key {
    char __one;
};

struct lockdep_map {
    const char *name;
    const struct lock_class_key *key;
    void *cls;   // checker-private: the resolved class
    void *owner; // checker-private: the holder, for sleeping locks released by another task
    int flags;   // VSK_DEP_*
};

#define VSK_DEP_UNTRACKED 1 // e.g. a semaphore used as a counter or signal, not a lock

#define VSK_DEP_MAP_INIT(lockname)                                                                 \
    {                                                                                              \
        lockname, NULL, NULL, NULL, 0                                                              \
    }

enum vsk_lock_kind {
    VSK_LOCK_SPIN,
    VSK_LOCK_RWLOCK_READ,
    VSK_LOCK_RWLOCK_WRITE,
    VSK_LOCK_MUTEX,
    VSK_LOCK_SEMAPHORE,
    VSK_LOCK_RWSEM_READ,
    VSK_LOCK_RWSEM_WRITE,
};

void vsk_lockdep_init(struct lockdep_map *map, const char *name, const struct lock_class_key *key,
                      int flags);
// Called before blocking on the lock (so that an inversion is reported instead of hanging);
// a trylock records the lock as held but adds no order edges.
void vsk_lock_acquire(struct lockdep_map *map, enum vsk_lock_kind kind, bool trylock,
                      const char *file, int line);
// Called on release, and when an acquisition fails (trylock, interrupted wait).
void vsk_lock_release(struct lockdep_map *map);
// True when the calling task holds the lock (checked builds; always true otherwise).
bool vsk_lock_is_held(const struct lockdep_map *map);

#define lockdep_set_class(lock, key) vsk_lockdep_init(&(lock)->dep_map, #key, (key), 0)
#define lockdep_set_class_and_name(lock, key, name) vsk_lockdep_init(&(lock)->dep_map, name, key, 0)
#if defined(VSK_CHECKED) && VSK_CHECKED
#define lockdep_assert_held(l) BUG_ON(!vsk_lock_is_held(&(l)->dep_map))
#else
#define lockdep_assert_held(l)                                                                     \
    do {                                                                                           \
    } while (0)
#endif
#define lockdep_assert_held_exclusive(l) lockdep_assert_held(l)
#define lockdep_is_held(l) vsk_lock_is_held(&(l)->dep_map)
