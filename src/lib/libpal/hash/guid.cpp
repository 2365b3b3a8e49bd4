// GUIDs from getrandom, and their braced hex text.
#include "libpal/hash/guid.h"

#include <cstdint>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/prng.h"
#include "libpal/string/str_safe.h"

namespace {

unsigned be16(const uint8_t* p) {
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

}  // namespace

int guid_get_buf(void* buf, size_t len) noexcept {
    PAL_CHECK_FATAL(len == PL_GUID_LEN, "len==16");
    // Not from the seeded generators: two GUIDs made in the same second, or by two
    // processes started together, must differ.
    return os_random_bytes(buf, len);
}

char* guid_fmt_str(const void* guid, char* buf, size_t len) noexcept {
    PAL_CHECK_FATAL(len >= PL_GUID_MAX_STR, "len>=PL_GUID_MAX_STR");
    PAL_CHECK_FATAL(guid != nullptr && buf != nullptr, "guid && buf");
    const auto* g = static_cast<const uint8_t*>(guid);
    const unsigned long first = static_cast<unsigned long>(be16(g)) << 16 | be16(g + 2);
    str_sprintf_s(buf, len, "{%08lX-%04X-%04X-%04X-%04X%04X%04X}", first, be16(g + 4), be16(g + 6),
                  be16(g + 8), be16(g + 10), be16(g + 12), be16(g + 14));
    return buf;
}
