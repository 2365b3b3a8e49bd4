// Shared set-up of the fuzz targets: the log goes to a sink that formats every line (so
// that the sanitizers see each argument read) and throws it away, and inputs become
// NUL-terminated texts. A target that plants a secret in its inputs names its marker
// with fuzz_forbid_in_log(): a log line that shows the marker is a failure.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "liblog/log2.h"

// The marker that no log line may show; nullptr: none.
inline const char* g_fuzz_log_secret = nullptr;

LOG2_PRINTF_FMT(7, 0)
inline void fuzz_log_sink(int, const char*, const char*, int, const char*, int, const char* fmt,
                          va_list ap) {
    char line[8192];
    vsnprintf(line, sizeof line, fmt, ap);
    if (g_fuzz_log_secret != nullptr && strstr(line, g_fuzz_log_secret) != nullptr) {
        fprintf(stderr, "secret marker in a log line: %s\n", line);
        __builtin_trap();
    }
}

inline void fuzz_forbid_in_log(const char* marker) {
    g_fuzz_log_secret = marker;
}

// Call from LLVMFuzzerInitialize.
inline void fuzz_quiet_log() {
    log2_set_redirect(nullptr, fuzz_log_sink);
}

// The input as a text: everything up to its first NUL.
inline std::string fuzz_text(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(text.find('\0') == std::string::npos ? size : text.find('\0'));
    return text;
}

// Aborts with a message when a property of the code under test does not hold.
#define FUZZ_EXPECT(cond)                                                               \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            __builtin_trap();                                                           \
        }                                                                               \
    } while (0)
