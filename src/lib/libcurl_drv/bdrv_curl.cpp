// The URL driver over libcurl: open (size probe with a HEAD request or the FTP SIZE
// command, redirects followed there once), ranged reads from the URL found at open,
// each reply checked against what was asked, and the control codes of a fixed-size
// read-only source.
#include "libcurl_drv/bdrv_curl.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "libblock/bdrv_pending.h"
#include "libblock/block_log.h"
#include "liblog/log2_attr.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_lib.h"
#include "libpal/string/str_base64.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libvzcli/vz_proxy_conf.h"

namespace {

constexpr int kDefConnectTimeout = 6;
constexpr int kDefReadTimeout = 15;
constexpr int kSizeAttempts = 5;
constexpr long kMaxRedirs = 16;
constexpr long kRecvBuffer = 512L * 1024;

constexpr long kProtoHttp = 0x1;
constexpr long kProtoHttps = 0x2;
constexpr long kProtoFtp = 0x4;
constexpr long kProtoFtps = 0x8;
constexpr long kProtoScp = 0x10;
constexpr long kProtoSftp = 0x20;

// The libcurl calls the driver makes, each of the type curl.h declares. libcurl and what
// it pulls in (TLS, Kerberos, LDAP, ...) cost more to map at start-up than a whole small
// copy, so the library is loaded at the first open of a URL (os_lib_load), not linked.
struct curl_calls {
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_free) free;
    decltype(&curl_global_cleanup) global_cleanup;
    decltype(&curl_global_init) global_init;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_set) url_set;
};
curl_calls libcurl{};

bool fill_curl(os_lib_binder& b) {
    return b.bind("curl_easy_cleanup", libcurl.easy_cleanup) &&
           b.bind("curl_easy_getinfo", libcurl.easy_getinfo) &&
           b.bind("curl_easy_init", libcurl.easy_init) &&
           b.bind("curl_easy_perform", libcurl.easy_perform) &&
           b.bind("curl_easy_setopt", libcurl.easy_setopt) &&
           b.bind("curl_easy_strerror", libcurl.easy_strerror) &&
           b.bind("curl_free", libcurl.free) &&
           b.bind("curl_global_cleanup", libcurl.global_cleanup) &&
           b.bind("curl_global_init", libcurl.global_init) &&
           b.bind("curl_slist_append", libcurl.slist_append) &&
           b.bind("curl_slist_free_all", libcurl.slist_free_all) &&
           b.bind("curl_url", libcurl.url) && b.bind("curl_url_cleanup", libcurl.url_cleanup) &&
           b.bind("curl_url_get", libcurl.url_get) && b.bind("curl_url_set", libcurl.url_set);
}

// Every slot of curl_calls is a call to bind.
os_lib g_curl_lib{VZ_SONAME_CURL, fill_curl, sizeof(curl_calls) / sizeof(void (*)())};

std::once_flag g_global_once;
std::atomic<bool> g_global_ran{false};
CURLcode g_global_rc = CURLE_OK;

struct curl_state {
    CURL* curl;               // easy handle of the reads
    vz_proxy_conf proxy;      // type 0: none
    int32_t connect_timeout;  // seconds
    int32_t read_timeout;     // seconds without progress before a transfer fails
    char* cookie;
    curl_slist* headers;  // the Cookie header of the current handle
    char* username;
    char* password;
    char* ftpport;
    int32_t debug;
    int64_t size;        // found at open
    unsigned char* dst;  // the current read
    uint32_t dst_size;
    uint32_t received;
    int64_t first;  // the current read: bytes first..last
    int64_t last;
    uint64_t arrived;                 // body bytes the server sent for it, kept or not
    int64_t ftp_size;                 // FTP: the size in the reply to SIZE, -1 when none
    uint8_t whole;                    // the read asks for the whole file
    uint8_t checked;                  // the reply head was checked
    long proto;                       // protocol bit of the scheme
    uint8_t secure;                   // ftps, https, scp, sftp
    std::atomic<int>* cancel;         // the cancel record's flag word, or null
    char ca[URL_PART_SIZE];           // trust store, empty: the system's
    char known_hosts[URL_PART_SIZE];  // scp and sftp
    char url[URL_TEXT_SIZE];          // the URL handed to libcurl (after open: the one found)
    char range[64];                   // Content-Range of the last reply, empty when none
    char why[2048];                   // the current read: why its reply was refused
};

bool is_http(const curl_state* s) {
    return s->proto == kProtoHttp || s->proto == kProtoHttps;
}

bool is_ftp(const curl_state* s) {
    return s->proto == kProtoFtp || s->proto == kProtoFtps;
}

// The flag word leads the cancel record of the network layer ({flag; check; arg}).
std::atomic<int>* cancel_flag(net_cancel* c) {
    return c == nullptr ? nullptr : reinterpret_cast<std::atomic<int>*>(c);
}

