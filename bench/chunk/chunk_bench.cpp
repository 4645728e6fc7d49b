// Costs of the sparse bitmap and the extent map, each next to a plain standard container
// measured in the same run: std::vector<bool> for the bitmap, std::map for the extent map.
// The containers take no lock, so the ratios include the bitmap's lock and page handling.
//
// Runs are short by default (0.05 s per benchmark); pass --benchmark_min_time=<s> for more.
#include <benchmark/benchmark.h>

#include <host/task.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunk.h"

namespace
{

constexpr u64 kDiv = 32768;

struct Bitmap {
    struct sp_bitmap *bm = nullptr;
    explicit Bitmap(u64 bits)
    {
        if (init_spbm(&bm, bits))
            bm = nullptr;
    }
    ~Bitmap()
    {
        free_spbm(bm);
    }
};

// Bit numbers inside one page, walked in a cycle.
std::vector<u64> in_page(u64 page, size_t n)
{
    std::vector<u64> v(n);
    std::mt19937_64 rng(1);
    for (auto &b : v)
        b = page * kDiv + rng() % kDiv;
    return v;
}

// ---- check ----------------------------------------------------------------------------------

void BM_spbm_check_hot(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    spbm_set_bit(b.bm, 3 * kDiv);
    auto bits = in_page(3, 1024);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_check_bit(b.bm, bits[i++ & 1023]));
}
BENCHMARK(BM_spbm_check_hot);

void BM_spbm_check_cold(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    auto bits = in_page(5, 1024);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_check_bit(b.bm, bits[i++ & 1023]));
}
BENCHMARK(BM_spbm_check_cold);

void BM_vector_bool_check(benchmark::State &state)
{
    std::vector<bool> v(64 * kDiv);
    auto bits = in_page(3, 1024);
    size_t i = 0;
    for (auto _ : state) {
        bool bit = v[bits[i++ & 1023]]; // read the bit, not its proxy
        benchmark::DoNotOptimize(bit);
    }
}
BENCHMARK(BM_vector_bool_check);

// Random bits over 4096 present pages (16 MiB of bitmap): the page is rarely in the CPU cache.
constexpr u64 kScatterPages = 4096;

void BM_spbm_check_scattered(benchmark::State &state)
{
    Bitmap b(kScatterPages * kDiv);
    for (u64 p = 0; p < kScatterPages; p++)
        spbm_set_bit(b.bm, p * kDiv);
    std::vector<u64> bits(1 << 16);
    std::mt19937_64 rng(2);
    for (auto &x : bits)
        x = rng() % (kScatterPages * kDiv);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_check_bit(b.bm, bits[i++ & 0xffff]));
}
BENCHMARK(BM_spbm_check_scattered);

void BM_vector_bool_check_scattered(benchmark::State &state)
{
    std::vector<bool> v(kScatterPages * kDiv);
    std::vector<u64> bits(1 << 16);
    std::mt19937_64 rng(2);
    for (auto &x : bits)
        x = rng() % (kScatterPages * kDiv);
    size_t i = 0;
    for (auto _ : state) {
        bool bit = v[bits[i++ & 0xffff]];
        benchmark::DoNotOptimize(bit);
    }
}
BENCHMARK(BM_vector_bool_check_scattered);

// ---- set and clear ----------------------------------------------------------------------------

