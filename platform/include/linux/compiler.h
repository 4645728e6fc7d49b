// Compiler annotations and the memory-access helpers kernel code uses.
#pragma once

// The standard library's headers come first: some use identifiers the kernel defines as
// macros (__init, for one), and their include guards keep them from being read again later.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <signal.h>

// Address-space and section annotations: empty here, kept so code reads as kernel code.
#define __user
#define __kernel
#define __iomem
#define __force
#define __must_check __attribute__((warn_unused_result))
#define __init
#define __exit
#define __initdata
#define __exitdata
#define __read_mostly
#define __cacheline_aligned __attribute__((aligned(64)))
#define ____cacheline_aligned __attribute__((aligned(64)))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __noreturn __attribute__((noreturn))
#define __acquires(x)
#define __releases(x)
#define __must_hold(x)

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

static inline void barrier()
{
    __asm__ __volatile__("" ::: "memory");
}

// READ_ONCE / WRITE_ONCE are relaxed atomic accesses here, so that the thread sanitizer
// sees the same intent the kernel expresses: a racy but deliberate single access.
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (val), __ATOMIC_RELAXED)
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))

// The thread sanitizer does not model fences (and GCC warns that it cannot). Under it a
// barrier is a sequentially consistent read-modify-write of one shared word, which the
// sanitizer does see: it orders every pair of barriers as a pair of fences may, at the cost
// of a shared cache line in that build only.
#if defined(__SANITIZE_THREAD__)
extern unsigned long vsk_tsan_fence_word;
#define vsk_fence_(order) ((void)__atomic_fetch_add(&vsk_tsan_fence_word, 0, __ATOMIC_SEQ_CST))
#else
#define vsk_fence_(order) __atomic_thread_fence(order)
#endif
#define smp_mb() vsk_fence_(__ATOMIC_SEQ_CST)
#define smp_rmb() vsk_fence_(__ATOMIC_ACQUIRE)
#define smp_wmb() vsk_fence_(__ATOMIC_RELEASE)
#define mb() smp_mb()
#define rmb() smp_rmb()
#define wmb() smp_wmb()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)

#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
