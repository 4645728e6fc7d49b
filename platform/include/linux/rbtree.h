// Red-black trees with the kernel's interface: the caller walks the tree to find the link
// where a new node belongs, links it there with rb_link_node, then rebalances with
// rb_insert_color. The colour is kept in the low bit of the parent word.
#pragma once

#include <linux/types.h>
#include <linux/kernel.h>

struct rb_node {
    unsigned long __rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

#define RB_RED 0
#define RB_BLACK 1

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define RB_ROOT (rb_root{NULL})
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                                           \
    ([&]() -> type * {                                                                             \
        auto ____ptr = (ptr);                                                                      \
        return ____ptr ? rb_entry(____ptr, type, member) : NULL;                                   \
    }())

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == NULL)
// A node that is in no tree points to itself as parent (RB_CLEAR_NODE).
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);
// Puts victim's replacement in its place without rebalancing (same key position).
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root);

static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent; // red
    node->rb_left = node->rb_right = NULL;
    *rb_link = node;
}

#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                                  \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);                   \
         pos && ((n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field)), 1); \
         pos = n)
