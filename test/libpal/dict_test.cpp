// Hashed dictionary: the key hash against fixtures computed independently (python3),
// growth points, collisions and deleted slots, iteration and dump, random operation
// sequences against a std::map model for every ownership mode, set/delete churn,
// allocation failures and the fatal checks.
#include "libpal/basic/dict.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

TEST(Dict, HashFixtures) {
    // Computed by a separate python3 transcription of the hash (big-endian words).
    struct row {
        const char* key;
        uint32_t want;
    };
    const row rows[] = {
        {"", 0},
        {"a", 0x489c9307u},
        {"ab", 0x2ea23509u},
        {"abc", 0xada9691cu},
        {"abcd", 0x88b183a5u},
        {"abcde", 0xef8a9858u},
        {"abcdef", 0xa0e0d582u},
        {"abcdefg", 0x297e3b23u},
        {"abcdefgh", 0xcefc049au},
        {"\xff\x80\x01", 0x21e0ac50u},
        {"hello world", 0x34dc26c1u},
        {"192.168.1.10", 0xfb9348dbu},
    };
    for (const row& r : rows) {
        EXPECT_EQ(dict_hash(r.key), r.want) << r.key;
        // The same bytes at every alignment hash the same.
        char buf[32];
        for (int off = 1; off < 4; off++) {
            strcpy(buf + off, r.key);
            EXPECT_EQ(dict_hash(buf + off), r.want) << r.key << "+" << off;
        }
    }
}

TEST(Dict, GrowthPoints) {
    dict* d = dict_new(DICT_F_COPY_KEY);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 8u);
    std::vector<uint32_t> sizes;
    for (int i = 1; i <= 22; i++) {
        ASSERT_EQ(dict_set(d, ("k" + std::to_string(i)).c_str(), nullptr), 0);
        sizes.push_back(d->size);
    }
    EXPECT_EQ(sizes[4], 8u);    // 5 keys
    EXPECT_EQ(sizes[5], 32u);   // the 6th: 3 x 6 >= 2 x 8, more than 4 x 6 slots
    EXPECT_EQ(sizes[20], 32u);  // 21 keys
    EXPECT_EQ(sizes[21], 128u);
    EXPECT_EQ(dict_count(d), 22u);
    EXPECT_EQ(d->fill, 22u);  // a rebuild counts only the keys it moved
    dict_exit(d);
}

// Keys whose hashes share their low bits start at the same slot.
std::vector<std::string> colliding_keys(uint32_t mask, size_t n) {
    std::vector<std::string> out;
    const uint32_t want = dict_hash("seed") & mask;
    for (int i = 0; out.size() < n; i++) {
        std::string k = "c" + std::to_string(i);
        if ((dict_hash(k.c_str()) & mask) == want)
            out.push_back(k);
    }
    return out;
}

int rank_of(const dict* d, const std::string& key) {
    const char* k;
    void* v;
    for (int i = dict_next(d, 0, &k, &v); i >= 0; i = dict_next(d, i, &k, &v)) {
        if (key == k)
            return i;
    }
    return -1;
}

TEST(Dict, CollisionsAndDeletedSlots) {
    const auto keys = colliding_keys(7, 3);
    const int home = static_cast<int>(dict_hash(keys[0].c_str()) & 7) + 1;
    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    ASSERT_EQ(dict_set(d, keys[0].c_str(), "first"), 0);
    ASSERT_EQ(dict_set(d, keys[1].c_str(), "second"), 0);
    EXPECT_EQ(rank_of(d, keys[0]), home);
    EXPECT_NE(rank_of(d, keys[1]), home);

    EXPECT_EQ(dict_del(d, keys[0].c_str()), 0);
    EXPECT_EQ(dict_del(d, keys[0].c_str()), -1);
    EXPECT_EQ(dict_count(d), 1u);
    EXPECT_EQ(dict_get(d, keys[0].c_str(), d), d);                             // the default
    EXPECT_STREQ(static_cast<char*>(dict_get(d, keys[1].c_str())), "second");  // further along

    // A new key on the same path takes the deleted slot once an empty one proves it new.
    ASSERT_EQ(dict_set(d, keys[2].c_str(), "third"), 0);
    EXPECT_EQ(rank_of(d, keys[2]), home);
    EXPECT_EQ(d->fill, 3u);  // deletions never lower the fill
    dict_exit(d);
}

