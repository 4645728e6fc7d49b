// refcount_t: a reference count that refuses to wrap, with 4.15's checked semantics (those of
// its REFCOUNT_FULL build, in every build here).
//
// The counter saturates: an increment or addition that would pass UINT_MAX leaves it at
// UINT_MAX, and from then on every operation leaves it there (the object leaks instead of
// being freed while still in use). An increment or addition on 0 does nothing (the object is
// already being freed), a decrement or subtraction below 0 does nothing, and a plain
// refcount_dec that reaches 0 is reported (the last reference must be dropped by a form that
// tests for it). Checked builds report each of these as a "refcount" bug with the kernel's
// warning text and the caller's file:line; release builds keep the saturating behaviour and
// say nothing.
//
// Ordering: increments and additions are relaxed (the caller already holds a reference or
// keeps the object stable otherwise); decrements release, and the one that reaches 0 also
// acquires, so that the release function sees every access made under the other references.
// The kernel gets that acquire from a control dependency the thread sanitizer cannot see.
//
// The trailing file/line parameters are the caller's site for the report; callers never pass
// them.
#pragma once

#include <climits>

#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/atomic.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>

typedef struct refcount_struct {
    atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n)                                                                           \
    {                                                                                              \
        .refs = ATOMIC_INIT(n),                                                                    \
    }

enum vsk_refcount_fault {
    VSK_REFCOUNT_SATURATED,    // "refcount_t: saturated; leaking memory."
    VSK_REFCOUNT_ADD_ON_ZERO,  // "refcount_t: addition on 0; use-after-free."
    VSK_REFCOUNT_INC_ON_ZERO,  // "refcount_t: increment on 0; use-after-free."
    VSK_REFCOUNT_UNDERFLOW,    // "refcount_t: underflow; use-after-free."
    VSK_REFCOUNT_DEC_HIT_ZERO, // "refcount_t: decrement hit 0; leaking memory."
};

// Reports a misuse in checked builds (kind "refcount"); nothing in release builds.
void vsk_refcount_report(const refcount_t *r, enum vsk_refcount_fault fault, const char *file,
                         int line);

#define VSK_REFCOUNT_SITE const char *file = __builtin_FILE(), int line = __builtin_LINE()

static inline void refcount_set(refcount_t *r, unsigned int n)
{
    atomic_set(&r->refs, (int)n);
}

static inline unsigned int refcount_read(const refcount_t *r)
{
    return (unsigned int)atomic_read(&r->refs);
}

// Stores n if the counter still holds *old; otherwise loads the present value into *old.
static inline bool vsk_refcount_try(refcount_t *r, unsigned int *old, unsigned int n, int order)
{
    int o = (int)*old;
    bool done =
        __atomic_compare_exchange_n(&r->refs.counter, &o, (int)n, false, order, __ATOMIC_RELAXED);
    *old = (unsigned int)o;
    return done;
}

// Adds i unless the counter is 0; false when it was 0. Saturates at UINT_MAX.
static inline __must_check bool refcount_add_not_zero(unsigned int i, refcount_t *r,
                                                      VSK_REFCOUNT_SITE)
{
    unsigned int val = refcount_read(r), n;
    do {
        if (!val)
            return false;
        if (unlikely(val == UINT_MAX))
            return true;
        n = val + i;
        if (n < val)
            n = UINT_MAX;
    } while (!vsk_refcount_try(r, &val, n, __ATOMIC_RELAXED));
    if (unlikely(n == UINT_MAX))
        vsk_refcount_report(r, VSK_REFCOUNT_SATURATED, file, line);
    return true;
}

static inline __must_check bool refcount_inc_not_zero(refcount_t *r, VSK_REFCOUNT_SITE)
{
    return refcount_add_not_zero(1, r, file, line);
}

// Adding to 0 is a use after free: reported, the counter stays 0.
static inline void refcount_add(unsigned int i, refcount_t *r, VSK_REFCOUNT_SITE)
{
    if (unlikely(!refcount_add_not_zero(i, r, file, line)))
        vsk_refcount_report(r, VSK_REFCOUNT_ADD_ON_ZERO, file, line);
}

static inline void refcount_inc(refcount_t *r, VSK_REFCOUNT_SITE)
{
    if (unlikely(!refcount_inc_not_zero(r, file, line)))
        vsk_refcount_report(r, VSK_REFCOUNT_INC_ON_ZERO, file, line);
}

// Subtracts i; true when that made it 0. Going below 0 is reported and changes nothing; a
// saturated counter stays saturated (false).
static inline __must_check bool refcount_sub_and_test(unsigned int i, refcount_t *r,
                                                      VSK_REFCOUNT_SITE)
{
    unsigned int val = refcount_read(r), n;
    do {
        if (unlikely(val == UINT_MAX))
            return false;
        n = val - i;
        if (unlikely(n > val)) {
            vsk_refcount_report(r, VSK_REFCOUNT_UNDERFLOW, file, line);
            return false;
        }
    } while (!vsk_refcount_try(r, &val, n, __ATOMIC_ACQ_REL));
    return n == 0;
}

static inline __must_check bool refcount_dec_and_test(refcount_t *r, VSK_REFCOUNT_SITE)
{
    return refcount_sub_and_test(1, r, file, line);
}

// For a reference that is never the last: reaching 0 here is reported (the object leaks).
static inline void refcount_dec(refcount_t *r, VSK_REFCOUNT_SITE)
{
    if (unlikely(refcount_dec_and_test(r, file, line)))
        vsk_refcount_report(r, VSK_REFCOUNT_DEC_HIT_ZERO, file, line);
}

// 1 -> 0 only; true when it did.
static inline __must_check bool refcount_dec_if_one(refcount_t *r)
{
    unsigned int one = 1;
    return vsk_refcount_try(r, &one, 0, __ATOMIC_ACQ_REL);
}

// Decrements unless the counter is 1; false (nothing changed) when it is 1. An underflow is
// reported and counts as done (true), as does a saturated counter.
static inline __must_check bool refcount_dec_not_one(refcount_t *r, VSK_REFCOUNT_SITE)
{
    unsigned int val = refcount_read(r), n;
    do {
        if (unlikely(val == UINT_MAX))
            return true;
        if (val == 1)
            return false;
        n = val - 1;
        if (unlikely(n > val)) {
            vsk_refcount_report(r, VSK_REFCOUNT_UNDERFLOW, file, line);
            return true;
        }
    } while (!vsk_refcount_try(r, &val, n, __ATOMIC_RELEASE));
    return true;
}

// Decrements; when that reaches 0, returns true with the lock held (taken only for the last
// reference, so a look-up under the lock never finds an object at 0). May sleep.
static inline __must_check bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock,
                                                            VSK_REFCOUNT_SITE)
{
    if (refcount_dec_not_one(r, file, line))
        return false;
    vsk_mutex_lock(lock, file, line);
    if (!refcount_dec_and_test(r, file, line)) {
        mutex_unlock(lock);
        return false;
    }
    return true;
}

// As refcount_dec_and_mutex_lock, with a spin lock (taken with spin_lock).
static inline __must_check bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock,
                                                      VSK_REFCOUNT_SITE)
{
    if (refcount_dec_not_one(r, file, line))
        return false;
    vsk_spin_lock(lock, file, line);
    if (!refcount_dec_and_test(r, file, line)) {
        spin_unlock(lock);
        return false;
    }
    return true;
}
