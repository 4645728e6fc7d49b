// Memory: kmalloc, object caches, vmalloc, pages and the per-node page statistics.
//
// Every kmalloc, vmalloc and cache object is preceded by a 64-byte header that records its
// size, where it was allocated and the allocation's sequence number, and links it into its
// pool's list of live objects: frees are checked against it and the leak check lists what
// is still alive.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <linux/gfp.h>
#include <linux/highmem.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/vmstat.h>
#include <host/account.h>
#include <host/fault.h>

#include "internal.h"

using namespace vsk_core;

namespace
{

constexpr u32 magic_kmalloc = 0x6b6d616c;
constexpr u32 magic_vmalloc = 0x766d616c;
constexpr u32 magic_cache = 0x63616368;
constexpr u32 magic_freed = 0x66726565;
constexpr u32 magic_page = 0x70616765;

struct AllocHeader {
    u32 magic;
    u32 offset; // from the start of the underlying allocation to the object
    size_t size;
    const char *file;
    int line;
    u64 seq;
    AllocHeader *prev, *next;
    struct kmem_cache *cache;
};
static_assert(sizeof(AllocHeader) == 64, "objects stay 64-byte aligned");

// A pool's live objects, in a circular list through their headers.
struct Pool {
    std::mutex m;
    AllocHeader head{};
    Pool()
    {
        head.prev = head.next = &head;
    }
    // Release builds keep no list (the leak check then lists no allocation sites).
    void link(AllocHeader *h)
    {
        if constexpr (!checked)
            return;
        std::lock_guard<std::mutex> lk(m);
        h->next = &head;
        h->prev = head.prev;
        head.prev->next = h;
        head.prev = h;
    }
    void unlink(AllocHeader *h)
    {
        if constexpr (!checked)
            return;
        std::lock_guard<std::mutex> lk(m);
        h->prev->next = h->next;
        h->next->prev = h->prev;
    }
    void describe(const char *what, u64 since, std::string &out)
    {
        std::lock_guard<std::mutex> lk(m);
        int shown = 0;
        for (AllocHeader *h = head.next; h != &head && shown < 20; h = h->next) {
            if (h->seq <= since)
                continue;
            out += "  " + std::string(what) + " of " + std::to_string(h->size) +
                   " bytes allocated at " + (h->file ? h->file : "?") + ":" +
                   std::to_string(h->line) + "\n";
            ++shown;
        }
    }
};

void *pool_alloc(Pool &pool, u32 magic, size_t size, size_t align, bool zero, const char *file,
                 int line, struct kmem_cache *cache)
{
    if (align < 16)
        align = 16;
    size_t offset = (sizeof(AllocHeader) + align - 1) / align * align;
    size_t total = (offset + size + align - 1) / align * align;
    char *base = (char *)(align <= 16 ? std::malloc(total) : std::aligned_alloc(align, total));
    if (!base)
        return nullptr;
    char *obj = base + offset;
    auto *h = (AllocHeader *)(obj - sizeof(AllocHeader));
    h->magic = magic;
    h->offset = (u32)offset;
    h->size = size;
    h->file = file;
    h->line = line;
    // Only the leak check's listing reads it, and release builds keep no list: no shared
    // counter touched per object there.
    h->seq = checked ? next_alloc_seq() : 0;
    h->cache = cache;
    pool.link(h);
    if (zero)
        std::memset(obj, 0, size);
    return obj;
}

AllocHeader *header_of(const void *p)
{
    return (AllocHeader *)((const char *)p - sizeof(AllocHeader));
}

void pool_free(Pool &pool, AllocHeader *h)
{
    pool.unlink(h);
    h->magic = magic_freed;
    std::free((char *)h + sizeof(AllocHeader) - h->offset);
}

void bad_free(const char *what, const void *p)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%p", p);
    report_bug("bad free", std::string(what) + "(" + buf + ") by " + task_label() +
                               ": not an object of that allocator (or freed twice)");
}

Pool &kmalloc_pool()
{
    static Pool *p = new Pool;
    return *p;
}

Pool &vmalloc_pool()
{
    static Pool *p = new Pool;
    return *p;
}

