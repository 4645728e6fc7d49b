// Spin locks, rwlocks, semaphores, mutexes and read-write semaphores.
//
// Sleeping locks queue their waiters in arrival order and hand the lock to the first
// waiter on release (so a woken waiter owns it already); waits use the tasks' own sleep
// and wake-up, so signals end interruptible waits exactly as they end wait_event.
#include <climits>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>

#include "internal.h"

using namespace vsk_core;

// ---- the raw lock: a futex-backed mutex (0 free, 1 held, 2 held with waiters)

void vsk_raw_lock_slow(struct vsk_raw_lock *l)
{
    // A short spin takes a lock that is soon released without entering the kernel.
    for (int i = 0; i < 64; ++i) {
        int expected = 0;
        if (__atomic_compare_exchange_n(&l->val, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        __builtin_ia32_pause();
    }
    // From here on the lock is taken with 2, not 1, because this thread cannot tell whether others
    // sleep. That may cost a needless wake-up but does not lose one.
    int c = __atomic_exchange_n(&l->val, 2, __ATOMIC_ACQUIRE);
    while (c != 0) {
        // The kernel sleeps only if val is still 2, so a release just before the call is not
        // missed. Any return, also a spurious one, leads to another try.
        syscall(SYS_futex, &l->val, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        c = __atomic_exchange_n(&l->val, 2, __ATOMIC_ACQUIRE);
    }
}

void vsk_raw_unlock_wake(struct vsk_raw_lock *l)
{
    // One sleeper is enough: it takes the lock with 2, so its own unlock wakes the next.
    syscall(SYS_futex, &l->val, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

namespace
{

// Checked builds: reports an unlock of a lock the task does not hold and returns false
// (the unlock is then skipped, so the lock and the task's state stay consistent).
bool held_for_unlock(const lockdep_map *map, const char *what)
{
    // Unchecked builds drop this block, and every unlock goes ahead.
    if constexpr (checked) {
        if (!vsk_lock_is_held(map)) {
            report_bug("lock misuse", std::string(what) + " of " +
                                          (map->name ? map->name : "(unnamed lock)") + ", which " +
                                          task_label() + " does not hold");
            return false;
        }
    }
    return true;
}

} // namespace

// ---- spin locks

void vsk_spin_lock_init(spinlock_t *lock, const char *name, const struct lock_class_key *key)
{
    lock->raw.val = 0;
    vsk_lockdep_init(&lock->dep_map, name, key, 0);
}

void vsk_spin_lock(spinlock_t *lock, const char *file, int line)
{
    ThreadCheck &tc = thread_check();
    // The depth and the held entry are set before the wait, so the checker knows of the attempt
    // even if the raw lock never comes free.
    ++tc.spin_depth;
    vsk_lock_acquire(&lock->dep_map, VSK_LOCK_SPIN, false, file, line);
    vsk_raw_lock(&lock->raw);
}

void vsk_spin_unlock(spinlock_t *lock)
{
    if (!held_for_unlock(&lock->dep_map, "spin_unlock"))
        return;
    // dep_map is used before the raw unlock: once the lock is free, another thread may take it and
    // free the object that contains it.
    vsk_lock_release(&lock->dep_map);
    vsk_raw_unlock(&lock->raw);
    --thread_check().spin_depth;
}

int vsk_spin_trylock(spinlock_t *lock, const char *file, int line)
{
    // The checker's state changes only after success, so a failed try has nothing to undo.
    if (!vsk_raw_trylock(&lock->raw))
        return 0;
    ++thread_check().spin_depth;
    vsk_lock_acquire(&lock->dep_map, VSK_LOCK_SPIN, true, file, line);
    return 1;
}

unsigned long vsk_spin_lock_irqsave(spinlock_t *lock, const char *file, int line)
{
    // Interrupts are turned off before the lock is taken and restored after it is released, so the
    // whole hold is covered.
    unsigned long flags = vsk_local_irq_save();
    vsk_spin_lock(lock, file, line);
    return flags;
}

void vsk_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    vsk_spin_unlock(lock);
    vsk_local_irq_restore(flags);
}

void vsk_spin_lock_irq(spinlock_t *lock, const char *file, int line)
{
    vsk_local_irq_disable();
    vsk_spin_lock(lock, file, line);
}

void vsk_spin_unlock_irq(spinlock_t *lock)
{
    vsk_spin_unlock(lock);
    // Enables outright instead of restoring a saved state, so this pair does not fit inside a
    // section that already had interrupts off.
    vsk_local_irq_enable();
}

void vsk_spin_lock_bh(spinlock_t *lock, const char *file, int line)
{
    // Raised before the lock and dropped after the unlock, so that bh_depth covers the whole hold.
    ++thread_check().bh_depth;
    vsk_spin_lock(lock, file, line);
}

void vsk_spin_unlock_bh(spinlock_t *lock)
{
    vsk_spin_unlock(lock);
    --thread_check().bh_depth;
}

// Returns 1 with the lock held when the count drops to 0, otherwise 0 without the lock.
int vsk_atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock, const char *file, int line)
{
    // Not the last: no lock needed.
    if (atomic_add_unless(atomic, -1, 1))
        return 0;
    vsk_spin_lock(lock, file, line);
    // The count may have risen while this thread waited for the lock: if 1 became 2, the decrement
    // leaves 1 and the lock is given back.
    if (atomic_dec_and_test(atomic))
        return 1;
    vsk_spin_unlock(lock);
    return 0;
}

// ---- rwlocks (spinning)

void vsk_rwlock_init(rwlock_t *lock, const char *name, const struct lock_class_key *key)
{
    // cnt is 0 when free, the number of readers when positive, and -1 while a writer holds the
    // lock.
    lock->cnt = 0;
    vsk_lockdep_init(&lock->dep_map, name, key, 0);
}

void vsk_read_lock(rwlock_t *lock, int irq, const char *file, int line)
{
    if (irq)
        vsk_local_irq_disable();
    ++thread_check().spin_depth;
    vsk_lock_acquire(&lock->dep_map, VSK_LOCK_RWLOCK_READ, false, file, line);
    for (unsigned spins = 0;; ++spins) {
        int c = __atomic_load_n(&lock->cnt, __ATOMIC_RELAXED);
        // Readers get in whenever no writer holds the lock; a spinning writer leaves no mark in
        // cnt and does not hold them back.
        if (c >= 0 && __atomic_compare_exchange_n(&lock->cnt, &c, c + 1, false, __ATOMIC_ACQUIRE,
                                                  __ATOMIC_RELAXED))
            return;
        // After 65 failed tries the CPU is offered to others, since the holder may be a thread
        // that is not running.
        if (spins > 64)
            sched_yield();
    }
}

void vsk_read_unlock(rwlock_t *lock, int irq)
{
    if (!held_for_unlock(&lock->dep_map, "read_unlock"))
        return;
    vsk_lock_release(&lock->dep_map);
    __atomic_fetch_sub(&lock->cnt, 1, __ATOMIC_RELEASE);
    --thread_check().spin_depth;
    if (irq)
        vsk_local_irq_enable();
}

void vsk_write_lock(rwlock_t *lock, int irq, const char *file, int line)
{
    if (irq)
        vsk_local_irq_disable();
    ++thread_check().spin_depth;
    vsk_lock_acquire(&lock->dep_map, VSK_LOCK_RWLOCK_WRITE, false, file, line);
    for (unsigned spins = 0;; ++spins) {
        // Set anew each round, because a failed exchange stores the value it saw in c.
        int c = 0;
        if (__atomic_compare_exchange_n(&lock->cnt, &c, -1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        if (spins > 64)
            sched_yield();
    }
}

void vsk_write_unlock(rwlock_t *lock, int irq)
{
    if (!held_for_unlock(&lock->dep_map, "write_unlock"))
        return;
    vsk_lock_release(&lock->dep_map);
    // A plain store is enough: while cnt is -1, neither readers nor writers can change it.
    __atomic_store_n(&lock->cnt, 0, __ATOMIC_RELEASE);
    --thread_check().spin_depth;
    if (irq)
        vsk_local_irq_enable();
}

unsigned long vsk_read_lock_irqsave(rwlock_t *lock, const char *file, int line)
{
    unsigned long flags = vsk_local_irq_save();
    // irq is 0 because the caller's interrupt state is kept in flags; the unlock must not enable
    // them by itself.
    vsk_read_lock(lock, 0, file, line);
    return flags;
}

void vsk_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    vsk_read_unlock(lock, 0);
    vsk_local_irq_restore(flags);
}

unsigned long vsk_write_lock_irqsave(rwlock_t *lock, const char *file, int line)
{
    unsigned long flags = vsk_local_irq_save();
    vsk_write_lock(lock, 0, file, line);
    return flags;
}

void vsk_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    vsk_write_unlock(lock, 0);
    vsk_local_irq_restore(flags);
}

// ---- the common waiter of the sleeping locks

namespace
{

// One queued task. It lives on that task's stack and is linked into the lock's list, so others may
// touch it only under the lock's wait lock and before the task can return.
struct Waiter {
    list_head list;
    task_struct *task;
    bool write;   // rwsem: a writer
    bool granted; // the releaser handed the lock over (under the lock's wait lock)
};

// Sleeps on raw (held on entry and on return) until granted, a signal (if state allows),
// or the timeout (jiffies; MAX_SCHEDULE_TIMEOUT: none). Returns 0, -EINTR or -ETIME; on
// failure the waiter is off the list.
int wait_granted(struct vsk_raw_lock *raw, Waiter &w, long state, long timeout)
{
    task_struct *t = get_current();
    for (;;) {
        if (signal_pending_state(state, t)) {
            list_del(&w.list);
            return -EINTR;
        }
        // timeout holds the jiffies left after each sleep. A caller that starts with 0 fails here
        // without sleeping.
        if (timeout <= 0) {
            list_del(&w.list);
            return -ETIME;
        }
        // The state is set before raw is dropped. A releaser needs raw to grant, so its wake-up
        // comes after this store and cannot be overwritten by it.
        __atomic_store_n(&t->state, state, __ATOMIC_SEQ_CST);
        vsk_raw_unlock(raw);
        timeout = schedule_timeout_nocheck(timeout);
        vsk_raw_lock(raw);
        // Tested before the signal and the timeout are looked at again: a granted waiter already
        // owns the lock and is off the list, so failing now would leave the lock held for good.
        if (w.granted)
            return 0;
    }
}

} // namespace

// ---- semaphores

void vsk_sema_init(struct semaphore *sem, int val, const char *name,
                   const struct lock_class_key *key)
{
    sem->lock.val = 0;
    sem->count = (unsigned int)val;
    INIT_LIST_HEAD(&sem->wait_list);
    // Only a semaphore that starts at 1 works like a lock with a single holder; other starting
    // values are left out of the tracking.
    vsk_lockdep_init(&sem->dep_map, name, key, val == 1 ? 0 : VSK_DEP_UNTRACKED);
}

namespace
{

bool sem_tracked(const struct semaphore *sem)
{
    return checked && !(sem->dep_map.flags & VSK_DEP_UNTRACKED);
}

int down_common(struct semaphore *sem, long state, long timeout, const char *file, int line)
{
    // Runs before the count is looked at, so a call from atomic context is reported even when the
    // semaphore is free.
    check_sleep(file, line, "down()");
    bool tracked = sem_tracked(sem);
    if (tracked)
        vsk_lock_acquire(&sem->dep_map, VSK_LOCK_SEMAPHORE, false, file, line);
    vsk_raw_lock(&sem->lock);
    // A positive count means an empty queue: tasks queue only at 0, and up() hands over to a
    // waiter without raising the count. So nobody is overtaken here.
    if (likely(sem->count > 0)) {
        sem->count--;
        vsk_raw_unlock(&sem->lock);
        if (tracked)
            note_owner(&sem->dep_map);
        return 0;
    }
    Waiter w{{}, get_current(), false, false};
    list_add_tail(&w.list, &sem->wait_list);
    int ret = wait_granted(&sem->lock, w, state, timeout);
    vsk_raw_unlock(&sem->lock);
    // The acquire was recorded before the wait, so a signal or timeout must take it back; after a
    // grant this task is noted as the holder.
    if (tracked) {
        if (ret)
            vsk_lock_release(&sem->dep_map);
        else
            note_owner(&sem->dep_map);
    }
    return ret;
}

} // namespace

void vsk_down(struct semaphore *sem, const char *file, int line)
{
    // The result is dropped because this wait has no timeout and its state lets no signal end it.
    down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int vsk_down_interruptible(struct semaphore *sem, const char *file, int line)
{
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int vsk_down_killable(struct semaphore *sem, const char *file, int line)
{
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT, file, line);
}

int vsk_down_timeout(struct semaphore *sem, long jiffies_timeout, const char *file, int line)
{
    // With a timeout of 0 or less, a free semaphore is still taken; only a busy one gives -ETIME.
    return down_common(sem, TASK_UNINTERRUPTIBLE, jiffies_timeout, file, line);
}

int vsk_down_trylock(struct semaphore *sem, const char *file, int line)
{
    vsk_raw_lock(&sem->lock);
    bool taken = sem->count > 0;
    if (taken)
        sem->count--;
    vsk_raw_unlock(&sem->lock);
    if (taken && sem_tracked(sem)) {
        vsk_lock_acquire(&sem->dep_map, VSK_LOCK_SEMAPHORE, true, file, line);
        note_owner(&sem->dep_map);
    }
    // 0 means taken, the opposite of the spin lock and mutex trylocks.
    return taken ? 0 : 1;
}

// There is no holder check, as a semaphore may be released by another task than the one that took
// it.
void up(struct semaphore *sem)
{
    if (sem_tracked(sem))
        vsk_lock_release(&sem->dep_map);
    vsk_raw_lock(&sem->lock);
    if (likely(list_empty(&sem->wait_list))) {
        sem->count++;
    } else {
        // The count stays 0 on a hand-over, so no newcomer can take the unit. With two waiters,
        // two calls wake one each and a third makes the count 1.
        Waiter *w = list_first_entry(&sem->wait_list, Waiter, list);
        list_del(&w->list);
        w->granted = true;
        // Woken while the lock is still held: the waiter needs it to return, so w stays valid
        // until this is done.
        wake_up_process(w->task);
    }
    vsk_raw_unlock(&sem->lock);
}

// ---- mutexes

void vsk_mutex_init(struct mutex *lock, const char *name, const struct lock_class_key *key)
{
    lock->wait_lock.val = 0;
    lock->owner = nullptr;
    INIT_LIST_HEAD(&lock->wait_list);
    vsk_lockdep_init(&lock->dep_map, name, key, 0);
}

namespace
{

int mutex_common(struct mutex *lock, long state, const char *file, int line)
{
    check_sleep(file, line, "mutex_lock()");
    task_struct *t = get_current();
    vsk_lock_acquire(&lock->dep_map, VSK_LOCK_MUTEX, false, file, line);
    vsk_raw_lock(&lock->wait_lock);
    // A null owner means an empty queue too, since an unlock with waiters passes the owner on
    // directly.
    if (likely(!lock->owner)) {
        // Atomic because mutex_is_locked and the check in mutex_unlock read owner without
        // wait_lock; the ordering comes from wait_lock.
        __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
        vsk_raw_unlock(&lock->wait_lock);
        return 0;
    }
    Waiter w{{}, t, false, false};
    list_add_tail(&w.list, &lock->wait_list);
    int ret = wait_granted(&lock->wait_lock, w, state, MAX_SCHEDULE_TIMEOUT);
    vsk_raw_unlock(&lock->wait_lock);
    // On success there is nothing left to set: the releaser has already written this task as
    // owner.
    if (ret) {
        vsk_lock_release(&lock->dep_map);
        return -EINTR;
    }
    return 0;
}

} // namespace

void vsk_mutex_lock(struct mutex *lock, const char *file, int line)
{
    mutex_common(lock, TASK_UNINTERRUPTIBLE, file, line);
}

int vsk_mutex_lock_interruptible(struct mutex *lock, const char *file, int line)
{
    return mutex_common(lock, TASK_INTERRUPTIBLE, file, line);
}

int vsk_mutex_lock_killable(struct mutex *lock, const char *file, int line)
{
    return mutex_common(lock, TASK_KILLABLE, file, line);
}

int vsk_mutex_trylock(struct mutex *lock, const char *file, int line)
{
    task_struct *t = get_current();
    vsk_raw_lock(&lock->wait_lock);
    bool taken = !lock->owner;
    if (taken)
        __atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
    vsk_raw_unlock(&lock->wait_lock);
    if (taken)
        vsk_lock_acquire(&lock->dep_map, VSK_LOCK_MUTEX, true, file, line);
    return taken ? 1 : 0;
}

void mutex_unlock(struct mutex *lock)
{
    task_struct *t = get_current();
    if constexpr (checked) {
        // Reading without wait_lock is enough: while the caller runs here, no other task can make
        // it the owner or take the ownership from it.
        task_struct *owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
        if (owner != t) {
            report_bug("lock misuse",
                       std::string("mutex_unlock of ") +
                           (lock->dep_map.name ? lock->dep_map.name : "(unnamed mutex)") + " by " +
                           task_label() + ", which does not own it");
            return; // the owner keeps it
        }
    }
    vsk_lock_release(&lock->dep_map);
    vsk_raw_lock(&lock->wait_lock);
    if (likely(list_empty(&lock->wait_list))) {
        __atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
    } else {
        Waiter *w = list_first_entry(&lock->wait_list, Waiter, list);
        list_del(&w->list);
        // The owner changes from this task to the waiter without being null in between, so no
        // trylock or new locker can slip in.
        __atomic_store_n(&lock->owner, w->task, __ATOMIC_RELAXED);
        w->granted = true;
        wake_up_process(w->task);
    }
    vsk_raw_unlock(&lock->wait_lock);
}

bool mutex_is_locked(struct mutex *lock)
{
    // Only a snapshot; unless the caller holds the mutex, the answer may be outdated on return.
    return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}

// ---- read-write semaphores

void vsk_init_rwsem(struct rw_semaphore *sem, const char *name, const struct lock_class_key *key)
{
    sem->wait_lock.val = 0;
    // count is 0 when free, the number of readers when positive, and -1 for a writer.
    sem->count = 0;
    INIT_LIST_HEAD(&sem->wait_list);
    vsk_lockdep_init(&sem->dep_map, name, key, 0);
}

namespace
{

// Hands the semaphore to the waiters at the head that can have it (wait lock held).
void rwsem_grant(struct rw_semaphore *sem)
{
    // Strictly in queue order: with count 0 and reader, reader, writer, reader waiting, the first
    // two get in, count becomes 2, and the writer stops the loop with the last reader behind it.
    while (!list_empty(&sem->wait_list)) {
        Waiter *w = list_first_entry(&sem->wait_list, Waiter, list);
        if (w->write) {
            if (sem->count != 0)
                return;
            sem->count = -1;
        } else {
            if (sem->count < 0)
                return;
            sem->count++;
        }
        list_del(&w->list);
        w->granted = true;
        wake_up_process(w->task);
        // w can still be read after the wake-up because its task needs the wait lock to return.
        if (w->write)
            return;
    }
}

int rwsem_common(struct rw_semaphore *sem, bool write, long state, const char *file, int line)
{
    check_sleep(file, line, write ? "down_write()" : "down_read()");
    vsk_lock_acquire(&sem->dep_map, write ? VSK_LOCK_RWSEM_WRITE : VSK_LOCK_RWSEM_READ, false, file,
                     line);
    vsk_raw_lock(&sem->wait_lock);
    bool free_now = write ? sem->count == 0 : sem->count >= 0;
    // The queue must be empty as well, so that new readers line up behind a waiting writer instead
    // of keeping it out.
    if (likely(free_now && list_empty(&sem->wait_list))) {
        sem->count = write ? -1 : sem->count + 1;
        vsk_raw_unlock(&sem->wait_lock);
        return 0;
    }
    Waiter w{{}, get_current(), write, false};
    list_add_tail(&w.list, &sem->wait_list);
    // With 2 readers inside and a writer then a reader queued, the writer's failure lets the
    // reader in and count becomes 3.
    int ret = wait_granted(&sem->wait_lock, w, state, MAX_SCHEDULE_TIMEOUT);
    if (ret)
        rwsem_grant(sem); // a writer leaving the queue may free the readers behind it
    vsk_raw_unlock(&sem->wait_lock);
    if (ret) {
        vsk_lock_release(&sem->dep_map);
        return -EINTR;
    }
    return 0;
}

int rwsem_trylock(struct rw_semaphore *sem, bool write, const char *file, int line)
{
    vsk_raw_lock(&sem->wait_lock);
    // A reader must not pass a queued writer. A writer needs no queue test: every release or
    // abandoned wait that leaves count at 0 runs rwsem_grant, so count 0 means that nobody waits.
    bool taken = write ? sem->count == 0 : (sem->count >= 0 && list_empty(&sem->wait_list));
    if (taken)
        sem->count = write ? -1 : sem->count + 1;
    vsk_raw_unlock(&sem->wait_lock);
    if (taken)
        vsk_lock_acquire(&sem->dep_map, write ? VSK_LOCK_RWSEM_WRITE : VSK_LOCK_RWSEM_READ, true,
                         file, line);
    return taken ? 1 : 0;
}

} // namespace

void vsk_down_read(struct rw_semaphore *sem, const char *file, int line)
{
    rwsem_common(sem, false, TASK_UNINTERRUPTIBLE, file, line);
}

int vsk_down_read_killable(struct rw_semaphore *sem, const char *file, int line)
{
    return rwsem_common(sem, false, TASK_KILLABLE, file, line);
}

int vsk_down_read_trylock(struct rw_semaphore *sem, const char *file, int line)
{
    return rwsem_trylock(sem, false, file, line);
}

void up_read(struct rw_semaphore *sem)
{
    if (!held_for_unlock(&sem->dep_map, "up_read"))
        return;
    vsk_lock_release(&sem->dep_map);
    vsk_raw_lock(&sem->wait_lock);
    // Only the last reader has something to hand over, since a queue behind active readers starts
    // with a writer. The test for a positive count keeps an unmatched call from reaching -1, the
    // writer's value.
    if (sem->count > 0 && --sem->count == 0)
        rwsem_grant(sem);
    vsk_raw_unlock(&sem->wait_lock);
}

void vsk_down_write(struct rw_semaphore *sem, const char *file, int line)
{
    rwsem_common(sem, true, TASK_UNINTERRUPTIBLE, file, line);
}

int vsk_down_write_killable(struct rw_semaphore *sem, const char *file, int line)
{
    return rwsem_common(sem, true, TASK_KILLABLE, file, line);
}

int vsk_down_write_trylock(struct rw_semaphore *sem, const char *file, int line)
{
    return rwsem_trylock(sem, true, file, line);
}

void up_write(struct rw_semaphore *sem)
{
    if (!held_for_unlock(&sem->dep_map, "up_write"))
        return;
    vsk_lock_release(&sem->dep_map);
    vsk_raw_lock(&sem->wait_lock);
    sem->count = 0;
    // Lets in either one writer or the run of readers at the head of the queue.
    rwsem_grant(sem);
    vsk_raw_unlock(&sem->wait_lock);
}

void downgrade_write(struct rw_semaphore *sem)
{
    vsk_raw_lock(&sem->wait_lock);
    // Goes from -1 straight to 1, the caller's own read hold, so no writer gets in between. Two
    // readers at the head then raise it to 3, while a writer there goes on waiting.
    sem->count = 1;
    rwsem_grant(sem);
    vsk_raw_unlock(&sem->wait_lock);
    if constexpr (checked) {
        // The held entry stays; only its kind changes.
        ThreadCheck &tc = thread_check();
        // tc.m is needed even for the thread's own list, as a task that releases a semaphore for
        // it may change held.
        std::lock_guard<std::mutex> lk(tc.m);
        for (HeldLock &h : tc.held)
            if (h.map == &sem->dep_map)
                h.kind = VSK_LOCK_RWSEM_READ;
    }
}

int rwsem_is_locked(struct rw_semaphore *sem)
{
    // count is a plain field written under wait_lock, so it is read under it too. The answer
    // covers readers and writers alike and may be outdated on return.
    vsk_raw_lock(&sem->wait_lock);
    int locked = sem->count != 0;
    vsk_raw_unlock(&sem->wait_lock);
    return locked;
}
