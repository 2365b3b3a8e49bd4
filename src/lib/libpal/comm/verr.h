// Portable status codes (verr) and the operating system's error numbers.
//
// A verr is a signed 32-bit code from one fixed table of 259 codes, each with a one-line
// English message: 0 is success, failures are negative (one code, 203, is positive).
// Codes travel between processes (the remote-disk server sends them in its responses),
// so every number and text is fixed. errno values convert into codes and back by their
// symbolic names, never by number: the numbers differ between processors, and no raw
// errno value is ever stored or sent.
//
// The type is verr_t rather than verr: the C library's <err.h> declares a function verr().
#pragma once

#include <cstddef>
#include <cstdint>

using verr_t = int32_t;

// Codes that the system's own code sets or tests by number. A name is only ever added:
// the numbers are the table's (and the peer's), so a name never moves to another number.
enum verr_code : int32_t {
    VERR_OK = 0,                         // "Success."
    VERR_GENERAL = -1,                   // general failure
    VERR_PARAM = -2,                     // invalid parameter
    VERR_BAD_MAGIC = -3,                 // invalid magic or cookie
    VERR_NO_MEMORY = -8,                 // memory allocation failed
    VERR_PERMISSION_DENIED = -10,        // permission denied
    VERR_VERSION = -11,                  // version mismatch
    VERR_NOT_IMPLEMENTED = -12,          // the request function is not implemented
    VERR_ABORTED = -14,                  // the request was aborted
    VERR_NOT_SUPPORTED = -37,            // not supported
    VERR_ACCESS_DENIED = -38,            // access denied
    VERR_TIMEOUT = -40,                  // timeout
    VERR_OUT_OF_RANGE = -54,             // value out of range
    VERR_CANCELLED = -70,                // cancelled by the user or another thread
    VERR_AUTHENTICATION_FAILURE = -89,   // authentication failure
    VERR_ALIGNMENT_NOT_SUPPORTED = -97,  // the alignment is not supported
    VERR_FILE_NOT_FOUND = -102,          // file not found
    VERR_PATH_NOT_FOUND = -103,          // path not found
    VERR_INVALID_NAME = -104,            // invalid (malformed) file/path name
    VERR_SEEK = -107,                    // seek error
    VERR_NEGATIVE_SEEK = -108,           // seek below file start
    VERR_EOF = -110,                     // reached the end of the file
    VERR_WRITE_PROTECT = -113,           // write protect error
    VERR_NOT_A_FILE = -139,              // a file operation on a non-file object
    VERR_BAD_FILE_HEAD = -147,           // invalid file head data
    VERR_BAD_FILE_BODY = -148,           // invalid file body data
    VERR_FILE_READ_ONLY = -149,          // the specified file is read only
    VERR_DISK_FULL = -152,               // disk is full
    VERR_INTERNAL_ERROR = -225,          // internal error: this should never happen
    VERR_DEV_IO = -250,                  // device i/o error
    VERR_DEV_CRC = -254,                 // device i/o: CRC error
    VERR_DEV_BAD_LENGTH = -255,          // device i/o: bad length
    VERR_DEV_NO_DEVICE = -258,           // device i/o: no such device or address
    VERR_NET = -400,                     // unknown network error
    VERR_CONN_REFUSED = -461,            // connection refused
    VERR_PROTOCOL = -466,                // protocol error
};

// One row of the message table.
struct verrmsg_row {
    const char* msg;  // the message; null closes the table
    int32_t code;
};
inline constexpr size_t VERRMSG_COUNT = 259;
// The message table in its fixed order, closed by a row whose msg is null.
extern const verrmsg_row verrmsg[VERRMSG_COUNT + 1];

// The message of code; "Invalid error code" (after a debug line) for a code not in the
// table. Never null; the text is constant.
const char* verr2str(int code) noexcept;

// errno -> code: 0 gives 0; an errno without a row gives -1 after a warning.
int os_verr_get(int eno) noexcept;
// code -> errno: 0 gives 0, -1 gives EPERM; a code without a row gives EPERM after a
// warning.
int verr_2_posix(int code) noexcept;
// Sets the calling thread's errno to verr_2_posix(code) and returns it.
int os_errno_set_verr(int code) noexcept;
int os_verr_set(int code) noexcept;  // the same operation

// The system's text for eno ("ok" for 0), cut to fit len bytes and trimmed of white
// space; "unkown os_errno=%u (0x%x)" when nothing is left. Returns buf.
char* os_errno2str(int eno, char* buf, size_t len) noexcept;
// The system's text for the current errno ("ok" for 0). The text stays valid until the
// next call from the same thread; errno is left as it was.
const char* os_last_error_str() noexcept;
const char* os_last_syserr_str() noexcept;
const char* os_errno_str(int eno) noexcept;  // the same for a given value
// Called before an operation whose failure is read afterwards; nothing to clear on Linux.
void os_last_error_clear() noexcept;