TEST(Dict, SetReplacesAndOwnsByFlags) {
    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    char key[] = "name";
    char value[] = "one";
    ASSERT_EQ(dict_set(d, key, value), 0);
    auto* got = static_cast<char*>(dict_get(d, "name"));
    EXPECT_STREQ(got, "one");
    EXPECT_NE(got, value);  // the table's copy
    key[0] = 'X';           // the key was copied too
    EXPECT_NE(dict_get(d, "name"), nullptr);
    ASSERT_EQ(dict_set(d, "name", "two"), 0);  // the earlier copy is freed (LeakSanitizer)
    ASSERT_EQ(dict_set(d, "name", nullptr), 0);
    EXPECT_EQ(dict_count(d), 1u);
    EXPECT_EQ(dict_get(d, "name", value), nullptr);  // present with a null value
    dict_exit(d);

    // Owned values: replacing a value by itself keeps it alive.
    dict* o = dict_new(DICT_F_COPY_KEY | DICT_F_OWN_VALUE);
    char* v1 = os_strdup("v1");
    ASSERT_EQ(dict_set(o, "k", v1), 0);
    ASSERT_EQ(dict_set(o, "k", v1), 0);
    EXPECT_STREQ(static_cast<char*>(dict_get(o, "k")), "v1");
    ASSERT_EQ(dict_set(o, "k", os_strdup("v2")), 0);  // v1 freed here
    dict_exit(o);

    // Nothing owned: keys and values stay the caller's.
    dict* p = dict_new(0);
    static const char kKey[] = "static";
    int payload = 5;
    ASSERT_EQ(dict_set(p, kKey, &payload), 0);
    EXPECT_EQ(dict_get(p, "static"), &payload);
    EXPECT_EQ(rank_of(p, kKey) > 0, true);
    const char* k;
    void* v;
    dict_next(p, 0, &k, &v);
    EXPECT_EQ(k, kKey);
    dict_exit(p);
}

