// Red-black tree rebalancing and traversal. Invariants: the root is black, a red node has
// no red child, and every path from a node down to a leaf passes the same number of black
// nodes. Colour lives in bit 0 of __rb_parent_color (0 red, 1 black).
#include <linux/rbtree.h>

namespace
{

// Rebalances a binary search tree after the caller links a node, unlinks nodes, and walks the tree
// in sorted order or children first. Insertion and erasure both repair colours on the way up and
// use the two rotations, which move the links from above through change_child. Erasure unlinks
// first and calls erase_color only when a black node left its position. The walks keep no stack
// and climb by parent pointers, so the links must not change during a step. Nothing here locks or
// compares keys; order and exclusion are the caller's.
inline int color_of(const rb_node *n)
{
    return (int)(n->__rb_parent_color & 1);
}

// Null counts as black, so an absent uncle or child needs no separate test.
inline bool is_red(const rb_node *n)
{
    return n && color_of(n) == RB_RED;
}

inline bool is_black(const rb_node *n)
{
    return !n || color_of(n) == RB_BLACK;
}

inline void set_parent(rb_node *n, rb_node *p)
{
    // Nodes must sit at even addresses, as bit 0 is the colour: parent 0x1000 is stored as 0x1001
    // in a black node and as 0x1000 in a red one.
    n->__rb_parent_color = (unsigned long)p | (n->__rb_parent_color & 1);
}

inline void set_color(rb_node *n, int color)
{
    n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | (unsigned long)color;
}

// Puts child where old was under parent (or at the root).
inline void change_child(rb_node *old, rb_node *child, rb_node *parent, rb_root *root)
{
    // If old is not the left child it is taken to be the right one, so it must still be linked
    // under parent. child may be null.
    if (!parent)
        root->rb_node = child;
    else if (parent->rb_left == old)
        parent->rb_left = child;
    else
        parent->rb_right = child;
}

// x must have a right child y. y takes x's place and y's left subtree, whose keys lie between the
// two, moves under x: with x 10, y 20 and 15 left of y, 20 ends on top, 10 on its left and 15
// right of 10. Colours stay with their nodes.
void rotate_left(rb_node *x, rb_root *root)
{
    rb_node *y = x->rb_right;
    rb_node *parent = rb_parent(x);
    x->rb_right = y->rb_left;
    if (y->rb_left)
        set_parent(y->rb_left, x);
    set_parent(y, parent);
    change_child(x, y, parent, root);
    y->rb_left = x;
    set_parent(x, y);
}

void rotate_right(rb_node *x, rb_root *root)
{
    rb_node *y = x->rb_left;
    rb_node *parent = rb_parent(x);
    x->rb_left = y->rb_right;
    if (y->rb_right)
        set_parent(y->rb_right, x);
    set_parent(y, parent);
    change_child(x, y, parent, root);
    y->rb_right = x;
    set_parent(x, y);
}

// Restores the black-height after a black node was removed above node (which may be null;
// parent is its parent).
void erase_color(rb_node *node, rb_node *parent, rb_root *root)
{
    // The paths through node are one black short. A red node ends the loop because painting it
    // black pays the debt; at the root the shortage is the same on every path.
    while (is_black(node) && node != root->rb_node) {
        // This works for a null node too: the sibling of a short position cannot be null, so only
        // one link matches.
        if (parent->rb_left == node) {
            rb_node *other = parent->rb_right;
            // A red sibling is rotated above parent, which leaves a black sibling for the cases
            // below.
            if (is_red(other)) {
                set_color(other, RB_BLACK);
                set_color(parent, RB_RED);
                rotate_left(parent, root);
                other = parent->rb_right;
            }
            // Painting the sibling red makes both sides equally short, so the debt moves up to
            // parent.
            if (is_black(other->rb_left) && is_black(other->rb_right)) {
                set_color(other, RB_RED);
                node = parent;
                parent = rb_parent(node);
                continue;
            }
            // Only the near nephew is red; this rotation turns it into the red far nephew that the
            // last step needs.
            if (is_black(other->rb_right)) {
                set_color(other->rb_left, RB_BLACK);
                set_color(other, RB_RED);
                rotate_right(other, root);
                other = parent->rb_right;
            }
            // The sibling takes over parent's colour and place, and the black parent adds the
            // missing black on node's side. Painting the far nephew black keeps the count on the
            // other side.
            set_color(other, color_of(parent));
            set_color(parent, RB_BLACK);
            set_color(other->rb_right, RB_BLACK);
            rotate_left(parent, root);
            node = root->rb_node;
            break;
        } else {
            rb_node *other = parent->rb_left;
            if (is_red(other)) {
                set_color(other, RB_BLACK);
                set_color(parent, RB_RED);
                rotate_right(parent, root);
                other = parent->rb_left;
            }
            if (is_black(other->rb_left) && is_black(other->rb_right)) {
                set_color(other, RB_RED);
                node = parent;
                parent = rb_parent(node);
                continue;
            }
            if (is_black(other->rb_left)) {
                set_color(other->rb_right, RB_BLACK);
                set_color(other, RB_RED);
                rotate_left(other, root);
                other = parent->rb_left;
            }
            set_color(other, color_of(parent));
            set_color(parent, RB_BLACK);
            set_color(other->rb_left, RB_BLACK);
            rotate_right(parent, root);
            node = root->rb_node;
            break;
        }
    }
    // node is null here only when the erased node was the last in the tree.
    if (node)
        set_color(node, RB_BLACK);
}

// Finds where a children-first walk of this subtree starts: a leaf, reached by going left where
// possible and right otherwise.
rb_node *left_deepest(rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return node;
    }
}

} // namespace

