// Integer base-2 logarithms and powers of two.
#pragma once

#include <linux/types.h>

static inline constexpr int vsk_ilog2(u64 n)
{
    // __builtin_clzll is undefined for 0, so 0 yields -1; 10 gives 63 - 60 = 3.
    return n == 0 ? -1 : 63 - __builtin_clzll(n);
}
#define ilog2(n) vsk_ilog2((u64)(n))

static inline constexpr bool is_power_of_2(unsigned long n)
{
    return n != 0 && (n & (n - 1)) == 0;
}

static inline constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
    // Subtracting 1 first keeps exact powers unchanged: 8 stays 8, while 9 becomes 16.
    return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}

static inline constexpr unsigned long rounddown_pow_of_two(unsigned long n)
{
    return n == 0 ? 0 : 1UL << (63 - __builtin_clzl(n));
}

static inline constexpr int order_base_2(unsigned long n)
{
    // Rounds up where vsk_ilog2 rounds down: 8 gives 3, 9 gives 4.
    return n <= 1 ? 0 : vsk_ilog2(n - 1) + 1;
}
