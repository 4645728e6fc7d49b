// atomic_t and atomic64_t with the kernel's operations. The counter is a plain integer
// accessed only through the compiler's atomic built-ins, so the types stay trivially
// copyable (kzalloc'd structs hold them) and the thread sanitizer sees every access.
// Value-returning operations are fully ordered, the others relaxed, as in the kernel.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>

// Integer counters that several threads may change without a lock, in an int and a 64-bit width.
// One macro generates the same set of functions for each type, and each function takes the
// counter's address. Plain updates discard the old value, the _return forms give the value after
// the change and the _fetch_ forms the value before it. The _and_test and _add_negative forms
// compare a _return result with zero, while the conditional forms retry a compare-and-exchange
// until it succeeds or their condition refuses the change. xchg and cmpxchg at the end offer the
// same exchanges on ordinary variables.
typedef struct {
    int counter;
} atomic_t;

// A separate struct from atomic_t, so passing the address of one to the other's functions does not
// compile; otherwise an 8-byte access could land on a 4-byte counter. There is no constructor: a
// counter in zero-filled memory starts at 0, but an uninitialised local has no defined value and
// needs ATOMIC64_INIT or atomic64_set before the first add or read. Assigning one struct to
// another is an ordinary copy, not an atomic one, so use atomic64_read and atomic64_set while
// other threads may touch it.
typedef struct {
    s64 counter;
} atomic64_t;

// This is an alias, not a new type: atomic64_ and atomic_long_ functions accept the same object
// and may be mixed on it, since both work on the same s64 counter with the same built-ins. It also
// means that C++ overloads cannot tell atomic_long_t from atomic64_t. The atomic_long_ functions
// take and return s64, so print formats and variables that receive their results have to suit that
// type and not assume plain long.
typedef atomic64_t atomic_long_t;

// Sets the starting value as part of a declaration: atomic_t n = ATOMIC_INIT(3) becomes { (3) },
// which fills counter with 3. This is ordinary initialisation with no atomic store, so it belongs
// where no other thread can see the object yet; later changes go through atomic_set. C++ brace
// rules reject narrowing, so a constant that does not fit an int, or a non-constant 64-bit value,
// fails to compile instead of being cut down. The parentheses keep the argument together as one
// expression.
#define ATOMIC_INIT(i)                                                                             \
    {                                                                                              \
        (i)                                                                                        \
    }
// The same form for the 64-bit counter. An int argument is widened without loss, so
// ATOMIC64_INIT(-1) gives a counter of -1 in all 64 bits, and a value such as 1LL << 40, which
// ATOMIC_INIT would refuse, is accepted here. As there, the value is written without an atomic
// store, before the object is shared.
#define ATOMIC64_INIT(i)                                                                           \
    {                                                                                              \
        (i)                                                                                        \
    }
// Forwards to the 64-bit form because atomic_long_t is that very type, so ATOMIC_LONG_INIT(5) ends
// up as { (5) }. If the typedef were ever pointed at another type, this macro and the atomic_long
// line that generates its functions would have to change with it.
#define ATOMIC_LONG_INIT(i) ATOMIC64_INIT(i)