void free_state(curl_state* s) {
    if (s == nullptr)
        return;
    if (s->curl != nullptr)
        libcurl.easy_cleanup(s->curl);
    libcurl.slist_free_all(s->headers);
    os_free(s->cookie);
    os_free(s->ftpport);
    if (s->password != nullptr) {
        std::memset(s->password, 0, std::strlen(s->password));
        os_free(s->password);
    }
    os_free(s->username);
    std::memset(s->proxy.pwd, 0, sizeof(s->proxy.pwd));
    os_free(s);
}

void set_owned(char** field, const char* value) {
    if (*field != nullptr) {
        std::memset(*field, 0, std::strlen(*field));
        os_free(*field);
    }
    *field = value != nullptr && value[0] != 0 ? os_strdup(value) : nullptr;
}

// ---- callbacks ------------------------------------------------------------------------

void refuse_reply(curl_state* s, const char* fmt, ...) LOG2_PRINTF_FMT(2, 3);

// The reply of the current read is refused: the reason names the source and the bytes
// asked, then what was wrong. The first reason stands.
void refuse_reply(curl_state* s, const char* fmt, ...) {
    if (s->why[0] != 0)
        return;
    char shown[1024];
    str_hide_secrets(s->url, shown, sizeof(shown));
    const int n = str_sprintf_s2(s->why, sizeof(s->why),
                                 "reply error from [%s] for bytes %" PRId64 "-%" PRId64 ": ", shown,
                                 s->first, s->last);
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(s->why + n, sizeof(s->why) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
}

// The head of the current read's reply against what was asked: the status (HTTP), the
// range and its total (HTTP), the size in the reply to SIZE (FTP). A refusal is kept in
// the state; false then.
bool check_reply_head(curl_state* s) {
    s->checked = 1;
    if (is_ftp(s)) {
        if (s->ftp_size >= 0 && s->ftp_size != s->size)
            refuse_reply(s,
                         "wrong total: the source changed or lied about its size: %" PRId64
                         " bytes found at open, the server now says %" PRId64,
                         s->size, s->ftp_size);
        return s->why[0] == 0;
    }
    if (!is_http(s))
        return true;
    long status = 0;
    libcurl.easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
        // Reads are never redirected: the source was settled at open.
        char* to = nullptr;
        libcurl.easy_getinfo(s->curl, CURLINFO_REDIRECT_URL, &to);
        char shown[1024];
        str_hide_secrets(to != nullptr ? to : "(no location)", shown, sizeof(shown));
        refuse_reply(s,
                     "a redirect (status %ld) to [%s]; the reads of a URL come only from where it "
                     "led at open",
                     status, shown);
        return false;
    }
    if (status == 200) {
        curl_off_t cl = -1;
        libcurl.easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        if (s->whole == 0)
            refuse_reply(s,
                         "the server ignored the range request (status 200, the whole file): "
                         "it cannot be read as a device");
        else if (cl >= 0 && cl != s->size)
            refuse_reply(s,
                         "wrong total: the source changed or lied about its size: %" PRId64
                         " bytes found at open, the whole file now has %" PRId64,
                         s->size, static_cast<int64_t>(cl));
        return s->why[0] == 0;
    }
    if (status != 206) {
        refuse_reply(s, "unexpected reply status %ld", status);
        return false;
    }
    int64_t a = -1;
    int64_t b = -1;
    int64_t total = -1;
    if (!curl_content_range_parse(s->range, &a, &b, &total)) {
        refuse_reply(s, "wrong range: the server answered [%s]", s->range);
        return false;
    }
    if (a != s->first || b != s->last) {
        refuse_reply(s, "wrong range: the server answered [%s]", s->range);
        return false;
    }
    if (total != s->size) {
        refuse_reply(s,
                     "wrong total: the source changed or lied about its size: %" PRId64
                     " bytes found at open, the reply names [%s]",
                     s->size, s->range);
        return false;
    }
    // The announced length against the range (a reply without one is counted as it comes).
    curl_off_t cl = -1;
    libcurl.easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    const int64_t asked = s->last - s->first + 1;
    if (cl > asked) {
        refuse_reply(s, "extra bytes: asked %" PRId64 ", the reply carries %" PRId64, asked,
                     static_cast<int64_t>(cl));
        return false;
    }
    if (cl >= 0 && cl < asked) {
        refuse_reply(s, "missing bytes: asked %" PRId64 ", the reply carries %" PRId64, asked,
                     static_cast<int64_t>(cl));
        return false;
    }
    return true;
}

