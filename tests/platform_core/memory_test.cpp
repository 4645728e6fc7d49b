// Memory: kmalloc limits and flags, caches, pages, page statistics; fault injection and
// the leak check over them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/vmstat.h>

#include "platform_test.h"

namespace
{

// Drives the kernel allocators the way a driver would and checks the host's bookkeeping around
// them. Allocations move named counters such as "kmalloc", "page" and "cache:vsk_extent", which
// the tests read as deltas or through the leak report. The same kind names choose what fault
// injection makes fail. Tests give back what they took, because the leak report compares against a
// baseline. A pair of helpers builds and undoes a composite object, so that a sweep can fail its
// allocations one at a time.
class Memory : public vsk::PlatformTest
{
};

TEST_F(Memory, KmallocFlagsAndLimit)
{
    char *p = (char *)kzalloc(100, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0);
    // The counter holds live objects, not bytes: 100 bytes in one call move it by 1.
    EXPECT_EQ(account_delta("kmalloc"), 1);
    // The exact request comes back here, where the kernel's own slab would report its size class,
    // 128.
    EXPECT_EQ(ksize(p), 100u);
    std::strcpy(p, "hello");
    // The block may move, so p is replaced by the result; the old contents must come along.
    p = (char *)krealloc(p, 4000, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "hello");
    kfree(p);
    kfree(nullptr);

    void *big = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL | __GFP_NOWARN);
    EXPECT_NE(big, nullptr) << "exactly 4 MiB is allowed";
    kfree(big);
    EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
    // SIZE_MAX / 2 times 4 does not fit in size_t. This call passes no __GFP_NOWARN, so the empty
    // log checked next also shows that an overflow is refused silently.
    EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr) << "overflow fails";
    EXPECT_EQ(host::log_records().size(), 0u) << "__GFP_NOWARN: no warning";

    // Twice the kmalloc limit, 8 MiB, works here because vmalloc memory is not bound by that
    // limit; kvmalloc gets past it in the same way.
    void *v = vzalloc(KMALLOC_MAX_SIZE * 2);
    ASSERT_NE(v, nullptr);
    vfree(v);
    void *kv = kvmalloc(KMALLOC_MAX_SIZE * 2, GFP_KERNEL);
    ASSERT_NE(kv, nullptr);
    kvfree(kv);
}

// Fills all 24 bytes of an object, so checking byte 23, the last one, shows that the constructor
// covered the whole of it.
void ctor_fill(void *p)
{
    std::memset(p, 0xab, 24);
}

TEST_F(Memory, CachesAlignCountAndComplainWhenDestroyedBusy)
{
    struct kmem_cache *c = kmem_cache_create("vsk_extent", 24, 0,
                                             SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, ctor_fill);
    ASSERT_NE(c, nullptr);
    void *a = kmem_cache_alloc(c, GFP_NOIO);
    // Zeroing has to come after the constructor, or this object would still show the 0xab pattern.
    void *b = kmem_cache_zalloc(c, GFP_ATOMIC);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // SLAB_HWCACHE_ALIGN puts the 24-byte object on a 64-byte boundary although the align argument
    // is 0.
    EXPECT_EQ((uintptr_t)a % 64, 0u);
    EXPECT_EQ(((unsigned char *)a)[23], 0xab) << "the constructor ran";
    EXPECT_EQ(((unsigned char *)b)[23], 0) << "zalloc zeroes";
    EXPECT_EQ(host::account_value("cache:vsk_extent"), 2);

    kmem_cache_free(c, b);
    // Destroying a busy cache logs one error and leaves the cache usable: a is freed into it
    // below, and the second destroy then succeeds.
    kmem_cache_destroy(c); // one object still alive
    auto recs = host::log_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 3);
    EXPECT_EQ(recs[0].text, "kmem_cache_destroy vsk_extent: Slab cache still has objects");
    std::string leaks = this->leaks();
    EXPECT_NE(leaks.find("cache:vsk_extent: 1 (was 0)"), std::string::npos) << leaks;
#if defined(VSK_CHECKED) && VSK_CHECKED
    EXPECT_NE(leaks.find("memory_test.cpp"), std::string::npos) << "names the allocation site";
#endif
    kmem_cache_free(c, a);
    kmem_cache_destroy(c);
    EXPECT_EQ(this->leaks(), "");
}

