// Intrusive lists, the red-black tree (against std::set, with its invariants checked after
// every change) and hash_64.
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <linux/hash.h>
#include <linux/list.h>
#include <linux/rbtree.h>

#include "platform_test.h"

namespace
{

// An element with separate hooks for a list and for a tree. The containers store only the hooks,
// and the entry macros get back from a hook to its item, so an item must stay at its address while
// it is linked.
struct item {
    int key;
    struct list_head link;
    struct rb_node node;
};

// Returns the keys from front to back, so one comparison checks both membership and order. An
// empty list gives an empty vector.
std::vector<int> keys_of(struct list_head *head)
{
    std::vector<int> out;
    struct item *it;
    list_for_each_entry(it, head, link) out.push_back(it->key);
    return out;
}

TEST(List, AddDelMoveSplice)
{
    item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}}, d{4, {}, {}};
    LIST_HEAD(one);
    LIST_HEAD(two);
    EXPECT_TRUE(list_empty(&one));
    list_add_tail(&a.link, &one);
    list_add_tail(&b.link, &one);
    list_add(&c.link, &one); // front
    EXPECT_EQ(keys_of(&one), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(list_first_entry(&one, item, link)->key, 3);
    EXPECT_EQ(list_last_entry(&one, item, link)->key, 2);

    list_move_tail(&c.link, &one);
    EXPECT_EQ(keys_of(&one), (std::vector<int>{1, 2, 3}));
    list_add(&d.link, &two);
    // Moving unlinks a from the first list and puts it at the front of the second: 1 before 4
    // there, with 2 and 3 left behind.
    list_move(&a.link, &two);
    EXPECT_EQ(keys_of(&two), (std::vector<int>{1, 4}));

    // Appends 1, 4 after 2, 3 and leaves the source a valid empty list. Without the init form its
    // head would still point at the moved entries.
    list_splice_tail_init(&two, &one);
    EXPECT_TRUE(list_empty(&two));
    EXPECT_EQ(keys_of(&one), (std::vector<int>{2, 3, 1, 4}));
    list_splice_init(&one, &two);
    EXPECT_EQ(keys_of(&two), (std::vector<int>{2, 3, 1, 4}));

    struct item *it, *n;
    // The safe form fetches the next entry into n before the body runs. That is needed because
    // list_del overwrites the links of the current one. Keys 3 and 1 go, 2 and 4 stay.
    list_for_each_entry_safe(it, n, &two, link)
    {
        if (it->key % 2)
            list_del(&it->link);
    }
    EXPECT_EQ(keys_of(&two), (std::vector<int>{2, 4}));
    EXPECT_EQ(a.link.next, LIST_POISON1) << "list_del poisons the entry";
    // Unlike list_del, this leaves the entry pointing at itself. It therefore tests as empty and
    // can be added again, as happens below.
    list_del_init(&b.link);
    EXPECT_TRUE(list_empty(&b.link));
    EXPECT_TRUE(list_is_singular(&two));

    std::vector<int> reversed;
    list_add(&b.link, &two);
    list_for_each_entry_reverse(it, &two, link) reversed.push_back(it->key);
    EXPECT_EQ(reversed, (std::vector<int>{4, 2}));
}

TEST(List, HlistBuckets)
{
    struct hnode {
        int key;
        struct hlist_node h;
    } x{1, {}}, y{2, {}}, z{3, {}};
    HLIST_HEAD(bucket);
    hlist_add_head(&x.h, &bucket);
    hlist_add_head(&y.h, &bucket);
    // Adding at the head gives 2, 1. Placing z behind y then makes it 2, 3, 1.
    hlist_add_behind(&z.h, &y.h);
    std::vector<int> got;
    struct hnode *p;
    hlist_for_each_entry(p, &bucket, h) got.push_back(p->key);
    EXPECT_EQ(got, (std::vector<int>{2, 3, 1}));
    hlist_del_init(&z.h);
    EXPECT_TRUE(hlist_unhashed(&z.h));
    got.clear();
    struct hlist_node *tmp;
    // tmp holds the next node, so the current one can be deleted during the walk.
    hlist_for_each_entry_safe(p, tmp, &bucket, h)
    {
        got.push_back(p->key);
        hlist_del(&p->h);
    }
    EXPECT_EQ(got, (std::vector<int>{2, 1}));
    EXPECT_TRUE(hlist_empty(&bucket));
}

// The tree's invariants; returns the black height.
int check_subtree(const rb_node *n, const rb_node *parent, int *count)
{
    // An empty subtree counts as one black leaf. This is also what an empty tree returns.
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    // The parent pointer and the colour share one word, with the colour in its lowest bit.
    bool red = (n->__rb_parent_color & 1) == RB_RED;
    if (red) {
        // A red node may not have a red child. A missing child counts as black.
        EXPECT_TRUE(!n->rb_left || (n->rb_left->__rb_parent_color & 1) == RB_BLACK);
        EXPECT_TRUE(!n->rb_right || (n->rb_right->__rb_parent_color & 1) == RB_BLACK);
    }
    const item *self = rb_entry(n, item, node);
    // Only direct children are compared here. The order of the whole tree is confirmed by the
    // in-order walks at the end of each round.
    if (n->rb_left) {
        EXPECT_LT(rb_entry(n->rb_left, item, node)->key, self->key);
    }
    if (n->rb_right) {
        EXPECT_GT(rb_entry(n->rb_right, item, node)->key, self->key);
    }
    int l = check_subtree(n->rb_left, n, count);
    int r = check_subtree(n->rb_right, n, count);
    // Every path down must pass the same number of black nodes. For a black root with two red
    // children, each child returns 1 + 0 = 1, so the sides match, the root returns 2 and count
    // ends at 3.
    EXPECT_EQ(l, r) << "black heights differ under " << self->key;
    ++*count;
    return l + (red ? 0 : 1);
}