struct Counters {
    host::Counter &kmalloc = host::account_counter("kmalloc");
    host::Counter &kmalloc_bytes = host::account_counter("kmalloc.bytes");
    host::Counter &vmalloc = host::account_counter("vmalloc");
    host::Counter &vmalloc_bytes = host::account_counter("vmalloc.bytes");
    host::Counter &pages = host::account_counter("page");
    host::Counter &caches = host::account_counter("kmem_cache");
    host::Counter &file_dirty = host::account_counter("vmstat:NR_FILE_DIRTY");
    host::FaultPoint &f_kmalloc = host::fault_point("kmalloc");
    host::FaultPoint &f_vmalloc = host::fault_point("vmalloc");
    host::FaultPoint &f_page = host::fault_point("page");
    host::FaultPoint &f_page_address = host::fault_point("page_address");
    host::FaultPoint &f_cache_create = host::fault_point("kmem_cache_create");
};

void describe_pages(u64 since, std::string &out);

Counters &ctr()
{
    static Counters *c = [] {
        auto *n = new Counters;
        add_leak_detail([](u64 since, std::string &out) {
            kmalloc_pool().describe("kmalloc", since, out);
            vmalloc_pool().describe("vmalloc", since, out);
            describe_pages(since, out);
        });
        return n;
    }();
    return *c;
}

} // namespace

// ---- kmalloc

void *vsk_kmalloc(size_t size, gfp_t flags, const char *file, int line)
{
    Counters &c = ctr();
    check_gfp(flags, file, line, "kmalloc()");
    if (unlikely(size == 0))
        return ZERO_SIZE_PTR;
    if (unlikely(size > KMALLOC_MAX_SIZE)) {
        WARN_ON_ONCE(!(flags & __GFP_NOWARN));
        return nullptr;
    }
    if (unlikely(host::fault_should_fail(c.f_kmalloc)))
        return nullptr;
    void *p = pool_alloc(kmalloc_pool(), magic_kmalloc, size, 16, flags & __GFP_ZERO, file, line,
                         nullptr);
    if (!p)
        return nullptr;
    c.kmalloc.add(1);
    c.kmalloc_bytes.add((long)size);
    return p;
}

void *vsk_kmalloc_array(size_t n, size_t size, gfp_t flags, const char *file, int line)
{
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return vsk_kmalloc(bytes, flags, file, line);
}

void kfree(const void *p)
{
    if (unlikely(ZERO_OR_NULL_PTR(p)))
        return;
    AllocHeader *h = header_of(p);
    if (unlikely(h->magic != magic_kmalloc)) {
        bad_free("kfree", p);
        return;
    }
    Counters &c = ctr();
    c.kmalloc.sub(1);
    c.kmalloc_bytes.sub((long)h->size);
    pool_free(kmalloc_pool(), h);
}

void kzfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    std::memset(const_cast<void *>(p), 0, ksize(p));
    kfree(p);
}

size_t ksize(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return 0;
    return header_of(p)->size;
}

void *vsk_krealloc(const void *p, size_t new_size, gfp_t flags, const char *file, int line)
{
    if (unlikely(!new_size)) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ksize(p);
    if (p && !ZERO_OR_NULL_PTR(p) && header_of(p)->magic != magic_kmalloc) {
        bad_free("krealloc", p);
        return nullptr;
    }
    void *n = vsk_kmalloc(new_size, flags & ~__GFP_ZERO, file, line);
    if (!n)
        return nullptr; // the old object stays valid, as in the kernel
    if (old)
        std::memcpy(n, p, min(old, new_size));
    if ((flags & __GFP_ZERO) && new_size > old)
        std::memset((char *)n + old, 0, new_size - old);
    kfree(p);
    return n;
}

// ---- object caches

struct kmem_cache {
    std::string name;
    size_t size;
    size_t align;
    slab_flags_t flags;
    void (*ctor)(void *);
    host::Counter *live;
    host::FaultPoint *fault;
    std::atomic<long> objects{0}; // this cache's (the counter is shared by equal names)
    Pool pool;
};