TEST_F(Memory, PagesAddressesAndPrivateWord)
{
    struct page *pg = alloc_pages(GFP_NOIO | __GFP_ZERO, 1);
    ASSERT_NE(pg, nullptr);
    // Order 1 means two pages, and the counter counts pages, not calls.
    EXPECT_EQ(account_delta("page"), 2);
    char *addr = (char *)page_address(pg);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
    EXPECT_EQ(page_address(pg + 1), addr + PAGE_SIZE);
    // The offset of 5 bytes inside the second page is dropped, so any address in a page leads to
    // its struct page.
    EXPECT_EQ(virt_to_page(addr + PAGE_SIZE + 5), pg + 1);
    // The last byte of the second page shows that __GFP_ZERO covers the whole order-1 block.
    EXPECT_EQ(addr[2 * PAGE_SIZE - 1], 0);
    set_page_private(pg, 77);
    EXPECT_EQ(page_private(pg), 77u);

    // Just the next page_address call fails; the one after it returns the real address again.
    host::fault_fail_nth("page_address", 1);
    EXPECT_EQ(page_address(pg), nullptr) << "an unaddressable page";
    EXPECT_EQ(page_address(pg), addr);
    __free_pages(pg, 1);

    unsigned long a = __get_free_page(GFP_KERNEL);
    ASSERT_NE(a, 0u);
    // With this reference the count is 2, so free_page drops it to 1 and the page stays counted
    // until put_page drops the last one.
    get_page(virt_to_page((void *)a));
    free_page(a);
    EXPECT_EQ(account_delta("page"), 1) << "still referenced";
    put_page(virt_to_page((void *)a));
}

TEST_F(Memory, LeakCheckCatchesALeakedPage)
{
    // The line below computes this allocation's line number as __LINE__ - 1, so nothing may be
    // inserted between the two.
    struct page *pg = alloc_page(GFP_KERNEL);
    int line = __LINE__ - 1;
    ASSERT_NE(pg, nullptr);
    std::string report = leaks();
    EXPECT_NE(report.find("page: "), std::string::npos) << report;
    EXPECT_NE(report.find("page of order 0 allocated at"), std::string::npos) << report;
    EXPECT_NE(report.find("memory_test.cpp:" + std::to_string(line)), std::string::npos) << report;
    __free_page(pg);
    EXPECT_EQ(leaks(), "");
    // A snapshot taken now and compared at once holds no difference, so the report is empty.
    EXPECT_EQ(host::leak_check(host::account_snapshot()), "");
}

TEST_F(Memory, PageAllocationFailureWarnsUnlessNowarn)
{
    // The fault stays armed for both allocations below, hence the injected count of 2; one of them
    // stays silent because of __GFP_NOWARN.
    host::fault_fail_always("page");
    EXPECT_EQ(alloc_page(GFP_NOIO | __GFP_NOWARN), nullptr);
    EXPECT_EQ(host::log_records().size(), 0u);
    EXPECT_EQ(alloc_pages(GFP_KERNEL, 2), nullptr);
    auto recs = host::log_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 4);
    // The text carries the task name, the order and the flag mask, so it depends on the numeric
    // value of GFP_KERNEL.
    EXPECT_EQ(recs[0].text, "test: page allocation failure: order:2, mode:0x14000c0");
    EXPECT_EQ(host::fault_injected("page"), 2u);
}

// An operation with several allocations of different kinds, undone on any failure: the
// shape of every set-up routine the driver has.
struct thing {
    // make_thing fills the members in this order and free_thing releases them in reverse, with the
    // struct itself last.
    void *buf;
    struct page *page;
    void *obj;
};

// Returns 0 and hands the finished object to the caller through out, or returns -ENOMEM with
// everything undone and *out untouched.
int make_thing(struct kmem_cache *cache, struct thing **out)
{
    struct thing *t = (struct thing *)kzalloc(sizeof(*t), GFP_KERNEL);
    if (!t)
        goto fail;
    t->buf = kmalloc(512, GFP_KERNEL);
    if (!t->buf)
        goto fail_thing;
    t->page = alloc_page(GFP_KERNEL | __GFP_NOWARN);
    if (!t->page)
        goto fail_buf;
    t->obj = kmem_cache_alloc(cache, GFP_NOIO);
    if (!t->obj)
        goto fail_page;
    *out = t;
    return 0;
// The labels fall through, so a failure enters at the last step that succeeded. If the page fails,
// control enters at fail_buf and frees buf, then t; if the cache object fails, the page is freed
// first.
fail_page:
    __free_page(t->page);
fail_buf:
    kfree(t->buf);
fail_thing:
    kfree(t);
fail:
    return -ENOMEM;
}

