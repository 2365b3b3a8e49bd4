// String map: flags, copied and referred keys and values, replacement in place and by a
// new item, sorted maps, random operation sequences against std::map and an
// insertion-order model, owned values, and allocation failures that must leave the map
// as it was.
#include "libpal/string/str_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libpal/memory/os_malloc.h"
#include "test_support.h"

namespace {

TEST(StrMap, CopiedKeysAndValues) {
    str_map* m = str_map_new(0x101);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, 0x101u);
    ASSERT_EQ(str_map_set(m, "k", "1"), 0);
    void* const first = m->items[0];
    ASSERT_EQ(str_map_set(m, "k", "22"), 0);  // grew: a new item
    void* const second = m->items[0];
    EXPECT_NE(second, first);
    ASSERT_EQ(str_map_set(m, "k", "3"), 0);  // fits: written in place
    EXPECT_EQ(m->items[0], second);
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "k")), "3");
    EXPECT_EQ(str_map_find(m, "K"), -1);
    EXPECT_EQ(str_map_get(m, "K"), nullptr);
    EXPECT_EQ(m->count, 1u);
    EXPECT_EQ(m->capacity, 16u);
    // The item starts with its key text.
    EXPECT_STREQ(static_cast<char*>(m->items[0]), "k");
    EXPECT_STREQ(str_map_key_at(m, 0), "k");
    EXPECT_EQ(str_map_key_at(m, 1), nullptr);
    EXPECT_EQ(str_map_value_at(m, 1), nullptr);
    // Copies do not depend on the caller's texts.
    std::string key = "temp", value = "v";
    str_map_set(m, key.c_str(), value.c_str());
    key = "XXXX";
    value = "Y";
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "temp")), "v");
    EXPECT_EQ(str_map_del(m, "temp"), 0);
    EXPECT_EQ(str_map_del(m, "temp"), -1);
    EXPECT_EQ(m->items[1], nullptr);
    str_map_free(m);
}

TEST(StrMap, ReferredKeysSortedMap) {
    str_map m{};
    ASSERT_EQ(str_map_init(&m, 0), 0);
    EXPECT_EQ(m.flags, 8u);
    const char* keys[] = {"m", "c", "x", "a"};
    int vals[4];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(str_map_add(&m, keys[i], &vals[i]), 0);
    // The item refers to the caller's key.
    const char* stored;
    memcpy(&stored, m.items[1], sizeof stored);
    EXPECT_EQ(stored, keys[1]);
    str_map_sort(&m);
    EXPECT_EQ(m.flags, 0x88u);
    for (const char* k : {"d", "b", "z"})
        ASSERT_EQ(str_map_set(&m, k, nullptr), 0);
    std::vector<std::string> order;
    for (uint32_t i = 0; i < m.count; i++)
        order.emplace_back(str_map_key_at(&m, i));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "m", "x", "z"}));
    EXPECT_EQ(str_map_get(&m, "x"), &vals[2]);
    EXPECT_EQ(str_map_find(&m, "c"), 2);
    EXPECT_EQ(str_map_find(&m, "cc"), -1);
    // Setting through another pointer to an equal key replaces the value only.
    std::string other = "m";
    ASSERT_EQ(str_map_set(&m, other.c_str(), &vals[0]), 0);
    EXPECT_EQ(str_map_key_at(&m, 4), keys[0]);
    str_map_destroy(&m);
    EXPECT_EQ(m.items, nullptr);
}

TEST(StrMap, SortedMapFindsWhateverTheOrderBits) {
    // The low bits ask for an address order, but lookups need key order.
    str_map m{};
    str_map_init(&m, 0x104);
    std::vector<std::string> keys = {"q", "b", "k", "a", "z", "m"};
    for (auto& k : keys)
        str_map_set(&m, k.c_str(), "v");
    str_map_sort(&m);
    for (auto& k : keys)
        EXPECT_GE(str_map_find(&m, k.c_str()), 0) << k;
    str_map_destroy(&m);
}

TEST(StrMap, PresetCapacityAndInitFailure) {
    str_map m{};
    m.capacity = 3;
    ASSERT_EQ(str_map_init(&m, 0x101), 0);
    ASSERT_NE(m.items, nullptr);
    for (const char* k : {"a", "b", "c", "d"})
        ASSERT_EQ(str_map_set(&m, k, k), 0);
    EXPECT_EQ(m.capacity, 12u);  // four-fold
    str_map_destroy(&m);

    str_map f{};
    f.capacity = 3;
    {
        alloc_fail fail(1);
        EXPECT_EQ(str_map_init(&f, 0x101), -1);
    }
    EXPECT_EQ(f.items, nullptr);
    EXPECT_EQ(str_map_set(&f, "a", "b"), 0);  // still usable
    str_map_destroy(&f);
}

TEST(StrMap, OwnedValues) {
    str_map* m = str_map_new(0x201);
    ASSERT_EQ(str_map_set(m, "a", os_strdup("1")), 0);
    ASSERT_EQ(str_map_set(m, "a", os_strdup("2")), 0);  // the first value is freed
    void* v = str_map_get(m, "a");
    ASSERT_EQ(str_map_set(m, "a", v), 0);  // the same pointer again stays valid
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "a")), "2");
    ASSERT_EQ(str_map_set(m, "b", os_strdup("3")), 0);
    EXPECT_EQ(str_map_del(m, "a"), 0);
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "b")), "3");
    str_map_free(m);  // ASan reports any value left behind or freed twice
}