namespace
{

// Live caches, for the leak check's details. Never destroyed: a cache destroyed while busy
// stays here with its objects.
struct CacheRegistry {
    std::mutex m;
    std::vector<struct kmem_cache *> caches;
};

CacheRegistry &cache_registry()
{
    static CacheRegistry *r = [] {
        auto *n = new CacheRegistry;
        add_leak_detail([n](u64 since, std::string &out) {
            std::lock_guard<std::mutex> lk(n->m);
            for (struct kmem_cache *c : n->caches)
                if (c->objects.load() != 0)
                    c->pool.describe(("cache " + c->name + " object").c_str(), since, out);
        });
        return n;
    }();
    return *r;
}

} // namespace

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     slab_flags_t flags, void (*ctor)(void *))
{
    Counters &c = ctr();
    check_sleep(__FILE__, __LINE__, "kmem_cache_create()");
    if (host::fault_should_fail(c.f_cache_create))
        return nullptr;
    auto *s = new kmem_cache;
    s->name = name;
    s->size = size;
    s->align = align ? align : 8;
    if (flags & SLAB_HWCACHE_ALIGN)
        s->align = max<size_t>(s->align, 64);
    s->flags = flags;
    s->ctor = ctor;
    s->live = &host::account_counter("cache:" + s->name);
    s->fault = &host::fault_point("cache:" + s->name);
    c.caches.add(1);
    CacheRegistry &reg = cache_registry();
    std::lock_guard<std::mutex> lk(reg.m);
    reg.caches.push_back(s);
    return s;
}

void kmem_cache_destroy(struct kmem_cache *s)
{
    if (!s)
        return;
    if (s->objects.load() != 0) {
        // As the kernel does: complain and keep the cache, so the objects stay valid.
        printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name.c_str());
        return;
    }
    ctr().caches.sub(1);
    {
        CacheRegistry &reg = cache_registry();
        std::lock_guard<std::mutex> lk(reg.m);
        reg.caches.erase(std::find(reg.caches.begin(), reg.caches.end(), s));
    }
    delete s;
}

