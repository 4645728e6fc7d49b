// BUG and WARN. A BUG is reported (task, file:line) and aborts the program, unless the host
// has switched reports to recording (host/checks.h), in which case it is recorded and the
// caller carries on. A WARN logs a warning record "WARNING: at <file>:<line> <function>()"
// and carries on, as in the kernel.
#pragma once

#include <linux/compiler.h>

void vsk_bug(const char *file, int line, const char *func, const char *cond);
void vsk_warn(const char *file, int line, const char *func, const char *cond);

static inline bool vsk_warn_on(bool cond, const char *file, int line, const char *func,
                               const char *text)
{
    if (unlikely(cond))
        vsk_warn(file, line, func, text);
    return cond;
}

static inline bool vsk_warn_on_once(bool cond, bool *warned, const char *file, int line,
                                    const char *func, const char *text)
{
    if (unlikely(cond) && !__atomic_exchange_n(warned, true, __ATOMIC_RELAXED))
        vsk_warn(file, line, func, text);
    return cond;
}

#define BUG() vsk_bug(__FILE__, __LINE__, __func__, "BUG()")
#define BUG_ON(cond)                                                                               \
    do {                                                                                           \
        if (unlikely(cond))                                                                        \
            vsk_bug(__FILE__, __LINE__, __func__, #cond);                                          \
    } while (0)

#define WARN_ON(cond) vsk_warn_on(!!(cond), __FILE__, __LINE__, __func__, #cond)
#define WARN_ON_ONCE(cond)                                                                         \
    ([&]() -> bool {                                                                               \
        static bool __vsk_warned;                                                                  \
        return vsk_warn_on_once(!!(cond), &__vsk_warned, __FILE__, __LINE__, __func__, #cond);     \
    }())
#define WARN(cond, fmt, ...) WARN_ON(cond)

#define BUILD_BUG_ON(cond) static_assert(!(cond), "BUILD_BUG_ON: " #cond)
