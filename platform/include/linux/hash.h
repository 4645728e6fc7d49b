// Multiplicative (golden-ratio) hashing: the top bits of val * GOLDEN_RATIO.
#pragma once

#include <linux/types.h>

#define GOLDEN_RATIO_32 0x61C88647U
#define GOLDEN_RATIO_64 0x61C8864680B583EBULL

static inline u32 __hash_32(u32 val)
{
    return val * GOLDEN_RATIO_32;
}

static inline u32 hash_32(u32 val, unsigned int bits)
{
    // Upper bits are the best mixed.
    return __hash_32(val) >> (32 - bits);
}

static inline u32 hash_64(u64 val, unsigned int bits)
{
    return (u32)((val * GOLDEN_RATIO_64) >> (64 - bits));
}

static inline u32 hash_ptr(const void *ptr, unsigned int bits)
{
    return hash_64((unsigned long)ptr, bits);
}

#define hash_long(val, bits) hash_64((val), (bits))
