// Remote-disk client, the requests that carry packed data: reads (12, and 29 at an
// offset), writes (13, and 30 at an offset) and data stored under a name of a path (9).
// Data fields travel packed with the session's transport codec (s->pack): the plain
// forms pack and unpack here, the z forms hand packed bytes through as they are.
//
// Every length a reply gives is checked against what was asked before anything is
// copied: a plain length above the asked one, packed data longer than the buffer, packed
// data that does not unpack into the asked room or to the length the reply gives, and a
// write count above the piece are damaged replies (status 8, recorded as -148 with the
// lengths in its text).
//
// Results are client statuses (vzsd_status); an offset of -1 selects the sequential
// request (the server's own position).
#pragma once

#include <cstdint>

#include "libvzsd/sd_comm.h"

// Reads up to len plain bytes. Not raw: unpacked into buf (cap at least len); raw: the
// packed bytes into buf of cap bytes, *zlen their length. *got: the plain length.
int cli_read_imp(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap,
                 int64_t offset, int raw, int32_t* got, uint32_t* zlen) noexcept;
int cli_read(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, int32_t* got) noexcept;
int cli_pread(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, int64_t offset,
              int32_t* got) noexcept;
int cli_readz(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap, int32_t* got,
              uint32_t* zlen) noexcept;
int cli_preadz(vzsd_cli_ctx* s, uint64_t fd, void* buf, uint32_t len, uint32_t cap, int64_t offset,
               int32_t* got, uint32_t* zlen) noexcept;

// Writes len plain bytes. Not raw: data is packed here; raw: data is zlen packed bytes.
// *written: the server's count.
int cli_write_imp(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
                  int64_t offset, int raw, int32_t* written) noexcept;
int cli_write(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len,
              int32_t* written) noexcept;
int cli_pwrite(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, int64_t offset,
               int32_t* written) noexcept;
int cli_writez(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
               int32_t* written) noexcept;
int cli_pwritez(vzsd_cli_ctx* s, uint64_t fd, const void* data, uint32_t len, uint32_t zlen,
                int64_t offset, int32_t* written) noexcept;

// Request 9: len plain bytes of data, packed, under name of path with flags.
int cli_set_path_data(vzsd_cli_ctx* s, const char* path, const char* name, int32_t flags,
                      const void* data, uint32_t len) noexcept;