// The bit's page is present and a spare is held: no allocation, the bit flips every call.
void BM_spbm_set_clear_hot(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    spbm_set_bit(b.bm, 3 * kDiv); // keeps the page present
    spbm_set_bit(b.bm, 3 * kDiv); // and a spare held
    auto bits = in_page(3, 1024);
    for (auto &x : bits)
        x |= 1; // never the anchor bit
    size_t i = 0;
    for (auto _ : state) {
        u64 bit = bits[i++ & 1023];
        benchmark::DoNotOptimize(spbm_set_bit(b.bm, bit));
        benchmark::DoNotOptimize(spbm_unset_bit(b.bm, bit));
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_spbm_set_clear_hot);

void BM_vector_bool_set_clear(benchmark::State &state)
{
    std::vector<bool> v(64 * kDiv);
    auto bits = in_page(3, 1024);
    size_t i = 0;
    for (auto _ : state) {
        u64 bit = bits[i++ & 1023];
        v[bit] = true;
        benchmark::ClobberMemory();
        v[bit] = false;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_vector_bool_set_clear);

// A set of a bit already set (count unchanged).
void BM_spbm_set_hot_repeat(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    auto bits = in_page(3, 1024);
    for (u64 x : bits)
        spbm_set_bit(b.bm, x);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_set_bit(b.bm, bits[i++ & 1023]));
}
BENCHMARK(BM_spbm_set_hot_repeat);

// A clear whose page is absent: returns before touching any page.
void BM_spbm_clear_cold(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    auto bits = in_page(5, 1024);
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(spbm_unset_bit(b.bm, bits[i++ & 1023]));
}
BENCHMARK(BM_spbm_clear_cold);

// A set that opens a page from the spare, and the clear that makes it the spare again:
// install and release, 4096 bytes zeroed, no allocation.
void BM_spbm_install_release_spare(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    spbm_set_bit(b.bm, 0);
    spbm_set_bit(b.bm, 1); // a spare is held
    for (auto _ : state) {
        benchmark::DoNotOptimize(spbm_set_bit(b.bm, 7 * kDiv + 9));
        benchmark::DoNotOptimize(spbm_unset_bit(b.bm, 7 * kDiv + 9));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_spbm_install_release_spare);

// Two pages opened and emptied in turn: the second install allocates and the second release
// frees, since the first release already refilled the spare.
void BM_spbm_install_release_alloc(benchmark::State &state)
{
    Bitmap b(64 * kDiv);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spbm_set_bit(b.bm, 7 * kDiv));
        benchmark::DoNotOptimize(spbm_set_bit(b.bm, 9 * kDiv));
        benchmark::DoNotOptimize(spbm_unset_bit(b.bm, 7 * kDiv));
        benchmark::DoNotOptimize(spbm_unset_bit(b.bm, 9 * kDiv));
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_spbm_install_release_alloc);

// ---- extent map -------------------------------------------------------------------------------

// n keys 0, 2, 4, ... in random order; lookups over the same keys in another order.
std::vector<u64> even_keys(size_t n, unsigned seed)
{
    std::vector<u64> k(n);
    for (size_t i = 0; i < n; i++)
        k[i] = 2 * i;
    std::shuffle(k.begin(), k.end(), std::mt19937_64(seed));
    return k;
}

struct ExtentMap {
    struct extent_map *em = nullptr;
    explicit ExtentMap(const std::vector<u64> &keys)
    {
        if (!init_extent_map(&em))
            return;
        for (u64 k : keys)
            extent_add(em, k, k / 2);
    }
    ~ExtentMap()
    {
        free_extent_map(em);
    }
};

// Maps of 10^6 nodes take seconds to build, and the library calls each benchmark several
// times: every map is built once per run and kept until main ends.
struct ExtentFixture {
    std::unique_ptr<ExtentMap> map;
    std::vector<u64> probe, fresh;
    size_t next = 0; // next fresh key to insert
};
struct StdFixture {
    std::unique_ptr<std::map<u64, u64>> map;
    std::vector<u64> probe, fresh;
    size_t next = 0;
};
std::map<size_t, ExtentFixture> extent_fixtures;
std::map<size_t, StdFixture> std_fixtures;

// Inserts go to new (odd) keys, into a map of n to 2n nodes.
std::vector<u64> odd_keys(size_t n)
{
    auto k = even_keys(n, 3);
    for (auto &x : k)
        x += 1;
    return k;
}

std::unique_ptr<std::map<u64, u64>> build_std_map(size_t n)
{
    auto m = std::make_unique<std::map<u64, u64>>();
    for (u64 k : even_keys(n, 1))
        m->emplace(k, k / 2);
    return m;
}

// One map per size serves the searches (even keys) and then the inserts (odd keys).
ExtentFixture &extent_fixture(size_t n)
{
    ExtentFixture &f = extent_fixtures[n];
    if (!f.map) {
        f.map = std::make_unique<ExtentMap>(even_keys(n, 1));
        f.probe = even_keys(n, 2);
        f.fresh = odd_keys(n);
    }
    return f;
}

StdFixture &std_fixture(size_t n)
{
    StdFixture &f = std_fixtures[n];
    if (!f.map) {
        f.map = build_std_map(n);
        f.probe = even_keys(n, 2);
        f.fresh = odd_keys(n);
    }
    return f;
}

void BM_extent_search(benchmark::State &state)
{
    const size_t n = state.range(0);
    ExtentFixture &f = extent_fixture(n);
    size_t i = 0;
    for (auto _ : state) {
        struct extent_node *en = extent_search(f.map->em, f.probe[i]);
        benchmark::DoNotOptimize(en->value);
        if (++i == n)
            i = 0;
    }
}
BENCHMARK(BM_extent_search)->Arg(1000)->Arg(1000000);

void BM_std_map_search(benchmark::State &state)
{
    const size_t n = state.range(0);
    StdFixture &f = std_fixture(n);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.map->find(f.probe[i])->second);
        if (++i == n)
            i = 0;
    }
}
BENCHMARK(BM_std_map_search)->Arg(1000)->Arg(1000000);

void BM_extent_insert(benchmark::State &state)
{
    const size_t n = state.range(0);
    ExtentFixture &f = extent_fixture(n);
    for (auto _ : state) {
        if (f.next == n) {
            state.PauseTiming();
            f.map = std::make_unique<ExtentMap>(even_keys(n, 1));
            f.next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(extent_add(f.map->em, f.fresh[f.next], f.next));
        f.next++;
    }
}
BENCHMARK(BM_extent_insert)->Arg(1000)->Arg(1000000);

void BM_std_map_insert(benchmark::State &state)
{
    const size_t n = state.range(0);
    StdFixture &f = std_fixture(n);
    for (auto _ : state) {
        if (f.next == n) {
            state.PauseTiming();
            f.map = build_std_map(n);
            f.next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(f.map->emplace(f.fresh[f.next], f.next));
        f.next++;
    }
}
BENCHMARK(BM_std_map_insert)->Arg(1000)->Arg(1000000);

} // namespace

int main(int argc, char **argv)
{
    // Short by default; an explicit --benchmark_min_time wins.
    std::vector<char *> args(argv, argv + argc);
    static char short_run[] = "--benchmark_min_time=0.05";
    bool has_min_time = std::any_of(args.begin(), args.end(), [](const char *a) {
        return std::strncmp(a, "--benchmark_min_time", 20) == 0;
    });
    if (!has_min_time)
        args.insert(args.begin() + 1, short_run);
    int n = (int)args.size();

    host::platform_init();
    host::adopt_current_thread("bench");
    if (!extent_init_slabs())
        return 1;
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    extent_fixtures.clear(); // every map goes before the node cache
    std_fixtures.clear();
    extent_destory_slabs();
    host::release_current_thread();
    return 0;
}
