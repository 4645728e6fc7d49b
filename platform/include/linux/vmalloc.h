// Virtually contiguous allocations (accounting kinds "vmalloc" and "vmalloc.bytes",
// fault-injection kind "vmalloc"). They may sleep.
#pragma once

#include <linux/types.h>

void *vsk_vmalloc(unsigned long size, bool zero, const char *file, int line);
void vfree(const void *addr);
// kvmalloc: kmalloc up to KMALLOC_MAX_SIZE, vmalloc beyond; kvfree frees either.
void *vsk_kvmalloc(size_t size, unsigned int flags, const char *file, int line);
void kvfree(const void *addr);
#define vmalloc(size) vsk_vmalloc((size), false, __FILE__, __LINE__)
#define vzalloc(size) vsk_vmalloc((size), true, __FILE__, __LINE__)
#define kvmalloc(size, flags) vsk_kvmalloc((size), (flags), __FILE__, __LINE__)
#define kvzalloc(size, flags) vsk_kvmalloc((size), (flags) | 0x8000u, __FILE__, __LINE__)
