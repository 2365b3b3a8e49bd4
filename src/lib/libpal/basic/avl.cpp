// AVL tree: creation, the recursive insertion and removal steps with their rotation,
// lookup, iteration with an explicit stack, and the consistency checks.
#include "libpal/basic/avl.h"

#include <new>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {

// The child on side d: -1 left, +1 right.
inline avl_node*& child(avl_node* n, int d) {
    return d < 0 ? n->left : n->right;
}

enum class value_mode { plain, pool_text, owned, release };

value_mode mode_of(uint32_t flags) {
    if (flags & AVL_F_VAL_STR)
        return value_mode::pool_text;
    if (flags & AVL_F_VAL_OWN)
        return value_mode::owned;
    if (flags & AVL_F_VAL_FREE)
        return value_mode::release;
    return value_mode::plain;
}

void release_key(avl* t, void* key) {
    if ((t->flags & AVL_F_KEY_STR) && key != nullptr)
        mem_alloc_mgr_free_item(t->hpool, key);
}

void release_value(avl* t, void* value) {
    switch (mode_of(t->flags)) {
        case value_mode::pool_text:
            if (value != nullptr)
                mem_alloc_mgr_free_item(t->hpool, value);
            break;
        case value_mode::owned:
            os_free(value);
            break;
        case value_mode::release:
            if (t->value_free != nullptr)
                t->value_free(value);
            break;
        case value_mode::plain:
            break;
    }
}

// The stored form of a key: a pool copy for text keys, else the key itself. ok is
// false when the copy failed.
void* store_key(avl* t, const void* key, bool& ok) {
    ok = true;
    if (!(t->flags & AVL_F_KEY_STR))
        return const_cast<void*>(key);
    char* copy = mem_pool_mgr_mk_node(t->hpool, static_cast<const char*>(key));
    ok = copy != nullptr;
    return copy;
}

void* store_value(avl* t, const void* value, bool& ok) {
    ok = true;
    if (mode_of(t->flags) != value_mode::pool_text || value == nullptr)
        return const_cast<void*>(value);
    char* copy = mem_pool_mgr_mk_node(t->hpool, static_cast<const char*>(value));
    ok = copy != nullptr;
    return copy;
}

// The subtree at link has become heavier on side d by one level; rebalances it and
// returns the balance of the node now at link.
int avl_balance(avl_node** link, int d) {
    avl_node* p = *link;
    const int b = p->balance;
    if (b != d) {
        p->balance = b + d;
        return p->balance;
    }
    avl_node* c = child(p, d);
    const int cb = c->balance;
    if (cb != -d) {  // single rotation
        child(p, d) = child(c, -d);
        child(c, -d) = p;
        *link = c;
        c->balance = cb - d;
        p->balance = d - cb;
    } else {  // double rotation
        avl_node* g = child(c, -d);
        const int gb = g->balance;
        child(p, d) = child(g, -d);
        child(c, -d) = child(g, d);
        child(g, d) = c;
        child(g, -d) = p;
        *link = g;
        p->balance = 0;
        c->balance = 0;
        if (gb == d)
            p->balance = cb;
        else if (gb == cb)
            c->balance = d;
        g->balance = 0;
    }
    return (*link)->balance;
}

// Replaces key and value of a present node. The new copies are made before the old
// ones are released, so a caller may pass the node's own key or value back in; a copy
// that fails leaves the old one in place.
void update_node(avl* t, avl_node* n, const void* key, const void* value) {
    bool ok;
    void* k = store_key(t, key, ok);
    if (ok) {
        if (k != n->key)
            release_key(t, n->key);
        n->key = k;
    }
    void* v = store_value(t, value, ok);
    if (ok) {
        if (v != n->value)
            release_value(t, n->value);
        n->value = v;
    }
}

