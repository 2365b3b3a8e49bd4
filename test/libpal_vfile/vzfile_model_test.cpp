// Buffered streams against an in-memory model: sequences of writes, reads, seeks, tells,
// flushes and byte operations on a read-write binary stream over a file, with buffers
// from one byte to the layer's own size. After every step the results, the position
// and (after a flush) the file's bytes must equal the model's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "libpal/os/pl_init.h"
#include "libpal/vfile/vzfile.h"
#include "test_support.h"

namespace {

std::string file_bytes(const std::string& path) {
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The model: the file's bytes, the position, the end-of-file flag, and which way the
// last transfer went (a read followed by a write needs a seek, as with stdio).
struct model {
    std::string data;
    size_t pos = 0;
    bool eof = false;
    bool reading = false;

    void write(const std::string& s) {
        reading = false;
        if (s.empty())
            return;  // nothing written leaves a position past the end as it is
        if (pos > data.size())
            data.resize(pos, '\0');
        if (pos + s.size() > data.size())
            data.resize(pos + s.size(), '\0');
        data.replace(pos, s.size(), s);
        pos += s.size();
        reading = false;
    }
    std::string read(size_t n) {
        reading = true;
        if (eof)
            return {};
        const size_t avail = pos < data.size() ? data.size() - pos : 0;
        const size_t got = n < avail ? n : avail;
        std::string out = data.substr(pos < data.size() ? pos : data.size(), got);
        pos += got;
        if (got < n)
            eof = true;
        return out;
    }
    void seek(int64_t off) {
        pos = static_cast<size_t>(off);
        eof = false;
        reading = false;
    }
};

class stream_model : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        pl_init();
        path_ = dir_.file("model.bin");
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd_, 0);
        f_ = vzfile_new(VZFILE_F_BINARY, GetParam(), -1);
        ASSERT_NE(f_, nullptr);
        f_->drv = &vzfile_drv_fd;
        f_->handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    }
    void TearDown() override {
        if (f_ != nullptr) {
            EXPECT_EQ(vzfile_close(f_), 0);
        }
        close(fd_);
    }
    temp_dir dir_;
    std::string path_;
    int fd_ = -1;
    vzfile* f_ = nullptr;
};

TEST_P(stream_model, RandomSequencesMatchTheModel) {
    std::mt19937 rng(GetParam() * 7919u + 1u);
    model m;
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (int step = 0; step < 3000; ++step) {
        const uint32_t op = pick(9);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if ((op == 0 || op == 6) && m.reading) {
            // Switching from reading to writing goes through a seek.
            ASSERT_EQ(vzfile_seek(f_, 0, 1), 0);
            m.seek(static_cast<int64_t>(m.pos));
        }
        switch (op) {
            case 0: {  // write
                std::string s(pick(700), '\0');
                for (char& c : s)
                    c = static_cast<char>(rng());
                ASSERT_EQ(vzfile_write(s.data(), 1, static_cast<uint32_t>(s.size()), f_), s.size());
                m.write(s);
                break;
            }
            case 1: {  // read
                const uint32_t n = pick(700) + 1;
                std::string got(n, '\0');
                const uint32_t r = vzfile_read(got.data(), 1, n, f_);
                got.resize(r);
                ASSERT_EQ(got, m.read(n));
                ASSERT_EQ(vzfile_eof(f_), m.eof ? 1 : 0);
                break;
            }
            case 2: {  // seek from the start
                const auto off =
                    static_cast<int64_t>(pick(static_cast<uint32_t>(m.data.size()) + 64));
                ASSERT_EQ(vzfile_seek(f_, off, 0), 0);
                m.seek(off);
                break;
            }
            case 3: {  // seek relative to the current position or the end
                const int whence = pick(2) == 0 ? 1 : 2;
                const int64_t base =
                    whence == 1 ? static_cast<int64_t>(m.pos) : static_cast<int64_t>(m.data.size());
                const int64_t off = -static_cast<int64_t>(pick(static_cast<uint32_t>(base) + 1));
                ASSERT_EQ(vzfile_seek(f_, off, whence), 0);
                m.seek(base + off);
                break;
            }
            case 4:  // tell
                ASSERT_EQ(vzfile_tell(f_), static_cast<int64_t>(m.pos));
                break;
            case 5:  // flush: the file holds the model's bytes
                ASSERT_EQ(vzfile_flush(f_), 0);
                ASSERT_EQ(file_bytes(path_), m.data);
                m.reading = false;
                break;
            case 6: {  // putc
                const int c = static_cast<int>(pick(256));
                ASSERT_EQ(vzfile_putc(c, f_), c);
                m.write(std::string(1, static_cast<char>(c)));
                break;
            }
            case 7: {  // getc, and now and then the byte pushed back
                const std::string want = m.read(1);
                const int c = vzfile_getc(f_);
                ASSERT_EQ(c, want.empty() ? -1 : static_cast<uint8_t>(want[0]));
                if (c >= 0 && pick(2) == 0) {
                    ASSERT_EQ(vzfile_ungetc(c, f_), c);
                    --m.pos;
                }
                break;
            }
            default:  // clear the flags
                vzfile_clearerr(f_);
                m.eof = false;
                break;
        }
        ASSERT_EQ(vzfile_error(f_), 0);
    }
    ASSERT_EQ(vzfile_flush(f_), 0);
    EXPECT_EQ(file_bytes(path_), m.data);
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, stream_model,
                         ::testing::Values(1u, 2u, 7u, 64u, 1000u, VZFILE_BUF_SIZE));

