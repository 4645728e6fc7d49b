// Sleeping and busy delays on the scaled clock. msleep sleeps uninterruptibly (it may
// sleep, so it is reported in atomic context); udelay/ndelay/mdelay busy-wait and may be
// used anywhere.
#pragma once

#include <linux/types.h>

void vsk_msleep(unsigned int msecs, const char *file, int line);
unsigned long vsk_msleep_interruptible(unsigned int msecs, const char *file, int line);
void vsk_usleep_range(unsigned long min, unsigned long max, const char *file, int line);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);

#define msleep(ms) vsk_msleep((ms), __FILE__, __LINE__)
// Returns the milliseconds left when a signal ended the sleep early, else 0.
#define msleep_interruptible(ms) vsk_msleep_interruptible((ms), __FILE__, __LINE__)
#define ssleep(s) vsk_msleep((s)*1000U, __FILE__, __LINE__)
#define usleep_range(min, max) vsk_usleep_range((min), (max), __FILE__, __LINE__)
