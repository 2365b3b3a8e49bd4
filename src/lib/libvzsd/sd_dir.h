// Remote-disk client, directories and paths: listings of the server's directories in
// batches (one request brings a packed block of entry lines; see sd_dirbatch.h), their
// position, the space and metadata of a path, data under a name of a path, and the path
// commands of request 20 (removal, times, and the commands whose purpose is the server's).
//
// Results: 0 or -1 (a handle or null) with the outcome in the session's error record.
// The end of a listing is null with the record cleared, so a caller tells it from a
// failure by the record's code. A failed batch request closes the session's connection:
// the session's requests then fail until it reconnects.
#pragma once

#include <cstdint>

#include "libvzsd/sd_cli.h"

// Request 42/44: the next batch of the listing fd, up to cap plain bytes. On 0 the
// packed data lies in the session's reply buffer at *data (valid until the next request)
// with *len bytes. A status.
int cli_readdir(vzsd_cli_ctx* s, uint64_t fd, int32_t cap, const void** data,
                int32_t* len) noexcept;

vzsd_cli_dir* vzsd_cli_opendir2(vzsd_cli_ctx* s, const char* path, const char* pattern) noexcept;
vzsd_cli_dir* vzsd_cli_opendir(vzsd_cli_ctx* s, const char* path) noexcept;
// The next entry (valid until the next read or the close), or null at the end or on failure.
vzsd_cli_dirent* vzsd_cli_readdir(vzsd_cli_dir* d) noexcept;
uint64_t vzsd_cli_telldir(const vzsd_cli_dir* d) noexcept;
int vzsd_cli_seekdir(vzsd_cli_dir* d, uint64_t index) noexcept;
// Request 43 when connected; the handle is removed and freed in every case.
int vzsd_cli_closedir(vzsd_cli_dir* d) noexcept;

int vzsd_cli_get_statfs(vzsd_cli_ctx* s, const char* path, vzsd_cli_statfs* out) noexcept;
int vzsd_cli_stat_path(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept;
int vzsd_cli_stat_path2(vzsd_cli_ctx* s, const char* path, vzsd_cli_stat* out) noexcept;
int vzsd_cli_set_path_data(void* h, const char* path, const char* name, const void* data,
                           uint32_t len, int32_t flags) noexcept;

// Path commands (request 20 on any handle). Servers before 1.7.8 lack the removals.
int vzsd_cli_remove2(void* h, const char* path, int32_t flag) noexcept;
int vzsd_cli_rmdir2(void* h, const char* path, int32_t flag) noexcept;
int vzsd_cli_set_path_times(void* h, const char* path, const vzsd_cli_times* t) noexcept;
int vzsd_cli_set_path_times2(void* h, const char* path, const vzsd_cli_times* t) noexcept;
// The other path commands, each formatting the path and its values as its data.
int vzsd_cli_path10016(void* h, const char* path, const char* text, uint32_t v) noexcept;
int vzsd_cli_path10018(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10019(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10020(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10021(void* h, const char* path, uint32_t v, uint64_t w) noexcept;
int vzsd_cli_path10022(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10023(void* h, const char* path, const char* text) noexcept;
int vzsd_cli_path10024(void* h, const char* path, const char* text) noexcept;
int vzsd_cli_path10025(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10026(void* h, const char* path, uint32_t v) noexcept;
int vzsd_cli_path10027(void* h, const char* path, uint32_t a, uint32_t b) noexcept;
int vzsd_cli_path10028(void* h, const char* path, uint32_t a, uint32_t b) noexcept;
int vzsd_cli_path10035(void* h, const char* path, int64_t v) noexcept;
