// The error record: where a failure happened (source file, function, line), its
// portable code (verr.h) and a message of up to 4095 characters. The record belongs to
// the caller (a member of a device or connection context, or a local); the code that
// fails fills it with errp_set() and the caller reports errp_msg().
//
// A zero-initialised record is valid and reads as "Success.".
#pragma once

#include <cstddef>
#include <cstdint>

#include "liblog/log2_attr.h"
#include "libpal/comm/verr.h"

inline constexpr size_t ERRP_MSG_SIZE = 4096;

struct errp {
    const char* file;         // source file that set the error (not copied)
    const char* func;         // function name (not copied)
    int32_t line;             // source line
    int32_t code;             // verr code
    char msg[ERRP_MSG_SIZE];  // terminated message; empty when the code says it all
};

// Stores the place and code and formats the message, cut at 4095 characters (a null fmt
// leaves it empty). The arguments may point into the record's own message. A null
// record is ignored. Returns the length the full message needs, 0 for a null fmt.
int errp_set(errp* e, const char* file, int line, const char* func, int code, const char* fmt,
             ...) noexcept LOG2_PRINTF_FMT(6, 7);
// errp_set(), then one blank (unless the message ends with one) and extra, typically
// the operating system's error text. What does not fit in the 4095 characters is cut
// from the end, so the message keeps its first part. A null extra appends nothing.
int errp_set_append(errp* e, const char* file, int line, const char* func, int code,
                    const char* extra, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(7, 8);
// The message, or the table text of the code when the message is empty.
const char* errp_msg(const errp* e) noexcept;
// Copies one record onto another (nothing when they are the same record).
void errp_copy(errp* dst, const errp* src) noexcept;

// The calling place filled in: ERRP_SET(e, VERR_TIMEOUT, "read %s", name).
#define ERRP_SET(e, code, ...) errp_set((e), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
#define ERRP_SET_APPEND(e, code, extra, ...) \
    errp_set_append((e), __FILE__, __LINE__, __func__, (code), (extra), __VA_ARGS__)
