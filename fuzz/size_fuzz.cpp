// Fuzzes size parsing: any text gives a value or 0 without reading past it, and a
// number of bytes written out in digits reads back as itself.
#include <cinttypes>
#include <cstdio>

#include "fuzz_support.h"
#include "libpal/string/str_size.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    const uint64_t value = str_to_size(text.c_str());
    char digits[32];
    snprintf(digits, sizeof digits, "%" PRIu64, value);
    FUZZ_EXPECT(str_to_size(digits) == value);
    char human[64];
    str_size_fmt(value, human, sizeof human);
    return 0;
}