TEST(Dict, DeleteHandingOverKeyAndValue) {
    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    dict_set(d, "k", "v");
    char* key = nullptr;
    void* value = nullptr;
    EXPECT_EQ(dict_del(d, "absent", &key, &value), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(dict_del(d, "k", &key, &value), 0);
    EXPECT_STREQ(key, "k");
    EXPECT_STREQ(static_cast<char*>(value), "v");
    os_free(key);
    os_free(value);
    EXPECT_EQ(dict_count(d), 0u);
    dict_exit(d);
}

TEST(Dict, NextAndNullArguments) {
    dict* d = dict_new(0);
    const char* k = "x";
    void* v = &k;
    EXPECT_EQ(dict_next(d, 0, &k, &v), -1);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(v, nullptr);
    dict_set(d, "a", nullptr);
    k = "x";
    EXPECT_EQ(dict_next(d, 8, &k, &v), -1);  // at or beyond the size
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(dict_next(d, 1000, &k, &v), -1);
    k = "x";
    EXPECT_EQ(dict_next(d, -1, &k, &v), -1);  // outputs untouched
    EXPECT_STREQ(k, "x");
    EXPECT_EQ(dict_next(d, 0, nullptr, &v), -1);
    EXPECT_EQ(dict_next(nullptr, 0, &k, &v), -1);
    EXPECT_STREQ(k, "x");
    int def = 0;
    EXPECT_EQ(dict_get(nullptr, "a", &def), &def);
    EXPECT_EQ(dict_get(d, nullptr, &def), &def);
    EXPECT_EQ(dict_get(d, "never", &def), &def);
    EXPECT_EQ(dict_count(nullptr), 0u);
    dict_dump(nullptr, stdout);
    dict_dump(d, nullptr);
    dict_exit(d);
}

std::string dump_text(const dict* d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    dict_dump(d, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

TEST(Dict, Dump) {
    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    EXPECT_EQ(dump_text(d), "");
    dict_set(d, "alpha", nullptr);
    const int rank = static_cast<int>(dict_hash("alpha") & 7) + 1;
    EXPECT_EQ(dump_text(d), "[rank=" + std::to_string(rank) + "] alpha: UNDEF\n");
    dict_set(d, "alpha", "text");
    EXPECT_EQ(dump_text(d), "[rank=" + std::to_string(rank) + "] alpha: text\n");
    dict_exit(d);
}

std::vector<std::string> key_list(const dict* d, int* result) {
    dict_key_node* head = reinterpret_cast<dict_key_node*>(1);
    *result = dict_get_key_list(d, &head);
    std::vector<std::string> out;
    while (head != nullptr) {
        dict_key_node* next = head->next;
        out.emplace_back(head->key);
        os_free(head->key);
        os_free(head);
        head = next;
    }
    return out;
}

TEST(Dict, KeyListInSlotOrderAndItsFailures) {
    dict* d = dict_new(DICT_F_COPY_KEY);
    int r = 0;
    EXPECT_TRUE(key_list(d, &r).empty());
    EXPECT_EQ(r, -1);
    std::vector<std::string> walk;
    for (int i = 0; i < 10; i++)
        dict_set(d, ("key" + std::to_string(i)).c_str(), nullptr);
    const char* k;
    void* v;
    for (int i = dict_next(d, 0, &k, &v); i >= 0; i = dict_next(d, i, &k, &v))
        walk.emplace_back(k);
    EXPECT_EQ(key_list(d, &r), walk);
    EXPECT_EQ(r, -1);
    for (int nth = 1; nth <= 20; nth++) {  // every node and every copy
        alloc_fail fail(nth);
        EXPECT_TRUE(key_list(d, &r).empty()) << nth;
        EXPECT_EQ(r, -2);
    }
    dict_exit(d);
}

TEST(Dict, AllocationFailuresLeaveTheTableAsItWas) {
    for (int nth : {1, 2}) {
        alloc_fail fail(nth);
        EXPECT_EQ(dict_new(0), nullptr);
    }

    dict* d = dict_new(DICT_F_COPY_KEY | DICT_F_STR_VALUE);
    dict_set(d, "kept", "old");
    {
        alloc_fail fail(1);  // the key copy
        EXPECT_EQ(dict_set(d, "new", "v"), -1);
    }
    {
        alloc_fail fail(2);  // the value copy of a new key
        EXPECT_EQ(dict_set(d, "new", "v"), -1);
    }
    {
        alloc_fail fail(1);  // the value copy of an existing key
        EXPECT_EQ(dict_set(d, "kept", "replacement"), -1);
    }
    EXPECT_EQ(dict_count(d), 1u);
    EXPECT_EQ(dict_get(d, "new", d), d);
    EXPECT_STREQ(static_cast<char*>(dict_get(d, "kept")), "old");
    dict_exit(d);

    // A growth that fails still keeps the key; the next insertion grows.
    dict* g = dict_new(0);
    const char* keys[] = {"a", "b", "c", "d", "e", "f", "g"};
    for (int i = 0; i < 5; i++)
        dict_set(g, keys[i], nullptr);
    {
        alloc_fail fail(1);
        EXPECT_EQ(dict_set(g, keys[5], nullptr), 0);
        EXPECT_EQ(fail.failures(), 1);
    }
    EXPECT_EQ(g->size, 8u);
    EXPECT_EQ(dict_count(g), 6u);
    EXPECT_EQ(dict_set(g, keys[6], nullptr), 0);
    EXPECT_EQ(g->size, 32u);
    for (const char* k : keys)
        EXPECT_EQ(rank_of(g, k) > 0, true) << k;
    dict_exit(g);
}

// Random sets, gets and deletes against a std::map, for every ownership mode; owned
// values are heap texts so that LeakSanitizer and ASan check every free.
void model_run(uint32_t flags, uint64_t seed, int live_keys, int steps) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> pool;
    for (int i = 0; i < live_keys; i++)
        pool.push_back("key-" + std::to_string(i * 7919));
    std::map<std::string, std::string> model;  // "" stands for a null value
    dict* d = dict_new(flags);
    ASSERT_NE(d, nullptr);
    for (int step = 0; step < steps; step++) {
        const std::string& key = pool[rng() % pool.size()];
        switch (rng() % 4) {
            case 0:
            case 1: {
                const bool null_value = rng() % 5 == 0;
                const std::string text = "v" + std::to_string(rng() % 1000);
                const void* value = nullptr;
                if (!null_value)
                    value = (flags & DICT_F_OWN_VALUE) ? static_cast<void*>(os_strdup(text.c_str()))
                                                       : static_cast<const void*>(text.c_str());
                ASSERT_EQ(dict_set(d, key.c_str(), value), 0) << step;
                if (flags & (DICT_F_OWN_VALUE | DICT_F_STR_VALUE))
                    model[key] = null_value ? "" : text;
                else
                    model[key] = "?";  // a borrowed pointer: presence only
                break;
            }
            case 2:
                ASSERT_EQ(dict_del(d, key.c_str()), model.erase(key) ? 0 : -1);
                break;
            default: {
                void* got = dict_get(d, key.c_str(), d);
                auto it = model.find(key);
                if (it == model.end()) {
                    ASSERT_EQ(got, d);
                } else if (it->second != "?") {
                    ASSERT_EQ(got == nullptr ? "" : std::string(static_cast<char*>(got)),
                              it->second);
                }
            }
        }
        ASSERT_EQ(dict_count(d), model.size());
        ASSERT_LT(3ull * d->fill, 2ull * d->size);  // room is always reclaimed
    }
    std::set<std::string> walked;
    const char* k;
    void* v;
    for (int i = dict_next(d, 0, &k, &v); i >= 0; i = dict_next(d, i, &k, &v))
        ASSERT_TRUE(walked.insert(k).second);
    std::set<std::string> want;
    for (const auto& [key, value] : model)
        want.insert(key);
    EXPECT_EQ(walked, want);
    dict_exit(d);
}

TEST(Dict, RandomOperationsAgainstAMap) {
    // Mode 0 stores the caller's key pointers, which the pool keeps alive.
    for (uint32_t flags : {0u, DICT_F_COPY_KEY, DICT_F_COPY_KEY | DICT_F_STR_VALUE,
                           DICT_F_STR_VALUE, DICT_F_COPY_KEY | DICT_F_OWN_VALUE}) {
        model_run(flags, flags + 1, 300, 20000);
        model_run(flags, flags + 2, 6, 5000);
    }
}

TEST(Dict, ChurnWithFewKeysNeverRunsOutOfRoom) {
    // keep: how many earlier keys stay live. With none, deleted slots soon fill every
    // probe path of some new key; its lookup fails and the table is rebuilt in place.
    for (int keep : {0, 2}) {
        log_capture cap;
        dict* d = dict_new(DICT_F_COPY_KEY);
        for (int i = 0; i < 200000; i++) {
            const std::string key = "churn" + std::to_string(i);
            ASSERT_EQ(dict_set(d, key.c_str(), nullptr), 0) << i;
            if (i >= keep) {
                ASSERT_EQ(dict_del(d, ("churn" + std::to_string(i - keep)).c_str()), 0);
            }
        }
        EXPECT_EQ(dict_count(d), static_cast<uint32_t>(keep));
        EXPECT_LE(d->size, 16u);  // rebuilt in place instead of growing
        if (keep == 0) {
            EXPECT_GT(cap.count("dict_lookup failed resize retry..."), 0);
            EXPECT_EQ(cap.lines().at(0).flags, LOG2_DBG);
        }
        dict_exit(d);
    }
}

TEST(DictDeath, NullTableOrKeyIsFatal) {
    dict* d = dict_new(0);
    EXPECT_FATAL_ASSERT(dict_set(nullptr, "k", nullptr), "expr\\[d!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(dict_set(d, nullptr, nullptr), "expr\\[key!=NULL\\]: assert failed");
    EXPECT_FATAL_ASSERT(dict_set(nullptr, nullptr, nullptr), "expr\\[d!=NULL\\]");
    EXPECT_FATAL_ASSERT(dict_del(nullptr, "k"), "expr\\[d!=NULL\\]");
    EXPECT_FATAL_ASSERT(dict_del(d, nullptr), "expr\\[key!=NULL\\]");
    EXPECT_FATAL_ASSERT(dict_exit(nullptr), "expr\\[d!=NULL\\]");
    dict_key_node* head;
    EXPECT_FATAL_ASSERT(dict_get_key_list(nullptr, &head), "expr\\[d!=NULL\\]");
    dict_exit(d);
}

}  // namespace
