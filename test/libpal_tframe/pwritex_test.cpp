/*
 * Fills ranges through pwritex and checks what reaches the target: offsets, chunk sizes, fill
 * bytes, return values and errors. Most tests pair a memory sink with a writer, whose px carries
 * the sink's callbacks. pwritex_init then sets fill and buffer size, pwritex_exec cuts a range
 * into buffer-sized writes, and the writer's destructor releases px. The last test sets no
 * callbacks and writes to a real file.
 */
#include "libpal/tframe/pwritex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libpal/comm/errp.h"
#include "libpal/os/os_file.h"
#include "test_support.h"

namespace {

// A target in memory that records every write; fail_nth > 0 fails that write (1-based),
// short_nth > 0 writes only half of that one.
struct sink {
    std::vector<unsigned char> data;
    std::vector<std::pair<int64_t, size_t>> writes;
    int fail_nth = 0;
    int short_nth = 0;

    static int64_t write(void* h, const void* buf, size_t len, int64_t off) {
        auto* s = static_cast<sink*>(h);
        // Logged before the failure checks, so a failing write is counted too, and a shortened one
        // is listed with the length asked for.
        s->writes.emplace_back(off, len);
        int nth = static_cast<int>(s->writes.size());
        if (nth == s->fail_nth) {
            return -1;
        }
        if (nth == s->short_nth) {
            len /= 2;
        }
        // Growing zero-fills any gap below off, so bytes before the first write read as 0.
        if (s->data.size() < static_cast<size_t>(off) + len) {
            s->data.resize(static_cast<size_t>(off) + len);
        }
        memcpy(s->data.data() + off, buf, len);
        return static_cast<int64_t>(len);
    }
    static int vperror(void*, errp* e) {
        return ERRP_SET(e, VERR_DEV_IO, "sink write failed");
    }
};

// px.e points at the writer's own e, so a copied writer would still report into the first one's e.
struct writer {
    errp e{};
    pwritex px{};
    explicit writer(sink* s) {
        px.write = sink::write;
        px.vperror = sink::vperror;
        px.e = &e;
        px.handle = s;
    }
    ~writer() {
        pwritex_destroy(&px);
    }
};

TEST(Pwritex, ByteFillInBufferSizedChunks) {
    sink s;
    writer w(&s);
    ASSERT_EQ(pwritex_init(&w.px, &s, 0xA5, 1 << 20), 0);
    // Two full 1 MiB chunks and a rest of 524288 bytes, hence three writes, the last at 4096 +
    // 2097152.
    const uint32_t len = (5u << 20) / 2;  // 2.5 MiB
    EXPECT_EQ(pwritex_exec(&w.px, 4096, len), len);
    ASSERT_EQ(s.writes.size(), 3u);
    EXPECT_EQ(s.writes[0], std::make_pair(int64_t{4096}, size_t{1} << 20));
    EXPECT_EQ(s.writes[2], std::make_pair(int64_t{4096} + (2 << 20), size_t{1} << 19));
    for (size_t i = 4096; i < s.data.size(); i++) {
        ASSERT_EQ(s.data[i], 0xA5) << i;
    }
    // A zero length makes one empty write and returns 0.
    s.writes.clear();
    EXPECT_EQ(pwritex_exec(&w.px, 0, 0), 0);
    EXPECT_EQ(s.writes.size(), 1u);
}

TEST(Pwritex, RandomFillDiffersPerChunk) {
    sink s;
    writer w(&s);
    ASSERT_EQ(pwritex_init(&w.px, &s, PWRITEX_RANDOM, 4096), 0);
    ASSERT_EQ(pwritex_exec(&w.px, 0, 4 * 4096), 4 * 4096);
    std::set<std::string> chunks;
    for (int i = 0; i < 4; i++) {
        chunks.insert(std::string(reinterpret_cast<const char*>(s.data.data()) + i * 4096, 4096));
    }
    // The set merges equal chunks, so four entries mean the random bytes are renewed for each
    // write, not made once per buffer.
    EXPECT_EQ(chunks.size(), 4u);
}

TEST(Pwritex, FailuresAndShortWritesReachTheCaller) {
    sink s;
    s.fail_nth = 2;
    writer w(&s);
    ASSERT_EQ(pwritex_init(&w.px, &s, 0, 1024), 0);
    // The first 1024 bytes are already in the sink, yet the result is -1 and not a partial count.
    EXPECT_EQ(pwritex_exec(&w.px, 0, 4096), -1);
    EXPECT_EQ(w.e.code, VERR_DEV_IO);
    EXPECT_STREQ(errp_msg(&w.e), "sink write failed");

    sink t;
    t.short_nth = 2;
    writer w2(&t);
    ASSERT_EQ(pwritex_init(&w2.px, &t, 0, 1024), 0);
    EXPECT_EQ(pwritex_exec(&w2.px, 0, 4096), 1024 + 512);  // ended early, caller compares

    // This is the sink's third write, past short_nth, so it is stored whole.
    EXPECT_EQ(pwritex_fill(&w2.px, &t, 0x11, 100, 0), 100);
    EXPECT_EQ(t.data[0], 0x11);
    EXPECT_EQ(pwritex_fill(&w2.px, &t, 0x22, 2000, 0), 2000);  // grows the buffer
    EXPECT_EQ(t.data[1999], 0x22);
}

TEST(Pwritex, RefusesBadFillValues) {
    sink s;
    writer w(&s);
    for (int32_t fill : {-1, 257, 0x1000}) {
        EXPECT_EQ(pwritex_init(&w.px, &s, fill, 1024), -1) << fill;
        EXPECT_EQ(w.e.code, VERR_PARAM);
        EXPECT_EQ(pwritex_fill(&w.px, &s, fill, 16, 0), -1);
    }
    // Fill 0 is valid, so here the zero buffer size alone causes the refusal.
    EXPECT_EQ(pwritex_init(&w.px, &s, 0, 0), -1);
}

TEST(Pwritex, FileTargetThroughTheFileObject) {
    temp_dir dir;
    std::string path = dir.file("wipe");
    {
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        std::vector<char> junk(100000, 'x');
        ASSERT_EQ(write(fd, junk.data(), junk.size()), 100000);
        close(fd);
    }
    os_file* f = os_file_open_posix(path.c_str(), O_RDWR, 0);
    ASSERT_NE(f, nullptr);
    errp e{};
    pwritex px{};
    px.e = &e;
    ASSERT_EQ(pwritex_init(&px, f, 0, 8192), 0);
    // 50000 is no multiple of 8192, so the range ends in a partial chunk; offsets 1000 to 50999
    // become 0 and both sides keep 'x'.
    EXPECT_EQ(pwritex_exec(&px, 1000, 50000), 50000);
    pwritex_destroy(&px);
    os_file_close(f);
    std::vector<char> back(100000);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, back.data(), back.size()), 100000);
    close(fd);
    for (size_t i = 0; i < back.size(); i++) {
        ASSERT_EQ(back[i], i >= 1000 && i < 51000 ? 0 : 'x') << i;
    }

    // A write on a descriptor opened read-only fails with the system's error.
    os_file* ro = os_file_open_posix(path.c_str(), O_RDONLY, 0);
    ASSERT_NE(ro, nullptr);
    pwritex rx{};
    errp re{};
    rx.e = &re;
    // Init does not write, so it succeeds on a read-only file; the error shows up in exec.
    ASSERT_EQ(pwritex_init(&rx, ro, 0xff, 512), 0);
    EXPECT_EQ(pwritex_exec(&rx, 0, 512), -1);
    EXPECT_NE(re.code, 0);
    pwritex_destroy(&rx);
    os_file_close(ro);
}

}  // namespace