bool insert(rb_root *root, item *it)
{
    // link points at the pointer that will receive the new node, either the root's or a child
    // slot. An empty tree therefore needs no special case.
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        int k = rb_entry(parent, item, node)->key;
        if (it->key < k)
            link = &parent->rb_left;
        else if (it->key > k)
            link = &parent->rb_right;
        else
            return false;
    }
    // The node is first hung in as a leaf, then coloured and rebalanced. rb_insert_color relies on
    // the parent link set here.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
    return true;
}

// Uses the same ordering as insert(). Returns null when the key is absent, including for an empty
// tree.
item *find(rb_root *root, int key)
{
    rb_node *n = root->rb_node;
    while (n) {
        item *it = rb_entry(n, item, node);
        if (key < it->key)
            n = n->rb_left;
        else if (key > it->key)
            n = n->rb_right;
        else
            return it;
    }
    return nullptr;
}

TEST(RbTree, RandomisedAgainstStdSet)
{
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(12345);
    // The tree points into this vector, so it gets its full size up front and must not grow
    // afterwards.
    std::vector<item> pool(512);
    for (int i = 0; i < 512; ++i)
        pool[i].key = i;
    for (int round = 0; round < 4; ++round) {
        struct rb_root root = RB_ROOT;
        std::set<int> model;
        std::vector<bool> in(512, false);
        for (int step = 0; step < 3000; ++step) {
            int k = (int)(rng() % 512);
            // An absent key is inserted two times out of three and a present key is erased. The
            // tree therefore settles near 40% full, about 205 of 512 keys, and keeps seeing both
            // operations.
            if (!in[k] && rng() % 3 != 0) {
                ASSERT_TRUE(insert(&root, &pool[k]));
                in[k] = true;
                model.insert(k);
            } else if (in[k]) {
                item *it = find(&root, k);
                ASSERT_NE(it, nullptr);
                rb_erase(&it->node, &root);
                in[k] = false;
                model.erase(k);
            }
            // Checks the first 100 steps, while the tree is small, and after that every 50th step.
            if (step % 50 == 0 || step < 100) {
                int count = 0;
                // check_subtree() cannot tell which node is the root, so the rule that the root is
                // black is checked here.
                ASSERT_FALSE(root.rb_node && (root.rb_node->__rb_parent_color & 1) != RB_BLACK);
                check_subtree(root.rb_node, nullptr, &count);
                ASSERT_EQ((size_t)count, model.size());
            }
        }
        // In-order walks both ways, and the postorder walk visits every node once.
        std::vector<int> fwd, back;
        for (rb_node *n = rb_first(&root); n; n = rb_next(n))
            fwd.push_back(rb_entry(n, item, node)->key);
        // Keys go in at the front, which turns the backward walk into ascending order for the
        // comparison with fwd.
        for (rb_node *n = rb_last(&root); n; n = rb_prev(n))
            back.insert(back.begin(), rb_entry(n, item, node)->key);
        EXPECT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
        EXPECT_EQ(back, fwd);
        // A multiset keeps duplicates, so a node visited twice would show up.
        std::multiset<int> post;
        item *pos, *n;
        rbtree_postorder_for_each_entry_safe(pos, n, &root, node) post.insert(pos->key);
        EXPECT_EQ(post, std::multiset<int>(model.begin(), model.end()));
    }
}

TEST(RbTree, EmptyAndReplace)
{
    struct rb_root root = RB_ROOT;
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    EXPECT_EQ(rb_first(&root), nullptr);
    item a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}}, b2{2, {}, {}};
    insert(&root, &a);
    insert(&root, &b);
    insert(&root, &c);
    // The new node takes over the old one's position and colour with no search or rebalancing, so
    // its key must fit the same place. b2 has b's key of 2.
    rb_replace_node(&b.node, &b2.node, &root);
    EXPECT_EQ(find(&root, 2), &b2);
    std::vector<int> keys;
    for (rb_node *n = rb_first(&root); n; n = rb_next(n))
        keys.push_back(rb_entry(n, item, node)->key);
    EXPECT_EQ(keys, (std::vector<int>{1, 2, 3}));
    // After the replacement b still holds its old links. Clearing marks it as being in no tree,
    // and rb_next then returns null for it.
    RB_CLEAR_NODE(&b.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&b.node));
    EXPECT_EQ(rb_next(&b.node), nullptr);
}

TEST(Hash, GoldenRatio)
{
    EXPECT_EQ(hash_64(0, 10), 0u);
    // The hash multiplies by the constant and keeps the top bits. A key of 1 thus exposes the
    // constant itself, shifted right by 64 minus the number of bits: 32 here, 56 for the 8-bit
    // case.
    EXPECT_EQ(hash_64(1, 64 - 32), (u32)(GOLDEN_RATIO_64 >> 32));
    EXPECT_EQ(hash_64(1, 8), (u32)(GOLDEN_RATIO_64 >> 56));
    EXPECT_EQ(hash_32(1, 32), GOLDEN_RATIO_32);
    // Consecutive keys spread over the buckets.
    std::set<u32> buckets;
    for (u64 k = 0; k < 64; ++k) {
        u32 h = hash_64(k, 6);
        // Six bits allow the values 0 to 63. Collisions are expected, so the check below asks just
        // for more than half of the buckets to be used.
        EXPECT_LT(h, 64u);
        buckets.insert(h);
    }
    EXPECT_GT(buckets.size(), 32u);
}

} // namespace
