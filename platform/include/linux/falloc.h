// fallocate() mode bits. The C library's <fcntl.h> reaches this header by name, so it takes
// the system's definitions first (the kernel's values); the fallbacks only fill gaps.
#ifndef VSK_LINUX_FALLOC_H
#define VSK_LINUX_FALLOC_H

#if __has_include_next(<linux/falloc.h>)
#include_next <linux/falloc.h>
#endif

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01 // do not change the file size
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02 // deallocate the range; needs KEEP_SIZE
#endif
#ifndef FALLOC_FL_NO_HIDE_STALE
#define FALLOC_FL_NO_HIDE_STALE 0x04
#endif
#ifndef FALLOC_FL_COLLAPSE_RANGE
#define FALLOC_FL_COLLAPSE_RANGE 0x08
#endif
#ifndef FALLOC_FL_ZERO_RANGE
#define FALLOC_FL_ZERO_RANGE 0x10 // the range reads as zeros afterwards
#endif
#ifndef FALLOC_FL_INSERT_RANGE
#define FALLOC_FL_INSERT_RANGE 0x20
#endif
#ifndef FALLOC_FL_UNSHARE_RANGE
#define FALLOC_FL_UNSHARE_RANGE 0x40
#endif

#endif