void *vsk_kmem_cache_alloc(struct kmem_cache *s, gfp_t flags, const char *file, int line)
{
    check_gfp(flags, file, line, "kmem_cache_alloc()");
    if (unlikely(host::fault_should_fail(*s->fault)))
        return nullptr;
    void *p = pool_alloc(s->pool, magic_cache, s->size, s->align, false, file, line, s);
    if (!p)
        return nullptr;
    if (s->ctor)
        s->ctor(p);
    if (flags & __GFP_ZERO)
        std::memset(p, 0, s->size);
    s->live->add(1);
    s->objects.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void kmem_cache_free(struct kmem_cache *s, void *objp)
{
    if (!objp)
        return;
    AllocHeader *h = header_of(objp);
    if (unlikely(h->magic != magic_cache || h->cache != s)) {
        bad_free(("kmem_cache_free(" + s->name + ")").c_str(), objp);
        return;
    }
    s->live->sub(1);
    s->objects.fetch_sub(1, std::memory_order_relaxed);
    pool_free(s->pool, h);
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
    return (unsigned int)s->size;
}

const char *kmem_cache_name(struct kmem_cache *s)
{
    return s->name.c_str();
}

// ---- vmalloc

void *vsk_vmalloc(unsigned long size, bool zero, const char *file, int line)
{
    Counters &c = ctr();
    check_sleep(file, line, "vmalloc()");
    if (!size || host::fault_should_fail(c.f_vmalloc))
        return nullptr;
    void *p = pool_alloc(vmalloc_pool(), magic_vmalloc, size, 16, zero, file, line, nullptr);
    if (!p)
        return nullptr;
    c.vmalloc.add(1);
    c.vmalloc_bytes.add((long)size);
    return p;
}

void vfree(const void *addr)
{
    if (!addr)
        return;
    AllocHeader *h = header_of(addr);
    if (unlikely(h->magic != magic_vmalloc)) {
        bad_free("vfree", addr);
        return;
    }
    Counters &c = ctr();
    c.vmalloc.sub(1);
    c.vmalloc_bytes.sub((long)h->size);
    pool_free(vmalloc_pool(), h);
}

void *vsk_kvmalloc(size_t size, unsigned int flags, const char *file, int line)
{
    if (size <= KMALLOC_MAX_SIZE)
        return vsk_kmalloc(size, flags, file, line);
    return vsk_vmalloc(size, flags & __GFP_ZERO, file, line);
}

void kvfree(const void *addr)
{
    if (ZERO_OR_NULL_PTR(addr))
        return;
    if (header_of(addr)->magic == magic_vmalloc)
        vfree(addr);
    else
        kfree(addr);
}

// ---- pages
//
// Order-0 pages, nearly every page asked for, come from blocks of 512 (their memory and
// their struct pages, as a section of the kernel's memory map) that are never given back to
// the host. A freed page goes onto the freeing task's own list, as 4.15's per-CPU page lists
// (a task stands for a CPU here): an allocation takes from it first, an empty list takes a
// batch from the shared free list, a list over its high mark gives a batch back. So a page
// allocated in one task and freed in another (a copy's page, freed by the I/O thread) costs
// no host allocation and one shared lock per batch. Every page keeps its allocation site for
// the leak check; address-sanitizer builds poison the memory of a free page, so a use after
// free is still reported. Higher orders are host allocations of their own.

#if defined(__SANITIZE_ADDRESS__)
#define VSK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSK_ASAN 1
#endif
#endif
#ifdef VSK_ASAN
#include <sanitizer/asan_interface.h>
#endif
namespace
{

constexpr unsigned kBlockPages = 512;
constexpr unsigned kPcpBatch = 31; // the kernel's batch for a large zone
constexpr unsigned kPcpHigh = 6 * kPcpBatch;

struct PageBlock {
    char *mem; // kBlockPages pages
    struct page pages[kBlockPages];
};

// A task's free pages, linked through lru.next. Constant-initialised and never destroyed,
// so a free from a thread-exit handler still finds it; dead once the thread's drain ran
// (later frees and allocations of that thread use the shared list directly).
struct PcpList {
    struct page *head;
    unsigned count;
    bool registered;
    bool dead;
};
thread_local PcpList t_pcp;

// Guards everything below it. Leaked on purpose: threads ending after exit() began still
// give their pages back.
std::mutex &pages_mutex = *new std::mutex;
auto &page_blocks = *new std::map<uintptr_t, PageBlock *>;   // by address of the memory
auto &page_allocs = *new std::map<uintptr_t, struct page *>; // orders above 0, likewise
struct page *free_list;                                      // order-0 pages, through lru.next
unsigned long free_count;

void poison_page(struct page *p)
{
#ifdef VSK_ASAN
    ASAN_POISON_MEMORY_REGION(p->virtual_, PAGE_SIZE);
#else
    (void)p;
#endif
}

void unpoison_page(struct page *p)
{
#ifdef VSK_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p->virtual_, PAGE_SIZE);
#else
    (void)p;
#endif
}

void set_site(struct page *p, const char *file, int line, u64 seq)
{
    // Read by the leak check while other tasks allocate.
    __atomic_store_n(&p->vsk_file, file, __ATOMIC_RELAXED);
    __atomic_store_n(&p->vsk_line, line, __ATOMIC_RELAXED);
    __atomic_store_n(&p->vsk_seq, seq, __ATOMIC_RELEASE);
}

void describe_page(const struct page *p, unsigned int order, u64 since, int &shown,
                   std::string &out)
{
    u64 seq = __atomic_load_n(&p->vsk_seq, __ATOMIC_ACQUIRE);
    if (seq <= since || shown >= 20)
        return;
    const char *file = __atomic_load_n(&p->vsk_file, __ATOMIC_RELAXED);
    int line = __atomic_load_n(&p->vsk_line, __ATOMIC_RELAXED);
    out += "  page of order " + std::to_string(order) + " allocated at " + (file ? file : "?") +
           ":" + std::to_string(line) + "\n";
    ++shown;
}

void describe_pages(u64 since, std::string &out)
{
    std::lock_guard<std::mutex> lk(pages_mutex);
    int shown = 0;
    for (auto &e : page_blocks)
        for (const struct page &p : e.second->pages)
            describe_page(&p, 0, since, shown, out);
    for (auto &e : page_allocs) // vsk_order is set before an entry is added
        describe_page(e.second, e.second->vsk_order, since, shown, out);
}

void page_failure_warning(gfp_t gfp, unsigned int order)
{
    if (gfp & __GFP_NOWARN)
        return;
    task_struct *t = vsk_current_task;
    printk(KERN_WARNING "%s: page allocation failure: order:%u, mode:%#x\n", t ? t->comm : "(none)",
           order, gfp);
}

// With pages_mutex held: one more block onto the free list. False when the host has no
// memory for it.
bool grow_locked()
{
    void *mem = std::aligned_alloc(PAGE_SIZE, kBlockPages * PAGE_SIZE);
    if (!mem)
        return false;
    auto *b = new (std::nothrow) PageBlock();
    if (!b) {
        std::free(mem);
        return false;
    }
    b->mem = (char *)mem;
    for (unsigned i = kBlockPages; i-- > 0;) {
        struct page *p = &b->pages[i];
        p->virtual_ = b->mem + (size_t)i * PAGE_SIZE;
        p->vsk_magic = magic_freed;
        poison_page(p);
        p->lru.next = (struct list_head *)free_list;
        free_list = p;
    }
    free_count += kBlockPages;
    page_blocks[(uintptr_t)mem] = b;
    return true;
}

// Moves up to n pages from the shared list onto l (growing it when empty); false when none.
bool pcp_refill(PcpList &l, unsigned n)
{
    std::lock_guard<std::mutex> lk(pages_mutex);
    if (!free_count && !grow_locked())
        return false;
    while (n-- && free_list) {
        struct page *p = free_list;
        free_list = (struct page *)p->lru.next;
        free_count--;
        p->lru.next = (struct list_head *)l.head;
        l.head = p;
        l.count++;
    }
    return true;
}

// Gives n pages of l (all when n is 0) back to the shared list.
void pcp_drain(PcpList &l, unsigned n)
{
    std::lock_guard<std::mutex> lk(pages_mutex);
    for (unsigned i = 0; l.head && (!n || i < n); i++) {
        struct page *p = l.head;
        l.head = (struct page *)p->lru.next;
        l.count--;
        p->lru.next = (struct list_head *)free_list;
        free_list = p;
        free_count++;
    }
}

struct PcpDrain {
    ~PcpDrain()
    {
        pcp_drain(t_pcp, 0);
        t_pcp.dead = true;
    }
};

PcpList &pcp_list()
{
    PcpList &l = t_pcp;
    if (unlikely(!l.registered)) {
        l.registered = true;
        static thread_local PcpDrain drain; // gives the list back when the thread ends
        (void)drain;
    }
    return l;
}

struct page *order0_alloc()
{
    PcpList &l = pcp_list();
    if (!l.head && !pcp_refill(l, l.dead ? 1 : kPcpBatch))
        return nullptr;
    struct page *p = l.head;
    l.head = (struct page *)p->lru.next;
    l.count--;
    return p;
}

void order0_free(struct page *p)
{
    PcpList &l = pcp_list();
    p->lru.next = (struct list_head *)l.head;
    l.head = p;
    l.count++;
    if (l.dead || l.count > kPcpHigh)
        pcp_drain(l, l.dead ? 0 : kPcpBatch);
}

void free_pages_now(struct page *page)
{
    unsigned int order = page->vsk_order;
    page->vsk_magic = magic_freed;
    set_site(page, nullptr, 0, 0);
    if (order == 0) {
        poison_page(page);
        order0_free(page);
    } else {
        void *mem = page->virtual_;
        {
            std::lock_guard<std::mutex> lk(pages_mutex);
            page_allocs.erase((uintptr_t)mem);
        }
        std::free(mem);
        delete[] page;
    }
    ctr().pages.sub(1L << order);
}

struct page *high_order_alloc(unsigned int order)
{
    size_t n = 1UL << order;
    void *mem = std::aligned_alloc(PAGE_SIZE, n * PAGE_SIZE);
    if (!mem)
        return nullptr;
    auto *pages = new (std::nothrow) struct page[n]();
    if (!pages) {
        std::free(mem);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        INIT_LIST_HEAD(&pages[i].lru);
        pages[i].virtual_ = (char *)mem + i * PAGE_SIZE;
    }
    pages[0].vsk_order = order;
    std::lock_guard<std::mutex> lk(pages_mutex);
    page_allocs[(uintptr_t)mem] = pages;
    return pages;
}

} // namespace

struct page *vsk_alloc_pages(gfp_t gfp_mask, unsigned int order, const char *file, int line)
{
    Counters &c = ctr();
    check_gfp(gfp_mask, file, line, "alloc_pages()");
    if (unlikely(order >= MAX_ORDER)) {
        WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
        return nullptr;
    }
    if (unlikely(host::fault_should_fail(c.f_page))) {
        page_failure_warning(gfp_mask, order);
        return nullptr;
    }
    struct page *pages = order ? high_order_alloc(order) : order0_alloc();
    if (!pages) {
        page_failure_warning(gfp_mask, order);
        return nullptr;
    }
    size_t n = 1UL << order;
    if (!order) {
        // A reused struct page starts as a new one: only its memory stays where it is.
        pages->flags = 0;
        pages->private_ = 0;
        pages->mapping = nullptr;
        pages->index = 0;
        INIT_LIST_HEAD(&pages->lru);
        pages->vsk_order = 0;
        unpoison_page(pages);
    }
    if (gfp_mask & __GFP_ZERO)
        std::memset(pages[0].virtual_, 0, n * PAGE_SIZE);
    pages[0].vsk_magic = magic_page;
    atomic_set(&pages[0]._refcount, 1);
    set_site(&pages[0], file, line, next_alloc_seq());
    c.pages.add((long)n);
    return pages;
}

void __free_pages(struct page *page, unsigned int order)
{
    if (!page)
        return;
    if (unlikely(page->vsk_magic != magic_page || page->vsk_order != order)) {
        bad_free("__free_pages", page);
        return;
    }
    if (atomic_dec_and_test(&page->_refcount))
        free_pages_now(page);
}

unsigned long vsk_get_free_pages(gfp_t gfp_mask, unsigned int order, const char *file, int line)
{
    struct page *p = vsk_alloc_pages(gfp_mask, order, file, line);
    return p ? (unsigned long)p->virtual_ : 0;
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (!addr)
        return;
    struct page *p = virt_to_page_or_null((const void *)addr);
    if (!p || p->virtual_ != (void *)addr) {
        bad_free("free_pages", (const void *)addr);
        return;
    }
    __free_pages(p, order);
}

void *page_address(const struct page *page)
{
    if (unlikely(host::fault_should_fail(ctr().f_page_address)))
        return nullptr;
    return page->virtual_;
}

struct page *virt_to_page_or_null(const void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    std::lock_guard<std::mutex> lk(pages_mutex);
    auto bit = page_blocks.upper_bound(a);
    if (bit != page_blocks.begin()) {
        --bit;
        if (a < bit->first + (uintptr_t)kBlockPages * PAGE_SIZE)
            return &bit->second->pages[(a - bit->first) >> PAGE_SHIFT];
    }
    auto it = page_allocs.upper_bound(a);
    if (it == page_allocs.begin())
        return nullptr;
    --it;
    size_t bytes = PAGE_SIZE << it->second->vsk_order;
    if (a >= it->first + bytes)
        return nullptr;
    return &it->second[(a - it->first) >> PAGE_SHIFT];
}

struct page *virt_to_page(const void *addr)
{
    struct page *p = virt_to_page_or_null(addr);
    if (!p) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%p", addr);
        report_bug("BUG", std::string("virt_to_page(") + buf +
                              "): not memory of the page allocator (" + task_label() + ")");
    }
    return p;
}

