// Intrusive list: every operation against a std::deque model under random sequences,
// splicing, entry offsets and the back-link check with its fatal report.
#include "libpal/basic/list.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "test_support.h"

namespace {

// A caller record with the node away from its start, so that offsets matter.
struct item {
    int value;
    double pad;
    list_node node;
};
// Not zero, as value and pad come first. A list function that mixed up node and entry would give a
// wrong address here, which it would not with the node at the start.
constexpr size_t kOff = offsetof(item, node);

std::vector<int> values(const list_head* h) {
    std::vector<int> out;
    for (const list_node* n = h->next; n != h; n = n->next)
        out.push_back(static_cast<const item*>(list_node_to_entry(n, kOff))->value);
    return out;
}

// Follows the prev links and puts each value in front, so a sound list gives the same vector as
// values(). Comparing both finds a link that is right in one direction only.
std::vector<int> values_backwards(const list_head* h) {
    std::vector<int> out;
    for (const list_node* n = h->prev; n != h; n = n->prev)
        out.insert(out.begin(), static_cast<const item*>(list_node_to_entry(n, kOff))->value);
    return out;
}

TEST(List, EmptyHead) {
    list_head h;
    list_head_init(&h);
    EXPECT_TRUE(list_empty(&h));
    EXPECT_EQ(list_top(&h, kOff), nullptr);
    EXPECT_EQ(list_tail(&h, kOff), nullptr);
    EXPECT_EQ(list_pop(&h, kOff), nullptr);
    // The head is no entry: a node equal to the head means the end of the list and gives nullptr.
    EXPECT_EQ(list_entry_or_null(&h, &h, kOff), nullptr);
    EXPECT_EQ(list_check(&h, "x"), &h);
}

TEST(List, EntryOffsets) {
    item it{7, 0, {}};
    EXPECT_EQ(list_entry_to_node(&it, kOff), &it.node);
    EXPECT_EQ(list_node_to_entry(&it.node, kOff), &it);
    list_head h;
    list_head_init(&h);
    list_add(&h, &it.node);
    EXPECT_EQ(list_entry_or_null(&h, h.next, kOff), &it);
    EXPECT_EQ(list_top(&h, kOff), &it);
    EXPECT_EQ(list_tail(&h, kOff), &it);
}

// Random operations against a deque of values; the items live in a fixed pool and
// each is in the list at most once.
struct list_model {
    std::mt19937 rng{12345};
    // The pool keeps its 64 elements and never grows, so the node addresses held by the list stay
    // valid. Each item's value is its index, which lets the model store plain ints.
    std::vector<item> pool = std::vector<item>(64);
    // Holds true at v exactly while v is in the model. Each operation must update both, or
    // pick_free would offer a node that is already linked.
    std::vector<bool> in = std::vector<bool>(64, false);
    std::deque<int> model;
    list_head h;

