// Unit chunk: the backing store's two indexes.
//
// sp_bitmap: a bit array over a large, fixed range of bit numbers (one bit per block of the
// original device) whose memory is spent only where bits are set. The bits live in single
// 4096-byte pages, 32768 bits to a page; a page is installed when the first bit in its range
// is set and given back when its last set bit is cleared. Each session keeps three of them
// (copying, cowed, reading).
//
// extent_map: an insert-only ordered map from chunk number to backing-file slot, a red-black
// tree whose nodes come from the module-wide cache extent_node_slab.
//
// Both are used from process context and from block-completion context: every operation takes
// its spin lock with local interrupts saved and disabled and never sleeps while holding it.
//
// Allocation: bitmap pages are had with GFP_ATOMIC | __GFP_NOWARN (a set may run in
// completion context, and its failure is reported by its own line only), always with the
// bitmap's lock released; they are freed with __free_pages after the lock is released. The
// bitmap record and table, the map record and the map's nodes are sleeping GFP_KERNEL
// allocations: they are made at session set-up and by the I/O thread, never in completion
// context. Every bitmap lock shares one lock class, as does every map lock; neither is ever
// held while another lock is taken.
#pragma once

#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/rbtree.h>

struct page;
struct kmem_cache;

// Bits per bitmap page: 4096 bytes x 8.
#define SPBM_BITS_PER_PAGE 32768U

// Bit b lies in page b / div, byte (b % div) / 8, bit (b % div) % 8 counted from the least
// significant bit. A page present in pt carries the number of its set bits in its descriptor's
// private word (set_page_private/page_private); it is present exactly while that count is >= 1.
struct sp_bitmap {
    // Guards pt, cache, the bytes of every bitmap page and every page's count. Always taken
    // with spin_lock_irqsave; nothing is allocated or freed while it is held.
    spinlock_t lock;
    struct page **pt;   // pages entries; null where no bit of the range is set
    struct page *cache; // at most one spare page (count 0) kept for the next set
    u32 pages;          // entries in pt: bits / 32768 + 1
    u32 div;            // always SPBM_BITS_PER_PAGE
    u64 bits;           // valid bit numbers are 0 .. bits - 1; never changes after creation
};

// Creates a bitmap of bits bits, all clear, no page allocated (sleeping allocation; call from
// process context). The table has bits / 32768 + 1 entries: one more than needed when bits is
// a multiple of 32768, and one for bits = 0 (where every bit number is out of range).
// Returns 0 and stores the bitmap through _spbm; returns 1 when memory runs out or when the
// table size does not fit the 32-bit entry count (bits >= (2^32 - 1) * 32768), storing
// nothing and logging nothing. Refusing the oversized range keeps every in-range bit inside
// the table instead of wrapping the count. The table is one kmalloc of 8 bytes per entry, so
// it is bounded by the allocator's largest object as well (4 MiB: about 1.7 * 10^10 bits).
int init_spbm(struct sp_bitmap **_spbm, u64 bits);

// Frees every page, the spare page, the table and the record. Takes no lock: call only when
// no other operation on the bitmap can run. A null spbm is ignored.
void free_spbm(struct sp_bitmap *spbm);

// Sets bit. 1: the bit is set afterwards (whether or not it was before). 0: no spare page
// could be had ("SET BIT ALLOC PAGE FAILURE"; a set always secures a spare page first, even
// when the bit's page exists) or a page could not be addressed; the bitmap is as before.
// -1: bit >= bits ("SET BIT OUT OF RANGE %llu >=  %llu"). Any context; never sleeps. The spare
// is secured before the range test, so an out-of-range set while no page can be had gives 0
// with the allocation line; a spare secured for an out-of-range set is kept for the next one.
int spbm_set_bit(struct sp_bitmap *spbm, u64 bit);

// Clears bit. 1: the bit is clear afterwards (also when its page is absent; nothing is
// allocated). 0: the page could not be addressed. -1: bit >= bits. Any context.
int spbm_unset_bit(struct sp_bitmap *spbm, u64 bit);

// 1: bit is set; 0: clear (also for every bit of an absent page, and when the page cannot be
// addressed, "FAILED TO GET PAGE PTR!"); -1: bit >= bits. Callers count any nonzero result as
// a set bit. Any context.
int spbm_check_bit(struct sp_bitmap *spbm, u64 bit);

