// General allocation (kmalloc family) and object caches (kmem_cache).
//
// kmalloc: fault-injection kind "kmalloc", accounting kinds "kmalloc" (objects) and
// "kmalloc.bytes". A request above KMALLOC_MAX_SIZE (4 MiB) fails with NULL (and a
// one-time warning unless __GFP_NOWARN), as the kernel's does. kfree(NULL) is a no-op;
// freeing anything that kmalloc did not return is reported as a bug.
//
// Caches: fault-injection kind "cache:<name>", accounting kind "cache:<name>" (live
// objects); creating a cache can be failed with kind "kmem_cache_create". kmem_cache_destroy with
// objects still alive logs the kernel's "kmem_cache_destroy <name>: Slab cache still has objects"
// error and a warning, and leaves the objects counted so the leak check names them.
#pragma once

#include <linux/types.h>
#include <linux/gfp.h>
#include <linux/string.h>

#define KMALLOC_SHIFT_MAX 22
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_MAX)
#define KMALLOC_MAX_CACHE_SIZE (1UL << 13)
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

typedef unsigned long slab_flags_t;

#define SLAB_CONSISTENCY_CHECKS 0x00000100UL
#define SLAB_RED_ZONE 0x00000400UL
#define SLAB_POISON 0x00000800UL
#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_CACHE_DMA 0x00004000UL
#define SLAB_STORE_USER 0x00010000UL
#define SLAB_PANIC 0x00040000UL
#define SLAB_TYPESAFE_BY_RCU 0x00080000UL
#define SLAB_MEM_SPREAD 0x00100000UL
#define SLAB_TRACE 0x00200000UL
#define SLAB_NOLEAKTRACE 0x00800000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_ACCOUNT 0x04000000UL
#define SLAB_TEMPORARY SLAB_RECLAIM_ACCOUNT

// The allocation entry points take the caller's file:line, for reports and for the leak
// check's list of live objects; the kernel's names are macros over them.
void *vsk_kmalloc(size_t size, gfp_t flags, const char *file, int line);
void *vsk_krealloc(const void *p, size_t new_size, gfp_t flags, const char *file, int line);
void kfree(const void *p);
void kzfree(const void *p);
size_t ksize(const void *p);
#define kmalloc(size, flags) vsk_kmalloc((size), (flags), __FILE__, __LINE__)
#define kzalloc(size, flags) vsk_kmalloc((size), (flags) | __GFP_ZERO, __FILE__, __LINE__)
// n * size overflowing fails (NULL), as in the kernel.
void *vsk_kmalloc_array(size_t n, size_t size, gfp_t flags, const char *file, int line);
#define kmalloc_array(n, size, flags) vsk_kmalloc_array((n), (size), (flags), __FILE__, __LINE__)
#define kcalloc(n, size, flags)                                                                    \
    vsk_kmalloc_array((n), (size), (flags) | __GFP_ZERO, __FILE__, __LINE__)
#define krealloc(p, new_size, flags) vsk_krealloc((p), (new_size), (flags), __FILE__, __LINE__)
#define kmalloc_node(size, flags, node) kmalloc(size, flags)
#define kzalloc_node(size, flags, node) kzalloc(size, flags)

struct kmem_cache;

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     slab_flags_t flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *vsk_kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, const char *file, int line);
#define kmem_cache_alloc(s, flags) vsk_kmem_cache_alloc((s), (flags), __FILE__, __LINE__)
#define kmem_cache_zalloc(s, flags)                                                                \
    vsk_kmem_cache_alloc((s), (flags) | __GFP_ZERO, __FILE__, __LINE__)
void kmem_cache_free(struct kmem_cache *s, void *objp);
unsigned int kmem_cache_size(struct kmem_cache *s);
const char *kmem_cache_name(struct kmem_cache *s);
#define kmem_cache_alloc_node(s, flags, node) kmem_cache_alloc(s, flags)
#define KMEM_CACHE(__struct, __flags)                                                              \
    kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), \
                      NULL)
