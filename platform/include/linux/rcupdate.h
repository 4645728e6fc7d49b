// Read-copy update, as the kernel's non-preemptible flavour: a read-side critical section
// (rcu_read_lock .. rcu_read_unlock, nestable) may not sleep, and the stand-in counts it as
// preemption disabled, so a sleep inside it is reported as a sleep in atomic context.
// synchronize_rcu waits until every section that had begun when it was called has ended.
//
// What the stand-in protects this way: task structs. A task is reaped as its thread ends,
// and its task_struct is freed only after a grace period, so a parent chain read under
// rcu_read_lock stays valid while its tasks exit meanwhile.
//
// Checked builds report "suspicious RCU usage" for an rcu_dereference outside a read-side
// section (the kernel's lockdep-RCU check).
#pragma once

#include <linux/compiler.h>

void vsk_rcu_read_lock(const char *file, int line);
void vsk_rcu_read_unlock(void);
int rcu_read_lock_held(void);
void vsk_rcu_check_deref(const char *file, int line, bool protected_ok);
// May sleep.
void synchronize_rcu(void);

#define rcu_read_lock() vsk_rcu_read_lock(__FILE__, __LINE__)
#define rcu_read_unlock() vsk_rcu_read_unlock()

template <typename T>
static inline T vsk_rcu_deref(T *pp, const char *file, int line, bool protected_ok)
{
    vsk_rcu_check_deref(file, line, protected_ok);
    return __atomic_load_n(pp, __ATOMIC_ACQUIRE);
}

// The pointer p, read for use in the read-side section.
#define rcu_dereference(p) vsk_rcu_deref(&(p), __FILE__, __LINE__, false)
// As rcu_dereference, also allowed where c holds (the update side's lock, say).
#define rcu_dereference_check(p, c) vsk_rcu_deref(&(p), __FILE__, __LINE__, !!(c))
// The update side, with its lock held: no read-side section needed.
#define rcu_dereference_protected(p, c) __atomic_load_n(&(p), __ATOMIC_RELAXED)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)
