// The extent map and its node cache: insert and search in every order, duplicate keys, the
// key range edges, failures with their log lines, and the cache's life cycle.
#include "chunk_fixture.h"

#include <linux/slab.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace chunk_test;

namespace
{

// Runs the extent map through the kernel-style cache and red-black tree calls it is built on, and
// judges it by three things: return values, the host's live-object counts and the captured log.
// ExtentTest supplies a fresh cache and map, while ExtentSlabTest leaves the cache to the test so
// that creating and destroying it can be checked. The string below names the node cache both for
// counting live nodes and for making an allocation fail, so it has to match the cache's own name.
const char kCache[] = "cache:j4_extent_node";

long cache_objects()
{
    return host::account_value(kCache);
}

// Checks the red-black rules, the parent links and the key order below n; returns the
// black height.
int check_subtree(const struct rb_node *n, const struct rb_node *parent, const u64 *lo,
                  const u64 *hi, size_t *count)
{
    // An empty child counts as one black level, so a black node without children has height 2 and
    // a red one height 1.
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    const struct extent_node *en = rb_entry(n, const struct extent_node, node);
    // A null bound means unlimited on that side. Both comparisons are strict, so an equal key
    // anywhere below fails too.
    if (lo) {
        EXPECT_GT(en->key, *lo);
    }
    if (hi) {
        EXPECT_LT(en->key, *hi);
    }
    // The colour sits in the lowest bit of the word that also holds the parent pointer.
    bool red = (n->__rb_parent_color & 1) == RB_RED;
    if (red) {
        for (const struct rb_node *c : {n->rb_left, n->rb_right}) {
            if (c) {
                EXPECT_EQ(c->__rb_parent_color & 1, (unsigned long)RB_BLACK);
            }
        }
    }
    ++*count;
    // Each step down narrows one bound: the left side must stay below this key, the right side
    // above it.
    int l = check_subtree(n->rb_left, n, lo, &en->key, count);
    int r = check_subtree(n->rb_right, n, &en->key, hi, count);
    EXPECT_EQ(l, r);
    return l + (red ? 0 : 1);
}

// The root's colour is tested here because the recursion only rejects a red child under a red
// parent. Callers compare the returned count with the number of inserts, which catches nodes that
// dropped out of the tree.
size_t check_tree(const struct extent_map *em)
{
    size_t count = 0;
    const struct rb_node *root = em->root.rb_node;
    if (root) {
        EXPECT_EQ(root->__rb_parent_color & 1, (unsigned long)RB_BLACK);
    }
    check_subtree(root, nullptr, nullptr, nullptr, &count);
    return count;
}

class ExtentTest : public ChunkTest
{
  protected:
    void SetUp() override
    {
        ChunkTest::SetUp();
        ASSERT_EQ(extent_init_slabs(), 1);
        ASSERT_EQ(init_extent_map(&em_), 1);
    }
    void TearDown() override
    {
        // Faults are disarmed first so that none can hit the cleanup. The map goes before the
        // cache because its nodes must be returned before the cache can be destroyed.
        host::fault_clear_all();
        free_extent_map(em_);
        extent_destory_slabs();
        EXPECT_EQ(extent_node_slab, nullptr);
        ChunkTest::TearDown();
    }

