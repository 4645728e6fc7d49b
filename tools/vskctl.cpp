// vskctl: the main job's program. For now it runs a short self-check of the platform:
// tasks and parentage, locks and waiting, scaled time, memory and the leak check.
#include <cstdio>
#include <string>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <host/account.h>
#include <host/clock.h>
#include <host/task.h>

namespace
{

DEFINE_SEMAPHORE(demo_sem);
DEFINE_SPINLOCK(demo_lock);

int failures;

void check(bool ok, const char *what)
{
    std::printf("  %-52s %s\n", what, ok ? "ok" : "FAILED");
    failures += !ok;
}

} // namespace

int main()
{
    host::platform_init();
    task_struct *me = host::adopt_current_thread("vskctl");
    host::AccountSnapshot before = host::account_snapshot();
    std::printf("vskctl: platform self-check\n");
    check(me->pid > 2 && me->parent == host::init_task(), "process under init");

    // A thread and a child process, each taking the locks.
    DECLARE_COMPLETION_ONSTACK(done);
    long counter = 0;
    pid_t child_parent = -1;
    {
        host::Thread thread = host::spawn_thread(me, "vskctl-worker", [&] {
            down(&demo_sem);
            unsigned long flags;
            spin_lock_irqsave(&demo_lock, flags);
            counter++;
            spin_unlock_irqrestore(&demo_lock, flags);
            up(&demo_sem);
            complete(&done);
        });
        host::Thread child = host::spawn_child_process("vskctl-child", [&] {
            child_parent = current->parent->pid;
            wait_for_completion(&done);
            down(&demo_sem);
            counter++;
            up(&demo_sem);
        });
    }
    check(counter == 2, "thread and child process took the locks");
    check(child_parent == me->pid, "child process's parent is its creator");

    // Scaled time: two seconds of stand-in time.
    host::clock_set_scale(100.0);
    unsigned long j0 = jiffies;
    msleep(2000);
    check(jiffies - j0 >= 2 * HZ, "msleep(2000) at 100x: 500 jiffies passed");
    host::clock_set_scale(1.0);

    // Memory: allocate and free; then a deliberate leak the check must see.
    void *buf = kmalloc(4096, GFP_KERNEL);
    struct kmem_cache *cache = kmem_cache_create("vskctl_cache", 64, 0, SLAB_HWCACHE_ALIGN, NULL);
    void *obj = cache ? kmem_cache_alloc(cache, GFP_KERNEL) : NULL;
    struct page *page = alloc_page(GFP_KERNEL);
    check(buf && obj && page && page_address(page), "kmalloc, cache object and page");
    kfree(buf);
    kmem_cache_free(cache, obj);
    kmem_cache_destroy(cache);
    std::string leaks = host::leak_check(before);
    check(!leaks.empty(), "leak check sees the page still allocated");
    __free_page(page);
    leaks = host::leak_check(before);
    check(leaks.empty(), "leak check clean after freeing it");
    if (!leaks.empty())
        std::printf("%s", leaks.c_str());

    host::release_current_thread();
    std::printf("vskctl: %s\n", failures ? "self-check FAILED" : "self-check passed");
    return failures ? 1 : 0;
}
