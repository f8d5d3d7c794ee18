// AVL tree with the behaviour of FFmpeg's av_tree_* (same results, same
// shapes), on the plain heap.
//
// Each node keeps state = height(child[1]) - height(child[0]). The
// comparison results are read as unsigned and their sign bit picks the
// child: cmp(elem, key) < 0 means the key lies in child[1].
#include "player/vyx_utils.h"

#include <stdlib.h>

const int vyx_av_tree_node_size = sizeof(VyxAVTreeNode);

namespace {

// Index of the child a comparison result leads to: 1 for a negative result.
inline unsigned side_of(unsigned v) { return v >> 31; }

}  // namespace

extern "C" VyxAVTreeNode *vyx_av_tree_node_alloc(void)
{
    return static_cast<VyxAVTreeNode *>(calloc(1, sizeof(VyxAVTreeNode)));
}

extern "C" void *vyx_av_tree_find(const VyxAVTreeNode *t, void *key,
                                  int (*cmp)(const void *key, const void *b), void *next[2])
{
    while (t) {
        unsigned v = static_cast<unsigned>(cmp(key, t->elem));
        if (!v) {
            if (next) {
                // The neighbours are the extreme elements of the subtrees.
                vyx_av_tree_find(t->child[0], key, cmp, next);
                vyx_av_tree_find(t->child[1], key, cmp, next);
            }
            return t->elem;
        }
        // key < elem: elem is the best larger neighbour so far, and the
        // search goes left; key > elem: the reverse.
        if (next)
            next[side_of(v)] = t->elem;
        t = t->child[side_of(v) ^ 1];
    }
    return nullptr;
}

// The result is null when the subtree below changed height (grew on
// insertion, shrank on removal) and the caller must rebalance; otherwise it
// is the found element (no insertion) or the key.
extern "C" void *vyx_av_tree_insert(VyxAVTreeNode **tp, void *key,
                                    int (*cmp)(const void *key, const void *b),
                                    VyxAVTreeNode **next)
{
    VyxAVTreeNode *t = *tp;
    if (!t) {
        // Empty place: insertion links the caller's node here; removal of
        // an absent key changes nothing.
        *tp = *next;
        *next = nullptr;
        if (*tp) {
            (*tp)->elem = key;
            return nullptr;
        }
        return key;
    }

    unsigned v = static_cast<unsigned>(cmp(t->elem, key));
    if (!v) {
        if (*next)
            return t->elem;  // already present
        if (t->child[0] || t->child[1]) {
            // Removing an inner node: take over the in-order neighbour from
            // the child side that exists (left preferred) and remove that
            // neighbour from the subtree instead.
            int i = !t->child[0];
            void *neighbours[2];
            vyx_av_tree_find(t->child[i], key, cmp, neighbours);
            key = t->elem = neighbours[i];
            v = static_cast<unsigned>(-i);
        } else {
            // Removing a leaf: hand its node back to the caller.
            *next = t;
            *tp = nullptr;
            return nullptr;
        }
    }

    void *ret = vyx_av_tree_insert(&t->child[side_of(v)], key, cmp, next);
    if (ret)
        return ret;

    // The subtree on side side_of(v) changed height. When a node was used
    // (insertion, *next now null) that side grew; when *next holds the
    // freed node (removal) the other side became relatively taller.
    const bool removing = *next != nullptr;
    const int i = static_cast<int>(side_of(v)) ^ (removing ? 1 : 0);
    VyxAVTreeNode **child = &t->child[i];
    t->state += 2 * i - 1;

    if (!(t->state & 1) && t->state) {
        // state is +-2: rotate towards side i.
        if ((*child)->state * 2 == -t->state) {
            // The taller child leans the other way: double rotation, its
            // inner grandchild becomes the root of this subtree.
            VyxAVTreeNode *c = *child;
            *tp = c->child[i ^ 1];
            c->child[i ^ 1] = (*tp)->child[i];
            (*tp)->child[i] = c;
            *child = (*tp)->child[i ^ 1];
            (*tp)->child[i ^ 1] = t;

            (*tp)->child[0]->state = -((*tp)->state > 0);
            (*tp)->child[1]->state = (*tp)->state < 0;
            (*tp)->state = 0;
        } else {
            // Single rotation: the taller child becomes the root.
            *tp = *child;
            *child = (*child)->child[i ^ 1];
            (*tp)->child[i ^ 1] = t;
            if ((*tp)->state)
                t->state = 0;
            else
                t->state >>= 1;
            (*tp)->state = -t->state;
        }
    }
    // The height change stops here when an insertion left this subtree
    // balanced or a removal left it leaning by one.
    if (!(*tp)->state ^ removing)
        return key;
    return nullptr;
}

extern "C" void vyx_av_tree_destroy(VyxAVTreeNode *t)
{
    if (t) {
        vyx_av_tree_destroy(t->child[0]);
        vyx_av_tree_destroy(t->child[1]);
        free(t);
    }
}

extern "C" void vyx_av_tree_enumerate(VyxAVTreeNode *t, void *opaque,
                                      int (*cmp)(void *opaque, void *elem),
                                      int (*enu)(void *opaque, void *elem))
{
    if (t) {
        int v = cmp ? cmp(opaque, t->elem) : 0;
        if (v >= 0)
            vyx_av_tree_enumerate(t->child[0], opaque, cmp, enu);
        if (v == 0)
            enu(opaque, t->elem);
        if (v <= 0)
            vyx_av_tree_enumerate(t->child[1], opaque, cmp, enu);
    }
}