    // Null means there is nothing for TearDown to free; a test that frees the map itself must
    // reset this.
    struct extent_map *em_ = nullptr;
};

TEST_F(ExtentTest, CacheIsNamedAndSized)
{
    ASSERT_NE(extent_node_slab, nullptr);
    EXPECT_STREQ(kmem_cache_name(extent_node_slab), "j4_extent_node");
    EXPECT_EQ(kmem_cache_size(extent_node_slab), sizeof(struct extent_node));
    EXPECT_EQ(SLAB_RECLAIM_ACCOUNT, 0x20000UL);
}

TEST_F(ExtentTest, NewMapIsEmpty)
{
    EXPECT_TRUE(RB_EMPTY_ROOT(&em_->root));
    EXPECT_EQ(extent_search(em_, 0), nullptr);
    EXPECT_EQ(extent_search(em_, ~0ULL), nullptr);
    EXPECT_EQ(_extent_search(&em_->root, 5), nullptr);
}

TEST_F(ExtentTest, DuplicateKeyKeepsTheFirstValue)
{
    struct extent_node *first = extent_add(em_, 5, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->key, 5u);
    EXPECT_EQ(first->value, 0u);
    EXPECT_EQ(extent_search(em_, 5), first);

    // A null result alone does not tell a duplicate from a failed allocation; only the latter logs
    // a line.
    EXPECT_EQ(extent_add(em_, 5, 9), nullptr);
    EXPECT_EQ(extent_search(em_, 5), first);
    EXPECT_EQ(extent_search(em_, 5)->value, 0u);
    // The refused node went back to the cache, silently.
    EXPECT_EQ(cache_objects(), 1);
    EXPECT_TRUE(host::log_records().empty());
    EXPECT_EQ(extent_search(em_, 4), nullptr);
    EXPECT_EQ(extent_search(em_, 6), nullptr);
}

TEST_F(ExtentTest, InsertLeavesADuplicateUnlinked)
{
    struct extent_node a = {}, b = {};
    a.key = 7;
    a.value = 1;
    b.key = 7;
    b.value = 2;
    // A cleared node points to itself as parent, which RB_EMPTY_NODE looks for. Zeroed memory
    // would not pass, so the later check proves that the refused insert never linked b.
    RB_CLEAR_NODE(&b.node);
    EXPECT_EQ(extent_insert(em_, &a), 1);
    EXPECT_EQ(extent_insert(em_, &b), 0);
    EXPECT_TRUE(RB_EMPTY_NODE(&b.node));
    EXPECT_EQ(extent_search(em_, 7), &a);
    EXPECT_EQ(_extent_insert(&em_->root, &b), 0);
    EXPECT_EQ(check_tree(em_), 1u);
    // Stack nodes are not the cache's: take a out again before the map is freed.
    rb_erase(&a.node, &em_->root);
}

// Sorted orders keep inserting at one edge of the tree and so force steady rebalancing; the
// shuffle uses a fixed seed so that a run can be repeated.
enum class Order { ascending, descending, shuffled };

class ExtentOrderTest : public ExtentTest, public ::testing::WithParamInterface<Order>
{
};

TEST_P(ExtentOrderTest, AllKeysFoundAgain)
{
    const u64 n = 3000;
    std::vector<u64> keys(n);
    // Spread over the whole key range, both ends included.
    for (u64 i = 0; i < n; i++)
        keys[i] = i * (~0ULL / (n - 1));
    ASSERT_EQ(keys.front(), 0u);
    // The step is rounded down, so the last product falls 1101 short of the maximum. It is
    // replaced by ~0ULL to reach the true end, which keeps the keys ascending.
    ASSERT_EQ(keys.back(), ~0ULL - (~0ULL % (n - 1)));
    keys.back() = ~0ULL;
    if (GetParam() == Order::descending)
        std::reverse(keys.begin(), keys.end());
    if (GetParam() == Order::shuffled)
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));

    // The value is derived from the key, so finding the wrong node shows up in the value as well.
    for (u64 i = 0; i < n; i++)
        ASSERT_NE(extent_add(em_, keys[i], keys[i] ^ 0x5a5a), nullptr) << keys[i];
    EXPECT_EQ(check_tree(em_), n);
    EXPECT_EQ(cache_objects(), (long)n);

    for (u64 k : keys) {
        struct extent_node *en = extent_search(em_, k);
        ASSERT_NE(en, nullptr) << k;
        EXPECT_EQ(en->key, k);
        EXPECT_EQ(en->value, k ^ 0x5a5a);
        // At the ends k + 1 and k - 1 would wrap around to the opposite end, which is a key in the
        // map. Elsewhere the wide step guarantees that the neighbours are absent.
        if (k != ~0ULL) {
            EXPECT_EQ(extent_search(em_, k + 1), nullptr) << k;
        }
        if (k != 0) {
            EXPECT_EQ(extent_search(em_, k - 1), nullptr) << k;
        }
    }
    for (u64 k : keys)
        ASSERT_EQ(extent_add(em_, k, 1), nullptr) << k;
    EXPECT_EQ(cache_objects(), (long)n);

    // In-order walk yields the keys sorted as unsigned numbers.
    std::vector<u64> walked;
    for (struct rb_node *p = rb_first(&em_->root); p; p = rb_next(p))
        walked.push_back(rb_entry(p, struct extent_node, node)->key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(walked, keys);
}

