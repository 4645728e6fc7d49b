// The kernel's everyday helpers: limits, min/max, container_of, rounding, might_sleep.
#pragma once

// The system's user-space linux/kernel.h (sys/sysinfo.h includes it by that name).
#include_next <linux/kernel.h>

#include <climits>
#include <cstdio>
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/bug.h>
#include <linux/printk.h>
#include <linux/threads.h>
#include <linux/log2.h>

#define U8_MAX ((u8)~0U)
#define S8_MAX ((s8)(U8_MAX >> 1))
#define U16_MAX ((u16)~0U)
#define S16_MAX ((s16)(U16_MAX >> 1))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define U64_MAX ((u64)~0ULL)
#define S64_MAX ((s64)(U64_MAX >> 1))
#define S64_MIN ((s64)(-S64_MAX - 1))

#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))

// container_of: the enclosing object of a member.
#define container_of(ptr, type, member) ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

// min/max compare values of the same type, as the kernel's do (mixing types is a compile
// error instead of a silent conversion). They are functions, not macros, so that the
// standard library's min/max members stay usable next to them.
template <class T> static inline constexpr T min(T a, T b)
{
    return a < b ? a : b;
}
template <class T> static inline constexpr T max(T a, T b)
{
    return a > b ? a : b;
}
template <class T> static inline constexpr T clamp(T val, T lo, T hi)
{
    return val < lo ? lo : (val > hi ? hi : val);
}
template <class T> static inline void swap(T &a, T &b)
{
    T tmp = a;
    a = b;
    b = tmp;
}
#define min_t(type, x, y) min<type>((type)(x), (type)(y))
#define max_t(type, x, y) max<type>((type)(x), (type)(y))
#define min3(x, y, z) min(min(x, y), z)
#define max3(x, y, z) max(max(x, y), z)
#define clamp_t(type, val, lo, hi) clamp<type>((type)(val), (type)(lo), (type)(hi))

#define DIV_ROUND_UP(n, d) (((n) + (d)-1) / (d))
#define DIV_ROUND_UP_ULL(n, d) ((unsigned long long)DIV_ROUND_UP((unsigned long long)(n), (d)))
#ifdef roundup // the host's <sys/param.h> has one of the same meaning
#undef roundup
#endif
#define roundup(x, y) ((((x) + ((y)-1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a)-1)) & ~((__typeof__(x))(a)-1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a)-1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a)-1)) == 0)
#define round_up(x, y) ((((x)-1) | ((__typeof__(x))((y)-1))) + 1)
#define round_down(x, y) ((x) & ~((__typeof__(x))((y)-1)))

// do_div(n, base): divides the 64-bit lvalue n in place and yields the remainder.
#define do_div(n, base)                                                                            \
    ([&]() -> u32 {                                                                                \
        u32 __vsk_rem = (u32)((u64)(n) % (u32)(base));                                             \
        (n) = (u64)(n) / (u32)(base);                                                              \
        return __vsk_rem;                                                                          \
    }())

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    return dividend / divisor;
}
static inline s64 div_s64(s64 dividend, s32 divisor)
{
    return dividend / divisor;
}
static inline u64 div64_u64(u64 dividend, u64 divisor)
{
    return dividend / divisor;
}
static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = (u32)(dividend % divisor);
    return dividend / divisor;
}

// The formatting helpers: snprintf/sprintf come from the C library with the same meaning;
// scnprintf returns what was actually written.
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);

// might_sleep(): called by every primitive that may sleep. In checked builds, calling it in
// atomic context (spin lock held, interrupts disabled, preemption disabled, a block
// completion running) reports what is held and where, then aborts (host/checks.h).
void vsk_might_sleep(const char *file, int line);
#if defined(VSK_CHECKED) && VSK_CHECKED
#define might_sleep() vsk_might_sleep(__FILE__, __LINE__)
#else
#define might_sleep()                                                                              \
    do {                                                                                           \
    } while (0)
#endif
#define might_sleep_if(cond)                                                                       \
    do {                                                                                           \
        if (cond)                                                                                  \
            might_sleep();                                                                         \
    } while (0)

#define lower_32_bits(n) ((u32)(n))
#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))

#define typecheck(type, x) (sizeof(x) == sizeof(type))

// Transfer directions shared by bios, files and iov_iter.
#ifndef READ
#define READ 0
#endif
#ifndef WRITE
#define WRITE 1
#endif
