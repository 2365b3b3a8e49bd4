// Resume contexts of the test server: random ids bound to their user, and the count.
#include "../vzsd_server/srv_resume.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(srv_resume, IdsAreRandomNonZeroAndBoundToTheUser) {
    srv_resume_table t;
    std::set<uint64_t> ids;
    std::vector<std::shared_ptr<srv_resume_ctx>> keep;
    for (int i = 0; i < 64; i++) {
        auto c = std::make_shared<srv_resume_ctx>();
        const uint64_t id = t.add(c, "alice");
        ASSERT_NE(id, 0u);
        EXPECT_EQ(c->id, id);
        ids.insert(id);
        keep.push_back(c);
    }
    EXPECT_EQ(ids.size(), 64u);
    // Not a counter: ids spread over the high bits too.
    EXPECT_GT(*ids.rbegin() >> 56, 0u);
    const uint64_t id = *ids.begin();
    EXPECT_NE(t.find(id, "alice"), nullptr);
    EXPECT_EQ(t.find(id, "mallory"), nullptr);
    EXPECT_EQ(t.find(id ^ 1, "alice") == nullptr || ids.count(id ^ 1) != 0, true);
    t.remove(id);
    EXPECT_EQ(t.find(id, "alice"), nullptr);
}

TEST(srv_resume, CountGivesTheIndexBefore) {
    srv_resume_ctx c;
    EXPECT_EQ(srv_resume_count(&c), 0u);
    EXPECT_EQ(srv_resume_count(&c), 1u);
    EXPECT_EQ(c.last_idx, 2u);
}

}  // namespace