    list_model() {
        for (int i = 0; i < 64; i++)
            pool[i].value = i;
        list_head_init(&h);
    }
    int pick_free() {
        std::vector<int> f;
        for (int i = 0; i < 64; i++)
            if (!in[i])
                f.push_back(i);
        // Gives -1 when all 64 items are linked, which link() takes as nothing to add.
        return f.empty() ? -1 : f[rng() % f.size()];
    }
    int pick_used() {
        return model.empty() ? -1 : model[rng() % model.size()];
    }
    // The index of v from the front, or the model's size if v is absent. Callers pass a value from
    // pick_used, so they get a real position.
    long pos(int v) const {
        for (size_t i = 0; i < model.size(); i++)
            if (model[i] == v)
                return static_cast<long>(i);
        return static_cast<long>(model.size());
    }
    void insert(int f, long at) {
        model.insert(model.begin() + at, f);
        in[f] = true;
    }
    // One operation that adds or moves nodes.
    void link(int op, int f, int u) {
        // Ops 0 and 1 need only a free item; 2 to 4 also need a linked one to work next to, so
        // they are skipped on an empty list.
        if (f < 0 || (op >= 2 && u < 0))
            return;
        switch (op) {
            case 0:
                list_add(&h, &pool[f].node);
                return insert(f, 0);
            case 1:
                list_add_tail(&h, &pool[f].node);
                return insert(f, static_cast<long>(model.size()));
            case 2:
                list_add_after(&h, &pool[u].node, &pool[f].node);
                return insert(f, pos(u) + 1);
            case 3:
                list_add_before(&h, &pool[u].node, &pool[f].node);
                return insert(f, pos(u));
            default:
                // Puts f in the place of u and takes u out, so the length stays the same and only
                // the one model slot changes.
                list_swap(&pool[u].node, &pool[f].node);
                model[pos(u)] = f;
                in[u] = false;
                in[f] = true;
        }
    }
    // One operation that removes nodes or looks at the ends.
    void unlink(int op, int u) {
        if (op == 5 && u >= 0) {
            // Both ways of deleting must have the same effect on the list, so one of them is
            // picked at random.
            if (rng() % 2)
                list_del_from(&h, &pool[u].node);
            else
                list_del_init(&pool[u].node);
            model.erase(model.begin() + pos(u));
            in[u] = false;
        } else if (op == 6) {
            auto* e = static_cast<item*>(list_pop(&h, kOff));
            ASSERT_EQ(e == nullptr, model.empty());
            if (e != nullptr) {
                // Popping takes the front item, so the list works as a queue with list_add_tail
                // and as a stack with list_add.
                ASSERT_EQ(e->value, model.front());
                in[model.front()] = false;
                model.pop_front();
            }
        } else if (op == 7) {
            auto* t = static_cast<item*>(list_top(&h, kOff));
            auto* b = static_cast<item*>(list_tail(&h, kOff));
            ASSERT_EQ(t == nullptr, model.empty());
            if (t != nullptr) {
                ASSERT_EQ(t->value, model.front());
                ASSERT_EQ(b->value, model.back());
            }
        }
    }
};

TEST(List, RandomOperationsMatchDeque) {
    list_model m;
    for (int step = 0; step < 20000; step++) {
        // Ops 0 to 3 add, 4 replaces, 5 and 6 remove and 7 only looks. Adding is twice as likely
        // as removing, so the list tends to fill up and the full pool is reached as well.
        const int op = static_cast<int>(m.rng() % 8);
        const int f = m.pick_free();
        const int u = m.pick_used();
        // The items f and u are picked before the operation is chosen, so the random sequence does
        // not depend on which branch runs.
        if (op <= 4)
            m.link(op, f, u);
        else
            m.unlink(op, u);
        ASSERT_EQ(list_empty(&m.h), m.model.empty());
        if (step % 97 == 0) {
            const std::vector<int> want(m.model.begin(), m.model.end());
            ASSERT_EQ(values(&m.h), want);
            ASSERT_EQ(values_backwards(&m.h), want);
            ASSERT_EQ(list_check(&m.h, nullptr), &m.h);
        }
    }
}

TEST(List, AppendAndPrependKeepOrderAndEmptyTheSource) {
    std::vector<item> pool(6);
    list_head a, b;
    list_head_init(&a);
    list_head_init(&b);
    for (int i = 0; i < 6; i++) {
        pool[i].value = i;
        // Values 0, 1, 2 go to a and 3, 4, 5 to b, so the joined order shows which list came
        // first.
        list_add_tail(i < 3 ? &a : &b, &pool[i].node);
    }
    list_head empty;
    list_head_init(&empty);
    list_append_list(&a, &empty);  // an empty source changes nothing
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(list_empty(&empty));

    list_append_list(&a, &b);
    EXPECT_EQ(values(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values_backwards(&a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(list_empty(&b));

    list_prepend_list(&b, &empty);
    EXPECT_TRUE(list_empty(&b));
    list_prepend_list(&b, &a);  // into an empty target
    EXPECT_EQ(values(&b), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(list_empty(&a));

    // Moves 0 from the front of b into a, so b holds 1 to 5. Prepending a must then restore 0 to
    // 5, this time into a target that has nodes.
    list_add_tail(&a, list_entry_to_node(list_pop(&b, kOff), kOff));  // a: 0
    list_prepend_list(&b, &a);
    EXPECT_EQ(values(&b), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(values_backwards(&b), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(list_check(&b, "b"), &b);
}

// A list of three nodes whose nth link back is overwritten.
struct broken_list {
    list_head h;
    item it[3];
    explicit broken_list(int bad) {
        list_head_init(&h);
        for (auto& i : it)
            list_add_tail(&h, &i.node);
        if (bad == 0)
            h.prev = &it[0].node;  // the head's own back link
        else
            it[bad - 1].node.prev = &it[2].node;
    }
};

TEST(List, CheckFindsBadBackLinkWithoutPrefix) {
    // Covers the head's own link and each node's. Without a prefix the checks answer with nullptr
    // and do not stop the program.
    for (int bad : {0, 1, 2, 3}) {
        broken_list l(bad);
        EXPECT_EQ(list_check_node(&l.h, nullptr), nullptr) << bad;
        EXPECT_EQ(list_check(&l.h, nullptr), nullptr) << bad;
    }
}

TEST(ListDeath, CheckWithPrefixLogsNodeNumberAndHeadThenStops) {
    broken_list l(2);
    char want[128];
    // The node number counts from the head as 0, so it[1] is node 2. The addresses are filled in
    // first, and the parentheses stay escaped for the pattern match.
    snprintf(want, sizeof want, "chk: prev corrupt in node %p \\(2\\) of %p",
             static_cast<void*>(&l.it[1].node), static_cast<void*>(&l.h));
    EXPECT_FATAL_ASSERT(list_check(&l.h, "chk"), want);

    broken_list z(0);
    snprintf(want, sizeof want, "chk: prev corrupt in node %p \\(0\\) of %p",
             static_cast<void*>(&z.h), static_cast<void*>(&z.h));
    EXPECT_FATAL_ASSERT(list_check_node(&z.h, "chk"), want);
}

// Shows the function name and level of each log call on stderr, for death tests.
void print_func(int flags, const char*, const char*, int, const char* func, int, const char*,
                va_list) {
    fprintf(stderr, "func=%s level=%d\n", func, flags & 0xff);
}

TEST(ListDeath, CheckReportsUnderTheNameCorrupt) {
    broken_list l(1);
    EXPECT_FATAL_ASSERT(
        {
            log2_set_redirect(nullptr, print_func);
            list_check(&l.h, "p");
        },
        "func=corrupt level=3");
}

TEST(ListDeath, DelFromEmptyListIsFatal) {
    list_head h;
    list_head_init(&h);
    item it{};
    EXPECT_FATAL_ASSERT(list_del_from(&h, &it.node), "expr\\[!list_empty\\(h\\)\\]: assert failed");
}

}  // namespace