// A new leaf, or nullptr when the node or a copy could not be had (nothing is kept).
avl_node* make_leaf(avl* t, const void* key, const void* value) {
    auto* n = static_cast<avl_node*>(mem_slab_mgr_malloc(t->hslab));
    if (!PAL_CHECK(n != nullptr, "node != NULL"))
        return nullptr;
    bool key_ok, value_ok;
    n->key = store_key(t, key, key_ok);
    n->value = key_ok ? store_value(t, value, value_ok) : nullptr;
    if (!key_ok || !value_ok) {
        // Stored with a missing key the node could never be found or ordered again.
        if (key_ok)
            release_key(t, n->key);
        mem_slab_mgr_free(t->hslab, n);
        return nullptr;
    }
    n->left = nullptr;
    n->right = nullptr;
    n->balance = 0;
    return n;
}

// Insertion step: 1 when the subtree at link grew in height.
int mkNode(avl* t, avl_node** link, const void* key, const void* value) {
    avl_node* n = *link;
    if (n == nullptr) {
        if ((*link = make_leaf(t, key, value)) == nullptr)
            return 0;
        t->count++;
        return 1;
    }
    const int r = cmp_sign(t->cmp(key, n->key));
    if (r == 0) {
        update_node(t, n, key, value);
        return 0;
    }
    if (mkNode(t, &child(n, r), key, value) == 0)
        return 0;
    return avl_balance(link, r) != 0 ? 1 : 0;
}

// Detaches the extreme node on side (0 leftmost, 1 rightmost) of the subtree at link
// into out; 1 when the subtree shrank.
int avl_remove_extreme(avl_node** link, int side, avl_node** out) {
    avl_node* n = *link;
    const int d = side == 0 ? -1 : 1;
    if (child(n, d) != nullptr) {
        if (avl_remove_extreme(&child(n, d), side, out) == 0)
            return 0;
        return avl_balance(link, -d) == 0 ? 1 : 0;
    }
    *out = n;
    *link = child(n, -d);
    return 1;
}

// Removal step: detaches the node of key into out; 1 when the subtree shrank.
int avl_remove_node(avl* t, avl_node** link, const void* key, avl_node** out) {
    avl_node* n = *link;
    if (n == nullptr)
        return 0;
    const int r = cmp_sign(t->cmp(key, n->key));
    if (r != 0) {
        if (avl_remove_node(t, &child(n, r), key, out) == 0)
            return 0;
        return avl_balance(link, -r) == 0 ? 1 : 0;
    }
    *out = n;
    release_key(t, n->key);
    release_value(t, n->value);
    n->key = nullptr;
    n->value = nullptr;
    t->count--;
    if (n->left == nullptr) {
        *link = n->right;
        return 1;
    }
    if (n->right == nullptr) {
        *link = n->left;
        return 1;
    }
    // Two children: the replacement comes from the heavier side, so no rotation is
    // needed here.
    avl_node* rep = nullptr;
    const bool from_right = n->balance > 0;
    const int shrank =
        from_right ? avl_remove_extreme(&n->right, 0, &rep) : avl_remove_extreme(&n->left, 1, &rep);
    rep->left = n->left;
    rep->right = n->right;
    rep->balance = n->balance;
    *link = rep;
    if (!shrank)
        return 0;
    rep->balance += from_right ? -1 : 1;
    return rep->balance == 0 ? 1 : 0;
}

void release_subtree(avl* t, avl_node* n) {
    if (n == nullptr)
        return;
    release_subtree(t, n->left);
    release_subtree(t, n->right);
    mem_slab_mgr_free(t->hslab, n);
}

// Height of the subtree, or -1 when some balance in it is wrong.
int checked_height(const avl_node* n) {
    if (n == nullptr)
        return 0;
    const int l = checked_height(n->left);
    const int r = checked_height(n->right);
    if (l < 0 || r < 0 || n->balance != r - l || n->balance < -1 || n->balance > 1)
        return -1;
    return (l > r ? l : r) + 1;
}

uint64_t node_count(const avl_node* n) {
    return n == nullptr ? 0 : 1 + node_count(n->left) + node_count(n->right);
}

// Pushes n and descends along the inner side while there is a child there; the node
// where this stops becomes current.
void descend(avl_iter* it, avl_node* n) {
    const int inner = it->dir == 0 ? -1 : 1;
    while (child(n, inner) != nullptr && it->depth < AVL_ITER_STACK) {
        it->stack[it->depth++] = n;
        n = child(n, inner);
    }
    it->node = n;
}

