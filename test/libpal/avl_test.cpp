// AVL tree: balance and order after every step of ascending and random sequences
// checked against std::map, the key and value ownership flags, iteration both ways,
// the consistency checks themselves, and injected allocation failures.
#include "libpal/basic/avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

// Carries an integer in a pointer. The default comparison treats keys as plain numbers, so these
// pointers are not dereferenced and no storage has to outlive the tree.
const void* ik(uintptr_t v) {
    return reinterpret_cast<const void*>(v);
}
uintptr_t kv(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Counts levels of nodes, so an empty tree is 0 and a lone node is 1. It measures the real shape
// and does not rely on the balance fields.
int height(const avl_node* n) {
    if (n == nullptr)
        return 0;
    const int l = height(n->left), r = height(n->right);
    return (l > r ? l : r) + 1;
}

// Collects the keys in iteration order, ascending for dir 0 and descending for dir 1. On the way
// it checks that the iterator's key and value agree with its node, and afterwards that both are
// cleared at the end, so a finished iterator holds no stale pointers.
std::vector<uintptr_t> keys(const avl* t, int dir) {
    std::vector<uintptr_t> out;
    avl_iter it;
    for (avl_iter_first(&it, t, dir); it.node != nullptr; avl_iter_next(&it)) {
        EXPECT_EQ(it.key, it.node->key);
        EXPECT_EQ(it.value, it.node->value);
        out.push_back(kv(it.key));
    }
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.value, nullptr);
    return out;
}

// The number of blocks in use in the tree's pool. The tests use it to count the text copies of
// keys and values, which exposes a copy that was leaked or released too early.
uint64_t pooled(const avl* t) {
    return lbuf_count(t->hpool->buf);
}

TEST(Avl, AscendingInsertionsStayBalanced) {
    avl* t = avl_new(nullptr);
    ASSERT_NE(t, nullptr);
    std::vector<uintptr_t> want;
    // Ascending keys are the worst case for a plain search tree, which would become a list 1000
    // levels deep.
    for (uintptr_t k = 1; k <= 1000; k++) {
        ASSERT_EQ(avl_insert(t, ik(k), ik(k * 10)), 1);
        ASSERT_EQ(avl_check(t), 1) << k;
        want.push_back(k);
    }
    // The AVL bound: height < 1.4405 log2(n + 2) - 0.3277.
    EXPECT_LT(height(t->root), 1.4405 * std::log2(1002.0) - 0.3277);
    EXPECT_EQ(avl_count(t), 1000u);
    EXPECT_EQ(keys(t, 0), want);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(keys(t, 1), want);
    EXPECT_EQ(avl_get(t, ik(77)), ik(770));
    EXPECT_EQ(avl_find(t, ik(1001)), nullptr);
    avl_exit(t);
}

