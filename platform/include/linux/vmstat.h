// Per-node page statistics (one node). Tests read them with global_node_page_state or
// host::node_page_state; NR_FILE_DIRTY is also leak-checked (host/account.h kind
// "vmstat:NR_FILE_DIRTY"), so every raise must be matched by a lowering.
#pragma once

#include <linux/types.h>

struct page;

enum node_stat_item {
    NR_LRU_BASE,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_UNSTABLE_NFS,
    NR_VMSCAN_WRITE,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_VM_NODE_STAT_ITEMS
};

void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_node_page_state_delta(enum node_stat_item item, long delta);
unsigned long global_node_page_state(enum node_stat_item item);
