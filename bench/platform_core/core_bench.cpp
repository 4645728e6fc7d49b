// The cost of the stand-in's hot primitives against the host's own, in the same run:
// spin lock pairs against std::mutex, semaphore down/up against std::mutex, kmalloc/kfree
// against malloc/free, cache objects against new/delete, pages against aligned_alloc (also
// freed in another task).
// Reported per run: ns_per_op (stand-in), baseline_ns_per_op, and vs_baseline (stand-in time
// over baseline time). Build with the release preset (checker compiled out); a checked build
// shows what the checker costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <host/task.h>

namespace
{

using clock_type = std::chrono::steady_clock;
constexpr int kOps = 4096;

template <class Ours, class Base> void measure(benchmark::State &state, Ours ours, Base base)
{
    double ours_ns = 0, base_ns = 0;
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (int i = 0; i < kOps; ++i)
            ours(i);
        auto t1 = clock_type::now();
        for (int i = 0; i < kOps; ++i)
            base(i);
        auto t2 = clock_type::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double ops = (double)state.iterations() * kOps;
    state.counters["ns_per_op"] = ours_ns / ops;
    state.counters["baseline_ns_per_op"] = base_ns / ops;
    state.counters["vs_baseline"] = base_ns > 0 ? ours_ns / base_ns : 0;
}

DEFINE_SPINLOCK(bench_lock);
DEFINE_SEMAPHORE(bench_sem);
std::mutex host_mutex;
long shared;

void BM_SpinLockIrqsave(benchmark::State &state)
{
    measure(
        state,
        [](int) {
            unsigned long flags;
            spin_lock_irqsave(&bench_lock, flags);
            benchmark::DoNotOptimize(++shared);
            spin_unlock_irqrestore(&bench_lock, flags);
        },
        [](int) {
            std::lock_guard<std::mutex> lk(host_mutex);
            benchmark::DoNotOptimize(++shared);
        });
}
BENCHMARK(BM_SpinLockIrqsave);

void BM_SemaphoreDownUp(benchmark::State &state)
{
    measure(
        state,
        [](int) {
            down(&bench_sem);
            benchmark::DoNotOptimize(++shared);
            up(&bench_sem);
        },
        [](int) {
            std::lock_guard<std::mutex> lk(host_mutex);
            benchmark::DoNotOptimize(++shared);
        });
}
BENCHMARK(BM_SemaphoreDownUp);

void BM_Kmalloc(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    measure(
        state,
        [size](int) {
            void *p = kmalloc(size, GFP_NOIO);
            benchmark::DoNotOptimize(p);
            kfree(p);
        },
        [size](int) {
            void *p = std::malloc(size);
            benchmark::DoNotOptimize(p);
            std::free(p);
        });
}
BENCHMARK(BM_Kmalloc)->Arg(64)->Arg(4096);

struct node {
    long a, b, c;
};

void BM_CacheObject(benchmark::State &state)
{
    struct kmem_cache *cache = kmem_cache_create("bench_node", sizeof(node), 0, 0, nullptr);
    measure(
        state,
        [cache](int) {
            void *p = kmem_cache_alloc(cache, GFP_ATOMIC);
            benchmark::DoNotOptimize(p);
            kmem_cache_free(cache, p);
        },
        [](int) {
            node *p = new node;
            benchmark::DoNotOptimize(p);
            delete p;
        });
    kmem_cache_destroy(cache);
}
BENCHMARK(BM_CacheObject);

void BM_Page(benchmark::State &state)
{
    measure(
        state,
        [](int) {
            struct page *p = alloc_page(GFP_NOIO);
            benchmark::DoNotOptimize(page_address(p));
            __free_page(p);
        },
        [](int) {
            void *p = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
            benchmark::DoNotOptimize(p);
            std::free(p);
        });
}
BENCHMARK(BM_Page);

// A page allocated in one task and freed in another, as every copy's page is (the writer
// allocates, the I/O thread frees): batches of pages handed over, against aligned_alloc and
// free across the same two threads.
void BM_PageOtherTaskFrees(benchmark::State &state)
{
    constexpr int kBatch = 4096;
    double ours_ns = 0, base_ns = 0;
    std::vector<struct page *> pages(kBatch);
    std::vector<void *> mem(kBatch);
    for (auto _ : state) {
        auto t0 = clock_type::now();
        for (int i = 0; i < kBatch; ++i)
            pages[i] = alloc_page(GFP_NOIO);
        host::spawn_thread(current, "bench_free", [&] {
            for (struct page *p : pages)
                __free_page(p);
        }).join();
        auto t1 = clock_type::now();
        for (int i = 0; i < kBatch; ++i)
            mem[i] = std::aligned_alloc(PAGE_SIZE, PAGE_SIZE);
        host::spawn_thread(current, "bench_free", [&] {
            for (void *p : mem)
                std::free(p);
        }).join();
        auto t2 = clock_type::now();
        ours_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        base_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    double ops = (double)state.iterations() * kBatch;
    state.counters["ns_per_op"] = ours_ns / ops;
    state.counters["baseline_ns_per_op"] = base_ns / ops;
    state.counters["vs_baseline"] = base_ns > 0 ? ours_ns / base_ns : 0;
}
BENCHMARK(BM_PageOtherTaskFrees);

} // namespace

int main(int argc, char **argv)
{
    host::platform_init();
    host::adopt_current_thread("bench");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    host::release_current_thread();
    return 0;
}
