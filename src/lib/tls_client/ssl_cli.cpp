// TLS client wrapper over mbed TLS 2.28: configurations, client and server handshakes on
// a net_conn, the transport callbacks and the application-data procedures.
#include "tls_client/ssl_cli.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <mbedtls/x509_crt.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "libnet/net_conn.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/os_malloc.h"

// Runs TLS over an already opened net_conn with mbed TLS. A configuration holds the random
// generator and certificates, and a session made from it takes the net_conn as the context of the
// library's send and receive callbacks. After a successful handshake the session is stored in
// nc->ssl and the data procedures are installed, so application data goes from them through the
// library to the callbacks and on to net_sock_write or net_sock_read. Clients that pass no
// configuration share one, created on first use under a lock. Sessions borrow their configuration,
// so it must outlive them, except the private one a forced suite creates.
#define SSL_TAG "sslcli"
#define SSL_LOG(flags, ...) LOG2_AT(SSL_TAG, (flags), __VA_ARGS__)

// A configuration: entropy, generator, TLS configuration, and the trust store it
// verifies with.
struct ssl_conf_ctx {
    // The members point at each other once set up: conf keeps the addresses of drbg and ca, and
    // drbg keeps that of entropy. The struct must therefore stay where it was allocated and be
    // released as a whole.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;  // the trust store
};

struct ssl_srv_conf_ctx {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;  // own chain; the certificates after the first are its CAs
    mbedtls_pk_context key;
};

// A session: the library's context first, then a configuration of its own when the
// session forced a suite (freed with it).
struct ssl_session {
    mbedtls_ssl_context ssl;
    // Null when the session borrows a shared or caller-supplied configuration; session_free then
    // leaves that one alone.
    ssl_conf_ctx* own;
};

namespace {

constexpr char kClientPers[] = "vzdd_sslcl";  // 10 bytes
constexpr char kServerPers[] = "vzdd_srv";    // 8 bytes
// The library keeps the pointer to this list and does not copy it, so it needs static storage; the
// 0 ends the list.
constexpr int kForcedSuites[] = {SSL_FORCED_SUITE, 0};

std::mutex g_shared_lock;  // creation and release of the shared configuration
// Read without the lock on the fast path, but changed only while g_shared_lock is held.
std::atomic<ssl_conf_ctx*> g_shared{nullptr};

void log_lib_error(const char* what, int ret) noexcept {
    char text[512];
    mbedtls_strerror(ret, text, sizeof text);
    SSL_LOG(LOG2_ERR, "%s eno=%d err=[%s]", what, ret, text);
}

// Loads the trust store: VZ_TLS_CA (a file or a directory), else the system bundle. 0
// when at least one certificate was loaded.
int load_trust_store(mbedtls_x509_crt* ca) noexcept {
    // An empty variable counts as unset, so the default bundle is used then too.
    const char* env = os_getenv(SSL_CA_ENV);
    const char* path = env != nullptr && env[0] != '\0' ? env : SSL_DEFAULT_CA_FILE;
    struct stat st {};
    if (stat(path, &st) != 0) {
        SSL_LOG(LOG2_ERR, "trust store [%s] missing\n", path);
        return -1;
    }
    // Example: a directory with 100 readable files and 3 bad ones gives 3 and is accepted. An
    // empty directory gives 0, which looks like success, but the first entry was never filled and
    // its version is still 0, so it is refused. A parsed certificate has version 1 to 3.
    const int ret = S_ISDIR(st.st_mode) ? mbedtls_x509_crt_parse_path(ca, path)
                                        : mbedtls_x509_crt_parse_file(ca, path);
    // A positive result counts certificates the library could not read; the rest count.
    if (ret < 0 || ca->version == 0) {
        SSL_LOG(LOG2_ERR, "trust store [%s] holds no usable certificate (%d)\n", path, ret);
        return -1;
    }
    return 0;
}

// Builds a session that is ready for its handshake but does not start it. The configuration and nc
// are stored as pointers, so both must outlive the session. A null server_name sets no host name,
// so none is sent to the server or compared with its certificate.
ssl_session* session_new(mbedtls_ssl_config* conf, net_conn* nc, const char* server_name) noexcept {
    auto* s = static_cast<ssl_session*>(calloc(1, sizeof(ssl_session)));
    if (s == nullptr)
        return nullptr;
    mbedtls_ssl_init(&s->ssl);
    int ret = mbedtls_ssl_setup(&s->ssl, conf);
    if (ret == 0 && server_name != nullptr)
        ret = mbedtls_ssl_set_hostname(&s->ssl, server_name);
    if (ret != 0) {
        log_lib_error("mbedtls_ssl_setup failed", ret);
        // The session has no configuration of its own yet, so the context and the block are all
        // there is to release.
        mbedtls_ssl_free(&s->ssl);
        free(s);
        return nullptr;
    }
    // The last argument is the receive callback with a time-out. With none given, the library
    // calls ssl_net_recv and the waiting is done inside net_sock_read.
    mbedtls_ssl_set_bio(&s->ssl, nc, ssl_net_send, ssl_net_recv, nullptr);
    return s;
}

void session_free(ssl_session* s) noexcept {
    if (s == nullptr)
        return;
    // The context goes first because it still refers to the configuration that s->own may hold.
    mbedtls_ssl_free(&s->ssl);
    ssl_conf_free(s->own);
    free(s);
}

bool forced_suite(const char* cipher) noexcept {
    return cipher != nullptr && strcasecmp(cipher, "aes_256_ecb") == 0;
}

// Two threads may both find the pointer null; libssl_init looks again under the lock, so only one
// configuration is created. Null comes back when creation failed, and the next call tries again.
ssl_conf_ctx* shared_conf() noexcept {
    ssl_conf_ctx* c = g_shared.load();
    if (c != nullptr)
        return c;
    libssl_init();
    return g_shared.load();
}

}  // namespace