// node must already be linked as a red leaf with its parent set. Being red it changes no black
// count, so only a red parent needs repair.
void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
    rb_node *parent;
    while ((parent = rb_parent(node)) && is_red(parent)) {
        rb_node *gparent = rb_parent(parent); // exists: a red node is never the root
        if (parent == gparent->rb_left) {
            rb_node *uncle = gparent->rb_right;
            // With a red uncle, grandparent's black moves down to both its children. The now red
            // grandparent may clash with its own parent, so the loop goes on from there.
            if (is_red(uncle)) {
                set_color(uncle, RB_BLACK);
                set_color(parent, RB_BLACK);
                set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            // An inner grandchild is first turned to the outside. With grandparent 30, parent 10
            // and node 20, this puts 20 above 10 and swaps the names, and the next rotation leaves
            // 20 over 10 and 30.
            if (parent->rb_right == node) {
                rotate_left(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            set_color(parent, RB_BLACK);
            set_color(gparent, RB_RED);
            rotate_right(gparent, root);
        } else {
            rb_node *uncle = gparent->rb_left;
            if (is_red(uncle)) {
                set_color(uncle, RB_BLACK);
                set_color(parent, RB_BLACK);
                set_color(gparent, RB_RED);
                node = gparent;
                continue;
            }
            if (parent->rb_left == node) {
                rotate_right(parent, root);
                rb_node *tmp = parent;
                parent = node;
                node = tmp;
            }
            set_color(parent, RB_BLACK);
            set_color(gparent, RB_RED);
            rotate_left(gparent, root);
        }
    }
    // The root can be red after an insert into an empty tree or after recolouring; blackening it
    // adds one to every path alike.
    set_color(root->rb_node, RB_BLACK);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
    rb_node *child, *parent;
    int color;
    if (!node->rb_left || !node->rb_right) {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        color = color_of(node);
        if (child)
            set_parent(child, parent);
        change_child(node, child, parent, root);
    } else {
        // Two children: the successor (leftmost of the right subtree) takes node's place
        // and colour; the fix-up then concerns the successor's old position.
        rb_node *old = node;
        rb_node *succ = old->rb_right;
        while (succ->rb_left)
            succ = succ->rb_left;
        child = succ->rb_right;
        parent = rb_parent(succ);
        color = color_of(succ);
        // When the successor is node's own right child it keeps its right subtree, and the fix-up
        // starts below the successor itself, since old is leaving the tree.
        if (parent == old) {
            parent = succ;
        } else {
            if (child)
                set_parent(child, parent);
            parent->rb_left = child;
            succ->rb_right = old->rb_right;
            set_parent(old->rb_right, succ);
        }
        rb_node *old_parent = rb_parent(old);
        // Copies parent and colour in one word, so the black count at node's place does not
        // change.
        succ->__rb_parent_color = old->__rb_parent_color;
        succ->rb_left = old->rb_left;
        set_parent(old->rb_left, succ);
        change_child(old, succ, old_parent, root);
    }
    if (color == RB_BLACK)
        erase_color(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    // Climbs as long as it comes from a right child; the first ancestor reached from the left is
    // next. After the last node this ends in null.
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
    if (!root->rb_node)
        return nullptr;
    return left_deepest(root->rb_node);
}

// A parent comes after both its subtrees, so a caller may free a node once it has fetched the next
// one.
struct rb_node *rb_next_postorder(const struct rb_node *node)
{
    if (!node)
        return nullptr;
    rb_node *parent = rb_parent(node);
    if (parent && node == parent->rb_left && parent->rb_right)
        return left_deepest(parent->rb_right);
    return parent;
}

// No rebalancing or comparison happens, so replacement must sort exactly where victim did. victim
// keeps its old links.
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *replacement = *victim;
    if (victim->rb_left)
        set_parent(victim->rb_left, replacement);
    if (victim->rb_right)
        set_parent(victim->rb_right, replacement);
    change_child(victim, replacement, parent, root);
}
