// Remote-disk client, remote files: open, close, plain and packed reads and writes,
// seek, flush, set length, descriptor information and per-file time-outs.
//
// Transfers are split into pieces of the session's block size; from server 1.6.4 on a
// transfer at an offset uses the positioned requests, older servers get a seek and the
// sequential requests. A read piece that fails on a link that has not carried a large
// reply yet is retried once on a fresh connection with pieces of 204800 bytes (the read
// restart: reconnect, reopen, seek, pack agreement); the smaller block size stays for
// the rest of the session. Windows servers get per-file time-outs before the first
// transfer of a handle.
//
// Results: a count, a position, 0, or a handle; -1 or null with the reason in the
// session's error record.
#pragma once

#include <cstdint>

#include "libvzsd/sd_cli.h"

// Open-mode bits with a version gate.
inline constexpr int32_t VZSD_OPEN_MODE_167 = 0x10000;   // needs "1.6.7"
inline constexpr int32_t VZSD_OPEN_MODE_182 = 0x100000;  // needs "1.8.2"

vzsd_cli_file* vzsd_cli_open(vzsd_cli_ctx* s, const char* path, int32_t mode) noexcept;
vzsd_cli_file* vzsd_cli_open2(vzsd_cli_ctx* s, const char* path, int32_t flag,
                              int32_t mode) noexcept;
vzsd_cli_file* vzsd_cli_wopen(vzsd_cli_ctx* s, const char* path, int32_t desire_access,
                              int32_t share_mode, const char* sec_attrib, int32_t creat_disp,
                              int32_t flag_attrib, int32_t temp_handle) noexcept;
// Request 11 when the connection is open; the handle is freed in every case. 0 or -1.
int vzsd_cli_close(vzsd_cli_file* h) noexcept;

// offset -1: the handle's position. Counts, or -1.
int64_t vzsd_cli_read(vzsd_cli_file* h, void* buf, uint32_t len, int64_t offset) noexcept;
// One packed piece: the server is asked for len plain bytes, and its packed bytes go into
// buf of cap bytes, *zlen their length; packed data longer than cap is refused (-148 in
// the error record), nothing copied. The plain length, or -1.
int64_t vzsd_cli_readz(vzsd_cli_file* h, void* buf, uint32_t len, uint32_t cap, uint32_t* zlen,
                       int64_t offset) noexcept;
int64_t vzsd_cli_write(vzsd_cli_file* h, const void* data, uint32_t len, int64_t offset) noexcept;
int64_t vzsd_cli_writez(vzsd_cli_file* h, const void* data, uint32_t len, uint32_t zlen,
                        int64_t offset) noexcept;

// mode 0 start, 1 position, 2 end: the new position, or -1.
int64_t vzsd_cli_seek(vzsd_cli_file* h, int64_t offset, int mode) noexcept;
int vzsd_cli_fsync(vzsd_cli_file* h) noexcept;
int vzsd_cli_ftruncate(vzsd_cli_file* h, int64_t len) noexcept;
// "len" and "offset" of the descriptor information of any handle, or -1.
int64_t vzsd_cli_get_len(void* handle) noexcept;
int64_t vzsd_cli_get_offset(void* handle) noexcept;
int vzsd_cli_set_fd_read_timeout(void* handle, int32_t ms) noexcept;
int vzsd_cli_set_fd_write_timeout(void* handle, int32_t ms) noexcept;

// The read restart of h: reconnect, reopen, seek to h's position, pack agreement. 0 or -1.
int vzsd_cli_restart_work(vzsd_cli_file* h) noexcept;