size_t curl_write_data(char* ptr, size_t size, size_t count, void* user) {
    auto* s = static_cast<curl_state*>(user);
    const size_t n = size * count;
    s->arrived += n;
    // Nothing of a reply is kept before its head passed: no foreign byte in the buffer.
    if (s->checked == 0 && !check_reply_head(s))
        return 0;
    const size_t room = s->dst_size - s->received;
    if (n > room) {
        // More than asked: stop here instead of taking a whole file in.
        curl_off_t cl = -1;
        if (is_http(s))
            libcurl.easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        if (cl >= 0)
            refuse_reply(s, "extra bytes: asked %u, the reply carries %" PRId64, s->dst_size,
                         static_cast<int64_t>(cl));
        else
            refuse_reply(s, "extra bytes: asked %u, the server sent at least %" PRIu64, s->dst_size,
                         s->arrived);
        return 0;
    }
    std::memcpy(s->dst + s->received, ptr, n);
    s->received += static_cast<uint32_t>(n);
    return n;
}

// The size probe takes no body (for FTP libcurl reports the size as header text here).
size_t discard_data(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Keeps the Content-Range of the last reply (a redirect or a proxy's CONNECT reply
// begins a new one).
size_t header_data(char* ptr, size_t size, size_t count, void* user) {
    auto* s = static_cast<curl_state*>(user);
    const size_t n = size * count;
    const std::string_view h(ptr, n);
    if (h.size() >= 5 && h.substr(0, 5) == "HTTP/") {
        s->range[0] = 0;
    } else if (is_ftp(s) && h.size() > 4 && h.substr(0, 4) == "213 ") {
        // The reply to SIZE, which libcurl sends before a ranged RETR.
        if (const int64_t bytes = curl_ftp_size_reply(ptr, n); bytes >= 0)
            s->ftp_size = bytes;
    } else if (constexpr std::string_view key = "content-range:";
               h.size() > key.size() && strncasecmp(h.data(), key.data(), key.size()) == 0) {
        std::string_view v = h.substr(key.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
            v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
            v.remove_suffix(1);
        const size_t k = v.size() < sizeof(s->range) - 1 ? v.size() : sizeof(s->range) - 1;
        std::memcpy(s->range, v.data(), k);
        s->range[k] = 0;
    }
    return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* s = static_cast<curl_state*>(user);
    return s->cancel != nullptr && s->cancel->load() != 0 ? 1 : 0;
}

int debug_cb(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
        return 0;
    const char* tag = type == CURLINFO_TEXT ? "*" : type == CURLINFO_HEADER_IN ? "<" : ">";
    // A block may hold several header lines (the request head); one log line each.
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && data[end] != '\n')
            ++end;
        if (end > at && !(end - at == 1 && data[at] == '\r')) {
            char line[1024];
            curl_debug_line_hide(data + at, end - at, line, sizeof(line));
            BLK_DBG("%s %s\n", tag, line);
        }
        at = end + 1;
    }
    return 0;
}

// ---- options ----------------------------------------------------------------------------

bool starts_icase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Keys that belong to this side: the block layer's and this driver's options.
bool is_device_key(std::string_view key) {
    for (const char* k : {"alg", "key", "flags", "sector_size", "vol_idx", "sector_off",
                          "connect_timeout", "read_timeout", "write_timeout", "proxy_url", "proxy",
                          "username", "password", "cookie", "ftpport", "debug"}) {
        if (key == k)
            return true;
    }
    return str_is_secret_key(key.data(), key.size());
}

#define SETOPT(h, opt, val)                                     \
    do {                                                        \
        if (libcurl.easy_setopt((h), (opt), (val)) != CURLE_OK) \
            return false;                                       \
    } while (0)

// The transfer options of a handle; false when libcurl refuses one. follow: redirects
// are followed (the size query at open); the reads never follow one.
bool curl_init_state(curl_state* s, CURL* h, bool follow) {
    SETOPT(h, CURLOPT_URL, s->url);
    if (s->secure != 0) {
        SETOPT(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT));
        SETOPT(h, CURLOPT_SSL_VERIFYPEER, 1L);
        SETOPT(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // Also for clear schemes: a redirect or a proxy may lead to TLS.
    if (s->ca[0] != 0) {
        struct stat st {};
        if (stat(s->ca, &st) == 0 && S_ISDIR(st.st_mode))
            SETOPT(h, CURLOPT_CAPATH, s->ca);
        else
            SETOPT(h, CURLOPT_CAINFO, s->ca);
    }
    // The cookie as a header of its own, not CURLOPT_COOKIE: libcurl sends a set header
    // only to the host, port and scheme first asked, also when it follows a redirect, while
    // CURLOPT_COOKIE would go wherever a redirect leads. The list belongs to one handle at
    // a time (the size query's is cleaned up before the reads' is made).
    libcurl.slist_free_all(s->headers);
    s->headers = nullptr;
    if (s->cookie != nullptr && is_http(s)) {
        std::string line = "Cookie: ";
        for (const char* c = s->cookie; *c != 0; ++c) {
            if (*c != '\r' && *c != '\n')
                line += *c;
        }
        s->headers = libcurl.slist_append(nullptr, line.c_str());
        std::fill(line.begin(), line.end(), '\0');
        if (s->headers == nullptr)
            return false;
        SETOPT(h, CURLOPT_HTTPHEADER, s->headers);
    }
    SETOPT(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s->connect_timeout));
    // A stall, not the length of a large block, ends a transfer.
    SETOPT(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SETOPT(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s->read_timeout));
    if (follow) {
        SETOPT(h, CURLOPT_AUTOREFERER, 1L);
        SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
        SETOPT(h, CURLOPT_MAXREDIRS, kMaxRedirs);
    } else {
        SETOPT(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    SETOPT(h, CURLOPT_NOSIGNAL, 1L);
    SETOPT(h, CURLOPT_FAILONERROR, 1L);
    // Large receive pieces: blocks of megabytes pass in few callbacks.
    SETOPT(h, CURLOPT_BUFFERSIZE, kRecvBuffer);
    SETOPT(h, CURLOPT_WRITEFUNCTION, curl_write_data);
    SETOPT(h, CURLOPT_WRITEDATA, s);
    SETOPT(h, CURLOPT_PRIVATE, s);
    SETOPT(h, CURLOPT_HEADERFUNCTION, header_data);
    SETOPT(h, CURLOPT_HEADERDATA, s);
    SETOPT(h, CURLOPT_XFERINFOFUNCTION, progress);
    SETOPT(h, CURLOPT_XFERINFODATA, s);
    SETOPT(h, CURLOPT_NOPROGRESS, 0L);
    if (is_ftp(s)) {
        if (s->username != nullptr && s->password != nullptr) {
            SETOPT(h, CURLOPT_USERNAME, s->username);
            SETOPT(h, CURLOPT_PASSWORD, s->password);
        }
        if (s->ftpport != nullptr)
            SETOPT(h, CURLOPT_FTPPORT, s->ftpport);
    } else {
        if (s->username != nullptr)
            SETOPT(h, CURLOPT_USERNAME, s->username);
        if (s->password != nullptr)
            SETOPT(h, CURLOPT_PASSWORD, s->password);
    }
    if (s->proxy.host[0] != 0) {
        char proxy[sizeof(s->proxy.host) + 16];
        const bool v6 = std::strchr(s->proxy.host, ':') != nullptr;
        str_sprintf_s(proxy, sizeof(proxy), v6 ? "[%s]:%d" : "%s:%d", s->proxy.host, s->proxy.port);
        SETOPT(h, CURLOPT_PROXY, proxy);
        long type = CURLPROXY_HTTP;
        if (s->proxy.type == VZ_PROXY_SOCKS4)
            type = CURLPROXY_SOCKS4;
        else if (s->proxy.type == VZ_PROXY_SOCKS5)
            type = CURLPROXY_SOCKS5;
        SETOPT(h, CURLOPT_PROXYTYPE, type);
        if (s->proxy.user[0] != 0) {
            SETOPT(h, CURLOPT_PROXYUSERNAME, s->proxy.user);
            SETOPT(h, CURLOPT_PROXYPASSWORD, s->proxy.pwd);
        }
        if (s->secure != 0 && type == CURLPROXY_HTTP)
            SETOPT(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        // No proxy applies: libcurl must not pick one from its own environment variables.
        SETOPT(h, CURLOPT_PROXY, "");
    }
    const bool ssh = s->known_hosts[0] != 0;
    SETOPT(h, CURLOPT_PROTOCOLS_STR, ssh ? "http,https,ftp,ftps,scp,sftp" : "http,https,ftp,ftps");
    // Never from a secure scheme to a clear one.
    if (s->secure != 0)
        SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "https,ftps");
    else
        SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp,ftps");
    if (ssh)
        SETOPT(h, CURLOPT_SSH_KNOWNHOSTS, s->known_hosts);
    if (s->debug != 0) {
        SETOPT(h, CURLOPT_DEBUGFUNCTION, debug_cb);
        SETOPT(h, CURLOPT_VERBOSE, 1L);
    }
    return true;
}

#undef SETOPT

CURL* make_handle(curl_state* s, bool follow, errp* e) {
    CURL* h = libcurl.easy_init();
    if (h == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    if (!curl_init_state(s, h, follow)) {
        libcurl.easy_cleanup(h);
        ERRP_SET(e, VERR_GENERAL, "libcurl refused a transfer option");
        return nullptr;
    }
    return h;
}

// The code of an HTTP status of 400 or more. A few say "later" (a time-out, too many
// requests, a gateway or a server that is down for now): transport, which a retry may
// cure. Every other one is the server's final answer and ends the run at once with its
// reason: a signed URL that expired gives 403 on the next read, a file removed during the
// copy 404.
int http_status_code(long status) {
    switch (status) {
        case 408:  // request time-out
        case 425:  // too early
        case 429:  // too many requests
        case 500:  // internal server error
        case 502:  // bad gateway
        case 503:  // service unavailable
        case 504:  // gateway time-out
            return VERR_NET;
        case 401:  // unauthorized
        case 407:  // proxy authentication required
            return VERR_AUTHENTICATION_FAILURE;
        case 403:
            return VERR_ACCESS_DENIED;
        case 404:
        case 410:  // gone
            return VERR_FILE_NOT_FOUND;
        case 416:  // the range lies past the end: the file shrank
            return VERR_OUT_OF_RANGE;
        default:
            return VERR_NOT_SUPPORTED;
    }
}

// The code of a failed transfer. On the way (no connection, a time-out, a broken or cut
// transfer): the network codes, which a retry may cure. Final answers (an HTTP status of
// 400 or more, a TLS or SSH peer that is not trusted, a refused login, a file the server
// does not have): named codes of the refused class, never retried. status: the HTTP
// status of the reply, 0 when there was none.
int curl_error_code(CURLcode rc, long status) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return VERR_TIMEOUT;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return VERR_NET;
        case CURLE_HTTP_RETURNED_ERROR:
            return status >= 400 ? http_status_code(status) : VERR_NOT_SUPPORTED;
        case CURLE_PEER_FAILED_VERIFICATION:  // certificate or SSH host key not trusted
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_LOGIN_DENIED:
        case CURLE_AUTH_ERROR:
            return VERR_AUTHENTICATION_FAILURE;
        case CURLE_REMOTE_ACCESS_DENIED:
            return VERR_ACCESS_DENIED;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return VERR_FILE_NOT_FOUND;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return VERR_NOT_SUPPORTED;
        case CURLE_URL_MALFORMAT:
            return VERR_PARAM;
        default:
            return VERR_GENERAL;
    }
}

// The error text of a failed transfer: libcurl's name of the code, and its detail.
void set_curl_error(errp* e, CURLcode rc, long status, const char* detail) {
    char shown[CURL_ERROR_SIZE];
    str_hide_secrets(detail, shown, sizeof(shown));
    const int code = curl_error_code(rc, status);
    if (shown[0] != 0)
        ERRP_SET(e, code, "%s: %s", libcurl.easy_strerror(rc), shown);
    else
        ERRP_SET(e, code, "%s", libcurl.easy_strerror(rc));
}

// True when both URLs name the same scheme, host and port (libcurl's URL parser). libcurl
// sends credentials and a set Cookie header only there when it follows a redirect.
bool same_origin(const char* a, const char* b) {
    CURLU* ua = libcurl.url();
    CURLU* ub = libcurl.url();
    bool same = ua != nullptr && ub != nullptr &&
                libcurl.url_set(ua, CURLUPART_URL, a, 0) == CURLUE_OK &&
                libcurl.url_set(ub, CURLUPART_URL, b, 0) == CURLUE_OK;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        if (!same)
            break;
        char* pa = nullptr;
        char* pb = nullptr;
        const unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
        same = libcurl.url_get(ua, part, &pa, flags) == CURLUE_OK &&
               libcurl.url_get(ub, part, &pb, flags) == CURLUE_OK && strcasecmp(pa, pb) == 0;
        libcurl.free(pa);
        libcurl.free(pb);
    }
    libcurl.url_cleanup(ua);
    libcurl.url_cleanup(ub);
    return same;
}

// The size: a HEAD request (FTP: SIZE) with the normal time-outs, redirects followed
// under the usual rules. The URL they led to becomes the URL of every read; credentials
// and the cookie stay behind when it is another origin (as libcurl did on the way).
// Size, or -1 with e set.
int64_t curl_get_len(curl_state* s, errp* e) {
    CURL* h = make_handle(s, true, e);
    if (h == nullptr)
        return -1;
    char detail[CURL_ERROR_SIZE];
    libcurl.easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
    libcurl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    libcurl.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_data);
    curl_off_t len = -1;
    for (int i = 0; i < kSizeAttempts; ++i) {
        detail[0] = 0;
        const CURLcode rc = libcurl.easy_perform(h);
        if (rc != CURLE_OK) {
            BLK_DBG("error: %s\n", libcurl.easy_strerror(rc));
            long status = 0;
            libcurl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            set_curl_error(e, rc, status, detail);
            libcurl.easy_cleanup(h);
            return -1;
        }
        const CURLcode gr = libcurl.easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        BLK_DBG("CONTENT_LENGTH_DOWNLOAD ret=%d d=%" PRId64 "\n", static_cast<int>(gr),
                static_cast<int64_t>(len));
        if (gr == CURLE_OK && len != -1)
            break;
        len = -1;
    }
    if (len < 1) {
        libcurl.easy_cleanup(h);
        ERRP_SET(e, VERR_GENERAL, "Unknown file size or zero-length file");
        return -1;
    }
    char* found = nullptr;
    if (libcurl.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &found) == CURLE_OK && found != nullptr &&
        std::strcmp(found, s->url) != 0) {
        char shown[1024];
        BLK_DBG("effective url=[%s]\n", str_hide_secrets(found, shown, sizeof(shown)));
        if (std::strlen(found) >= sizeof(s->url)) {
            libcurl.easy_cleanup(h);
            ERRP_SET(e, VERR_PARAM, "the URL that the redirects led to is too long");
            return -1;
        }
        if (!same_origin(found, s->url)) {
            set_owned(&s->username, nullptr);
            set_owned(&s->password, nullptr);
            set_owned(&s->cookie, nullptr);
        }
        str_safecopy_trunc(s->url, found);
        s->proto = curl_url_proto(s->url);
        if (s->proto == kProtoHttps || s->proto == kProtoFtps)
            s->secure = 1;
    }
    libcurl.easy_cleanup(h);
    return len;
}

