// Fuzzes the buffered stream: the input's first byte picks a buffer size, the rest is a
// list of operations (write, read, seek, tell, flush, byte write and read, push-back, a
// line read) on a read-write binary stream over an in-memory driver. Every result and,
// after each flush, the driver's bytes must equal a plain model of the file.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libpal/vfile/vzfile.h"

namespace {

// The position may lie past the end of the data; a read there gives nothing and a write fills the
// gap with zeros.
struct mem_file {
    std::string data;
    int64_t pos = 0;
};

// Whence 0 counts from the start, 1 from the position and anything else from the end. A target
// below zero is refused and the position stays.
int64_t mem_seek(void* h, int64_t off, int whence) {
    auto* m = static_cast<mem_file*>(h);
    const int64_t base = whence == 0   ? 0
                         : whence == 1 ? m->pos
                                       : static_cast<int64_t>(m->data.size());
    if (base + off < 0)
        return -1;
    m->pos = base + off;
    return m->pos;
}
int64_t mem_read(void* h, void* buf, uint32_t len) {
    auto* m = static_cast<mem_file*>(h);
    // Negative when the position is past the end, which the next line turns into a count of 0, the
    // end of file.
    const int64_t avail = static_cast<int64_t>(m->data.size()) - m->pos;
    const int64_t n = avail <= 0 ? 0 : (avail < len ? avail : len);
    memcpy(buf, m->data.data() + m->pos, static_cast<size_t>(n));
    m->pos += n;
    return n;
}
int64_t mem_write(void* h, const void* buf, uint32_t len) {
    auto* m = static_cast<mem_file*>(h);
    // With 3 bytes held, a 2-byte write at position 5 grows the data to 7 and leaves bytes 3 and 4
    // zero.
    if (static_cast<size_t>(m->pos) + len > m->data.size())
        m->data.resize(static_cast<size_t>(m->pos) + len, '\0');
    memcpy(m->data.data() + m->pos, buf, len);
    m->pos += len;
    return len;
}
const vzfile_drv kMem = {nullptr,  nullptr,   nullptr, nullptr, mem_seek,
                         mem_read, mem_write, nullptr, nullptr};

struct model {
    std::string data;
    size_t pos = 0;
    // Sticky: once set, reads return nothing until a seek or a clear resets it. A flush ends only
    // the reading state.
    bool eof = false;
    bool reading = false;
    void write(const std::string& s) {
        if (s.empty())
            return;  // nothing written leaves a position past the end as it is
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
        // The start is clamped because substr throws when it lies beyond the string's size.
        std::string out = data.substr(pos < data.size() ? pos : data.size(), got);
        pos += got;
        // Only a read that falls short sees the end: with 5 bytes left, asking for 5 leaves this
        // false, and the next read sets it.
        eof = got < n;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint32_t sizes[] = {1, 2, 3, 5, 8, 16, 64, 4096};
    mem_file file;
    vzfile* f = vzfile_new(VZFILE_F_BINARY, sizes[data[0] % 8], -1);
    FUZZ_EXPECT(f != nullptr);
    f->drv = &kMem;
    f->handle = &file;
    model m;
    size_t i = 1;
    // Once the input is used up this gives 0, so an operation cut off before its argument still
    // runs.
    auto next = [&]() -> uint32_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        const uint32_t op = next() % 9;
        const uint32_t arg = next();
        // As with C streams, a write after a read needs a positioning call between them. Seeking
        // by 0 keeps the position but clears end of file, so the model clears it too.
        if ((op == 0 || op == 5) && m.reading) {
            FUZZ_EXPECT(vzfile_seek(f, 0, 1) == 0);
            m.reading = false;
            m.eof = false;
        }
        switch (op) {
            case 0: {
                std::string s;
                for (uint32_t k = 0; k < arg % 40 && i < size; ++k)
                    s.push_back(static_cast<char>(next()));
                FUZZ_EXPECT(vzfile_write(s.data(), 1, static_cast<uint32_t>(s.size()), f) ==
                            s.size());
                m.write(s);
                break;
            }
            case 1: {
                std::string got(arg % 40 + 1, '\0');
                // With items of one byte the result is a byte count, so the comparison covers both
                // length and contents.
                got.resize(vzfile_read(got.data(), 1, static_cast<uint32_t>(got.size()), f));
                FUZZ_EXPECT(got == m.read(arg % 40 + 1));
                break;
            }
            case 2: {
                // Reaches up to 7 bytes past the end, so that later writes leave gaps: 10 bytes
                // held allow offsets 0 to 17.
                const size_t off = arg % (m.data.size() + 8);
                FUZZ_EXPECT(vzfile_seek(f, static_cast<int64_t>(off), 0) == 0);
                m.pos = off;
                m.eof = m.reading = false;
                break;
            }
            case 3:
                FUZZ_EXPECT(vzfile_tell(f) == static_cast<int64_t>(m.pos));
                break;
            case 4:
                FUZZ_EXPECT(vzfile_flush(f) == 0);
                FUZZ_EXPECT(file.data == m.data);
                m.reading = false;
                break;
            case 5:
                FUZZ_EXPECT(vzfile_putc(static_cast<int>(arg), f) == static_cast<int>(arg));
                m.write(std::string(1, static_cast<char>(arg)));
                break;
            case 6: {
                const std::string want = m.read(1);
                const int c = vzfile_getc(f);
                // The cast keeps a 0xff byte at 255, distinct from the -1 of end of file.
                FUZZ_EXPECT(c == (want.empty() ? -1 : static_cast<uint8_t>(want[0])));
                // Only a byte just read is pushed back, so the model's position is at least 1 and
                // its data stays the same.
                if (c >= 0 && (arg & 1) != 0) {
                    FUZZ_EXPECT(vzfile_ungetc(c, f) == c);
                    --m.pos;
                }
                break;
            }
            case 7: {
                // A line read: up to and including the first newline, within the room.
                char line[48];
                // Ranges from 2 to 48, the size of the line buffer; one place is kept for the
                // terminator.
                const int n = static_cast<int>(arg % 47) + 2;
                m.reading = true;
                std::string want;
                if (!m.eof) {
                    while (want.size() < static_cast<size_t>(n - 1) && m.pos < m.data.size()) {
                        want.push_back(m.data[m.pos++]);
                        if (want.back() == '\n')
                            break;
                    }
                }
                // The line ran into the end of the data: end of file is seen.
                if (want.size() < static_cast<size_t>(n - 1) &&
                    (want.empty() || want.back() != '\n'))
                    m.eof = true;
                const char* r = vzfile_gets(line, n, f);
                if (want.empty()) {
                    FUZZ_EXPECT(r == nullptr);
                } else {
                    // Compared by length, since the data may hold zero bytes.
                    FUZZ_EXPECT(r != nullptr && std::string(line, want.size()) == want);
                }
                break;
            }
            default:
                // The reading state stays set, so a following write still seeks first.
                vzfile_clearerr(f);
                m.eof = false;
                break;
        }
        FUZZ_EXPECT(vzfile_error(f) == 0);
    }
    // Writes may still sit in the stream's buffer, so they are flushed before the last comparison.
    FUZZ_EXPECT(vzfile_flush(f) == 0);
    FUZZ_EXPECT(file.data == m.data);
    vzfile_free(f);
    return 0;
}