// Fixed sequences whose outcome is written out, one row each.
TEST(StreamSequences, Table) {
    pl_init();
    temp_dir dir;
    struct row {
        const char* name;
        const char* mode;
        const char* before;  // file content before the open
        const char* script;  // w<text> r<n> s<off> S<off from end> f t<want> F<want file>
    };
    const row rows[] = {
        {"append tell counts pending", "ab", "0123", "wxy t6 F0123xy"},
        {"r+ overwrites in place", "r+b", "abcdef", "s2 wXY t4 F abXYef"},
        {"w+ read back", "w+b", "old", "whello s0 r5=hello t5"},
        {"a+ reads from start writes at end", "a+b", "abc", "s0 r2=ab s0 wZ t4 FabcZ"},
        {"seek past end leaves a hole", "w+b", "", "s3 wA f F\\0\\0\\0A"},
        {"flush gives read-ahead back", "r+b", "abcdef", "r1=a f wZ FaZcdef"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file("seq.bin");
        {
            FILE* fp = fopen(path.c_str(), "wb");
            ASSERT_NE(fp, nullptr);
            fputs(r.before, fp);
            fclose(fp);
        }
        vzfile* f = vzfile_open2(path.c_str(), r.mode);
        ASSERT_NE(f, nullptr);
        std::string script = r.script;
        size_t i = 0;
        while (i < script.size()) {
            const char op = script[i++];
            size_t end = script.find(' ', i);
            // "F" takes the rest of the script, blanks included.
            if (op == 'F')
                end = script.size();
            if (end == std::string::npos)
                end = script.size();
            std::string arg = script.substr(i, end - i);
            i = end + 1;
            if (op == 'F' && !arg.empty() && arg[0] == ' ')
                arg.erase(0, 1);
            switch (op) {
                case 'w':
                    ASSERT_EQ(vzfile_write(arg.data(), 1, static_cast<uint32_t>(arg.size()), f),
                              arg.size());
                    break;
                case 'r': {
                    const size_t eq = arg.find('=');
                    const auto n = static_cast<uint32_t>(std::stoul(arg.substr(0, eq)));
                    std::string got(n, '\0');
                    got.resize(vzfile_read(got.data(), 1, n, f));
                    ASSERT_EQ(got, arg.substr(eq + 1));
                    break;
                }
                case 's':
                    ASSERT_EQ(vzfile_seek(f, std::stoll(arg), 0), 0);
                    break;
                case 'f':
                    ASSERT_EQ(vzfile_flush(f), 0);
                    break;
                case 't':
                    ASSERT_EQ(vzfile_tell(f), std::stoll(arg));
                    break;
                case 'F': {
                    ASSERT_EQ(vzfile_flush(f), 0);
                    std::string want;
                    for (size_t k = 0; k < arg.size(); ++k) {
                        if (arg.compare(k, 2, "\\0") == 0) {
                            want.push_back('\0');
                            ++k;
                        } else if (arg[k] != ' ') {
                            want.push_back(arg[k]);
                        }
                    }
                    ASSERT_EQ(file_bytes(path), want);
                    break;
                }
                default:
                    FAIL() << "bad op " << op;
            }
        }
        EXPECT_EQ(vzfile_close(f), 0);
    }
}

}  // namespace