// Reads the query of the name into the state, and builds the URL for libcurl: without
// user information and fragment, for HTTP with the query items that are not device
// options. 0, or -1 with e set.
int read_name(curl_state* s, const char* name, errp* e) {
    str_url url{};
    auto* storage = static_cast<char*>(os_malloc(URL_STORAGE_SIZE));
    if (storage == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        return -1;
    }
    const auto done = [&](int r) {
        std::memset(storage, 0, URL_STORAGE_SIZE);
        os_free(storage);
        return r;
    };
    if (url_parse(&url, storage, name) != 0) {
        char shown[URL_TEXT_SIZE];
        ERRP_SET(e, VERR_PARAM, "url [%s] invalid", str_hide_secrets(name, shown, sizeof(shown)));
        return done(-1);
    }
    set_owned(&s->username, url.user);
    set_owned(&s->password, url.passwd);

    char val[URL_PART_SIZE];
    const char* q = url.query;
    s->connect_timeout = url_get_query_int(q, "connect_timeout", kDefConnectTimeout);
    if (s->connect_timeout <= 0)
        s->connect_timeout = kDefConnectTimeout;
    s->read_timeout = url_get_query_int(q, "read_timeout", kDefReadTimeout);
    if (s->read_timeout <= 0)
        s->read_timeout = kDefReadTimeout;
    if (url_has_query(q, "username") != 0)
        set_owned(&s->username, url_get_query_str(q, "username", "", val, sizeof(val)));
    if (url_has_query(q, "password") != 0)
        set_owned(&s->password, url_get_query_str(q, "password", "", val, sizeof(val)));
    set_owned(&s->cookie, url_get_query_str(q, "cookie", "", val, sizeof(val)));
    set_owned(&s->ftpport, url_get_query_str(q, "ftpport", "", val, sizeof(val)));
    s->debug = url_get_query_int(q, "debug", 0);

    // The proxy: a proxy URL (base64), a named proxy, the environment, or none.
    char proxy_url[URL_TEXT_SIZE] = "";
    url_get_query_str(q, "proxy_url", "", val, sizeof(val));
    if (val[0] != 0 && str_base64_decode(val, proxy_url, sizeof(proxy_url) - 1) < 0) {
        ERRP_SET(e, VERR_PARAM, "proxy_url is not base64 text");
        return done(-1);
    }
    proxy_url[sizeof(proxy_url) - 1] = 0;
    char proxy_name[VZ_PROXY_NAME_SIZE];
    url_get_query_str(q, "proxy", "", proxy_name, sizeof(proxy_name));
    const int pr = conf_proxy_get(proxy_url, proxy_name, &s->proxy, e);
    std::memset(proxy_url, 0, sizeof(proxy_url));
    std::memset(val, 0, sizeof(val));
    if (pr < 0)
        return done(-1);

    char kept[URL_TEXT_SIZE] = "";
    if (is_http(s))
        curl_query_for_server(q, kept, sizeof(kept));
    url.user = const_cast<char*>("");
    url.passwd = const_cast<char*>("");
    url.query = kept;
    url.hash = const_cast<char*>("");
    url_build(&url, s->url);
    if (s->url[0] == 0) {
        ERRP_SET(e, VERR_PARAM, "url too long");
        return done(-1);
    }
    return done(0);
}

