// One bitmap hammered from several tasks at once, some of them in completion context, while
// page allocation fails now and then: every result must agree with a per-task reference
// model, and the page invariants must hold afterwards.
#include "chunk_fixture.h"

#include <host/checks.h>
#include <host/task.h>
#include <linux/mm.h>
#include <linux/sched.h>

#include <atomic>
#include <bit>
#include <random>
#include <string>
#include <vector>

using namespace chunk_test;

namespace
{

constexpr u64 kDiv = 32768;
constexpr unsigned kTasks = 4;
constexpr unsigned kPages = 16;
constexpr unsigned kSlots = 2; // candidate bits per task and page: pages empty often
constexpr int kOps = 6000;

class SpbmConcurrencyTest : public ChunkTest
{
  protected:
    void SetUp() override
    {
        ChunkTest::SetUp();
        ASSERT_EQ(init_spbm(&bm_, kPages * kDiv), 0);
    }
    void TearDown() override
    {
        host::fault_clear_all();
        free_spbm(bm_);
        ChunkTest::TearDown();
    }

    // The page invariants: a page is present exactly while it holds a set bit, and its
    // count is the number of its set bits. Returns the number of set bits.
    long check_pages()
    {
        long total = 0;
        for (u32 p = 0; p < bm_->pages; p++) {
            struct page *pg = bm_->pt[p];
            if (!pg)
                continue;
            const u8 *bytes = (const u8 *)page_address(pg);
            long pop = 0;
            for (unsigned i = 0; i < PAGE_SIZE; i++)
                pop += std::popcount(bytes[i]);
            EXPECT_GE(pop, 1) << p;
            EXPECT_EQ((long)page_private(pg), pop) << p;
            total += pop;
        }
        return total;
    }

