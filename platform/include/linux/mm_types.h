// struct page: one 4096-byte page of the stand-in's page allocator.
#pragma once

#include <linux/types.h>
#include <linux/atomic.h>

struct address_space;

struct page {
    unsigned long flags;
    // The owner's private word (`private` is a C++ keyword): use page_private().
    unsigned long private_;
    struct address_space *mapping;
    pgoff_t index;
    struct list_head lru;
    atomic_t _refcount;
    void *virtual_;         // page_address()
    unsigned int vsk_order; // order of the allocation this head page began (stand-in)
    unsigned int vsk_magic;
    // The stand-in's leak check: where the allocation was made, and its sequence number
    // (0 while the page is free).
    const char *vsk_file;
    int vsk_line;
    u64 vsk_seq;
};