void* bdrv_curl_open(const char* name, bd_open_args* args) {
    bd_dev* dev = args->dev;
    errp* e = &dev->err;
    constexpr int32_t access = OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR;
    if ((args->flags & access) != OS_FILE_RDONLY) {
        ERRP_SET(e, VERR_GENERAL, "Only read-only operations are supported");
        return nullptr;
    }
    // A missing libcurl fails this open with its name, before any output is opened.
    char why[256];
    if (os_lib_load(&g_curl_lib, why, sizeof why) != 0) {
        ERRP_SET(e, VERR_FILE_NOT_FOUND, "%s", why);
        return nullptr;
    }
    std::call_once(g_global_once, [] {
        g_global_rc = libcurl.global_init(CURL_GLOBAL_ALL);
        g_global_ran.store(g_global_rc == CURLE_OK);
    });
    if (g_global_rc != CURLE_OK) {
        ERRP_SET(e, VERR_GENERAL, "curl_global_init: %s", libcurl.easy_strerror(g_global_rc));
        return nullptr;
    }
    auto* s = static_cast<curl_state*>(os_zalloc(sizeof(curl_state)));
    if (s == nullptr) {
        ERRP_SET(e, VERR_NO_MEMORY, "Memory allocation failed.");
        return nullptr;
    }
    s->proto = curl_url_proto(name);
    s->secure = s->proto == kProtoHttps || s->proto == kProtoFtps || s->proto == kProtoScp ||
                s->proto == kProtoSftp;
    s->cancel = cancel_flag(args->cancel);
    if (const char* ca = os_getenv(CURL_CA_ENV); ca != nullptr)
        str_safecopy_trunc(s->ca, ca);
    if (const char* kh = os_getenv(CURL_KNOWN_HOSTS_ENV); kh != nullptr)
        str_safecopy_trunc(s->known_hosts, kh);
    if (s->proto < 0) {
        ERRP_SET(e, VERR_NOT_SUPPORTED, "Not supported.");
        free_state(s);
        return nullptr;
    }
    if ((s->proto == kProtoScp || s->proto == kProtoSftp) && s->known_hosts[0] == 0) {
        ERRP_SET(e, VERR_NOT_SUPPORTED,
                 "scp and sftp need a known-hosts file to check the server: set %s",
                 CURL_KNOWN_HOSTS_ENV);
        free_state(s);
        return nullptr;
    }
    if (read_name(s, name, e) != 0) {
        free_state(s);
        return nullptr;
    }
    char shown[URL_TEXT_SIZE];
    BLK_DBG("url=[%s]\n", url_hide_cipher_fmt(s->url, shown));
    const int64_t size = curl_get_len(s, e);
    if (size < 0) {
        free_state(s);
        return nullptr;
    }
    s->size = size;
    s->curl = make_handle(s, false, e);
    if (s->curl == nullptr) {
        free_state(s);
        return nullptr;
    }
    dev->size = size;
    return s;
}

