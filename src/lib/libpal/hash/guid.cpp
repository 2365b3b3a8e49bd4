// GUIDs from getrandom, and their braced hex text.
#include "libpal/hash/guid.h"

#include <cstdint>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/prng.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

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
    const unsigned long first = load_be32(g);
    const auto w = [g](size_t at) -> unsigned { return load_be16(g + at); };
    str_sprintf_s(buf, len, "{%08lX-%04X-%04X-%04X-%04X%04X%04X}", first, w(4), w(6), w(8), w(10),
                  w(12), w(14));
    return buf;
}
