// Digests of whole files, read through the file object in 2 MiB pieces.
#pragma once

#include <cstdint>

// MD5 of the file into digest (16 bytes); 0, or -1 when it cannot be opened or read.
int pl_md5_file(const char* path, uint8_t* digest) noexcept;
// The same as 32 lower-case hex digits in out (33 bytes); out is empty on failure.
// 0 or -1.
int pl_md5_file_str(const char* path, char* out) noexcept;
// CRC-32 (the zip CRC) of the file into *result; 0 or -1.
int hash_crc32_file(const char* path, uint32_t* result) noexcept;