// Without gaps, a search that strays by one lands on another real node. The value is therefore the
// insertion index: in descending order key 2047 holds 0 and key 0 holds 2047.
TEST_P(ExtentOrderTest, DenseKeysFromZero)
{
    const u64 n = 2048;
    std::vector<u64> keys(n);
    std::iota(keys.begin(), keys.end(), 0);
    if (GetParam() == Order::descending)
        std::reverse(keys.begin(), keys.end());
    if (GetParam() == Order::shuffled)
        std::shuffle(keys.begin(), keys.end(), std::mt19937_64(9));
    for (u64 i = 0; i < n; i++)
        ASSERT_NE(extent_add(em_, keys[i], i), nullptr);
    EXPECT_EQ(check_tree(em_), n);
    for (u64 i = 0; i < n; i++)
        ASSERT_EQ(extent_search(em_, keys[i])->value, i);
    EXPECT_EQ(extent_search(em_, n), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Orders, ExtentOrderTest,
                         ::testing::Values(Order::ascending, Order::descending, Order::shuffled));

TEST_F(ExtentTest, NodeAllocationFailure)
{
    ASSERT_NE(extent_add(em_, 1, 10), nullptr);
    // Armed after key 1 is in, so the next node allocation is the one that fails.
    host::fault_fail_nth(kCache, 1);
    EXPECT_EQ(extent_add(em_, 2, 20), nullptr);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{err_line("Failed to allocate extent size: " +
                                                 std::to_string(sizeof(struct extent_node)))}));
    // Three 8-byte words of the tree node plus an 8-byte key and value: 24 + 16 = 40, the size the
    // log line reports.
    EXPECT_EQ(sizeof(struct extent_node), 40u);
    EXPECT_EQ(extent_search(em_, 2), nullptr);
    EXPECT_EQ(extent_search(em_, 1)->value, 10u);
    EXPECT_EQ(check_tree(em_), 1u);
    EXPECT_EQ(cache_objects(), 1);
    // The next add works again.
    EXPECT_NE(extent_add(em_, 2, 20), nullptr);
}

TEST_F(ExtentTest, MapAllocationFailure)
{
    // A recognisable non-null pointer that is never dereferenced; it shows that a failed init
    // leaves the caller's variable untouched.
    struct extent_map *const sentinel = reinterpret_cast<struct extent_map *>(0x10);
    struct extent_map *out = sentinel;
    host::fault_fail_nth("kmalloc", 1);
    EXPECT_EQ(init_extent_map(&out), 0);
    EXPECT_EQ(out, sentinel);
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(ExtentTest, FreeReturnsEveryNode)
{
    std::mt19937_64 rng(3);
    for (int i = 0; i < 5000; i++)
        extent_add(em_, rng() % 100000, i);
    // Repeated keys are refused, so fewer than 5000 nodes remain; about 4880 distinct keys are
    // expected from 100000.
    EXPECT_GT(cache_objects(), 4000);
    long before_kmalloc = host::account_value("kmalloc");
    free_extent_map(em_);
    // Keeps TearDown from freeing the map a second time.
    em_ = nullptr;
    EXPECT_EQ(cache_objects(), 0);
    EXPECT_EQ(host::account_value("kmalloc"), before_kmalloc - 1);

    // An empty map frees only its record.
    struct extent_map *empty = nullptr;
    ASSERT_EQ(init_extent_map(&empty), 1);
    EXPECT_EQ(host::account_value("kmalloc"), before_kmalloc);
    free_extent_map(empty);
    EXPECT_EQ(host::account_value("kmalloc"), before_kmalloc - 1);
    free_extent_map(nullptr);
}

// Cache life cycle, without the fixture's cache.
class ExtentSlabTest : public ChunkTest
{
  protected:
    void TearDown() override
    {
        host::fault_clear_all();
        // Also reached after a test has destroyed the cache itself, so it relies on a repeated
        // destroy doing nothing.
        extent_destory_slabs();
        ChunkTest::TearDown();
    }
};

TEST_F(ExtentSlabTest, DestroyTwiceDestroysOnce)
{
    // Other caches may already exist, so the checks compare against this starting count.
    long caches = host::account_value("kmem_cache");
    // Before any init: nothing to do.
    extent_destory_slabs();
    EXPECT_EQ(host::account_value("kmem_cache"), caches);

    ASSERT_EQ(extent_init_slabs(), 1);
    EXPECT_EQ(host::account_value("kmem_cache"), caches + 1);
    extent_destory_slabs();
    EXPECT_EQ(extent_node_slab, nullptr);
    EXPECT_EQ(host::account_value("kmem_cache"), caches);
    extent_destory_slabs();
    EXPECT_EQ(host::account_value("kmem_cache"), caches);
    EXPECT_TRUE(host::log_records().empty());
}

TEST_F(ExtentSlabTest, CreationFailureIsLoggedAndLeavesNoCache)
{
    long caches = host::account_value("kmem_cache");
    host::fault_fail_nth("kmem_cache_create", 1);
    EXPECT_EQ(extent_init_slabs(), 0);
    EXPECT_EQ(extent_node_slab, nullptr);
    EXPECT_EQ(logged(), (std::vector<std::string>{err_line("Failed to create extent_node slab!")}));
    EXPECT_EQ(host::account_value("kmem_cache"), caches);
    // A failed load still runs the unload path: nothing to destroy.
    extent_destory_slabs();
    EXPECT_EQ(host::account_value("kmem_cache"), caches);
    // And a later load works.
    EXPECT_EQ(extent_init_slabs(), 1);
}

} // namespace