// Expects an object that make_thing completed, and the same cache that obj came from.
void free_thing(struct kmem_cache *cache, struct thing *t)
{
    kmem_cache_free(cache, t->obj);
    __free_page(t->page);
    kfree(t->buf);
    kfree(t);
}

TEST_F(Memory, FaultSweepOverAnOperationWithSeveralAllocations)
{
    struct kmem_cache *cache = kmem_cache_create("vsk_sweep", 40, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    // Taken after the cache exists, so whatever the cache itself accounts for belongs to the
    // baseline and is not reported as a leak.
    auto snapshot = host::account_snapshot();
    int result = 0;
    struct thing *t = nullptr;
    auto op = [&] {
        // Cleared before each run, so a non-null t afterwards can only come from that run and not
        // from an earlier one.
        t = nullptr;
        result = make_thing(cache, &t);
    };
    auto check = [&](const char *kind, unsigned long i) {
        EXPECT_EQ(result, -ENOMEM) << kind << " failure " << i;
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(host::leak_check(snapshot), "") << kind << " failure " << i;
    };
    unsigned long total = 0;
    for (const char *kind : {"kmalloc", "page", "cache:vsk_sweep"}) {
        unsigned long n = host::fault_sweep(
            kind,
            [&] {
                op();
                // A run that succeeds although a fault was injected keeps its object. The check
                // then sees the wrong result, a non-null t and a leak, instead of having the
                // evidence freed here.
                if (!result && host::fault_injected(kind) == 0) {
                    free_thing(cache, t); // the counting run
                    t = nullptr;
                }
            },
            [&](unsigned long i) { check(kind, i); });
        // n is the number of operations of this kind in one run: 2 for kmalloc, 1 for the page and
        // 1 for the cache object, which gives 4.
        total += n;
    }
    EXPECT_EQ(total, 4u) << "two kmallocs, one page, one cache object";
    // Succeeds only if the sweep left no fault armed for the three kinds.
    ASSERT_EQ(make_thing(cache, &t), 0);
    free_thing(cache, t);
    kmem_cache_destroy(cache);
}

TEST_F(Memory, TaskFilterLeavesOtherTasksAlone)
{
    // Faults now apply to this task's pid alone, so the thread below allocates normally while the
    // same call fails here.
    host::fault_set_task_filter(current->pid);
    host::fault_fail_always("kmalloc");
    host::Thread other = host::spawn_thread(current, "other", [] {
        void *p = kmalloc(8, GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        kfree(p);
    });
    other.join();
    EXPECT_EQ(kmalloc(8, GFP_KERNEL), nullptr);
    EXPECT_EQ(host::fault_count("kmalloc"), 1u) << "only this task's operations count";
}

TEST_F(Memory, EveryOperationOfAKindCanFail)
{
    host::fault_fail_always("kmalloc");
    EXPECT_EQ(kmalloc(1, GFP_KERNEL), nullptr);
    // kstrdup allocates through kmalloc, so the fault armed for that kind reaches it too.
    EXPECT_EQ(kstrdup("x", GFP_KERNEL), nullptr);
    host::fault_clear("kmalloc");
    char *s = kstrdup("x", GFP_KERNEL);
    EXPECT_STREQ(s, "x");
    kfree(s);
    host::fault_fail_always("kmem_cache_create");
    EXPECT_EQ(kmem_cache_create("never", 8, 0, 0, nullptr), nullptr);
}

TEST_F(Memory, DirtyPageStatisticIsCountedAndLeakChecked)
{
    struct page *pg = alloc_page(GFP_KERNEL);
    // The statistic is read as an absolute value, so the test measures against where it stood.
    long before = host::node_page_state(NR_FILE_DIRTY);
    for (int i = 0; i < 3; ++i)
        inc_node_page_state(pg, NR_FILE_DIRTY);
    EXPECT_EQ(host::node_page_state(NR_FILE_DIRTY), before + 3);
    EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), (unsigned long)(before + 3));
    // The three increments not yet taken back count as a leak; the decrements below bring the
    // balance back to zero.
    EXPECT_NE(leaks().find("vmstat:NR_FILE_DIRTY"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        dec_node_page_state(pg, NR_FILE_DIRTY);
    __free_page(pg);
}

} // namespace

// Order-0 pages live on per-task free lists (the stand-in's per-CPU page lists): a page freed
// by another task is reused, a task that ends gives its list back, and nothing of that shows
// in the counts, the leak check or the pages themselves.
TEST_F(Memory, PagesFreedByAnotherTaskAreReusedWholeAndCounted)
{
    // More than a task's list holds and more than one block of the allocator.
    constexpr int kPages = 1200;
    std::vector<struct page *> pages;
    for (int i = 0; i < kPages; ++i) {
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        // The pattern repeats every 256 pages, so pages 0 and 256 look alike, but neighbouring
        // pages differ and an overlap between them shows.
        std::memset(page_address(pg), i & 0xff, PAGE_SIZE);
        pages.push_back(pg);
    }
    EXPECT_EQ(account_delta("page"), kPages);
    for (int i = 0; i < kPages; ++i) {
        char *addr = (char *)page_address(pages[i]);
        ASSERT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
        ASSERT_EQ(virt_to_page(addr + 100), pages[i]);
        // No two live pages share memory: each still holds its own pattern.
        ASSERT_EQ(addr[0], (char)(i & 0xff));
        ASSERT_EQ(addr[PAGE_SIZE - 1], (char)(i & 0xff));
    }
    host::Thread freer = host::spawn_thread(current, "freer", [&] {
        for (struct page *pg : pages)
            __free_page(pg);
    });
    // The join has to come before the next allocations, because the pages return to the other
    // tasks when the freeing task ends.
    freer.join();
    EXPECT_EQ(account_delta("page"), 0);

    // The freer ended: its pages are back for anyone. A reused page is a new page: no owner
    // state left (the first round leaves some behind for the second), one reference, zeroed
    // when asked for.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kPages; ++i) {
            // The conditional binds more loosely than |, so odd i uses plain GFP_KERNEL and even i
            // adds __GFP_ZERO; the zero check below covers the even ones.
            struct page *pg = alloc_page(i % 2 ? GFP_KERNEL : GFP_KERNEL | __GFP_ZERO);
            ASSERT_NE(pg, nullptr);
            EXPECT_EQ(page_private(pg), 0u);
            EXPECT_EQ(pg->mapping, nullptr);
            EXPECT_EQ(pg->index, 0u);
            EXPECT_EQ(pg->flags, 0u);
            EXPECT_TRUE(list_empty(&pg->lru));
            EXPECT_EQ(atomic_read(&pg->_refcount), 1);
            if (i % 2 == 0) {
                const char *addr = (const char *)page_address(pg);
                EXPECT_EQ(addr[0], 0);
                EXPECT_EQ(addr[PAGE_SIZE - 1], 0);
            }
            // Leaves non-default values in the page, so the second round would see them if
            // allocation did not reset the fields.
            set_page_private(pg, 5);
            pg->index = 9;
            pg->flags = 3;
            get_page(pg); // and a reference taken and dropped
            put_page(pg);
            pages[i] = pg;
        }
        for (struct page *pg : pages)
            __free_page(pg);
    }
    EXPECT_EQ(account_delta("page"), 0);
}