// ---- configurations -------------------------------------------------------------------------

int libssl_init() noexcept {
    std::lock_guard<std::mutex> lock(g_shared_lock);
    if (g_shared.load() != nullptr)
        return 0;
    ssl_conf_ctx* c = ssl_cli_conf_new();
    if (c == nullptr) {
        SSL_LOG(LOG2_ERR, "ssl_cli_conf_new failed\n");
        // A failure is only logged and the result is still 0. It shows up later, as a null from
        // shared_conf.
        return 0;
    }
    g_shared.store(c);
    return 0;
}

int libssl_exit() noexcept {
    std::lock_guard<std::mutex> lock(g_shared_lock);
    // Sessions made from the shared configuration must be closed before this, as they still point
    // into it. The exchange leaves null behind, so a second call frees nothing and a later connect
    // creates a new configuration.
    ssl_conf_free(g_shared.exchange(nullptr));
    return 0;
}

ssl_conf_ctx* ssl_cli_conf_new() noexcept {
    SSL_LOG(LOG2_VERB, "==>\n");
    auto* c = static_cast<ssl_conf_ctx*>(calloc(1, sizeof(ssl_conf_ctx)));
    if (c == nullptr)
        return nullptr;
    // All four parts are initialised before the first step that can fail, so each error path below
    // can hand the whole struct to ssl_conf_free.
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->ca);
    int ret = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                                    reinterpret_cast<const unsigned char*>(kClientPers),
                                    sizeof kClientPers - 1);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed\n");
        ssl_conf_free(c);
        return nullptr;
    }
    ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed\n");
        ssl_conf_free(c);
        return nullptr;
    }
    if (load_trust_store(&c->ca) != 0) {
        ssl_conf_free(c);
        return nullptr;
    }
    // Major 3, minor 3 is the wire number of TLS 1.2, so older versions are refused.
    mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // With this mode the handshake itself fails when the server's chain does not lead to the trust
    // store, so ssl_cli_connect2 needs no check of its own after success.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&c->conf, &c->ca, nullptr);
    return c;
}

int ssl_conf_free(ssl_conf_ctx* c) noexcept {
    if (c == nullptr)
        return 0;
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    mbedtls_x509_crt_free(&c->ca);
    free(c);
    return 0;
}

