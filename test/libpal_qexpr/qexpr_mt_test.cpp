// Rule sets under concurrent use: loads that swap two different rule sets (main rules,
// included rules and mode) race with evaluations, which must always see one whole set.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "libpal/qexpr/qexpr.h"
#include "test_support.h"

namespace {

struct reads {
    std::string names;  // variables read by one evaluation, in order
};

int lookup(const char* name, value2* v, void* user) {
    static_cast<reads*>(user)->names += name;
    v->type = VALUE_TYPE_U32;
    v->value.u32 = 1;
    return 0;
}

TEST(QexprMt, EvaluationsSeeWholeRuleSets) {
    temp_dir dir;
    std::ofstream(dir.file("a.rules")) << "a2 == 1\n";
    std::ofstream(dir.file("b.rules")) << "b2 == 2\n";
    // Set A: and-mode, both conditions hold: keep after reading a1 and a2. Set B: or-mode,
    // neither holds: drop after reading b1 and b2. Any mix reads something else.
    const std::string set_a = "@ rule_mode and; a1 == 1; @ include " + dir.file("a.rules");
    const std::string set_b = "@ rule_mode or; b1 == 2; @ include " + dir.file("b.rules");
    qexpr* q = qexpr_new(nullptr, nullptr);
    char err[QEXPR_ERR_SIZE];
    ASSERT_EQ(qexpr_load_rules_str(q, set_a.c_str(), err), 0) << err;
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        char e[QEXPR_ERR_SIZE];
        for (int i = 0; i < 2000; i++)
            qexpr_load_rules_str(q, (i % 2 == 0 ? set_b : set_a).c_str(), e);
        stop = true;
    });
    int bad = 0;
    int seen_a = 0;
    int seen_b = 0;
    while (!stop) {
        reads r;
        const int d = qexpr_filter_drop(q, lookup, &r, nullptr);
        if (d == 0 && r.names == "a1a2")
            seen_a++;
        else if (d == 1 && r.names == "b1b2")
            seen_b++;
        else
            bad++;
    }
    loader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_GT(seen_a + seen_b, 0);
    qexpr_free(q);
}

}  // namespace