TEST_F(Memory, AReusedPageIsListedWhereItWasAllocatedLast)
{
    // Keep the spacing of the next lines. The line number is taken directly below the second
    // allocation, and line - 3 must be this one, which the report must no longer name.
    struct page *first = alloc_page(GFP_KERNEL);
    ASSERT_NE(first, nullptr);
    __free_page(first);
    struct page *again = alloc_page(GFP_KERNEL);
    int line = __LINE__ - 1;
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, first) << "the task's own list gives back its last free page";
    std::string report = leaks();
    EXPECT_NE(report.find("memory_test.cpp:" + std::to_string(line)), std::string::npos) << report;
    EXPECT_EQ(report.find("memory_test.cpp:" + std::to_string(line - 3)), std::string::npos)
        << report;
    __free_page(again);

    // A free page is no page to free: freeing it again is reported, and nothing changes.
    host::set_bug_mode(host::BugMode::record);
    // Record mode has to be set before this call, so that the report can be collected and compared
    // afterwards.
    __free_page(again);
    std::vector<host::BugReport> bugs = host::take_bug_reports();
    ASSERT_EQ(bugs.size(), 1u);
    EXPECT_EQ(bugs[0].kind, "bad free") << bugs[0].text;
    // A second free that was counted would leave the delta at -1.
    EXPECT_EQ(account_delta("page"), 0);
}
