// Directory batches: the unpacking and the walk over entry lines, from hand-written
// batches of both forms.
#include "libvzsd/sd_dirbatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds one line of the newer form: 17 numbers, then the name and the text, 19 tab-separated
// fields in all. Small distinct values show which field landed in which member: 11 is the fifth
// field, 23 the eleventh. The name goes in raw, so a caller can bring its own quotes or tabs.
std::string newer_line(const std::string& name, const std::string& text = "t") {
    return "1\t33188\t1000\t100\t11\t12\t13\t4096\t21\t22\t23\t1\t2049\t0\t777\t4096\t8\t" + name +
           "\t" + text + "\n";
}
// The older form stops its numbers at the eighth field, so the nine that follow the length in a
// newer line are absent.
std::string older_line(const std::string& name) {
    return "2\t16877\t0\t0\t11\t12\t13\t0\t" + name + "\tx\n";
}

struct walk {
    std::vector<std::string> names;
    int last = -9;  // the step result that ended the walk
    // Carried from step to step. It becomes -1 once the last line ends exactly where the batch
    // does.
    int32_t cursor = 0;
    vzsd_cli_stat st{};
};

// Takes the batch by value so that the step gets writable bytes belonging to this run. The steps
// limit ends the loop even if the cursor stops moving forward.
walk run(std::string batch, bool newer, int steps = 100) {
    walk w;
    char name[VZSD_DIRENT_NAME_SIZE];
    char text[VZSD_DIRENT_TEXT_SIZE];
    for (int i = 0; i < steps; i++) {
        w.last = vzsd_dir_batch_step(batch.data(), static_cast<int32_t>(batch.size()), &w.cursor,
                                     newer, &w.st, name, sizeof name, text, sizeof text);
        // 1 means an entry was delivered; 0 is the end of the listing and other values are errors.
        // The result stays in last for the test to check.
        if (w.last != 1)
            break;
        w.names.emplace_back(name);
        // Here last stays 1, which tells "this batch is used up, ask for another" apart from the
        // real end, where last is 0.
        if (w.cursor == -1)
            break;
    }
    return w;
}

TEST(dir_batch, TwoEntriesThenTheEnd) {
    const walk w = run(newer_line("a") + newer_line("b c") + "\n", true);
    EXPECT_EQ(w.names, (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(w.last, 0);
    EXPECT_GE(w.cursor, 0);  // rests on the empty line
    EXPECT_EQ(w.st.len, 4096u);
    EXPECT_EQ(w.st.time_access, 11u);
    EXPECT_EQ(w.st.time_create_ns, 23);
    EXPECT_EQ(w.st.st_ino, 777u);
    EXPECT_EQ(w.st.st_blocks, 8u);
}

TEST(dir_batch, LastLineAtTheEndAsksForTheNextBatch) {
    const walk w = run(newer_line("a") + newer_line("b"), true);
    EXPECT_EQ(w.names.size(), 2u);
    EXPECT_EQ(w.cursor, -1);
    // Zero bytes behind the last line count as the end of the batch too, not as another line.
    std::string zero_after = newer_line("a") + std::string(5, '\0');
    EXPECT_EQ(run(zero_after, true).cursor, -1);
}

TEST(dir_batch, OlderFormKeepsTheLaterFields) {
    std::string batch = older_line("d");
    int32_t cursor = 0;
    vzsd_cli_stat st;
    // Fills the record with a known byte, so that members the older line has no field for can be
    // shown to be left alone.
    memset(&st, 0x5a, sizeof st);
    char name[64];
    ASSERT_EQ(vzsd_dir_batch_step(batch.data(), static_cast<int32_t>(batch.size()), &cursor, false,
                                  &st, name, sizeof name, nullptr, 0),
              1);
    EXPECT_STREQ(name, "d");
    EXPECT_EQ(st.attrib_mode, 16877);
    EXPECT_EQ(st.time_create, 13u);
    EXPECT_EQ(st.time_access_ns, 0x5a5a5a5a);
    EXPECT_EQ(st.st_nlink, 0x5a5a5a5a5a5a5a5aull);
}

TEST(dir_batch, TooLongNameIsLeftEmpty) {
    // The entry still counts as delivered; its name comes back empty rather than cut short.
    const walk w = run(newer_line(std::string(600, 'n')), true);
    ASSERT_EQ(w.names.size(), 1u);
    EXPECT_EQ(w.names[0], "");
}

TEST(dir_batch, QuotedNameKeepsItsTab) {
    // Quotes make the tab part of the name and are removed from the result.
    const walk w = run(newer_line("\"a\tb\""), true);
    ASSERT_EQ(w.names.size(), 1u);
    EXPECT_EQ(w.names[0], "a\tb");
}

TEST(dir_batch, BadBatchesAreDataErrors) {
    // The 20-byte cut falls just after the fifth field's tab, so no line end is left. The extra
    // "1" in front makes 20 fields where 19 are expected.
    const struct {
        const char* what;
        std::string batch;
        bool newer;
    } cases[] = {
        {"no line end", newer_line("a").substr(0, 20), true},
        {"older line in a newer batch", older_line("a"), true},
        {"newer line in an older batch", newer_line("a"), false},
        {"a field too many", "1\t" + newer_line("a"), true},
        {"unbalanced quote", newer_line("\"a"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(c.batch, c.newer).last, VZSD_NET_DATA_ERROR);
    }
}

TEST(dir_batch, UnpackBoundedByTheCapacity) {
    for (const char* codec : {"none", "lz4"}) {
        SCOPED_TRACE(codec);
        zcomp_t z{};
        ASSERT_EQ(zcomp_init(), 0);
        strcpy(z.name, codec);
        ASSERT_EQ(zcomp_open_ex(&z), 0);
        const std::string plain = newer_line("a") + newer_line("b") + "\n";
        std::vector<char> packed(
            static_cast<size_t>(zcomp_bound(static_cast<int32_t>(plain.size()))));
        const int32_t plen = zcomp_compress(&z, plain.data(), static_cast<int32_t>(plain.size()),
                                            packed.data(), static_cast<int32_t>(packed.size()));
        ASSERT_GT(plen, 0);
        // Exactly the size of the plain batch, so the first unpack has to succeed with no spare
        // byte.
        std::vector<char> buf(plain.size());
        int32_t len = 0;
        ASSERT_EQ(vzsd_dir_batch_unpack(&z, packed.data(), plen, buf.data(),
                                        static_cast<int32_t>(buf.size()), &len),
                  VZSD_OK);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), plain);
        // One byte less room than the batch needs: refused, nothing written past it.
        EXPECT_EQ(vzsd_dir_batch_unpack(&z, packed.data(), plen, buf.data(),
                                        static_cast<int32_t>(buf.size()) - 1, &len),
                  VZSD_UNPACK_ERROR);
        zcomp_close(&z);
    }
}

}  // namespace