// ---- client ---------------------------------------------------------------------------------

ssl_session* ssl_cli_connect2(ssl_conf_ctx* c, net_conn* nc, const char* server_name,
                              const char* cipher, int32_t connect_ms, int* err) noexcept {
    (void)connect_ms;  // the handshake waits nc's time-out
    if (nc == nullptr)
        return nullptr;
    ssl_conf_ctx* own = nullptr;
    // A forced suite replaces any configuration the caller passed by a new private one. The suite
    // list belongs to the configuration, so changing it in a shared one would affect other
    // sessions.
    if (forced_suite(cipher)) {
        SSL_LOG(LOG2_DBG, "force_ciphersuite=%d", SSL_FORCED_SUITE);
        own = ssl_cli_conf_new();
        if (own == nullptr)
            return nullptr;
        mbedtls_ssl_conf_ciphersuites(&own->conf, kForcedSuites);
        c = own;
    } else if (c == nullptr) {
        c = shared_conf();
        if (c == nullptr)
            return nullptr;
    }
    ssl_session* s = session_new(&c->conf, nc, server_name);
    if (s == nullptr) {
        // The session never took over the private configuration, so it is released here; for a
        // borrowed one own is null and nothing happens.
        ssl_conf_free(own);
        return nullptr;
    }
    // Set before the handshake so that session_free also releases the private configuration when
    // the handshake fails.
    s->own = own;
    // Called once, so any non-zero result, including a request to call again, ends the attempt. On
    // failure nc->ssl and the data procedures are left as they were.
    const int ret = mbedtls_ssl_handshake(&s->ssl);
    if (ret == 0) {
        nc->ssl = s;
        net_sock_update(nc, ssl_recv_proc, ssl_send_proc);
        return s;
    }
    // Only a failed handshake writes *err; the earlier null returns leave it untouched. A receive
    // that timed out before nc->ssl_read was set reached the library as 0 bytes, so it is reported
    // as SSL_ERR_CONN_EOF as well.
    if (err != nullptr)
        *err = ret == MBEDTLS_ERR_SSL_CONN_EOF ? SSL_ERR_CONN_EOF : -1;
    log_lib_error("mbedtls_ssl_handshake", ret);
    const uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
    // All bits set means that no verification result exists, for example when the connection ended
    // before the certificate arrived, so there are no flags to explain.
    if (flags != 0 && flags != static_cast<uint32_t>(-1)) {
        char info[512];
        mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
        SSL_LOG(LOG2_ERR, "certificate verification failed: %s", info);
    }
    session_free(s);
    return nullptr;
}

ssl_session* ssl_cli_connect(ssl_conf_ctx* c, net_conn* nc, const char* server_name,
                             const char* cipher, int32_t connect_ms) noexcept {
    return ssl_cli_connect2(c, nc, server_name, cipher, connect_ms, nullptr);
}

void ssl_cli_close(ssl_session* s) noexcept {
    if (s == nullptr)
        return;
    // Sends the closing alert through nc, which must still be usable here; the result is ignored
    // and the session is freed in any case.
    mbedtls_ssl_close_notify(&s->ssl);
    session_free(s);
}

int ssl_session_suite(const ssl_session* s) noexcept {
    if (s == nullptr)
        return 0;
    const char* name = mbedtls_ssl_get_ciphersuite(&s->ssl);
    return name != nullptr ? mbedtls_ssl_get_ciphersuite_id(name) : 0;
}

// ---- transport and data ------------------------------------------------------------------

int ssl_net_send(void* ctx, const unsigned char* buf, size_t len) {
    auto* nc = static_cast<net_conn*>(ctx);
    // The connection layer counts in int32_t. A longer buffer is cut to INT32_MAX, and the
    // returned count tells the library how much is left to send.
    const auto n = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    const int32_t w = net_sock_write(nc, buf, n);
    if (w < 0)
        return -1;
    // Nothing written in the time-out: the library is told to call again, never that a
    // write of 0 bytes succeeded.
    return w == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : w;
}