void mirror(avl_iter* it) {
    it->key = it->node != nullptr ? it->node->key : nullptr;
    it->value = it->node != nullptr ? it->node->value : nullptr;
}

}  // namespace

pl_cmp_fn avl_default_cmp(uint32_t flags) noexcept {
    return (flags & (AVL_F_KEY_STR | AVL_F_CMP_STR)) ? cmp_str : cmp_ptr;
}

avl* avl_new(const avl_cfg* cfg) noexcept {
    const avl_cfg zero{};
    if (cfg == nullptr)
        cfg = &zero;
    auto* t = static_cast<avl*>(os_zalloc(sizeof(avl)));
    if (!PAL_CHECK(t != nullptr, "avl != NULL"))
        return nullptr;
    new (t) avl{};
    t->flags = cfg->flags;
    t->cmp = cfg->cmp != nullptr ? cfg->cmp : avl_default_cmp(cfg->flags);
    t->value_free = cfg->value_free;
    t->hslab = mem_slab_mgr_init(cfg->node_kind, cfg->mgr_arg, sizeof(avl_node));
    if (!PAL_CHECK(t->hslab != nullptr, "avl->hslab != NULL")) {
        os_free(t);
        return nullptr;
    }
    t->hpool = mem_pool_mgr_init(cfg->pool_kind, cfg->mgr_arg);
    if (!PAL_CHECK(t->hpool != nullptr, "avl->hpool != NULL")) {
        mem_slab_mgr_exit(t->hslab);
        os_free(t);
        return nullptr;
    }
    return t;
}

void avl_exit(avl* t) noexcept {
    if (t == nullptr)
        return;
    release_subtree(t, t->root);
    mem_slab_mgr_exit(t->hslab);
    mem_pool_mgr_exit(t->hpool);
    os_free(t);
}

int avl_insert(avl* t, const void* key, const void* value) noexcept {
    const uint64_t before = t->count;
    mkNode(t, &t->root, key, value);
    return t->count != before ? 1 : 0;
}

avl_node* avl_find(const avl* t, const void* key) noexcept {
    avl_node* n = t->root;
    while (n != nullptr) {
        const int r = t->cmp(key, n->key);
        if (r == 0)
            return n;
        n = r < 0 ? n->left : n->right;
    }
    return nullptr;
}

void* avl_get(const avl* t, const void* key) noexcept {
    const avl_node* n = avl_find(t, key);
    return n != nullptr ? n->value : nullptr;
}

int avl_del(avl* t, const void* key) noexcept {
    avl_node* out = nullptr;
    avl_remove_node(t, &t->root, key, &out);
    if (out == nullptr)
        return 0;
    mem_slab_mgr_free(t->hslab, out);
    return 1;
}

uint64_t avl_count(const avl* t) noexcept {
    return t->count;
}

void avl_iter_first(avl_iter* it, const avl* t, int dir) noexcept {
    it->dir = dir != 0 ? 1 : 0;
    it->depth = 0;
    it->node = nullptr;
    if (t->root != nullptr)
        descend(it, t->root);
    mirror(it);
}

void avl_iter_next(avl_iter* it) noexcept {
    if (it->node == nullptr)
        return;
    const int outer = it->dir == 0 ? 1 : -1;
    if (child(it->node, outer) != nullptr)
        descend(it, child(it->node, outer));
    else
        it->node = it->depth > 0 ? it->stack[--it->depth] : nullptr;
    mirror(it);
}

int avl_check_order(const avl* t) noexcept {
    avl_iter it;
    avl_iter_first(&it, t, 0);
    if (it.node == nullptr)
        return 1;
    const void* prev = it.key;
    for (avl_iter_next(&it); it.node != nullptr; avl_iter_next(&it)) {
        if (t->cmp(prev, it.key) >= 0)
            return 0;
        prev = it.key;
    }
    return 1;
}

int avl_check(const avl* t) noexcept {
    if (checked_height(t->root) < 0)
        return 0;
    if (!avl_check_order(t))
        return 0;
    return node_count(t->root) == t->count ? 1 : 0;
}
