// Bit operations on arrays of unsigned long. set_bit/clear_bit/test_and_* are atomic;
// the __ forms are not, as in the kernel.
#pragma once

#include <linux/types.h>
#include <linux/compiler.h>

// Treats an array of unsigned long as one long row of bits: BIT_WORD picks the element, BIT_MASK
// the bit inside it, and the set, clear, change and test functions combine the two. Bit 70, for
// example, is bit 6 of element 1. Nothing checks the bit number, so it must be non-negative and
// inside the caller's array. The remaining helpers find or count bits in a single word, or search
// a bitmap whose size is given in bits.
#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
#define BITS_PER_BYTE 8
#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
// Rounds up: 64 bits need 1 long, 65 need 2, and 0 gives 0.
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
// Bits l to h inclusive, with l <= h <= 63: GENMASK(7, 4) is ...FFF0 & 0xFF = 0xF0.
#define GENMASK(h, l) (((~0UL) - (1UL << (l)) + 1) & (~0UL >> (BITS_PER_LONG - 1 - (h))))
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]

static inline void set_bit(long nr, volatile unsigned long *addr)
{
    // Relaxed, so it does not order surrounding memory accesses; use a test_and_ form where that
    // matters.
    __atomic_fetch_or((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_and((unsigned long *)addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline void change_bit(long nr, volatile unsigned long *addr)
{
    __atomic_fetch_xor((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

// Returns the bit's previous state. When several threads race to set a clear bit, exactly one gets
// 0, provided nobody clears it meanwhile.
static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
    unsigned long old =
        __atomic_fetch_or((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
    return (old & BIT_MASK(nr)) != 0;
}

static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    unsigned long old =
        __atomic_fetch_and((unsigned long *)addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
    return (old & BIT_MASK(nr)) != 0;
}

static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
    unsigned long old =
        __atomic_fetch_xor((unsigned long *)addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
    return (old & BIT_MASK(nr)) != 0;
}

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
    unsigned long w = __atomic_load_n((const unsigned long *)addr + BIT_WORD(nr), __ATOMIC_RELAXED);
    return (w & BIT_MASK(nr)) != 0;
}

// A separate read and write of the whole word: a concurrent change to even a different bit of that
// word can be lost, so callers need exclusion.
static inline void __set_bit(long nr, volatile unsigned long *addr)
{
    ((unsigned long *)addr)[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
    ((unsigned long *)addr)[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}

static inline int __test_and_set_bit(long nr, volatile unsigned long *addr)
{
    unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
    unsigned long old = *p;
    *p = old | BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}

static inline int __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
    unsigned long *p = (unsigned long *)addr + BIT_WORD(nr);
    unsigned long old = *p;
    *p = old & ~BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}

// Index of the lowest set bit; undefined for 0 (as in the kernel).
static inline unsigned long __ffs(unsigned long word)
{
    return (unsigned long)__builtin_ctzl(word);
}

// Index of the lowest clear bit; undefined for ~0.
static inline unsigned long ffz(unsigned long word)
{
    return __ffs(~word);
}

// Index of the highest set bit; undefined for 0.
static inline unsigned long __fls(unsigned long word)
{
    return (unsigned long)(BITS_PER_LONG - 1 - __builtin_clzl(word));
}

// One-based index of the highest set bit; 0 for 0.
static inline int fls(unsigned int x)
{
    // The zero test is needed because __builtin_clz is undefined for 0. fls(1) is 1 and fls(0x10)
    // is 5, where __fls gives 4.
    return x ? 32 - __builtin_clz(x) : 0;
}

static inline int fls64(u64 x)
{
    return x ? 64 - __builtin_clzll(x) : 0;
}

static inline unsigned int hweight32(unsigned int w)
{
    return (unsigned int)__builtin_popcount(w);
}

static inline unsigned long hweight64(u64 w)
{
    return (unsigned long)__builtin_popcountll(w);
}

#define hweight_long(w) hweight64(w)

// Searches return size when no bit is found.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);

// The search resumes at bit + 1, so the body may clear the current bit. The arguments are
// evaluated repeatedly, and bit equals size after a full walk.
#define for_each_set_bit(bit, addr, size)                                                          \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);                                   \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                                        \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);                              \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
