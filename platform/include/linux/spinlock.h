// Spin locks and rwlocks. Holding one puts the task in atomic context: sleeping there is
// reported in checked builds (linux/kernel.h might_sleep). The irq forms also mark
// interrupts disabled for the task (irqs_disabled()), which is what lets a lock be shared
// with completion context; taking a lock in completion context and elsewhere with
// interrupts enabled is reported as an inconsistent lock state.
//
// Lock rule of every lock of this kind: held only briefly, never across a sleep.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/atomic.h>
#include <linux/bug.h>
#include <linux/lockdep.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>

// The word underneath every lock of the stand-in: 0 free, 1 held, 2 held with waiters
// (waiters sleep on a futex rather than spin, which keeps 2-core machines responsive).
struct vsk_raw_lock {
    // Zero is the free state, so a zero-filled struct is an unlocked lock and the {0} in
    // __SPIN_LOCK_UNLOCKED relies on that. Every access here goes through the __atomic builtins; a
    // plain read or write would race with them.
    int val;
};

// Reached only when the fast path found val nonzero. vsk_raw_lock returns straight after this
// call, so it must not come back before the lock is held.
void vsk_raw_lock_slow(struct vsk_raw_lock *l);
// Runs after val is already 0, so another thread may take the lock before a woken waiter gets to
// it.
void vsk_raw_unlock_wake(struct vsk_raw_lock *l);

// The uncontended case is a single 0 to 1 exchange with no call. Acquire order pairs with the
// release in vsk_raw_unlock, so a new holder sees what the previous one wrote. It is not
// recursive: a holder locking again finds 1 and goes to the slow path.
static inline void vsk_raw_lock(struct vsk_raw_lock *l)
{
    int expected = 0;
    if (likely(__atomic_compare_exchange_n(&l->val, &expected, 1, false, __ATOMIC_ACQUIRE,
                                           __ATOMIC_RELAXED)))
        return;
    vsk_raw_lock_slow(l);
}

static inline bool vsk_raw_trylock(struct vsk_raw_lock *l)
{
    // A failed exchange overwrites expected with the value it found, so each attempt needs a fresh
    // 0.
    int expected = 0;
    // The strong form (weak is false) fails only if val really was nonzero; a weak one could
    // report a free lock as taken. On failure val is left alone, so no waiter is recorded.
    return __atomic_compare_exchange_n(&l->val, &expected, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

static inline void vsk_raw_unlock(struct vsk_raw_lock *l)
{
    // The exchange frees the lock and learns the old value in one step: 1 becomes 0 and nothing
    // more happens, 2 becomes 0 and a waiter is woken. With a separate load and store, a waiter
    // changing 1 to 2 in between would be missed and could sleep on.
    if (unlikely(__atomic_exchange_n(&l->val, 0, __ATOMIC_RELEASE) == 2))
        vsk_raw_unlock_wake(l);
}

// A relaxed snapshot that may be stale on return. It tells that somebody holds the lock, not who,
// and orders no other memory access.
static inline bool vsk_raw_is_locked(const struct vsk_raw_lock *l)
{
    return __atomic_load_n(&l->val, __ATOMIC_RELAXED) != 0;
}

// __SPIN_LOCK_UNLOCKED fills the members by position, so their order must match it.
typedef struct spinlock {
    struct vsk_raw_lock raw;
    struct lockdep_map dep_map;
} spinlock_t;

// Expands to a braced spinlock_t temporary, usable as an initializer inside a larger one. The
// argument is only turned into text: name.lock for a queue called done gives "done.lock".
#define __SPIN_LOCK_UNLOCKED(lockname)                                                             \
    spinlock_t                                                                                     \
    {                                                                                              \
        {0}, VSK_DEP_MAP_INIT(#lockname)                                                           \
    }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

void vsk_spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key);
// The static key exists once per place of use, so all locks initialized by one such line, say 100
// in a loop, share one lock class. The name is the argument's text, such as "&dev->lock".
#define spin_lock_init(lock)                                                                       \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_spin_lock_init((lock), #lock, &__vsk_key);                                             \
    } while (0)

void vsk_spin_lock(spinlock_t *lock, const char *file, int line);
void vsk_spin_unlock(spinlock_t *lock);
int vsk_spin_trylock(spinlock_t *lock, const char *file, int line);
// The result is the interrupt state from before the call and must go to the matching
// vsk_spin_unlock_irqrestore, so that an inner unlock does not enable interrupts an outer section
// had disabled.
unsigned long vsk_spin_lock_irqsave(spinlock_t *lock, const char *file, int line);
void vsk_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
// Nothing is returned to restore later, so this pair suits only callers that know interrupts are
// enabled on entry.
void vsk_spin_lock_irq(spinlock_t *lock, const char *file, int line);
void vsk_spin_unlock_irq(spinlock_t *lock);
void vsk_spin_lock_bh(spinlock_t *lock, const char *file, int line);
void vsk_spin_unlock_bh(spinlock_t *lock);

#define spin_lock(lock) vsk_spin_lock((lock), __FILE__, __LINE__)
#define spin_unlock(lock) vsk_spin_unlock(lock)
#define spin_trylock(lock) vsk_spin_trylock((lock), __FILE__, __LINE__)
// A macro because it assigns to the caller's variable, passed by name and not by address. The
// assertion compares sizes only: a 4-byte int is refused on x86-64, while a signed long gets
// through.
#define spin_lock_irqsave(lock, flags)                                                             \
    do {                                                                                           \
        static_assert(sizeof(flags) == sizeof(unsigned long), "flags must be unsigned long");      \
        (flags) = vsk_spin_lock_irqsave((lock), __FILE__, __LINE__);                               \
    } while (0)
#define spin_unlock_irqrestore(lock, flags) vsk_spin_unlock_irqrestore((lock), (flags))
#define spin_lock_irq(lock) vsk_spin_lock_irq((lock), __FILE__, __LINE__)
#define spin_unlock_irq(lock) vsk_spin_unlock_irq(lock)
#define spin_lock_bh(lock) vsk_spin_lock_bh((lock), __FILE__, __LINE__)
#define spin_unlock_bh(lock) vsk_spin_unlock_bh(lock)
// The subclass is dropped without being evaluated, so a nested acquisition is tracked exactly like
// a plain one.
#define spin_lock_nested(lock, subclass) spin_lock(lock)
#define spin_is_locked(lock) vsk_raw_is_locked(&(lock)->raw)
// Catches only a free lock; it passes when a different task is the holder.
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

// Decrements the counter; when that reaches 0, returns 1 with the lock held (spin_lock),
// else 0 without it. The lock is taken only for what may be the last decrement, so a
// look-up under the lock never finds the counter at 0 without its release having the lock.
int vsk_atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock, const char *file, int line);
#define atomic_dec_and_lock(atomic, lock)                                                          \
    vsk_atomic_dec_and_lock((atomic), (lock), __FILE__, __LINE__)

