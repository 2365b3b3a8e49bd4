// Number literals: any text is parsed in both bases with the log on; whatever comes back
// is written again as a literal of the same kind (integers with their suffixes, doubles
// as hexadecimal floats), and reading that text must give the same kind and the same
// bits.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libpal/value/num_literal.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

// A literal that reads back as v; false for values without one (inf, NaN).
bool literal_of(const value2& v, char* out, size_t size) {
    switch (v.type) {
        case VALUE_TYPE_I32:
            snprintf(out, size, "%" PRId32, v.value.i32);
            return true;
        case VALUE_TYPE_U32:
            snprintf(out, size, "%" PRIu32 "u", v.value.u32);
            return true;
        case VALUE_TYPE_I64:
            if (v.value.i64 < 0)
                snprintf(out, size, "-%" PRIu64 "LL",
                         uint64_t{0} - static_cast<uint64_t>(v.value.i64));
            else
                snprintf(out, size, "%" PRId64 "LL", v.value.i64);
            return true;
        case VALUE_TYPE_U64:
            snprintf(out, size, "%" PRIu64 "ULL", v.value.u64);
            return true;
        case VALUE_TYPE_DOUBLE:
            if (!std::isfinite(v.value.dbl))
                return false;
            snprintf(out, size, "%a", v.value.dbl);
            return true;
        default:
            abort();  // the parser gives no other kind
    }
}

bool same(const value2& a, const value2& b) {
    if (a.type != b.type)
        return false;
    if (a.type == VALUE_TYPE_DOUBLE)
        return memcmp(&a.value.dbl, &b.value.dbl, sizeof(double)) == 0;
    if (a.type == VALUE_TYPE_I32 || a.type == VALUE_TYPE_U32)
        return a.value.u32 == b.value.u32;
    return a.value.u64 == b.value.u64;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    for (int base : {10, 16}) {
        const value2 v = str_parse_all_number_s(text.c_str(), base, 1);
        char lit[128];
        if (!literal_of(v, lit, sizeof lit))
            continue;
        const value2 again = str_parse_all_number_s(lit, 10, 0);
        check(same(v, again));
        str_num_u64(text.c_str());
        str_num_i64(text.c_str());
        str_num_double(text.c_str());
    }
    return 0;
}