    struct sp_bitmap *bm_ = nullptr;
};

// Bit of task t, page p, slot k: the tasks' bits interleave inside the same bytes.
u64 bit_of(unsigned t, unsigned p, unsigned k)
{
    return p * kDiv + k * kTasks + t;
}

struct TaskResult {
    long mismatches = 0;
    long failed_sets = 0;
    std::vector<bool> model = std::vector<bool>(kPages * kSlots);
};

TEST_F(SpbmConcurrencyTest, DisjointBitsAgainstAReferenceModel)
{
    std::vector<TaskResult> results(kTasks);
    std::atomic<bool> stop_faults{false};
    std::atomic<unsigned> running{kTasks};
    std::atomic<long> failed_total{0};

    std::vector<host::Thread> tasks;
    for (unsigned t = 0; t < kTasks; t++) {
        tasks.push_back(host::spawn_thread(current, "spbm/" + std::to_string(t), [&, t] {
            TaskResult &res = results[t];
            std::mt19937 rng(1000 + t);
            // Odd tasks run every call in completion context.
            const bool atomic = t % 2;
            // Runs on past kOps until some set has met a failing allocator.
            for (int i = 0; i < kOps || (failed_total.load() == 0 && i < 50 * kOps); i++) {
                unsigned idx = rng() % (kPages * kSlots);
                u64 bit = bit_of(t, idx / kSlots, idx % kSlots);
                unsigned op = rng() % 3;
                int r;
                if (atomic)
                    host::atomic_enter("bio completion");
                if (op == 0)
                    r = spbm_set_bit(bm_, bit);
                else if (op == 1)
                    r = spbm_unset_bit(bm_, bit);
                else
                    r = spbm_check_bit(bm_, bit);
                if (atomic)
                    host::atomic_exit();

                if (op == 0) {
                    if (r == 1)
                        res.model[idx] = true;
                    else if (r == 0) {
                        res.failed_sets++;
                        failed_total++;
                    } else
                        res.mismatches++;
                } else if (op == 1) {
                    res.mismatches += r != 1;
                    res.model[idx] = false;
                } else {
                    res.mismatches += r != (int)res.model[idx];
                }
            }
            running--;
        }));
    }
    // Meanwhile page allocation fails in bursts.
    host::Thread faults = host::spawn_thread(current, "spbm/faults", [&] {
        unsigned n = 0;
        while (running.load() && !stop_faults.load()) {
            if (++n % 2)
                host::fault_fail_always("page");
            else
                host::fault_clear("page");
            for (int spin = 0; spin < 2000; spin++)
                asm volatile("" ::: "memory");
        }
        host::fault_clear("page");
    });
    tasks.clear(); // joins
    stop_faults = true;
    faults.join();

    long failed = 0, expected_set = 0;
    for (unsigned t = 0; t < kTasks; t++) {
        EXPECT_EQ(results[t].mismatches, 0) << "task " << t;
        failed += results[t].failed_sets;
        for (unsigned idx = 0; idx < kPages * kSlots; idx++) {
            u64 bit = bit_of(t, idx / kSlots, idx % kSlots);
            EXPECT_EQ(spbm_check_bit(bm_, bit), (int)results[t].model[idx]) << bit;
            expected_set += results[t].model[idx];
        }
    }
    EXPECT_GT(failed, 0);
    // Every failed set was a page that could not be had, and said so.
    EXPECT_EQ(host::log_count("SET BIT ALLOC PAGE FAILURE"), (size_t)failed);
    EXPECT_EQ(host::log_records().size(), (size_t)failed);
    EXPECT_EQ(check_pages(), expected_set);
    EXPECT_EQ(host::bug_report_count(), 0u);

    long present = 0;
    for (u32 p = 0; p < bm_->pages; p++)
        present += bm_->pt[p] != nullptr;
    EXPECT_EQ(pages_alive(), present + (bm_->cache ? 1 : 0));
}

// All tasks fight over the same few bits: each call is still atomic, so the counts stay
// exact, and clearing everything afterwards releases every page but the spare.
TEST_F(SpbmConcurrencyTest, SharedBitsKeepCountsExact)
{
    std::atomic<long> bad{0};
    std::vector<host::Thread> tasks;
    for (unsigned t = 0; t < kTasks; t++) {
        tasks.push_back(host::spawn_thread(current, "spbm/" + std::to_string(t), [&, t] {
            std::mt19937 rng(77 + t);
            for (int i = 0; i < kOps; i++) {
                u64 bit = (rng() % kPages) * kDiv + rng() % 4;
                host::AtomicSection irq("bio completion");
                int r = (rng() & 1) ? spbm_set_bit(bm_, bit) : spbm_unset_bit(bm_, bit);
                if (r != 1)
                    bad++;
                if (spbm_check_bit(bm_, bit) < 0)
                    bad++;
            }
        }));
    }
    tasks.clear();
    EXPECT_EQ(bad.load(), 0);
    check_pages();
    for (u64 p = 0; p < kPages; p++) {
        for (u64 b = 0; b < 4; b++)
            ASSERT_EQ(spbm_unset_bit(bm_, p * kDiv + b), 1);
    }
    for (u32 p = 0; p < bm_->pages; p++)
        EXPECT_EQ(bm_->pt[p], nullptr) << p;
    EXPECT_EQ(pages_alive(), bm_->cache ? 1 : 0);
    EXPECT_TRUE(host::log_records().empty());
    EXPECT_EQ(host::bug_report_count(), 0u);
}

// One task sets bit 0 of page after page of a bitmap of its own, over pages that were dirty
// when freed, while another reads bits 0 and 1 of random pages without the lock: it never
// sees bit 1 set (a page shows up in the table only once zeroed), and bit 0 reads 1 once the
// setter has said it is set.
TEST_F(SpbmConcurrencyTest, LocklessReadsSeeOnlySetBits)
{
    constexpr long kOpen = 512;
    struct sp_bitmap *bm = nullptr;
    ASSERT_EQ(init_spbm(&bm, kOpen * kDiv), 0);
    std::vector<struct page *> dirty;
    for (long i = 0; i < kOpen; i++) {
        struct page *pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        memset(page_address(pg), 0xff, PAGE_SIZE);
        dirty.push_back(pg);
    }
    for (struct page *pg : dirty)
        __free_pages(pg, 0);

    std::atomic<long> done{-1}; // the last page whose bit 0 is known set
    std::atomic<bool> reading{false};
    std::atomic<long> wrong{0}, missed{0}, reads{0};
    std::vector<host::Thread> tasks;
    tasks.push_back(host::spawn_thread(current, "spbm/reader", [&] {
        std::mt19937 rng(7);
        reading = true;
        while (done.load(std::memory_order_acquire) < kOpen - 1) {
            long known = done.load(std::memory_order_acquire);
            u64 p = rng() % kOpen;
            if (spbm_bit_is_set_lockless(bm, p * kDiv + 1))
                wrong++;
            if ((long)p <= known && !spbm_bit_is_set_lockless(bm, p * kDiv))
                missed++;
            reads++;
        }
    }));
    tasks.push_back(host::spawn_thread(current, "spbm/setter", [&] {
        while (!reading.load())
            ;
        for (long p = 0; p < kOpen; p++) {
            if (spbm_set_bit(bm, (u64)p * kDiv) != 1)
                wrong++;
            done.store(p, std::memory_order_release);
        }
    }));
    tasks.clear();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(missed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (long p = 0; p < kOpen; p++)
        EXPECT_EQ(page_private(bm->pt[p]), 1UL) << p;
    free_spbm(bm);
    EXPECT_TRUE(host::log_records().empty());
    EXPECT_EQ(host::bug_report_count(), 0u);
}

} // namespace