int ssl_net_recv(void* ctx, unsigned char* buf, size_t len) {
    auto* nc = static_cast<net_conn*>(ctx);
    const auto n = static_cast<int32_t>(std::min<size_t>(len, INT32_MAX));
    const int32_t r = net_sock_read(nc, buf, n);
    if (r < 0)
        return -1;
    // 0 is the end of the connection to the library. During the handshake a read that
    // timed out counts as that (the connection layer retries once); once data flows it
    // is "call again", so that the data procedures can return a short count.
    if (r == 0 && nc->disconnected == 0 && nc->ssl_read != nullptr)
        return MBEDTLS_ERR_SSL_WANT_READ;
    return r;
}

// Loops because one library write takes at most one record: with the usual limit of 16384 bytes,
// 40000 bytes go out as 16384, 16384 and 7232. Returns the bytes accepted, which may be fewer than
// len after a time-out, or -1 on a library error even if earlier records were sent.
int32_t ssl_send_proc(net_conn* nc, const void* data, int32_t len) noexcept {
    auto* s = static_cast<ssl_session*>(nc->ssl);
    if (s == nullptr)
        return -1;
    const uint64_t start = os_time_ms();
    const auto* p = static_cast<const unsigned char*>(data);
    int32_t done = 0;
    while (done < len) {
        // After a request to call again the library expects the same arguments. done has not moved
        // then, so the next round repeats them exactly.
        const int ret = mbedtls_ssl_write(&s->ssl, p + done, static_cast<size_t>(len - done));
        if (ret > 0) {
            done += ret;
            continue;
        }
        if (ret < 0 && ret != MBEDTLS_ERR_SSL_WANT_WRITE && ret != MBEDTLS_ERR_SSL_WANT_READ) {
            SSL_LOG(LOG2_VERB, "mbedtls_ssl_write = %d\n", ret);
            return -1;
        }
        // The clock starts once per call and is looked at only when a round made no progress, so
        // steady progress may run past the time-out. A negative time-out counts as 0, which gives
        // up at the first round without progress.
        if (os_time_ms() - start >= static_cast<uint64_t>(std::max(nc->timeout, 0)))
            return done;
    }
    return done;
}

// Tries to fill the whole buffer rather than return the first record. With len 4096, a time-out of
// 5000 and a peer that sends 1000 bytes and then falls silent, the loop ends once 5000 ms have
// passed and returns 1000.
int32_t ssl_recv_proc(net_conn* nc, void* buf, int32_t len) noexcept {
    auto* s = static_cast<ssl_session*>(nc->ssl);
    if (s == nullptr)
        return -1;
    const uint64_t start = os_time_ms();
    auto* p = static_cast<unsigned char*>(buf);
    int32_t got = 0;
    while (got < len) {
        const int ret = mbedtls_ssl_read(&s->ssl, p + got, static_cast<size_t>(len - got));
        if (ret > 0) {
            got += ret;
            continue;
        }
        if (ret < 0 && ret != MBEDTLS_ERR_SSL_WANT_WRITE && ret != MBEDTLS_ERR_SSL_WANT_READ) {
            SSL_LOG(LOG2_VERB, "mbedtls_ssl_read = %d\n", ret);
            return -1;
        }
        if (os_time_ms() - start >= static_cast<uint64_t>(std::max(nc->timeout, 0)))
            return got;
    }
    return got;
}

void my_debug(void* ctx, int level, const char* file, int line, const char* text) noexcept {
    (void)ctx;
    (void)level;
    SSL_LOG(LOG2_DBG, "%s:%04d: %s", file, line, text);
}

// ---- server --------------------------------------------------------------------------------

