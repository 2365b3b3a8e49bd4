// GUIDs: 16 bytes from the operating system's generator and their text
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
//
// The text reads bytes 0-3 as one 32-bit value and bytes 4-5 ... 14-15 as six 16-bit
// values, each most significant byte first, so that a GUID stored in an image prints
// the same on every machine.
#pragma once

#include <cstddef>

inline constexpr size_t PL_GUID_LEN = 16;
inline constexpr size_t PL_GUID_MAX_STR = 40;  // text buffer size (38 characters + NUL)

// Fills 16 bytes (len must be 16: a fatal check) with fresh random bytes. 0, or -1
// when the system generator fails.
int guid_get_buf(void* buf, size_t len) noexcept;
// Writes the text of the 16-byte GUID into buf (len at least PL_GUID_MAX_STR: a fatal
// check) and returns buf.
char* guid_fmt_str(const void* guid, char* buf, size_t len) noexcept;