// rwlock_t: many readers or one writer, spinning.
typedef struct {
    // Zero is free, as the static initializer sets it. One signed count holds both modes, so
    // readers and a writer cannot be recorded together.
    int cnt; // -1: a writer holds it; n > 0: n readers
    struct lockdep_map dep_map;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(lockname)                                                               \
    rwlock_t                                                                                       \
    {                                                                                              \
        0, VSK_DEP_MAP_INIT(#lockname)                                                             \
    }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

void vsk_rwlock_init(rwlock_t *lock, const char *name, const struct lock_class_key *key);
#define rwlock_init(lock)                                                                          \
    do {                                                                                           \
        static struct lock_class_key __vsk_key;                                                    \
        vsk_rwlock_init((lock), #lock, &__vsk_key);                                                \
    } while (0)
// irq is 1 for the _irq forms and 0 for the plain ones; the unlock must be given the same value as
// its lock.
void vsk_read_lock(rwlock_t *lock, int irq, const char *file, int line);
void vsk_read_unlock(rwlock_t *lock, int irq);
void vsk_write_lock(rwlock_t *lock, int irq, const char *file, int line);
void vsk_write_unlock(rwlock_t *lock, int irq);
unsigned long vsk_read_lock_irqsave(rwlock_t *lock, const char *file, int line);
void vsk_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
unsigned long vsk_write_lock_irqsave(rwlock_t *lock, const char *file, int line);
void vsk_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

#define read_lock(l) vsk_read_lock((l), 0, __FILE__, __LINE__)
#define read_unlock(l) vsk_read_unlock((l), 0)
#define write_lock(l) vsk_write_lock((l), 0, __FILE__, __LINE__)
#define write_unlock(l) vsk_write_unlock((l), 0)
#define read_lock_irq(l) vsk_read_lock((l), 1, __FILE__, __LINE__)
#define read_unlock_irq(l) vsk_read_unlock((l), 1)
#define write_lock_irq(l) vsk_write_lock((l), 1, __FILE__, __LINE__)
#define write_unlock_irq(l) vsk_write_unlock((l), 1)
// flags is assigned by name here too, and belongs to this acquisition until read_unlock_irqrestore
// takes it back.
#define read_lock_irqsave(l, flags)                                                                \
    do {                                                                                           \
        (flags) = vsk_read_lock_irqsave((l), __FILE__, __LINE__);                                  \
    } while (0)
#define read_unlock_irqrestore(l, flags) vsk_read_unlock_irqrestore((l), (flags))
#define write_lock_irqsave(l, flags)                                                               \
    do {                                                                                           \
        (flags) = vsk_write_lock_irqsave((l), __FILE__, __LINE__);                                 \
    } while (0)
#define write_unlock_irqrestore(l, flags) vsk_write_unlock_irqrestore((l), (flags))