TEST(Avl, EmptyTreeFromNullConfig) {
    avl* t = avl_new(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(avl_get(t, ik(1)), nullptr);
    EXPECT_EQ(avl_del(t, ik(1)), 0);
    avl_iter it;
    // The iterator is filled with junk first, so the null checks below pass only if avl_iter_first
    // really writes its fields for an empty tree.
    memset(&it, 0xff, sizeof it);
    avl_iter_first(&it, t, 0);
    EXPECT_EQ(it.key, nullptr);
    EXPECT_EQ(it.value, nullptr);
    EXPECT_EQ(it.node, nullptr);
    avl_iter_next(&it);  // nothing happens at the end
    EXPECT_EQ(it.node, nullptr);
    EXPECT_EQ(avl_check(t), 1);
    EXPECT_EQ(avl_count(t), 0u);
    avl_exit(t);
    avl_exit(nullptr);
}

TEST(Avl, IntegerKeysCompareUnsigned) {
    avl* t = avl_new(nullptr);
    // The values show up two mistakes. A signed comparison would put huge, which is -16 when read
    // as signed, before 16. A comparison cut to 32 bits would see 0xfffffff0 for both big and huge
    // and treat them as one key.
    const uintptr_t big = (uintptr_t{1} << 32) - 16, huge = UINTPTR_MAX - 15;
    avl_insert(t, ik(big), nullptr);
    avl_insert(t, ik(huge), nullptr);
    avl_insert(t, ik(16), nullptr);
    EXPECT_EQ(keys(t, 0), (std::vector<uintptr_t>{16, big, huge}));
    avl_exit(t);
}

TEST(Avl, UpdateReplacesValueInPlace) {
    avl* t = avl_new(nullptr);
    EXPECT_EQ(avl_insert(t, ik(5), ik(50)), 1);
    // The result is 1 for a new key and 0 for an existing one, whose value is replaced. Failed
    // insertions also return 0, so the result alone does not tell the two apart.
    EXPECT_EQ(avl_insert(t, ik(5), ik(51)), 0);
    EXPECT_EQ(avl_count(t), 1u);
    EXPECT_EQ(avl_get(t, ik(5)), ik(51));
    avl_exit(t);
}

TEST(Avl, TextKeysAndValuesLiveInThePool) {
    const avl_cfg cfg{AVL_F_KEY_STR | AVL_F_VAL_STR, nullptr, nullptr, 0, 0, nullptr};
    avl* t = avl_new(&cfg);
    ASSERT_NE(t, nullptr);
    char key[8] = "beta", val[8] = "one";
    EXPECT_EQ(avl_insert(t, key, val), 1);
    strcpy(key, "XXXX");  // the tree holds copies
    strcpy(val, "YYY");
    EXPECT_STREQ(static_cast<char*>(avl_get(t, "beta")), "one");
    // One copy of the key and one of the value.
    EXPECT_EQ(pooled(t), 2u);
    EXPECT_EQ(avl_insert(t, "beta", "two"), 0);
    EXPECT_STREQ(static_cast<char*>(avl_get(t, "beta")), "two");
    EXPECT_EQ(pooled(t), 2u);  // the old copies went back to the pool
    avl_insert(t, "alpha", "a");
    avl_insert(t, "gamma", nullptr);  // a null text value is stored as null
    // Beta and alpha have two copies each, and gamma only its key, because a null value takes no
    // block.
    EXPECT_EQ(pooled(t), 5u);
    // A null from avl_get can mean an absent key or a stored null, so avl_find is needed to tell
    // them apart.
    EXPECT_EQ(avl_get(t, "gamma"), nullptr);
    EXPECT_NE(avl_find(t, "gamma"), nullptr);

    // Handing the tree its own key and value back must not read released copies.
    avl_node* n = avl_find(t, "alpha");
    // Both arguments point into the copies this update replaces, so the new copies have to be made
    // before the old ones are released.
    EXPECT_EQ(avl_insert(t, n->key, n->value), 0);
    EXPECT_STREQ(static_cast<char*>(avl_get(t, "alpha")), "a");

    EXPECT_EQ(avl_del(t, "beta"), 1);
    // What remains is alpha with its key and value, and the key of gamma.
    EXPECT_EQ(pooled(t), 3u);
    EXPECT_EQ(avl_del(t, "beta"), 0);
    EXPECT_EQ(avl_check(t), 1);
    avl_exit(t);
}

TEST(Avl, CompareAsTextWithoutCopying) {
    const avl_cfg cfg{AVL_F_CMP_STR, nullptr, nullptr, 0, 0, nullptr};
    avl* t = avl_new(&cfg);
    static const char b[] = "b", a[] = "a";
    // A separate buffer with the same text, so the lookup succeeds only if the characters are
    // compared and not the addresses.
    std::string a2 = "a";
    avl_insert(t, b, nullptr);
    avl_insert(t, a, nullptr);
    // The keys are compared here as pointers. The tree stores the caller's own pointer, so with
    // this flag the key text must stay alive and unchanged while it is in the tree.
    EXPECT_EQ(avl_find(t, a2.c_str())->key, a);  // same key pointer: not copied
    avl_iter it;
    avl_iter_first(&it, t, 0);
    EXPECT_EQ(it.key, a);
    EXPECT_EQ(pooled(t), 0u);
    avl_exit(t);
}

std::vector<uintptr_t> g_released;
// Only records the value and frees nothing, so small integers can stand for values and the order
// of the releases can be checked.
void release_value(void* v) {
    g_released.push_back(kv(v));
}

TEST(Avl, OwnedAndReleasedValues) {
    {
        const avl_cfg cfg{AVL_F_VAL_OWN, nullptr, nullptr, 0, 0, nullptr};
        avl* t = avl_new(&cfg);
        avl_insert(t, ik(1), os_strdup("first"));
        avl_insert(t, ik(1), os_strdup("second"));  // "first" is freed (ASan leak check)
        void* same = avl_get(t, ik(1));
        avl_insert(t, ik(1), same);  // the same value again is not freed under us
        EXPECT_STREQ(static_cast<char*>(avl_get(t, ik(1))), "second");
        avl_insert(t, ik(2), os_strdup("kept"));
        avl_del(t, ik(1));
        // The pointer has to be fetched before the tree is closed, because afterwards nothing else
        // leads to the value and the test must free it itself.
        void* kept = avl_get(t, ik(2));
        avl_exit(t);  // does not release owned values
        os_free(kept);
    }
    g_released.clear();
    const avl_cfg cfg{AVL_F_VAL_FREE | AVL_F_VAL_OWN, nullptr, nullptr, 0, 0, release_value};
    avl* t = avl_new(&cfg);  // the first of 0x100, 0x200, 0x400 set applies: 0x200
    avl_exit(t);
    const avl_cfg cfg2{AVL_F_VAL_FREE, nullptr, nullptr, 0, 0, release_value};
    t = avl_new(&cfg2);
    avl_insert(t, ik(1), ik(100));
    avl_insert(t, ik(1), ik(101));
    avl_insert(t, ik(2), ik(200));
    avl_del(t, ik(2));
    avl_insert(t, ik(3), ik(300));
    avl_exit(t);
    // 100 is released when 101 replaces it, and 200 when its key is deleted. 101 and 300 are still
    // stored when the tree is closed and are not passed to the callback.
    EXPECT_EQ(g_released, (std::vector<uintptr_t>{100, 200}));
}

int cmp_desc(const void* a, const void* b) {
    return -cmp_ptr(a, b) * 7;  // any magnitude: the tree reduces it to a sign
}

TEST(Avl, CallerComparator) {
    const avl_cfg cfg{0, cmp_desc, nullptr, 0, 0, nullptr};
    avl* t = avl_new(&cfg);
    for (uintptr_t k : {3, 1, 4, 5, 9, 2, 6})
        avl_insert(t, ik(k), nullptr);
    // Iterating with dir 0 follows the caller's order, so a descending comparator yields the
    // largest key first.
    EXPECT_EQ(keys(t, 0), (std::vector<uintptr_t>{9, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(avl_check(t), 1);
    avl_exit(t);
}

// Random insertions and deletions of integer keys against std::map, with the tree's
// checks after every step.
TEST(Avl, RandomOperationsMatchMap) {
    avl* t = avl_new(nullptr);
    std::map<uintptr_t, uintptr_t> model;
    std::mt19937 rng(2024);
    for (int step = 0; step < 30000; step++) {
        // Keys run from 1 to 600, so none of them is the null pointer. The narrow range makes
        // updates of present keys and deletions of absent ones frequent.
        const uintptr_t k = rng() % 600 + 1;
        if (rng() % 3 != 0) {
            const uintptr_t v = rng();
            // This must be looked up before the model is changed, or each key would seem to be
            // present already.
            const bool fresh = model.find(k) == model.end();
            ASSERT_EQ(avl_insert(t, ik(k), ik(v)), fresh ? 1 : 0);
            model[k] = v;
        } else {
            ASSERT_EQ(avl_del(t, ik(k)), model.erase(k) ? 1 : 0);
        }
        // The count is compared at each step, the structure at every tenth, and the full contents
        // with their order at every thousandth.
        ASSERT_EQ(avl_count(t), model.size());
        if (step % 10 == 0) {
            ASSERT_EQ(avl_check(t), 1) << step;
        }
        if (step % 1000 == 0) {
            std::vector<uintptr_t> want;
            for (const auto& [key, value] : model) {
                want.push_back(key);
                ASSERT_EQ(avl_get(t, ik(key)), ik(value));
            }
            ASSERT_EQ(keys(t, 0), want);
        }
    }
    // Empty it again through every removal shape.
    while (!model.empty()) {
        auto it = model.begin();
        // A random victim removes leaves, inner nodes and the root alike, while taking the
        // smallest each time would only work along one edge of the tree.
        std::advance(it, static_cast<long>(rng() % model.size()));
        ASSERT_EQ(avl_del(t, ik(it->first)), 1);
        model.erase(it);
        ASSERT_EQ(avl_check(t), 1);
    }
    EXPECT_EQ(t->root, nullptr);
    // No node is left in the slab, so each deletion gave its node back.
    EXPECT_EQ(lbuf_count(t->hslab->buf), 0u);
    avl_exit(t);
}

TEST(Avl, RandomTextKeysMatchMap) {
    const avl_cfg cfg{AVL_F_KEY_STR | AVL_F_VAL_STR, nullptr, nullptr, 0, 0, nullptr};
    avl* t = avl_new(&cfg);
    std::map<std::string, std::string> model;
    std::mt19937 rng(5);
    for (int step = 0; step < 5000; step++) {
        const std::string k = "k" + std::to_string(rng() % 300);
        if (rng() % 4 != 0) {
            const std::string v = std::to_string(rng());
            avl_insert(t, k.c_str(), v.c_str());
            model[k] = v;
        } else {
            ASSERT_EQ(avl_del(t, k.c_str()), model.erase(k) ? 1 : 0);
        }
        // Each entry has a text key and a non-null text value, hence two blocks. Checking after
        // each step catches a leaked copy at the operation that caused it.
        ASSERT_EQ(pooled(t), 2 * model.size());
    }
    ASSERT_EQ(avl_check(t), 1);
    avl_iter it;
    avl_iter_first(&it, t, 1);
    // The tree runs backwards in step with the reversed map. Both order by characters, so "k10"
    // comes before "k2".
    for (auto m = model.rbegin(); m != model.rend(); ++m, avl_iter_next(&it)) {
        ASSERT_NE(it.node, nullptr);
        EXPECT_EQ(m->first, static_cast<char*>(it.key));
        EXPECT_EQ(m->second, static_cast<char*>(it.value));
    }
    EXPECT_EQ(it.node, nullptr);
    avl_exit(t);
}

TEST(Avl, DeletingNodesWithTwoChildren) {
    avl* t = avl_new(nullptr);
    for (uintptr_t k = 1; k <= 31; k++)
        avl_insert(t, ik(k), nullptr);  // a perfect tree: inner nodes have two children
    // The first deletion takes the root, 16, and the others take keys from the two levels below
    // it. A node with two children cannot simply be unlinked, since another node has to take its
    // place without disturbing order or balance.
    for (uintptr_t k : {16, 8, 24, 4, 12}) {
        ASSERT_EQ(t->root->left != nullptr && t->root->right != nullptr, true);
        EXPECT_EQ(avl_del(t, ik(k)), 1);
        EXPECT_EQ(avl_check(t), 1) << k;
        EXPECT_EQ(avl_find(t, ik(k)), nullptr);
    }
    EXPECT_EQ(avl_count(t), 26u);
    avl_exit(t);
}

TEST(Avl, ChecksNoticeDamage) {
    avl* t = avl_new(nullptr);
    for (uintptr_t k = 1; k <= 7; k++)
        avl_insert(t, ik(k), nullptr);
    ASSERT_EQ(avl_check(t), 1);
    // Seven ascending keys form a perfect tree, so the true balance of the root is 0. Each kind of
    // damage is undone before the next one, so that every failing check has a single cause.
    t->root->balance = 1;  // wrong balance
    EXPECT_EQ(avl_check(t), 0);
    // The order check looks only at the keys, so a wrong balance does not fail it, while the full
    // check below also notices broken order.
    EXPECT_EQ(avl_check_order(t), 1);
    t->root->balance = 0;
    std::swap(t->root->left->key, t->root->right->key);  // order broken
    EXPECT_EQ(avl_check_order(t), 0);
    EXPECT_EQ(avl_check(t), 0);
    std::swap(t->root->left->key, t->root->right->key);
    t->count++;  // count off by one
    EXPECT_EQ(avl_check(t), 0);
    t->count--;
    EXPECT_EQ(avl_check(t), 1);
    avl_exit(t);
}

TEST(Avl, CreationFailuresLogAndLeaveNothing) {
    // The nth allocation is made to fail, and the text is the assertion expected in the log. The
    // rows take the tree's own record and then the first and last allocation of each manager, so a
    // manager that fails halfway is covered too.
    struct row {
        int nth;
        const char* text;
    };
    // Allocations: record, slab manager (record, buffer, mutex), pool manager (same).
    for (const row& r : {row{1, "expr[avl != NULL]"}, row{2, "expr[avl->hslab != NULL]"},
                         row{4, "expr[avl->hslab != NULL]"}, row{5, "expr[avl->hpool != NULL]"},
                         row{7, "expr[avl->hpool != NULL]"}}) {
        log_capture cap;
        alloc_fail fail(r.nth);
        EXPECT_EQ(avl_new(nullptr), nullptr) << r.nth;
        EXPECT_TRUE(cap.contains(r.text)) << r.nth << cap.text();
    }
}

TEST(Avl, InsertionFailuresDropTheEntry) {
    const avl_cfg cfg{AVL_F_KEY_STR | AVL_F_VAL_STR, nullptr, nullptr, 0, 0, nullptr};
    avl* t = avl_new(&cfg);
    avl_insert(t, "a", "1");
    for (int nth = 1; nth <= 3; nth++) {  // node, key copy, value copy
        log_capture cap;
        alloc_fail fail(nth);
        // Each round stops one stage later. With nth 3 the node and the key copy already exist
        // when the value copy fails, so both have to be given back.
        EXPECT_EQ(avl_insert(t, "b", "2"), 0) << nth;
        EXPECT_EQ(cap.contains("expr[node != NULL]: assert failed"), nth == 1);
    }
    EXPECT_EQ(avl_find(t, "b"), nullptr);
    EXPECT_EQ(avl_count(t), 1u);
    // Only the node of "a" and its two text copies are left, which shows that the three failed
    // attempts released what they had obtained.
    EXPECT_EQ(lbuf_count(t->hslab->buf), 1u);
    EXPECT_EQ(pooled(t), 2u);
    {
        // An update whose copies fail keeps the old key and value.
        alloc_fail fail(1, true);
        EXPECT_EQ(avl_insert(t, "a", "9"), 0);
    }
    EXPECT_STREQ(static_cast<char*>(avl_get(t, "a")), "1");
    EXPECT_EQ(avl_check(t), 1);
    avl_exit(t);
}

TEST(AvlDeath, NonZeroNodeKindStopsInTheSlabManager) {
    const avl_cfg cfg{0, nullptr, nullptr, 3, 0, nullptr};
    // The pattern is a regular expression, so the brackets are escaped to match literally.
    EXPECT_FATAL_ASSERT(avl_new(&cfg), "expr\\[0\\]: assert failed");
}

}  // namespace
