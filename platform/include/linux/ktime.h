// Time stamps on the stand-in's scaled clock (host/clock.h): monotonic time starts at the
// platform's start; wall-clock time is the host's wall clock at start plus scaled elapsed.
#pragma once

#include <sys/time.h>
#include <time.h>
#include <linux/types.h>
#include <linux/jiffies.h>

typedef s64 ktime_t;
typedef s64 time64_t;

struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};

ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
u64 ktime_get_ns(void);
u64 ktime_get_real_ns(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
unsigned long get_seconds(void);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_real_ts64(struct timespec64 *ts);
// struct timeval and struct timespec are the C library's (the kernel's layout on x86-64).
void do_gettimeofday(struct timeval *tv);
void getnstimeofday(struct timespec *ts);
void getnstimeofday64(struct timespec64 *ts);
struct timespec current_kernel_time(void);

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
    return secs * NSEC_PER_SEC + (s64)nsecs;
}
#define ktime_sub(a, b) ((a) - (b))
#define ktime_add(a, b) ((a) + (b))
#define ktime_add_ns(kt, nsval) ((kt) + (nsval))
#define ktime_add_ms(kt, msval) ((kt) + (s64)(msval)*NSEC_PER_MSEC)
#define ktime_to_ns(kt) (kt)
#define ns_to_ktime(ns) ((ktime_t)(ns))
#define ms_to_ktime(ms) ((ktime_t)(ms)*NSEC_PER_MSEC)
static inline s64 ktime_to_us(ktime_t kt)
{
    return kt / NSEC_PER_USEC;
}
static inline s64 ktime_to_ms(ktime_t kt)
{
    return kt / NSEC_PER_MSEC;
}
static inline s64 ktime_us_delta(ktime_t later, ktime_t earlier)
{
    return ktime_to_us(later - earlier);
}
static inline s64 ktime_ms_delta(ktime_t later, ktime_t earlier)
{
    return ktime_to_ms(later - earlier);
}
static inline int ktime_compare(ktime_t a, ktime_t b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}
static inline bool ktime_after(ktime_t a, ktime_t b)
{
    return a > b;
}
static inline bool ktime_before(ktime_t a, ktime_t b)
{
    return a < b;
}
