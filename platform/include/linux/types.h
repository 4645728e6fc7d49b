// Kernel scalar types and the few small structs the whole kernel shares.
#pragma once

// The system's own user-space linux/types.h first (__u8 .. __u64, __le16, ...): system
// headers include <linux/types.h> by that name and reach this file, and they need those.
#include_next <linux/types.h>
#include <cstddef>
#include <cstdint>
// The host's own headers that name dev_t and loff_t come first, so that the kernel's
// narrower types below (macros over vsk_dev_t / vsk_loff_t) do not clash with them. A file
// that needs another host header naming dev_t (libblkid's, say) includes it before any
// linux/ header.
#include <sys/types.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

// The kernel's fixed-size types (u64 is unsigned long long, as on x86-64: print with %llu).
typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

// sector_t: 512-byte sectors (64-bit, as on x86-64 with large block devices).
typedef u64 sector_t;
// dev_t: 12-bit major, 20-bit minor (linux/kdev_t.h).
typedef u32 vsk_dev_t;
#define dev_t vsk_dev_t
typedef long long vsk_loff_t;
#define loff_t vsk_loff_t
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef unsigned short umode_t;
typedef u64 phys_addr_t;
typedef unsigned long pgoff_t;

#ifndef __cplusplus
typedef _Bool bool;
#endif

struct list_head {
    struct list_head *next, *prev;
};

struct hlist_head {
    struct hlist_node *first;
};

struct hlist_node {
    struct hlist_node *next, **pprev;
};
