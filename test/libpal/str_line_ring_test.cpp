// The ring of recent text lines: placement, dropping whole old lines, and the texts
// that cannot be placed.
#include "libpal/string/str_line_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct ring_fixture {
    explicit ring_fixture(size_t size) : mem(std::make_unique<char[]>(size)) {
        str_line_ring_init(&ring, mem.get(), size);
    }
    std::string text() const {
        return std::string(ring.buf, ring.used);
    }
    std::unique_ptr<char[]> mem;  // exactly size bytes: ASan sees any write past them
    str_line_ring ring{};
};

TEST(LineRing, DropsWholeOldLines) {
    struct row {
        const char* add;
        size_t at;
        const char* left;
    };
    const row rows[] = {
        {"xy\n", 6, "cd\nef\nxy\n"},          // one line goes
        {"wxyz\n", 3, "ef\nwxyz\n"},          // two lines go
        {"ghi\n", 3, "ef\nghi\n"},            // a cut is at least as long as the text
        {"0123456789\n", 0, "ab\ncd\nef\n"},  // no line feed 11 bytes in: nothing changes
    };
    for (const auto& r : rows) {
        ring_fixture f(12);
        EXPECT_EQ(str_line_ring_add(&f.ring, "ab\n"), 0u);
        EXPECT_EQ(str_line_ring_add(&f.ring, "cd\n"), 3u);
        EXPECT_EQ(str_line_ring_add(&f.ring, "ef\n"), 6u);
        EXPECT_EQ(f.ring.used, 9u);
        EXPECT_EQ(str_line_ring_add(&f.ring, r.add), r.at) << r.add;
        EXPECT_EQ(f.text(), r.left);
        EXPECT_STREQ(f.ring.buf, r.left);
        EXPECT_LT(f.ring.used, f.ring.size);
    }
}

TEST(LineRing, TextsThatCannotBePlaced) {
    ring_fixture f(16);
    str_line_ring_add(&f.ring, "abc\n");
    const std::string big(20, 'x');
    EXPECT_EQ(str_line_ring_add(&f.ring, big.c_str()), 0u);
    EXPECT_EQ(f.text(), "abc\n");
    const std::string exact(16, 'y');  // no room for its terminator
    EXPECT_EQ(str_line_ring_add(&f.ring, exact.c_str()), 0u);
    EXPECT_EQ(f.text(), "abc\n");

    ring_fixture g(8);
    EXPECT_EQ(str_line_ring_add(&g.ring, "abcdef"), 0u);  // placed at the start
    EXPECT_EQ(str_line_ring_add(&g.ring, "gh"), 0u);      // no line feed: nothing can go
    EXPECT_EQ(g.text(), "abcdef");
    EXPECT_EQ(str_line_ring_add(&g.ring, "x"), 6u);  // still fits
    EXPECT_EQ(g.text(), "abcdefx");
}

TEST(LineRing, FillsToTheLastByte) {
    ring_fixture f(8);
    EXPECT_EQ(str_line_ring_add(&f.ring, "abc\n"), 0u);
    EXPECT_EQ(str_line_ring_add(&f.ring, "de\n"), 4u);  // 4 + 1 + 3 = 8 fits exactly
    EXPECT_EQ(f.text(), "abc\nde\n");
    EXPECT_EQ(str_line_ring_add(&f.ring, ""), 7u);
    EXPECT_EQ(str_line_ring_add(&f.ring, "f\n"), 3u);
    EXPECT_EQ(f.text(), "de\nf\n");
}

}  // namespace
