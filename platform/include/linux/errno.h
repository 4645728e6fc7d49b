// The kernel's error numbers (x86-64 values), returned negated by kernel functions.
#pragma once

// The system's user-space errno numbers are the kernel's own (the C library's errno.h
// includes <linux/errno.h> by that name and reaches this file); only the kernel-internal
// ones are added here.
#include_next <linux/errno.h>

#ifndef ENOTSUPP
#define ENOTSUPP 524
#endif

// Kernel-internal: never seen by user space.
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
#define ERESTART_RESTARTBLOCK 516