void get_page(struct page *page)
{
    atomic_inc(&page->_refcount);
}

void put_page(struct page *page)
{
    if (atomic_dec_and_test(&page->_refcount))
        free_pages_now(page);
}

void *vsk_kmap(struct page *page, const char *file, int line)
{
    check_sleep(file, line, "kmap()");
    return page->virtual_;
}

void *vsk_kmap_atomic(struct page *page, const char *file, int line)
{
    vsk_preempt_disable(file, line);
    return page->virtual_;
}

void vsk_kunmap_atomic(void *)
{
    vsk_preempt_enable();
}

// ---- per-node statistics

namespace
{
std::atomic<long> node_stats[NR_VM_NODE_STAT_ITEMS];
}

void mod_node_page_state_delta(enum node_stat_item item, long delta)
{
    if (item == NR_FILE_DIRTY)
        ctr().file_dirty.add(delta);
    else
        node_stats[item].fetch_add(delta, std::memory_order_relaxed);
}

void inc_node_page_state(struct page *, enum node_stat_item item)
{
    mod_node_page_state_delta(item, 1);
}

void dec_node_page_state(struct page *, enum node_stat_item item)
{
    mod_node_page_state_delta(item, -1);
}

unsigned long global_node_page_state(enum node_stat_item item)
{
    long v = item == NR_FILE_DIRTY ? ctr().file_dirty.value() : node_stats[item].load();
    return v < 0 ? 0 : (unsigned long)v;
}

namespace host
{
long node_page_state(int item)
{
    if (item == NR_FILE_DIRTY)
        return ctr().file_dirty.value();
    return node_stats[item].load();
}
} // namespace host
