// Unit chunk: the sparse bitmap and the extent map (see chunk.h).
#include "chunk.h"
#include "vsk_log.h"

#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>

struct kmem_cache *extent_node_slab;

// ---------------------------------------------------------------------------------------------
// Sparse bitmap

int init_spbm(struct sp_bitmap **_spbm, u64 bits)
{
    u64 quot = bits / SPBM_BITS_PER_PAGE;
    struct sp_bitmap *spbm;
    u32 pages;

    // The entry count is 32-bit; a range whose table would not fit it would wrap the count
    // and leave in-range bits outside the table.
    if (quot >= U32_MAX)
        return 1;
    // The extra entry covers a partly used last page: 100000 bits give quot 3 and 4 entries, and
    // the highest bit, 99999, falls in page 3.
    pages = (u32)quot + 1;

    spbm = (struct sp_bitmap *)kzalloc(sizeof(*spbm), GFP_KERNEL);
    if (!spbm)
        return 1;
    spbm->pt = (struct page **)kcalloc(pages, sizeof(struct page *), GFP_KERNEL);
    if (!spbm->pt) {
        kfree(spbm);
        return 1;
    }
    spin_lock_init(&spbm->lock);
    spbm->bits = bits;
    spbm->pages = pages;
    spbm->div = SPBM_BITS_PER_PAGE;
    spbm->cache = NULL;
    *_spbm = spbm;
    return 0;
}

void free_spbm(struct sp_bitmap *spbm)
{
    u32 i;

    if (!spbm)
        return;
    for (i = 0; i < spbm->pages; i++) {
        if (spbm->pt[i])
            __free_pages(spbm->pt[i], 0);
    }
    // The spare is never in the table as well, because a page's entry is cleared before it becomes
    // the spare; no page is freed twice.
    if (spbm->cache)
        __free_pages(spbm->cache, 0);
    kfree(spbm->pt);
    kfree(spbm);
}

int __spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit, struct page **_page)
{
    struct page *page;
    bool installed = false;
    u32 pgnr, poff, byte, boff;
    unsigned long count;
    u8 *addr;
    int isset;

    lockdep_assert_held(&spbm->lock);

    if (bit >= spbm->bits) {
        pr_err("ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", (unsigned long long)bit,
               (unsigned long long)spbm->bits);
        return -1;
    }
    pgnr = (u32)(bit / spbm->div);
    poff = (u32)(bit % spbm->div);
    byte = poff / 8;
    boff = poff % 8;

    page = spbm->pt[pgnr];
    if (!page) {
        if (!set)
            return 1;
        if (!*_page) {
            pr_err("ERROR: SET BIT HAD ERROR!\n");
            return 0;
        }
        page = *_page;
        *_page = NULL;
        set_page_private(page, 0);
        installed = true;
    }

    addr = (u8 *)page_address(page);
    if (!addr) {
        pr_err("ERROR: page_address has failed us!\n");
        pr_err("ERROR: SET BIT HAD ERROR!\n");
        // A page about to be installed goes back to the caller's slot, so no page stays in
        // the table with a count of 0 and the bitmap is as before.
        if (installed)
            *_page = page;
        return 0;
    }
    if (installed) {
        // Entered in the table only once zeroed, with release: spbm_bit_is_set_lockless
        // reads the table and the bytes without the lock.
        memset(addr, 0, PAGE_SIZE);
        smp_store_release(&spbm->pt[pgnr], page);
    }

    isset = (addr[byte] >> boff) & 1;
    count = page_private(page);
    if (set) {
        WRITE_ONCE(addr[byte], (u8)(addr[byte] | (1U << boff)));
        if (!isset)
            set_page_private(page, count + 1);
        return 1;
    }

    WRITE_ONCE(addr[byte], (u8)(addr[byte] & ~(1U << boff)));
    if (!isset)
        return 1;
    count--;
    set_page_private(page, count);
    if (count)
        return 1;
    // Last set bit gone: keep the page as the spare, or hand it back for the caller to free
    // once the lock is released.
    WRITE_ONCE(spbm->pt[pgnr], NULL);
    if (!spbm->cache)
        spbm->cache = page;
    else
        *_page = page;
    return 1;
}

