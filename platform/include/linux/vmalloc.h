// Virtually contiguous allocations (accounting kinds "vmalloc" and "vmalloc.bytes",
// fault-injection kind "vmalloc"). They may sleep.
#pragma once

#include <linux/types.h>

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
void *kvmalloc(size_t size, unsigned int flags);
void *kvzalloc(size_t size, unsigned int flags);
void kvfree(const void *addr);
