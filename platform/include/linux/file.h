// Descriptor-level file helpers (struct file and the reference functions are in fs.h).
#pragma once

#include <linux/fs.h>

// Kernel-side descriptors of the current process: reserve the lowest free number (or
// -EMFILE), install a file in it (taking over the caller's reference), or give an unused
// one back.
int get_unused_fd_flags(unsigned flags);
void fd_install(unsigned int fd, struct file *file);
void put_unused_fd(unsigned int fd);