// Takes spbm->lock with a spare page secured for a set (the cached one, else one allocated
// without the lock); NULL, with the lock not held, when none could be had. Must not sleep.
static struct page *spbm_lock_with_spare(struct sp_bitmap *spbm, unsigned long *flags)
{
    struct page *spare;

    spin_lock_irqsave(&spbm->lock, *flags);
    spare = spbm->cache;
    spbm->cache = NULL;
    if (spare)
        return spare;
    // Completion context: the page is had without sleeping, and not under the lock.
    spin_unlock_irqrestore(&spbm->lock, *flags);
    spare = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
    if (!spare) {
        pr_err("ERROR: SET BIT ALLOC PAGE FAILURE\n");
        return NULL;
    }
    spin_lock_irqsave(&spbm->lock, *flags);
    return spare;
}

// Keeps a spare left unused as the cache, releases spbm->lock, and frees what the cache
// could not take. Called with spbm->lock held.
static void spbm_unlock_keep_spare(struct sp_bitmap *spbm, unsigned long flags, struct page *spare)
{
    if (!spbm->cache) {
        spbm->cache = spare;
        spare = NULL;
    }
    spin_unlock_irqrestore(&spbm->lock, flags);
    if (spare)
        __free_pages(spare, 0);
}

int _spbm_set_bit(struct sp_bitmap *spbm, int set, u64 bit)
{
    struct page *spare = NULL;
    unsigned long flags;
    int ret;

    if (set) {
        spare = spbm_lock_with_spare(spbm, &flags);
        if (!spare)
            return 0;
    } else {
        spin_lock_irqsave(&spbm->lock, flags);
    }
    ret = __spbm_set_bit(spbm, set, bit, &spare);
    spbm_unlock_keep_spare(spbm, flags, spare);
    return ret;
}

int spbm_set_bit(struct sp_bitmap *spbm, u64 bit)
{
    return _spbm_set_bit(spbm, 1, bit);
}

int spbm_unset_bit(struct sp_bitmap *spbm, u64 bit)
{
    return _spbm_set_bit(spbm, 0, bit);
}

int spbm_check_bit(struct sp_bitmap *spbm, u64 bit)
{
    unsigned long flags;
    struct page *page;
    u32 pgnr, poff;
    u8 *addr;
    int ret = 0;

    // bits never changes after creation, so the range test needs no lock.
    if (bit >= spbm->bits) {
        pr_err("ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", (unsigned long long)bit,
               (unsigned long long)spbm->bits);
        return -1;
    }
    pgnr = (u32)(bit / spbm->div);
    poff = (u32)(bit % spbm->div);

    spin_lock_irqsave(&spbm->lock, flags);
    page = spbm->pt[pgnr];
    if (page) {
        addr = (u8 *)page_address(page);
        if (!addr)
            pr_err("ERROR: FAILED TO GET PAGE PTR!\n");
        else
            ret = (addr[poff / 8] >> (poff % 8)) & 1;
    }
    spin_unlock_irqrestore(&spbm->lock, flags);
    return ret;
}

int spbm_bit_is_set_lockless(struct sp_bitmap *spbm, u64 bit)
{
    struct page *page;
    u32 pgnr, poff;
    u8 *addr;

    // Out of range answers as the locked look does: callers count it as set.
    if (bit >= spbm->bits) {
        pr_err("ERROR: SET BIT OUT OF RANGE %llu >=  %llu\n", (unsigned long long)bit,
               (unsigned long long)spbm->bits);
        return -1;
    }
    pgnr = (u32)(bit / spbm->div);
    poff = (u32)(bit % spbm->div);
    // Pairs with the release that enters a zeroed page in the table.
    page = smp_load_acquire(&spbm->pt[pgnr]);
    if (!page)
        return 0;
    addr = (u8 *)page_address(page);
    if (!addr) {
        pr_err("ERROR: FAILED TO GET PAGE PTR!\n");
        return 0;
    }
    return (READ_ONCE(addr[poff / 8]) >> (poff % 8)) & 1;
}

