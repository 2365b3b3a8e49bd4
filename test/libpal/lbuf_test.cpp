// Linked slab buffer and allocator managers: allocation order, callbacks, growing,
// text forms, holding, a random model check and injected allocation failures.
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libpal/memory/mem_alloc_mgr.h"
#include "test_support.h"

namespace {

// The items each callback was called with, in call order.
struct trace {
    std::vector<void*> inits;
    std::vector<void*> frees;
};

void on_init(void* item, void* user) {
    static_cast<trace*>(user)->inits.push_back(item);
}

void on_free(void* item, void* user) {
    static_cast<trace*>(user)->frees.push_back(item);
}

// Follows the iterator from a fresh start to its nullptr, so the result is the list order at that
// moment and is empty for an empty buffer.
std::vector<void*> walk(lbuf* b) {
    std::vector<void*> out;
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    while (void* p = lbuf_iter_next(&it))
        out.push_back(p);
    return out;
}

// TearDown runs before the members are destroyed, so the on_free calls made by lbuf_exit still
// find a live trace. A test that frees items itself need not empty the buffer.
struct LbufTest : ::testing::Test {
    trace tr;
    lbuf* b = nullptr;
    void make(uint32_t item_size, const char* name = "t") {
        // The config is a local that is gone when make returns, while its user pointer leads to
        // the fixture's trace, which lives as long as the test.
        const lbuf_cfg cfg{name, on_init, on_free, &tr, item_size};
        b = lbuf_init(&cfg);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        lbuf_exit(b);
    }
};

TEST_F(LbufTest, ItemsComeOutInAllocationOrderAndFreeingTheCurrentOneIsSafe) {
    make(24);
    std::vector<void*> items;
    // Both allocation forms are mixed: i = 0, 2, 4 ask for 100, 102 and 104 bytes, and i = 1, 3
    // take the fixed 24. They must share one list and one init callback.
    for (int i = 0; i < 5; i++)
        items.push_back(i % 2 ? lbuf_slab_malloc(b) : lbuf_slab_malloc_imp(b, 100 + i));
    EXPECT_EQ(tr.inits, items);
    EXPECT_EQ(walk(b), items);
    EXPECT_EQ(lbuf_count(b), 5u);

    lbuf_iter it;
    lbuf_iter_init(b, &it);
    std::vector<void*> seen;
    while (void* p = lbuf_iter_next(&it)) {
        // By position: a freed item's address may come back for the new one.
        const size_t at = seen.size();
        seen.push_back(p);
        // Position 1 frees an item in the middle and position 4 frees what was the last of the
        // first five, with the item added at position 2 still to come. The iterator must not need
        // the returned item again to go on.
        if (at == 1 || at == 4)
            lbuf_slab_free(b, p);  // the item just returned
        if (at == 2)
            items.push_back(lbuf_slab_malloc(b));  // joins the end of this walk
    }
    EXPECT_EQ(seen,
              (std::vector<void*>{items[0], items[1], items[2], items[3], items[4], items[5]}));
    EXPECT_EQ(walk(b), (std::vector<void*>{items[0], items[2], items[3], items[5]}));
    EXPECT_EQ(tr.frees, (std::vector<void*>{items[1], items[4]}));
    EXPECT_EQ(lbuf_count(b), 4u);
}

TEST_F(LbufTest, PayloadLayout) {
    make(3);
    // Size 0 must still give a real, distinct item; 1, 3 and 17 would break the alignment of a
    // payload that followed a header without padding rules.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, size_t{4096}}) {
        auto* p = static_cast<unsigned char*>(lbuf_slab_malloc0_imp(b, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(lbuf_item_size(p), size);
        for (size_t i = 0; i < size; i++)
            ASSERT_EQ(p[i], 0);
        uint32_t word;
        // Copied out with memcpy rather than read through a cast pointer, which keeps the read
        // within the aliasing rules.
        memcpy(&word, p - 4, 4);  // the size word lies right before the payload
        EXPECT_EQ(word, size);
        EXPECT_EQ(lbuf_contains(b, p), 1);
        EXPECT_EQ(lbuf_contains(b, p + 1), 0);
    }
    auto* z = static_cast<unsigned char*>(lbuf_slab_malloc0(b));
    EXPECT_EQ(lbuf_item_size(z), 3u);
    // The OR of the three bytes is 0 only if each of them is 0.
    EXPECT_EQ(z[0] | z[1] | z[2], 0);
}

TEST_F(LbufTest, ReallocTable) {
    make(0);
    auto* a = static_cast<char*>(lbuf_realloc(b, nullptr, 8));  // nullptr item allocates
    ASSERT_NE(a, nullptr);
    // Eight bytes are the seven letters and the terminator, so the item is exactly full and the
    // later string compares also cover the copied end.
    memcpy(a, "abcdefg", 8);
    EXPECT_EQ(lbuf_realloc(b, a, 4), a);  // never shrinks
    EXPECT_EQ(lbuf_realloc(b, a, 8), a);
    EXPECT_TRUE(tr.frees.empty());

    auto* g = static_cast<char*>(lbuf_realloc(b, a, 64));
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, a);
    EXPECT_STREQ(g, "abcdefg");
    EXPECT_EQ(lbuf_item_size(g), 64u);
    EXPECT_EQ(tr.frees, std::vector<void*>{a});  // free_proc ran once on the old item
    EXPECT_EQ(lbuf_count(b), 1u);

    {
        // The failing allocation is the one for the larger copy. It must come before the old item
        // is touched, since g is read again below.
        alloc_fail fail(1);
        EXPECT_EQ(lbuf_realloc(b, g, 1000), nullptr);
    }
    EXPECT_STREQ(g, "abcdefg");  // the old item stays as it was
    EXPECT_EQ(lbuf_count(b), 1u);

    EXPECT_EQ(lbuf_realloc(b, g, 0), nullptr);  // size 0 frees
    EXPECT_EQ(lbuf_count(b), 0u);
    // One call came from growing a and one from size 0 on g; the failed growth added none.
    EXPECT_EQ(tr.frees.size(), 2u);
}

TEST_F(LbufTest, FreeAllRunsFreeProcOncePerLiveItem) {
    make(16);
    std::vector<void*> live;
    for (int i = 0; i < 10; i++)
        live.push_back(lbuf_slab_malloc(b));
    lbuf_slab_free(b, live[3]);
    lbuf_slab_free(b, nullptr);  // nothing
    // Forgets the call for live[3], so that the compare below sees only what lbuf_free_all does:
    // nine calls, in allocation order.
    tr.frees.clear();
    live.erase(live.begin() + 3);
    lbuf_free_all(b);
    EXPECT_EQ(tr.frees, live);
    EXPECT_EQ(lbuf_count(b), 0u);
    EXPECT_TRUE(walk(b).empty());
    EXPECT_NE(lbuf_slab_malloc(b), nullptr);  // usable again; lbuf_exit frees it
}

TEST_F(LbufTest, SlabFormsNeedAnItemSize) {
    make(0);
    log_capture cap;
    EXPECT_EQ(lbuf_slab_malloc(b), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(b), nullptr);
    // One message for each of the two calls. The failed check is logged and the call returns
    // nullptr, so the test goes on.
    EXPECT_EQ(cap.count("expr[B->item_size != 0]: assert failed\n"), 2);
    EXPECT_EQ(lbuf_count(b), 0u);
}

TEST_F(LbufTest, TextForms) {
    make(0);
    char* d = lbuf_strdup(b, "hello");
    EXPECT_STREQ(d, "hello");
    EXPECT_EQ(lbuf_item_size(d), 6u);

    struct row {
        const char* text;
        size_t max;
        const char* want;
    };
    // The rows cut at the limit, stop at the terminator before the limit, and copy nothing. Their
    // item sizes are 4, 3 and 1, as the terminator is counted each time.
    for (const row& r : {row{"abcdef", 3, "abc"}, row{"ab", 5, "ab"}, row{"ab", 0, ""}}) {
        char* s = lbuf_strndup(b, r.text, r.max);
        EXPECT_STREQ(s, r.want);
        EXPECT_EQ(lbuf_item_size(s), strlen(r.want) + 1);
    }
    char* f = lbuf_printf(b, "%s-%d", "x", 42);
    EXPECT_STREQ(f, "x-42");
    // One strdup, three strndup and one printf result, each of them an item of the buffer.
    EXPECT_EQ(lbuf_count(b), 5u);
    EXPECT_EQ(lbuf_contains(b, f), 1);
}

TEST_F(LbufTest, HolderFreesWithoutTheMutex) {
    make(8);
    for (int i = 0; i < 6; i++)
        lbuf_slab_malloc(b);
    EXPECT_EQ(lbuf_lock(b), 1);
    lbuf_iter it;
    lbuf_iter_init(b, &it);
    int n = 0;
    while (void* p = lbuf_iter_next(&it)) {
        // Frees the first, third and fifth of six items, which leaves the three counted after the
        // unlock.
        if (n++ % 2 == 0)
            lbuf_slab_free(b, p);  // would deadlock if it took the held mutex
    }
    lbuf_unlock(b);
    EXPECT_EQ(lbuf_count(b), 3u);
    EXPECT_EQ(lbuf_contains(b, walk(b)[0]), 1);  // the mutex is free again
}

// Random allocation, freeing and growing against a model of the allocation order.
TEST_F(LbufTest, RandomOperationsMatchModel) {
    make(12);
    // A fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 rng(7);
    struct entry {
        unsigned char* p;
        size_t size;
        unsigned char fill;
    };
    std::vector<entry> model;
    for (int step = 0; step < 5000; step++) {
        const int op = static_cast<int>(rng() % 4);
        // An empty model leaves nothing to free or grow, so ops 2 and 3 then become allocations of
        // a random size, which may be 0.
        if (op <= 1 || model.empty()) {
            const size_t size = op == 0 ? 12 : rng() % 200;
            auto* p = static_cast<unsigned char*>(op == 0 ? lbuf_slab_malloc(b)
                                                          : lbuf_slab_malloc_imp(b, size));
            ASSERT_NE(p, nullptr);
            const auto fill = static_cast<unsigned char>(rng());
            memset(p, fill, size);
            model.push_back({p, size, fill});
        } else if (op == 2) {
            const size_t i = rng() % model.size();
            lbuf_slab_free(b, model[i].p);
            model.erase(model.begin() + static_cast<long>(i));
        } else {
            const size_t i = rng() % model.size();
            // The added 1 keeps the size in 1 to 300. With 0 the call would free the item and
            // return nullptr, which the next line takes for a failure.
            const size_t size = rng() % 300 + 1;
            auto* p = static_cast<unsigned char*>(lbuf_realloc(b, model[i].p, size));
            ASSERT_NE(p, nullptr);
            // The whole old content is compared even when the new size is smaller, because a
            // smaller request leaves the item as it is. For the same reason an item that did not
            // move keeps its size in the model.
            for (size_t k = 0; k < model[i].size; k++)
                ASSERT_EQ(p[k], model[i].fill);
            if (p != model[i].p) {  // moved: now the newest item
                entry e{p, size, model[i].fill};
                memset(p, e.fill, size);
                model.erase(model.begin() + static_cast<long>(i));
                model.push_back(e);
            }
        }
        ASSERT_EQ(lbuf_count(b), model.size());
        // The full walk costs time in proportion to the list, so it runs on 100 of the 5000 steps,
        // while the count is compared on each one.
        if (step % 50 == 0) {
            std::vector<void*> want;
            for (const auto& e : model)
                want.push_back(e.p);
            ASSERT_EQ(walk(b), want);
        }
    }
}

TEST(Lbuf, NullConfigAndFailedInit) {
    lbuf* b = lbuf_init(nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->item_size, 0u);
    EXPECT_EQ(b->name, nullptr);
    lbuf_exit(b, 0);  // the form with a flag
    lbuf_exit(nullptr);

    const lbuf_cfg cfg{"name", nullptr, nullptr, nullptr, 8};
    for (int nth = 1; nth <= 3; nth++) {  // record, name copy, mutex
        alloc_fail fail(nth);
        EXPECT_EQ(lbuf_init(&cfg), nullptr) << nth;
        EXPECT_EQ(fail.failures(), 1) << nth;
    }
    // With 0 nothing fails and the calls are only counted. The count of 3 shows that the loop
    // above has failed every allocation lbuf_init makes with this config.
    alloc_fail probe(0);
    b = lbuf_init(&cfg);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(probe.calls(), 3);
    EXPECT_STREQ(b->name, "name");
    {
        alloc_fail fail(1);
        EXPECT_EQ(lbuf_slab_malloc(b), nullptr);
        EXPECT_NE(lbuf_strdup(b, "x"), nullptr);  // only the first call fails
    }
    // Only the copied "x" counts; the failed allocation has linked nothing.
    EXPECT_EQ(lbuf_count(b), 1u);
    {
        // With the second argument true the failure lasts beyond the first call, so both text
        // forms below run out of memory within one block.
        alloc_fail fail(1, true);
        EXPECT_EQ(lbuf_printf(b, "%d", 1), nullptr);
        EXPECT_EQ(lbuf_strndup(b, "abc", 2), nullptr);
    }
    EXPECT_EQ(lbuf_count(b), 1u);
    lbuf_exit(b);
}

TEST(LbufDeath, NullIteratorIsFatal) {
    EXPECT_FATAL_ASSERT(lbuf_iter_next(nullptr), "expr\\[iter != NULL\\]: assert failed");
}

TEST(MemAllocMgr, SlabAndPoolManagers) {
    // The second argument is a number dressed up as a pointer, so the manager can't be reading
    // through it here.
    mem_alloc_mgr* s = mem_slab_mgr_init(0, reinterpret_cast<void*>(123), 40);
    ASSERT_NE(s, nullptr);
    void* a = mem_slab_mgr_malloc(s);
    void* c = mem_slab_mgr_malloc(s);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(lbuf_item_size(a), 40u);
    EXPECT_EQ(lbuf_count(s->buf), 2u);
    mem_slab_mgr_free(s, a);
    EXPECT_EQ(lbuf_count(s->buf), 1u);
    EXPECT_EQ(lbuf_contains(s->buf, c), 1);
    mem_slab_mgr_free_all(s);
    EXPECT_EQ(lbuf_count(s->buf), 0u);
    // Left in place on purpose, so that the exit call has an item to release.
    mem_slab_mgr_malloc(s);
    mem_slab_mgr_exit(s);  // frees what is left (ASan checks)

    mem_alloc_mgr* p = mem_pool_mgr_init(0, nullptr);
    ASSERT_NE(p, nullptr);
    char* k1 = mem_pool_mgr_mk_node(p, "key");
    char* k2 = mem_pool_mgr_mk_node(p, "key");
    EXPECT_NE(k1, k2);
    EXPECT_STREQ(k1, "key");
    mem_alloc_mgr_free_item(p, k1);
    EXPECT_STREQ(k2, "key");  // an independent copy survives
    void* big = mem_pool_mgr_malloc(p, 5000);
    EXPECT_EQ(lbuf_item_size(big), 5000u);
    {
        log_capture cap;
        // The pool manager has the same type as the slab manager, so the call compiles and is
        // stopped only by the buffer's check of its item size.
        EXPECT_EQ(mem_slab_mgr_malloc(p), nullptr);  // a pool has no fixed size
        EXPECT_TRUE(cap.contains("expr[B->item_size != 0]"));
    }
    mem_pool_mgr_free_all(p);
    EXPECT_EQ(lbuf_count(p->buf), 0u);
    mem_pool_mgr_exit(p);
    mem_pool_mgr_exit(nullptr);
}

TEST(MemAllocMgr, FailuresLeaveNothing) {
    for (int nth = 1; nth <= 3; nth++) {  // record, buffer record, buffer mutex
        {
            // The inner braces end this injection before the next one starts, so each init call is
            // failed at its own nth allocation.
            alloc_fail fail(nth);
            EXPECT_EQ(mem_slab_mgr_init(0, nullptr, 8), nullptr) << nth;
        }
        alloc_fail fail(nth);
        EXPECT_EQ(mem_pool_mgr_init(0, nullptr), nullptr) << nth;
    }
    mem_alloc_mgr* p = mem_pool_mgr_init(0, nullptr);
    {
        alloc_fail fail(1);
        EXPECT_EQ(mem_pool_mgr_mk_node(p, "x"), nullptr);
    }
    mem_pool_mgr_exit(p);
}

TEST(MemAllocMgrDeath, NonZeroKindIsFatal) {
    // The pattern is a regular expression, so the square brackets of the message are escaped to be
    // matched as they are.
    EXPECT_FATAL_ASSERT(mem_slab_mgr_init(1, nullptr, 8), "expr\\[0\\]: assert failed");
    EXPECT_FATAL_ASSERT(mem_pool_mgr_init(2, nullptr), "expr\\[0\\]: assert failed");
}

}  // namespace