int bdrv_curl_close(void* handle) {
    free_state(static_cast<curl_state*>(handle));
    return 0;
}

int64_t url_read_file(bd_dev* dev, void* handle, int64_t off, void* buf, uint32_t len) {
    auto* s = static_cast<curl_state*>(handle);
    if (off < 0) {
        ERRP_SET(&dev->err, VERR_PARAM, "Invalid parameter.");
        return -1;
    }
    if (off >= dev->size || len == 0)
        return 0;
    if (static_cast<int64_t>(len) > dev->size - off)
        len = static_cast<uint32_t>(dev->size - off);
    s->dst = static_cast<unsigned char*>(buf);
    s->dst_size = len;
    s->received = 0;
    s->first = off;
    s->last = off + len - 1;
    s->arrived = 0;
    s->ftp_size = -1;
    s->whole = off == 0 && static_cast<int64_t>(len) == dev->size ? 1 : 0;
    s->checked = 0;
    s->why[0] = 0;
    s->range[0] = 0;
    char range[64];
    str_sprintf_s(range, sizeof(range), "%" PRId64 "-%" PRId64, s->first, s->last);
    char detail[CURL_ERROR_SIZE] = "";
    libcurl.easy_setopt(s->curl, CURLOPT_ERRORBUFFER, detail);
    libcurl.easy_setopt(s->curl, CURLOPT_RANGE, range);
    const CURLcode rc = libcurl.easy_perform(s->curl);
    libcurl.easy_setopt(s->curl, CURLOPT_ERRORBUFFER, nullptr);
    s->dst = nullptr;
    // A reply whose body never came (a redirect, an empty 206, a cut transfer) is
    // checked here, once its head is known.
    long status = 0;
    if (is_http(s))
        libcurl.easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool head_known = rc == CURLE_OK || (status != 0 && rc != CURLE_ABORTED_BY_CALLBACK &&
                                               rc != CURLE_HTTP_RETURNED_ERROR);
    if (s->why[0] == 0 && s->checked == 0 && head_known)
        check_reply_head(s);
    if (s->why[0] == 0 && rc == CURLE_OK && s->received != len)
        refuse_reply(s, "missing bytes: asked %u, received %u", len, s->received);
    if (s->why[0] != 0) {
        // The reply itself is wrong: a retry cannot cure it.
        BLK_ERR("error=%s\n", s->why);
        ERRP_SET(&dev->err, VERR_BAD_FILE_BODY, "%s", s->why);
        return -1;
    }
    if (rc != CURLE_OK) {
        BLK_ERR("error=%s\n", libcurl.easy_strerror(rc));
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            ERRP_SET(&dev->err, VERR_CANCELLED, "%s", libcurl.easy_strerror(rc));
        else
            set_curl_error(&dev->err, rc, status, detail);
        return -1;
    }
    return s->received;
}