// 1 when bit is set, read without the lock; 0 when it is clear or its page cannot be
// addressed ("FAILED TO GET PAGE PTR!"); -1 when bit >= bits ("SET BIT OUT OF RANGE %llu >=
// %llu"), as spbm_check_bit answers, so that a caller counting any nonzero result as set
// reads the same from both looks. Only for a bitmap
// whose bits are never cleared while it may be called, and which is not freed meanwhile: a 1
// is then final, and a 0 may be stale (a set racing with it), so a caller that needs a clear
// answer asks spbm_check_bit. A page enters the table only once zeroed, with release, so a
// present page never shows bits that were not set. Any context.
int spbm_bit_is_set_lockless(struct sp_bitmap *spbm, u64 bit);

// Runs of bits, one lock section per bitmap page they cross. bits >= bits count as set for
// spbm_find_set and spbm_find_set_lockless, so a run never reaches past the range.
// The first set bit in [from, to), or to when none is. Any context.
u64 spbm_find_set(struct sp_bitmap *spbm, u64 from, u64 to);
// As spbm_find_set without the lock, with spbm_bit_is_set_lockless's rules: only for a bitmap
// whose bits are never cleared meanwhile; an answer past a bit being set may be stale.
u64 spbm_find_set_lockless(struct sp_bitmap *spbm, u64 from, u64 to);
// Sets [from, from + n): the number of bits set from from on, n unless a spare page could not
// be had ("SET BIT ALLOC PAGE FAILURE") or a bit is out of range; the bits past the first
// failure are untouched. Any context; never sleeps.
u64 spbm_set_range(struct sp_bitmap *spbm, u64 from, u64 n);
// Clears [from, from + n) (bits out of range are passed over). Any context.
void spbm_unset_range(struct sp_bitmap *spbm, u64 from, u64 n);

// spbm_set_bit (set = 1) and spbm_unset_bit (set = 0): takes lock and manages the spare page.
int _spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit);

// The work of a set or clear; lock must be held. _page is the caller's spare-page slot: a set
// that must install a page takes it from there (a set with an empty slot whose page is absent
// fails with 0 and logs "SET BIT HAD ERROR!"); a clear that empties a page while a spare is
// already held hands the page back there, for the caller to free once the lock is released.
// When a freshly installed page cannot be addressed it goes back into the slot, so that no
// page is left in the table with a count of 0.
int __spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, struct page **_page);

// extent_map: chunk number -> slot number. Entries are only added; none is changed or removed
// until free_extent_map. Returned node pointers and their value stay valid until then.
struct extent_map {
    // Guards root during insert and search; taken with spin_lock_irqsave. Node allocation and
    // freeing happen outside it.
    spinlock_t lock;
    struct rb_root root;
};

struct extent_node {
    struct rb_node node;
    u64 key;   // chunk number, unique within a map; tree ordered by unsigned key
    u64 value; // slot number in the backing file
};

// The cache every extent_node comes from: "j4_extent_node", SLAB_RECLAIM_ACCOUNT. Exists
// from module load (extent_init_slabs) to unload (extent_destory_slabs); every map must be
// freed before it goes.
extern struct kmem_cache *extent_node_slab;

// 1 when extent_node_slab was created; 0 after logging "Failed to create extent_node slab!".
// Module load only. May sleep.
int extent_init_slabs(void);
// Destroys extent_node_slab if it exists and forgets it; a second call does nothing. Module
// load failure or unload only. May sleep.
void extent_destory_slabs(void);

// 1 and the new empty map stored through _em; 0 when memory runs out (nothing stored, nothing
// logged). May sleep (GFP_KERNEL allocation).
int init_extent_map(struct extent_map **_em);
// Gives every node back to the cache and frees the record. No lock: call only when nobody
// else can reach the map. A null em is ignored.
void free_extent_map(struct extent_map *em);

// Adds key -> value (node from the cache, sleeping allocation). Returns the new node; null
// when no node could be had (logs "Failed to allocate extent size: %ld") or when key is
// already present (silent; the existing node and its value stay).
struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value);
// The node with key, or null.
struct extent_node *extent_search(struct extent_map *em, u64 key);
// 1 when en was linked in; 0 when a node with its key is present (en is left unlinked).
int extent_insert(struct extent_map *em, struct extent_node *en);
// As extent_insert and extent_search, on a bare root; the caller holds the map's lock.
int _extent_insert(struct rb_root *root, struct extent_node *en);
struct extent_node *_extent_search(struct rb_root *root, u64 key);
