// fallocate() mode bits. Plain defines only: the C library's <fcntl.h> includes this header
// too, so it must stand on its own and carry the kernel's values unchanged.
#ifndef VSK_LINUX_FALLOC_H
#define VSK_LINUX_FALLOC_H

#define FALLOC_FL_KEEP_SIZE 0x01      // do not change the file size
#define FALLOC_FL_PUNCH_HOLE 0x02     // deallocate the range; needs KEEP_SIZE
#define FALLOC_FL_NO_HIDE_STALE 0x04  // reserved
#define FALLOC_FL_COLLAPSE_RANGE 0x08 // not supported by the stand-in's files
#define FALLOC_FL_ZERO_RANGE 0x10     // the range reads as zeros afterwards
#define FALLOC_FL_INSERT_RANGE 0x20   // not supported by the stand-in's files
#define FALLOC_FL_UNSHARE_RANGE 0x40  // not supported by the stand-in's files

#endif
