// struct kref: an object's reference count over refcount_t (4.15's form), so it saturates
// and checked builds report a get on a released object, a put below zero, and saturation
// (linux/refcount.h).
//
// The release function runs in the task that dropped the last reference, in the context it
// was in: a put from atomic context releases in atomic context. kref_put_mutex and
// kref_put_lock call it with the lock held, and it must drop the lock.
#pragma once

#include <linux/refcount.h>

struct kref {
    refcount_t refcount;
};

#define KREF_INIT(n)                                                                               \
    {                                                                                              \
        .refcount = REFCOUNT_INIT(n),                                                              \
    }

static inline void kref_init(struct kref *kref)
{
    refcount_set(&kref->refcount, 1);
}

static inline unsigned int kref_read(const struct kref *kref)
{
    return refcount_read(&kref->refcount);
}

// The caller must already hold a reference.
static inline void kref_get(struct kref *kref, VSK_REFCOUNT_SITE)
{
    refcount_inc(&kref->refcount, file, line);
}

// Drops a reference; the last one calls release. Returns 1 when it did.
static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref), VSK_REFCOUNT_SITE)
{
    if (refcount_dec_and_test(&kref->refcount, file, line)) {
        release(kref);
        return 1;
    }
    return 0;
}

// As kref_put; the last reference is dropped with the mutex held. May sleep.
static inline int kref_put_mutex(struct kref *kref, void (*release)(struct kref *kref),
                                 struct mutex *lock, VSK_REFCOUNT_SITE)
{
    if (refcount_dec_and_mutex_lock(&kref->refcount, lock, file, line)) {
        release(kref);
        return 1;
    }
    return 0;
}

// As kref_put; the last reference is dropped with the spin lock held.
static inline int kref_put_lock(struct kref *kref, void (*release)(struct kref *kref),
                                spinlock_t *lock, VSK_REFCOUNT_SITE)
{
    if (refcount_dec_and_lock(&kref->refcount, lock, file, line)) {
        release(kref);
        return 1;
    }
    return 0;
}

// Takes a reference unless the count is already 0 (the object is being released): for
// look-ups that find objects under a lock or RCU without holding a reference. Returns 1 when
// it took one.
static inline int __must_check kref_get_unless_zero(struct kref *kref, VSK_REFCOUNT_SITE)
{
    return refcount_inc_not_zero(&kref->refcount, file, line);
}