int64_t bdrv_curl_size(bd_dev* dev, void*) {
    return dev->size;
}

int bdrv_curl_ioctl(bd_dev* dev, void*, int code, void* arg, uint32_t len) {
    return bd_drv_ioctl_plain(dev, code, arg, len, BD_KIND_BDEV, "curl");
}

int bdrv_curl_probe(const char* path, uint32_t, void*) {
    return curl_url_proto(path) >= 0 ? 0 : 1;
}

}  // namespace

long curl_url_proto(const char* name) noexcept {
    struct scheme {
        const char* prefix;
        long bit;
    };
    static constexpr scheme kSchemes[] = {
        {"ftp://", kProtoFtp},     {"ftps://", kProtoFtps}, {"http://", kProtoHttp},
        {"https://", kProtoHttps}, {"scp://", kProtoScp},   {"sftp://", kProtoSftp},
    };
    if (name == nullptr)
        return -1;
    for (const scheme& sc : kSchemes) {
        if (str_istarts_with(name, sc.prefix) != 0)
            return sc.bit;
    }
    return -1;
}

bool curl_content_range_parse(const char* text, int64_t* first, int64_t* last,
                              int64_t* total) noexcept {
    if (text == nullptr)
        return false;
    long long a = -1;
    long long b = -1;
    int used = 0;
    if (std::sscanf(text, "bytes %lld-%lld/%n", &a, &b, &used) != 2 || used == 0)
        return false;
    const char* t = text + used;
    long long n = -1;
    if (std::strcmp(t, "*") != 0) {
        char* end = nullptr;
        if (*t < '0' || *t > '9')
            return false;
        errno = 0;
        n = std::strtoll(t, &end, 10);
        if (errno != 0 || *end != 0)
            return false;
    }
    *first = a;
    *last = b;
    *total = n;
    return true;
}