// Value and pointer order varies: add, sub, or and and take the value first, while set, xchg,
// cmpxchg and the unless forms take the pointer first. The compare-and-exchange built-in writes
// the current value into its expected argument when it fails. That is why cmpxchg can return old
// either way: with counter 5, cmpxchg(v, 3, 9) returns 5 and stores nothing, and cmpxchg(v, 5, 9)
// returns 5 and stores 9. It is also why the loops need no second read: c is already fresh, and
// the condition is tested again before each retry.
#define VSK_DEFINE_ATOMIC_OPS(pfx, type, T)                                                        \
    static inline T pfx##_read(const type *v)                                                      \
    {                                                                                              \
        return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);                                     \
    }                                                                                              \
    static inline void pfx##_set(type *v, T i)                                                     \
    {                                                                                              \
        __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);                                        \
    }                                                                                              \
    static inline void pfx##_add(T i, type *v)                                                     \
    {                                                                                              \
        __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED);                                      \
    }                                                                                              \
    static inline void pfx##_sub(T i, type *v)                                                     \
    {                                                                                              \
        __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED);                                      \
    }                                                                                              \
    static inline void pfx##_inc(type *v)                                                          \
    {                                                                                              \
        pfx##_add(1, v);                                                                           \
    }                                                                                              \
    static inline void pfx##_dec(type *v)                                                          \
    {                                                                                              \
        pfx##_sub(1, v);                                                                           \
    }                                                                                              \
    static inline T pfx##_add_return(T i, type *v)                                                 \
    {                                                                                              \
        return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T pfx##_sub_return(T i, type *v)                                                 \
    {                                                                                              \
        return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T pfx##_inc_return(type *v)                                                      \
    {                                                                                              \
        return pfx##_add_return(1, v);                                                             \
    }                                                                                              \
    static inline T pfx##_dec_return(type *v)                                                      \
    {                                                                                              \
        return pfx##_sub_return(1, v);                                                             \
    }                                                                                              \
    static inline T pfx##_fetch_add(T i, type *v)                                                  \
    {                                                                                              \
        return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T pfx##_fetch_sub(T i, type *v)                                                  \
    {                                                                                              \
        return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline T pfx##_fetch_or(T i, type *v)                                                   \
    {                                                                                              \
        return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST);                                \
    }                                                                                              \
    static inline T pfx##_fetch_and(T i, type *v)                                                  \
    {                                                                                              \
        return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    static inline void pfx##_or(T i, type *v)                                                      \
    {                                                                                              \
        __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED);                                       \
    }                                                                                              \
    static inline void pfx##_and(T i, type *v)                                                     \
    {                                                                                              \
        __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED);                                      \
    }                                                                                              \
    static inline bool pfx##_dec_and_test(type *v)                                                 \
    {                                                                                              \
        return pfx##_sub_return(1, v) == 0;                                                        \
    }                                                                                              \
    static inline bool pfx##_inc_and_test(type *v)                                                 \
    {                                                                                              \
        return pfx##_add_return(1, v) == 0;                                                        \
    }                                                                                              \
    static inline bool pfx##_sub_and_test(T i, type *v)                                            \
    {                                                                                              \
        return pfx##_sub_return(i, v) == 0;                                                        \
    }                                                                                              \
    static inline bool pfx##_add_negative(T i, type *v)                                            \
    {                                                                                              \
        return pfx##_add_return(i, v) < 0;                                                         \
    }                                                                                              \
    static inline T pfx##_xchg(type *v, T i)                                                       \
    {                                                                                              \
        return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);                              \
    }                                                                                              \
    /* Returns the old value; the store happened when it equals old. */                            \
    static inline T pfx##_cmpxchg(type *v, T old, T i)                                             \
    {                                                                                              \
        __atomic_compare_exchange_n(&v->counter, &old, i, false, __ATOMIC_SEQ_CST,                 \
                                    __ATOMIC_SEQ_CST);                                             \
        return old;                                                                                \
    }                                                                                              \
    /* Adds a unless the value is u; returns the value before. */                                  \
    static inline T pfx##_fetch_add_unless(type *v, T a, T u)                                      \
    {                                                                                              \
        T c = pfx##_read(v);                                                                       \
        while (c != u && !__atomic_compare_exchange_n(&v->counter, &c, c + a, false,               \
                                                      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {       \
        }                                                                                          \
        return c;                                                                                  \
    }                                                                                              \
    static inline bool pfx##_add_unless(type *v, T a, T u)                                         \
    {                                                                                              \
        return pfx##_fetch_add_unless(v, a, u) != u;                                               \
    }                                                                                              \
    static inline bool pfx##_inc_not_zero(type *v)                                                 \
    {                                                                                              \
        return pfx##_add_unless(v, 1, 0);                                                          \
    }                                                                                              \
    /* Decrements unless that would go below zero; returns the new value (negative: none). */      \
    static inline T pfx##_dec_if_positive(type *v)                                                 \
    {                                                                                              \
        T c = pfx##_read(v);                                                                       \
        for (;;) {                                                                                 \
            T dec = c - 1;                                                                         \
            if (dec < 0)                                                                           \
                return dec;                                                                        \
            if (__atomic_compare_exchange_n(&v->counter, &c, dec, false, __ATOMIC_SEQ_CST,         \
                                            __ATOMIC_RELAXED))                                     \
                return dec;                                                                        \
        }                                                                                          \
    }

// T fixes the width of arguments and results: atomic_add takes an int, so 1LL << 32 is cut to 0
// before the addition, while atomic64_add keeps it. dec_and_test is true for the one caller that
// takes the counter from 1 to 0, which suits dropping a last reference; inc_and_test is true when
// -1 becomes 0. inc_not_zero refuses a counter already at 0, so a finished object is not revived.
// dec_if_positive turns 1 into 0 and returns 0, but at 0 returns -1 and stores nothing. A refused
// change has done only relaxed reads, so it orders nothing.
VSK_DEFINE_ATOMIC_OPS(atomic, atomic_t, int)
VSK_DEFINE_ATOMIC_OPS(atomic64, atomic64_t, s64)
VSK_DEFINE_ATOMIC_OPS(atomic_long, atomic_long_t, s64)

#undef VSK_DEFINE_ATOMIC_OPS

// Plain-word exchanges (the kernel's xchg/cmpxchg on any integer or pointer lvalue).
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, old, v)                                                                       \
    ([&]() {                                                                                       \
        __typeof__(*(ptr)) __vsk_old = (old);                                                      \
        __atomic_compare_exchange_n((ptr), &__vsk_old, (v), false, __ATOMIC_SEQ_CST,               \
                                    __ATOMIC_SEQ_CST);                                             \
        return __vsk_old;                                                                          \
    }())
