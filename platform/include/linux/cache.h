/*
 * Defines cache line size constants from one shift.
 */
#pragma once

#define L1_CACHE_SHIFT 6
/* 1 << 6 gives 64 bytes. */
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)
#define SMP_CACHE_BYTES L1_CACHE_BYTES
#include <linux/compiler.h>
