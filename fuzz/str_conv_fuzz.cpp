// Fuzzes text-encoding conversion: every pair of codes over any bytes, where the result
// is the number of bytes written and the pointers and counts move together, a measuring
// pass (no output) agrees with the converting one, and a conversion never writes past
// its output; valid UTF-8 goes to UTF-16LE and back unchanged, and the whole-text
// helpers agree with their length forms. The input's first byte picks the codes and the
// output room; the rest is the input.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/string/str_conv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

namespace {

void convert(int from, int to, const std::string& in, size_t room) {
    const char* ip = in.data();
    size_t il = in.size();
    std::vector<char> out(room + 1, '#');
    char* op = out.data();
    size_t ol = room;
    errno = 0;
    const ssize_t n = utf_conv(from, to, &ip, &il, &op, &ol);
    const int err = errno;
    FUZZ_EXPECT(ip >= in.data() && ip <= in.data() + in.size());
    FUZZ_EXPECT(static_cast<size_t>(ip - in.data()) + il == in.size());
    FUZZ_EXPECT(static_cast<size_t>(op - out.data()) + ol == room);
    FUZZ_EXPECT(out[room] == '#');  // nothing past the room
    if (n < 0) {
        FUZZ_EXPECT(err == EILSEQ || err == E2BIG || err == EBADF);
        return;
    }
    FUZZ_EXPECT(static_cast<size_t>(n) == static_cast<size_t>(op - out.data()));
    // Measuring the same input gives the same size when the conversion went through.
    if (err == 0 && il == 0) {
        const char* mp = in.data();
        size_t ml = in.size();
        FUZZ_EXPECT(utf_conv(from, to, &mp, &ml, nullptr, nullptr) == n);
    }
}

void round_trip(const std::string& text) {
    const ssize_t need = utf8_to_u16_len(text.c_str());
    std::vector<uint16_t> units(text.size() + 1);
    uint16_t* u = utf8_to_u16(text.c_str(), units.data(), units.size() * 2);
    FUZZ_EXPECT((u != nullptr) == (need > 0));
    if (u == nullptr)
        return;
    FUZZ_EXPECT(static_cast<size_t>(need) == (u16_strlen(u) + 1) * 2);
    std::vector<char> back(text.size() + 1);
    FUZZ_EXPECT(u16_to_utf8(u, back.data(), back.size()) != nullptr);
    FUZZ_EXPECT(text == back.data());
    FUZZ_EXPECT(u16_to_utf8_len(u) == static_cast<ssize_t>(text.size() + 1));
    size_t size = 0;
    FUZZ_EXPECT(u16_to_utf8_buf(nullptr, &size, u) == 1 && size == text.size() + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const int from = data[0] % 7;
    const int to = (data[0] / 7) % 7;
    convert(from, to, in, in.size() * 4 + 4);
    convert(from, to, in, data[0] & 7);  // little room: E2BIG, never an overflow
    round_trip(fuzz_text(data + 1, size - 1));
    return 0;
}