int64_t curl_ftp_size_reply(const char* line, size_t len) noexcept {
    if (line == nullptr)
        return -1;
    std::string_view v(line, len);
    if (v.size() < 5 || v.substr(0, 4) != "213 ")
        return -1;
    v.remove_prefix(4);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
        v.remove_suffix(1);
    // The digits at the end (some servers put words before them), at most 18 of them.
    size_t at = v.size();
    while (at > 0 && v[at - 1] >= '0' && v[at - 1] <= '9')
        --at;
    if (at == v.size() || v.size() - at > 18)
        return -1;
    int64_t bytes = 0;
    for (size_t i = at; i < v.size(); ++i)
        bytes = bytes * 10 + (v[i] - '0');
    return bytes;
}

char* curl_debug_line_hide(const char* line, size_t len, char* out, size_t size) noexcept {
    if (size == 0)
        return out;
    std::string text;
    try {
        text.assign(line, len);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        for (char& c : text) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        const std::string_view v(text);
        for (const char* h :
             {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:", "pass "}) {
            const std::string_view k(h);
            if (starts_icase(v, k)) {
                text = std::string(v.substr(0, k.size())) + (k.back() == ' ' ? "_" : " _");
                break;
            }
        }
    } catch (...) {
        out[0] = 0;
        return out;
    }
    return str_hide_secrets(text.c_str(), out, size);
}

char* curl_query_for_server(const char* query, char* out, size_t size) noexcept {
    if (size == 0)
        return out;
    out[0] = 0;
    if (query == nullptr)
        return out;
    std::string_view q(query);
    if (const size_t at = q.find('?'); at != std::string_view::npos)
        q.remove_prefix(at + 1);
    std::string kept;
    try {
        while (!q.empty()) {
            const size_t amp = q.find('&');
            const std::string_view item = q.substr(0, amp);
            q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
            if (item.empty())
                continue;
            const std::string_view key = item.substr(0, item.find('='));
            if (is_device_key(key))
                continue;
            if (!kept.empty())
                kept += '&';
            kept += item;
        }
    } catch (...) {
        return out;
    }
    str_safecopy_trunc(out, size, kept.c_str());
    return out;
}

const bd_drv bdrv_curl = {
    .type = BD_DRV_CURL,            // remote files over libcurl
    .user = nullptr,                // no user data
    .name = "curl",                 //
    .exts = nullptr,                // plug-ins only
    .support_open = 0,              // plug-ins only
    .bdrv_probe = bdrv_curl_probe,  // http, https, ftp, ftps, scp, sftp
    .bdrv_open = bdrv_curl_open,    // read-only; probes the size
    .bdrv_close = bdrv_curl_close,  //
    .bdrv_read = url_read_file,     // one ranged transfer
    .bdrv_readz = nullptr,          // no compressed transport
    .bdrv_write = nullptr,          // read-only
    .bdrv_writez = nullptr,         //
    .bdrv_size = bdrv_curl_size,    // the announced length
    .bdrv_ioctl = bdrv_curl_ioctl,  //
    .caps = 0,
    .bdrv_pread_mt = nullptr,  // reads on one thread
};

int bdrv_curl_register() noexcept {
    if (bd_init() != 0)
        return -1;
    return bd_drv_register(&bdrv_curl);
}

void bdrv_curl_fini() noexcept {
    if (g_global_ran.exchange(false))
        libcurl.global_cleanup();
}