// The end of the page of bit, clipped to to.
static u64 spbm_page_end(struct sp_bitmap *spbm, u64 bit, u64 to)
{
    u64 end = (bit / spbm->div + 1) * spbm->div;

    return end < to ? end : to;
}

// The first set bit of [from, to) within page's bytes; to when none. Takes no lock: the
// caller holds the bitmap's lock or reads without it (spbm_find_set_lockless). Any context.
static u64 spbm_scan_page(struct sp_bitmap *spbm, const u8 *addr, u64 from, u64 to)
{
    for (u64 bit = from; bit < to; bit++) {
        u32 poff = (u32)(bit % spbm->div);
        u8 byte = READ_ONCE(addr[poff / 8]);

        // Whole clear bytes are passed over at once.
        if (!byte && poff % 8 == 0 && to - bit >= 8) {
            bit += 7;
            continue;
        }
        if ((byte >> (poff % 8)) & 1)
            return bit;
    }
    return to;
}

u64 spbm_find_set(struct sp_bitmap *spbm, u64 from, u64 to)
{
    unsigned long flags;

    if (to > spbm->bits)
        to = from < spbm->bits ? spbm->bits : from;
    while (from < to) {
        u64 end = spbm_page_end(spbm, from, to);
        struct page *page;
        u64 found = end;

        spin_lock_irqsave(&spbm->lock, flags);
        page = spbm->pt[from / spbm->div];
        if (page) {
            const u8 *addr = (const u8 *)page_address(page);

            if (!addr)
                pr_err("ERROR: FAILED TO GET PAGE PTR!\n");
            else
                found = spbm_scan_page(spbm, addr, from, end);
        }
        spin_unlock_irqrestore(&spbm->lock, flags);
        if (found < end)
            return found;
        from = end;
    }
    return to;
}

u64 spbm_find_set_lockless(struct sp_bitmap *spbm, u64 from, u64 to)
{
    if (to > spbm->bits)
        to = from < spbm->bits ? spbm->bits : from;
    while (from < to) {
        u64 end = spbm_page_end(spbm, from, to);
        // Pairs with the release that enters a zeroed page in the table.
        struct page *page = smp_load_acquire(&spbm->pt[from / spbm->div]);

        if (page) {
            const u8 *addr = (const u8 *)page_address(page);
            u64 found;

            if (!addr) {
                pr_err("ERROR: FAILED TO GET PAGE PTR!\n");
            } else {
                found = spbm_scan_page(spbm, addr, from, end);
                if (found < end)
                    return found;
            }
        }
        from = end;
    }
    return to;
}

u64 spbm_set_range(struct sp_bitmap *spbm, u64 from, u64 n)
{
    u64 to = from + n, bit = from;
    unsigned long flags;

    while (bit < to) {
        u64 end = spbm_page_end(spbm, bit, to);
        struct page *spare;
        int ret = 1;

        // A spare is secured for each page, as a single set secures one.
        spare = spbm_lock_with_spare(spbm, &flags);
        if (!spare)
            return bit - from;
        for (; bit < end; bit++) {
            ret = __spbm_set_bit(spbm, 1, bit, &spare);
            if (ret != 1)
                break;
        }
        spbm_unlock_keep_spare(spbm, flags, spare);
        if (ret != 1)
            return bit - from;
    }
    return n;
}

