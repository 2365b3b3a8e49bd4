// TLS client wrapper over mbed TLS 2.28: the shared client configuration (entropy,
// CTR-DRBG, TLS configuration), the client handshake on an open net_conn, and the read
// and write procedures that net_read / net_write then use. The library's own input and
// output go through net_sock_read / net_sock_write, so the connection's time-out, stop
// word and cancel record apply inside TLS too. A server side (configuration from
// certificate and key files, server handshake) completes it; nothing in vzdd calls it.
//
// Policy, the same for every configuration made here:
// - TLS 1.2 is the minimum version (Debian's build would also allow 1.0 and 1.1).
// - The server's certificate must verify against the trust store and match the expected
//   name; anything else fails the handshake (no optional mode, no fallback).
// - The trust store is a setting: VZ_TLS_CA names a PEM file or a directory of them;
//   unset, the system bundle SSL_DEFAULT_CA_FILE. A store that cannot be loaded fails the
//   configuration, and so every connect, closed.
// - The cipher name "aes_256_ecb" (any case) forces the one suite 0x0035
//   (TLS_RSA_WITH_AES_256_CBC_SHA) on a configuration owned by that session; the shared
//   configuration keeps the library's full list.
//
// Memory: Debian's mbed TLS is built without MBEDTLS_PLATFORM_MEMORY, so it allocates
// with the C library's calloc and free, not through the allocator hooks of os_malloc.
//
// The shared configuration is created once, under a lock, by the first connect (or
// net_init / libssl_init) and then only read; libssl_exit frees it. Each session is used
// by the thread that uses its connection. Logs carry the tag "sslcli".
#pragma once

#include <cstddef>
#include <cstdint>

struct net_conn;
struct ssl_conf_ctx;
struct ssl_srv_conf_ctx;
struct ssl_session;

inline constexpr char SSL_DEFAULT_CA_FILE[] = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr char SSL_CA_ENV[] = "VZ_TLS_CA";
inline constexpr int SSL_FORCED_SUITE = 0x0035;  // TLS_RSA_WITH_AES_256_CBC_SHA
inline constexpr int SSL_ERR_CONN_EOF = -52;     // handshake error: the peer closed

// The shared client configuration. 0; a failure is logged and leaves it absent.
int libssl_init() noexcept;
int libssl_exit() noexcept;

// A new client configuration (trust store loaded, verification required, TLS 1.2 at
// least), or null (logged).
ssl_conf_ctx* ssl_cli_conf_new() noexcept;
int ssl_conf_free(ssl_conf_ctx* c) noexcept;  // 0; null is ignored

// Client handshake on the open connection nc, expecting the certificate of server_name.
// c null uses the shared configuration (created when absent). cipher "aes_256_ecb" forces
// the one suite; any other name or null offers the full list. connect_ms is not used by
// the handshake, whose reads and writes wait nc's time-out. The session (owned by nc from
// here until net_close), or null with *err (when given) -52 when the peer closed or a
// read timed out, else -1.
ssl_session* ssl_cli_connect2(ssl_conf_ctx* c, net_conn* nc, const char* server_name,
                              const char* cipher, int32_t connect_ms, int* err) noexcept;
ssl_session* ssl_cli_connect(ssl_conf_ctx* c, net_conn* nc, const char* server_name,
                             const char* cipher, int32_t connect_ms) noexcept;
// Sends the close notification and frees the session (and a configuration it owns).
void ssl_cli_close(ssl_session* s) noexcept;

// Application data through nc's session: all len bytes, fewer after nc's time-out, or -1
// on a library error.
int32_t ssl_send_proc(net_conn* nc, const void* data, int32_t len) noexcept;
int32_t ssl_recv_proc(net_conn* nc, void* buf, int32_t len) noexcept;
// The library's transport callbacks (context: the net_conn).
int ssl_net_send(void* ctx, const unsigned char* buf, size_t len);
int ssl_net_recv(void* ctx, unsigned char* buf, size_t len);
// Debug callback of the library (not registered by default).
void my_debug(void* ctx, int level, const char* file, int line, const char* text) noexcept;

// Server side.
ssl_srv_conf_ctx* ssl_srv_conf_new(const char* cert_file, const char* key_file) noexcept;
int ssl_srv_conf_free(ssl_srv_conf_ctx* c) noexcept;  // 0; null is ignored
// Server handshake on nc; the session after it completed, or null.
ssl_session* ssl_srv_new(ssl_srv_conf_ctx* c, net_conn* nc) noexcept;

// The negotiated suite id of a session, 0 when unknown (for logs and tests).
int ssl_session_suite(const ssl_session* s) noexcept;
