// The URL driver (type 3, "curl"): a remote file read as a read-only block device over
// libcurl's easy interface, one ranged transfer per read. Schemes: http, https, ftp,
// ftps, and scp and sftp when a known-hosts file is configured.
//
// Settings (environment):
//   VZ_TLS_CA            trust store for TLS peers: a PEM file or a directory of them
//                        (default: the system's store); peers and host names are always
//                        verified.
//   VZ_SSH_KNOWN_HOSTS   known-hosts file for scp and sftp; without it those schemes are
//                        refused.
//
// Reads come from one origin: the size query at open follows redirects (never from a
// secure scheme to a clear one) and the URL they led to is the URL of every read; a read
// never follows a redirect. Credentials and the cookie go to that URL only when it has
// the scheme, host and port of the one given.
//
// A read succeeds only with exactly the bytes asked from the offset asked, out of a
// source of the size found at open: for HTTP a 206 reply whose Content-Range names the
// asked range and that size (or a 200 carrying the whole file for a read of the whole
// file), for FTP a transfer of exactly the asked length whose SIZE reply, when the server
// gives one, is that size. A reply that breaks this (a redirect, a wrong range, a wrong
// total, extra or missing bytes, the range ignored) is a format error, -148, with a text
// that says what was wrong; the copy engine does not retry it. Failures on the way (no
// connection, a time-out, a cut transfer) carry the network codes and may be retried.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

extern const bd_drv bdrv_curl;

inline constexpr char CURL_CA_ENV[] = "VZ_TLS_CA";
inline constexpr char CURL_KNOWN_HOSTS_ENV[] = "VZ_SSH_KNOWN_HOSTS";

// Starts the block layer when it has not been (bd_init), then registers the driver in
// the place of its placeholder. 0 or -1.
int bdrv_curl_register() noexcept;
// libcurl's global clean-up when the driver ran its global set-up; for the shut-down
// after bd_fini.
void bdrv_curl_fini() noexcept;

// libcurl's protocol bit of the scheme of name (any case): http 0x1, https 0x2, ftp 0x4,
// ftps 0x8, scp 0x10, sftp 0x20; -1 for any other scheme.
long curl_url_proto(const char* name) noexcept;

// One line of libcurl's verbose output as the log shows it: the values of Authorization,
// Proxy-Authorization, Cookie and Set-Cookie headers and of the FTP PASS command
// hidden, then the redaction helper; CR and LF dropped. out holds size bytes. Returns
// out.
char* curl_debug_line_hide(const char* line, size_t len, char* out, size_t size) noexcept;

// The query that is sent with an HTTP URL: the items of query whose keys are not device
// options of the block layer or of this driver (those stay on this side, and some are
// secret). out holds size bytes. Returns out.
char* curl_query_for_server(const char* query, char* out, size_t size) noexcept;

// A Content-Range value "bytes first-last/total" (total "*" gives -1): true with the three
// numbers set; false for any other form (nothing set).
bool curl_content_range_parse(const char* text, int64_t* first, int64_t* last,
                              int64_t* total) noexcept;

// The size in an FTP reply line to SIZE ("213 <digits>", words before the digits allowed;
// len bytes, no NUL needed); -1 for any other line or more than 18 digits.
int64_t curl_ftp_size_reply(const char* line, size_t len) noexcept;