void spbm_unset_range(struct sp_bitmap *spbm, u64 from, u64 n)
{
    u64 to = from + n, bit = from;
    unsigned long flags;

    if (to > spbm->bits)
        to = from < spbm->bits ? spbm->bits : from;
    while (bit < to) {
        u64 end = spbm_page_end(spbm, bit, to);
        struct page *freed = NULL;

        spin_lock_irqsave(&spbm->lock, flags);
        for (; bit < end; bit++)
            (void)__spbm_set_bit(spbm, 0, bit, &freed);
        spin_unlock_irqrestore(&spbm->lock, flags);
        if (freed)
            __free_pages(freed, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Extent map

int extent_init_slabs(void)
{
    extent_node_slab = kmem_cache_create("j4_extent_node", sizeof(struct extent_node), 0,
                                         SLAB_RECLAIM_ACCOUNT, NULL);
    if (!extent_node_slab) {
        pr_err("ERROR: Failed to create extent_node slab!\n");
        return 0;
    }
    return 1;
}

void extent_destory_slabs(void)
{
    if (!extent_node_slab)
        return;
    kmem_cache_destroy(extent_node_slab);
    extent_node_slab = NULL;
}

int init_extent_map(struct extent_map **_em)
{
    struct extent_map *em;

    // kmalloc doesn't zero the record, so both fields are set by hand. Success is 1 here, but 0 in
    // init_spbm.
    em = (struct extent_map *)kmalloc(sizeof(*em), GFP_KERNEL);
    if (!em)
        return 0;
    spin_lock_init(&em->lock);
    em->root = RB_ROOT;
    *_em = em;
    return 1;
}

void free_extent_map(struct extent_map *em)
{
    struct rb_node *n;

    if (!em)
        return;
    // rb_first starts again from the root each time, so a node has to be erased before its memory
    // is freed.
    while ((n = rb_first(&em->root))) {
        rb_erase(n, &em->root);
        kmem_cache_free(extent_node_slab, rb_entry(n, struct extent_node, node));
    }
    kfree(em);
}

int _extent_insert(struct rb_root *root, struct extent_node *en)
{
    // link is the address of the child pointer being followed, so it ends at the empty place where
    // en belongs. With 10 at the root and 5 to its left, 7 becomes the right child of 5. An equal
    // key returns before the tree is touched.
    struct rb_node **link = &root->rb_node;
    struct rb_node *parent = NULL;

    while (*link) {
        struct extent_node *cur = rb_entry(*link, struct extent_node, node);

        parent = *link;
        if (en->key < cur->key)
            link = &(*link)->rb_left;
        else if (en->key > cur->key)
            link = &(*link)->rb_right;
        else
            return 0;
    }
    rb_link_node(&en->node, parent, link);
    rb_insert_color(&en->node, root);
    return 1;
}

struct extent_node *_extent_search(struct rb_root *root, u64 key)
{
    struct rb_node *n = root->rb_node;

    while (n) {
        struct extent_node *cur = rb_entry(n, struct extent_node, node);

        if (key < cur->key)
            n = n->rb_left;
        else if (key > cur->key)
            n = n->rb_right;
        else
            return cur;
    }
    return NULL;
}

int extent_insert(struct extent_map *em, struct extent_node *en)
{
    unsigned long flags;
    int ret;

    spin_lock_irqsave(&em->lock, flags);
    ret = _extent_insert(&em->root, en);
    spin_unlock_irqrestore(&em->lock, flags);
    return ret;
}

struct extent_node *extent_search(struct extent_map *em, u64 key)
{
    struct extent_node *en;
    unsigned long flags;

    spin_lock_irqsave(&em->lock, flags);
    en = _extent_search(&em->root, key);
    spin_unlock_irqrestore(&em->lock, flags);
    return en;
}

struct extent_node *extent_add(struct extent_map *em, u64 key, u64 value)
{
    struct extent_node *en;

    en = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
    if (!en) {
        pr_err("ERROR: Failed to allocate extent size: %ld\n", (long)sizeof(struct extent_node));
        return NULL;
    }
    en->key = key;
    en->value = value;
    if (!extent_insert(em, en)) {
        kmem_cache_free(extent_node_slab, en);
        return NULL;
    }
    return en;
}