TEST(StrMap, NullArguments) {
    str_map* m = str_map_new(0x101);
    log_capture cap;
    EXPECT_EQ(str_map_set(m, nullptr, "v"), -1);
    EXPECT_EQ(str_map_set(m, "k", nullptr), -1);
    EXPECT_EQ(cap.count("assert failed"), 2);
    EXPECT_EQ(m->count, 0u);
    EXPECT_EQ(str_map_get(m, nullptr), nullptr);
    str_map_free(m);
}

TEST(StrMap, AllocationFailuresLeaveTheMap) {
    {
        alloc_fail fail(1);
        EXPECT_EQ(str_map_new(0), nullptr);
    }
    str_map* m = str_map_new(0x101);
    {
        alloc_fail fail(1);  // the first item array
        EXPECT_EQ(str_map_set(m, "a", "1"), -1);
    }
    EXPECT_EQ(m->count, 0u);
    {
        log_capture cap;
        alloc_fail fail(2);  // the item after the array
        EXPECT_EQ(str_map_set(m, "a", "1"), -1);
        EXPECT_EQ(cap.count("expr[p]: assert failed"), 1);
    }
    EXPECT_EQ(m->count, 0u);
    ASSERT_EQ(str_map_set(m, "a", "1"), 0);
    {
        log_capture cap;
        alloc_fail fail(1);  // the bigger replacement item
        EXPECT_EQ(str_map_set(m, "a", "longer"), -1);
        EXPECT_EQ(cap.count("expr[nval]: assert failed"), 1);
    }
    EXPECT_STREQ(static_cast<char*>(str_map_get(m, "a")), "1");
    for (int i = 1; i < 16; i++)
        ASSERT_EQ(str_map_set(m, std::to_string(i).c_str(), "v"), 0);
    {
        alloc_fail fail(1);  // growing a full array
        EXPECT_EQ(str_map_set(m, "x", "v"), -1);
    }
    EXPECT_EQ(m->count, 16u);
    EXPECT_EQ(m->capacity, 16u);
    EXPECT_EQ(str_map_get(m, "x"), nullptr);
    ASSERT_EQ(str_map_set(m, "x", "v"), 0);
    EXPECT_EQ(m->capacity, 64u);
    str_map_free(m);
}

// Random sets, deletes, lookups and sorts for each way of holding keys and values,
// checked against std::map (content) and an insertion-order list (positions).
TEST(StrMap, RandomOperationsAgainstModel) {
    const uint32_t flag_words[] = {0x101, 0x161, 0x1, 0x100, 0, 0x201, 0x200};
    // Stable texts to refer to; equal keys at two addresses.
    const std::vector<std::string> pool = {"a", "b", "c", "a", "dd", "e", "ff", "b", "g", "hh"};
    const std::vector<std::string> vals = {"", "1", "22", "333", "4444", "x"};
    std::mt19937 rng(77);
    for (uint32_t fw : flag_words) {
        for (int round = 0; round < 30; round++) {
            str_map* m = str_map_new(fw);
            const bool copy_v = fw & 0x100, own_v = (fw & 0x200) && !copy_v;
            std::map<std::string, std::string> model;
            std::vector<std::pair<std::string, std::string>> order;
            bool sorted = false;
            for (int step = 0; step < 300; step++) {
                const std::string& k = pool[rng() % pool.size()];
                const std::string& val = vals[rng() % vals.size()];
                // Referred values point at the pool (or at copies the map owns).
                const void* vp = copy_v  ? static_cast<const void*>(val.c_str())
                                 : own_v ? static_cast<const void*>(os_strdup(val.c_str()))
                                         : static_cast<const void*>(&val);
                const int op = static_cast<int>(rng() % 10);
                if (op < 5) {
                    ASSERT_EQ(str_map_set(m, k.c_str(), vp), 0);
                    auto it = std::find_if(order.begin(), order.end(),
                                           [&](auto& p) { return p.first == k; });
                    if (it != order.end())
                        it->second = val;
                    else
                        order.emplace_back(k, val);
                    if (sorted)
                        std::sort(order.begin(), order.end());
                    model[k] = val;
                    continue;
                }
                if (own_v)
                    os_free(const_cast<void*>(vp));
                if (op < 7) {
                    ASSERT_EQ(str_map_del(m, k.c_str()), model.erase(k) ? 0 : -1);
                    order.erase(std::remove_if(order.begin(), order.end(),
                                               [&](auto& p) { return p.first == k; }),
                                order.end());
                } else if (op < 9) {
                    void* got = str_map_get(m, k.c_str());
                    auto it = model.find(k);
                    ASSERT_EQ(got != nullptr, it != model.end()) << k;
                    if (got != nullptr) {
                        const std::string text = copy_v || own_v
                                                     ? static_cast<const char*>(got)
                                                     : *static_cast<const std::string*>(got);
                        ASSERT_EQ(text, it->second);
                    }
                } else {
                    str_map_sort(m);
                    sorted = true;
                    std::sort(order.begin(), order.end());
                }
            }
            ASSERT_EQ(m->count, order.size());
            for (uint32_t i = 0; i < m->count; i++) {
                ASSERT_EQ(str_map_key_at(m, i), order[i].first) << "flags " << fw;
                const void* v = str_map_value_at(m, i);
                const std::string text = copy_v || own_v ? static_cast<const char*>(v)
                                                         : *static_cast<const std::string*>(v);
                ASSERT_EQ(text, order[i].second);
            }
            str_map_free(m);
        }
    }
}

}  // namespace