ssl_srv_conf_ctx* ssl_srv_conf_new(const char* cert_file, const char* key_file) noexcept {
    SSL_LOG(LOG2_VERB, "==>\n");
    if (cert_file == nullptr || key_file == nullptr)
        return nullptr;
    auto* c = static_cast<ssl_srv_conf_ctx*>(calloc(1, sizeof(ssl_srv_conf_ctx)));
    if (c == nullptr)
        return nullptr;
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_entropy_init(&c->entropy);
    mbedtls_x509_crt_init(&c->cert);
    mbedtls_pk_init(&c->key);
    int ret = mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy,
                                    reinterpret_cast<const unsigned char*>(kServerPers),
                                    sizeof kServerPers - 1);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ctr_drbg_seed failed\n");
        ssl_srv_conf_free(c);
        return nullptr;
    }
    ret = mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_config_defaults failed\n");
        ssl_srv_conf_free(c);
        return nullptr;
    }
    // Stricter than the trust store: a positive result, meaning that some certificates in the file
    // could not be read, is refused too.
    if (mbedtls_x509_crt_parse_file(&c->cert, cert_file) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_x509_crt_parse_file %s failed\n", cert_file);
        ssl_srv_conf_free(c);
        return nullptr;
    }
    if (mbedtls_pk_parse_keyfile(&c->key, key_file, nullptr) != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_pk_parse_keyfile %s failed\n", key_file);
        ssl_srv_conf_free(c);
        return nullptr;
    }
    mbedtls_ssl_conf_min_version(&c->conf, MBEDTLS_SSL_MAJOR_VERSION_3,
                                 MBEDTLS_SSL_MINOR_VERSION_3);
    // Parsing links the file's certificates in order, so next is the second one, or null when the
    // file holds only the server's own certificate.
    mbedtls_ssl_conf_ca_chain(&c->conf, c->cert.next, nullptr);
    ret = mbedtls_ssl_conf_own_cert(&c->conf, &c->cert, &c->key);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_conf_own_cert returned %d\n", ret);
        ssl_srv_conf_free(c);
        return nullptr;
    }
    mbedtls_ssl_conf_ciphersuites(&c->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);  // no client certificate
    return c;
}

int ssl_srv_conf_free(ssl_srv_conf_ctx* c) noexcept {
    if (c == nullptr)
        return 0;
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    mbedtls_x509_crt_free(&c->cert);
    mbedtls_pk_free(&c->key);
    free(c);
    return 0;
}

// Unlike the client call, this one needs a configuration from the caller and only borrows it. It
// returns after the handshake has finished or failed.
ssl_session* ssl_srv_new(ssl_srv_conf_ctx* c, net_conn* nc) noexcept {
    if (c == nullptr || nc == nullptr)
        return nullptr;
    auto* s = static_cast<ssl_session*>(calloc(1, sizeof(ssl_session)));
    if (s == nullptr)
        return nullptr;
    mbedtls_ssl_init(&s->ssl);
    int ret = mbedtls_ssl_setup(&s->ssl, &c->conf);
    if (ret != 0) {
        SSL_LOG(LOG2_ERR, "mbedtls_ssl_setup returned %d\n", ret);
        // calloc left own null, so this frees the session and not the caller's configuration.
        session_free(s);
        return nullptr;
    }
    mbedtls_ssl_session_reset(&s->ssl);
    mbedtls_ssl_set_bio(&s->ssl, nc, ssl_net_send, ssl_net_recv, nullptr);
    // Called again while the library asks, but not past the connection's time-out: a
    // client that stops reading must not hold the server here.
    const uint64_t start = os_time_ms();
    // The first attempt is made even with a time-out of 0. If time runs out, ret still holds the
    // request to call again and is treated as a failure below.
    do {
        ret = mbedtls_ssl_handshake(&s->ssl);
    } while ((ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE) &&
             os_time_ms() - start < static_cast<uint64_t>(std::max(nc->timeout, 0)));
    if (ret != 0) {
        log_lib_error("mbedtls_ssl_handshake", ret);
        session_free(s);
        return nullptr;
    }
    SSL_LOG(LOG2_DBG, "Proto=[%s] Cipher=[%s]", mbedtls_ssl_get_version(&s->ssl),
            mbedtls_ssl_get_ciphersuite(&s->ssl));
    // The data procedures find their session through nc->ssl and return -1 while it is null, so it
    // is set before they are installed.
    nc->ssl = s;
    net_sock_update(nc, ssl_recv_proc, ssl_send_proc);
    return s;
}
