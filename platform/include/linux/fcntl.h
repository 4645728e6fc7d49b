// Open flags. The host C library's values are the kernel's (x86-64), so they come from
// <fcntl.h>; only the kernel-internal names it lacks are added here.
#pragma once

#include <fcntl.h>
#include <linux/falloc.h>

#ifndef __O_SYNC
#define __O_SYNC 04000000
#endif
#ifndef O_DSYNC
#define O_DSYNC 010000
#endif
#ifndef O_DIRECT
#define O_DIRECT 040000
#endif
#ifndef O_NOATIME
#define O_NOATIME 01000000
#endif
