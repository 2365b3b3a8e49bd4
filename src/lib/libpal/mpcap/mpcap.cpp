// The pcap writer (see mpcap.h).
//
// Map: header object; opening (new, append); packets; the size limit; closing.
#include "libpal/mpcap/mpcap.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "liblog/file/file_replace.h"
#include "liblog/log2.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_path.h"

namespace {

// Writes capture files through stdio, in a byte order fixed per file by the header's magic. The
// two opening functions write the header object to a new file or compare it with an existing one,
// and return a dumper that mpcap_write() appends records to. The dumper only points to the header,
// which must outlive it and is freed separately. pcap_dump_set_fsize() drops the oldest packets
// and swaps in a new stream; if reopening fails, fp stays null and later writes return -1.
thread_local bool t_quiet = false;

// The log line of a failure; inside the record step (mpcap_set_quiet) a log call of its
// own would be dropped, or with several log contexts wait for a context held by a thread
// that waits for this one: the line goes to standard error instead.
LOG2_PRINTF_FMT(5, 6)
void mpcap_log(int flags, const char* file, int line, const char* func, const char* fmt, ...) {
    // Taken first, because the calls below may change errno before strerror() needs it.
    const int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    if (!t_quiet) {
        log2_vprintf(nullptr, flags, "bsv", file, line, func, fmt, ap);
    } else {
        vfprintf(stderr, fmt, ap);
        if ((flags & LOG2_F_ERRNO) != 0)
            fprintf(stderr, "%s\n", strerror(saved));
    }
    va_end(ap);
}

#define MPCAP_LOG(level, ...) mpcap_log(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

void put32(uint8_t* p, bool big, uint32_t v) {
    if (big)
        store_be32(p, v);
    else
        store_le32(p, v);
}

void put16(uint8_t* p, bool big, uint16_t v) {
    if (big)
        store_be16(p, v);
    else
        store_le16(p, v);
}

uint32_t get32(const uint8_t* p, bool big) {
    return big ? load_be32(p) : load_le32(p);
}

char* dup_text(const char* s) {
    const size_t n = strlen(s) + 1;
    auto* out = static_cast<char*>(os_malloc(n));
    if (out != nullptr)
        memcpy(out, s, n);
    return out;
}

// Takes over fp: on failure it is closed here, so callers can return the result directly. hdr is
// only borrowed and is left alone.
mpcap_dumper* make_dumper(mpcap_hdr* hdr, FILE* fp, const char* path) {
    auto* d = static_cast<mpcap_dumper*>(os_calloc(1, sizeof(mpcap_dumper)));
    char* p = dup_text(path);
    if (d == nullptr || p == nullptr) {
        os_free(d);
        os_free(p);
        fclose(fp);
        return nullptr;
    }
    d->hdr = hdr;
    d->kind = 0;
    d->fp = fp;
    d->path = p;
    return d;
}

bool write_hdr(FILE* fp, const mpcap_hdr* hdr) {
    uint8_t b[MPCAP_HDR_SIZE];
    mpcap_hdr_bytes(hdr, b);
    return fwrite(b, 1, sizeof b, fp) == sizeof b;
}

}  // namespace

// ---- header object ----

mpcap_hdr* pcap_open_dead(int linktype, int snaplen, int big_endian) noexcept {
    auto* h = static_cast<mpcap_hdr*>(os_calloc(1, sizeof(mpcap_hdr)));
    if (h == nullptr)
        return nullptr;
    static constexpr uint8_t kBig[4] = {0xa1, 0xb2, 0xc3, 0xd4};
    static constexpr uint8_t kLittle[4] = {0xd4, 0xc3, 0xb2, 0xa1};
    memcpy(h->magic, big_endian != 0 ? kBig : kLittle, 4);
    h->major = 2;
    h->minor = 4;
    h->snaplen = snaplen;
    h->linktype = linktype;
    const bool host_big = std::endian::native == std::endian::big;
    // swap says whether the file's order differs from the host's: big_endian 1 on a little-endian
    // host gives 1.
    h->swap = (big_endian != 0) != host_big ? 1 : 0;
    return h;
}

void mpcap_free_hdr(mpcap_hdr* hdr) noexcept {
    os_free(hdr);
}

int mpcap_big_endian(const mpcap_hdr* hdr) noexcept {
    return hdr->magic[0] == 0xa1 ? 1 : 0;
}

void mpcap_hdr_bytes(const mpcap_hdr* hdr, uint8_t out[MPCAP_HDR_SIZE]) noexcept {
    const bool big = mpcap_big_endian(hdr) != 0;
    memcpy(out, hdr->magic, 4);
    // Written field by field, so neither struct padding nor the host's order reaches the file; the
    // link type lands at offset 20, where mpcap_create_append() compares it.
    put16(out + 4, big, hdr->major);
    put16(out + 6, big, hdr->minor);
    put32(out + 8, big, static_cast<uint32_t>(hdr->thiszone));
    put32(out + 12, big, static_cast<uint32_t>(hdr->sigfigs));
    put32(out + 16, big, static_cast<uint32_t>(hdr->snaplen));
    put32(out + 20, big, static_cast<uint32_t>(hdr->linktype));
}

// ---- opening ----

mpcap_dumper* pcap_dump_open(mpcap_hdr* hdr, const char* path) noexcept {
    FILE* fp = os_fopen(path, "wb");
    if (fp == nullptr)
        return nullptr;
    // Flushed at once, so that a write error shows up while opening rather than at some later
    // packet.
    if (!write_hdr(fp, hdr) || fflush(fp) != 0) {
        fclose(fp);
        return nullptr;
    }
    return make_dumper(hdr, fp, path);
}

mpcap_dumper* mpcap_create_append(mpcap_hdr* hdr, const char* path) noexcept {
    // Append mode sends every write to the end of the file wherever the stream was moved, and the
    // plus allows the header to be read back.
    FILE* fp = os_fopen(path, "ab+");
    if (fp == nullptr)
        return nullptr;
    if (fseeko(fp, 0, SEEK_END) != 0) {
        fclose(fp);
        return nullptr;
    }
    const off_t size = ftello(fp);
    if (size == 0) {
        if (!write_hdr(fp, hdr) || fflush(fp) != 0) {
            fclose(fp);
            return nullptr;
        }
        return make_dumper(hdr, fp, path);
    }
    // Packets of another byte order or link type would make the capture unreadable.
    uint8_t want[MPCAP_HDR_SIZE], have[MPCAP_HDR_SIZE];
    mpcap_hdr_bytes(hdr, want);
    // Compares magic and version (bytes 0 to 7) and link type (20 to 23); thiszone, sigfigs and
    // snaplen may differ. A file shorter than a header fails the size test.
    const bool same = size >= MPCAP_HDR_SIZE && fseeko(fp, 0, SEEK_SET) == 0 &&
                      fread(have, 1, sizeof have, fp) == sizeof have &&
                      memcmp(have, want, 8) == 0 && memcmp(have + 20, want + 20, 4) == 0;
    if (!same) {
        MPCAP_LOG(LOG2_ERR, "%s is not a capture of link type %d in this byte order\n", path,
                  hdr->linktype);
        fclose(fp);
        return nullptr;
    }
    // A stream that was just read needs repositioning before it may be written.
    fseeko(fp, 0, SEEK_END);
    return make_dumper(hdr, fp, path);
}

// ---- packets ----

int mpcap_write(mpcap_dumper* d, const mpcap_pkthdr* h, const uint8_t* bytes) noexcept {
    if (d == nullptr || d->fp == nullptr)
        return -1;
    const bool big = mpcap_big_endian(d->hdr) != 0;
    uint8_t b[MPCAP_PKT_HDR_SIZE];
    put32(b, big, h->sec);
    put32(b + 4, big, h->usec);
    // caplen is the number of bytes that follow, and mpcap_cut_offset() relies on it to find the
    // next record; len is only recorded.
    put32(b + 8, big, h->caplen);
    put32(b + 12, big, h->len);
    if (fwrite(b, 1, sizeof b, d->fp) != sizeof b)
        return -1;
    if (h->caplen > 0 && fwrite(bytes, 1, h->caplen, d->fp) != h->caplen)
        return -1;
    return 0;
}

int mpcap_flush(mpcap_dumper* d) noexcept {
    return d != nullptr && d->fp != nullptr ? fflush(d->fp) : -1;
}

// ---- the size limit ----

int64_t mpcap_cut_offset(const uint8_t* buf, size_t size, int big_endian, int64_t want) noexcept {
    if (buf == nullptr || size < static_cast<size_t>(MPCAP_HDR_SIZE))
        return -1;
    const bool big = big_endian != 0;
    // Walks the records from the file header to the first boundary at or after want. With three
    // packets of caplen 100, boundaries lie at 24, 140, 256 and 372, so want 200 gives 256 and the
    // first two packets go.
    uint64_t off = MPCAP_HDR_SIZE;
    while (static_cast<int64_t>(off) < want) {
        if (off == size)
            return static_cast<int64_t>(off);  // every packet goes
        if (size - off < static_cast<uint64_t>(MPCAP_PKT_HDR_SIZE))
            return -1;
        const uint32_t caplen = get32(buf + off + 8, big);
        if (size - off - MPCAP_PKT_HDR_SIZE < caplen)
            return -1;
        off += MPCAP_PKT_HDR_SIZE + static_cast<uint64_t>(caplen);
    }
    return static_cast<int64_t>(off);
}

int pcap_dump_set_fsize(mpcap_dumper* d, int64_t limit) noexcept {
    if (d == nullptr || d->fp == nullptr)
        return -1;
    if (fseeko(d->fp, 0, SEEK_END) != 0 || ftello(d->fp) < 0) {
        MPCAP_LOG(LOG2_ERR | LOG2_F_ERRNO, "ftell error: ");
        return -1;
    }
    const int64_t size = ftello(d->fp);
    if (size < limit)
        return 0;
    // The data is read back by path, not through this stream, so buffered packets must reach the
    // file first.
    fflush(d->fp);
    std::string data;
    if (log_tail_read(d->path, size, data) != 0 || static_cast<int64_t>(data.size()) != size)
        return -1;  // grows until the next attempt
    const auto* buf = reinterpret_cast<const uint8_t*>(data.data());
    // Cuts at the first packet boundary at or after half the limit: a file of 1000 bytes with
    // limit 1000 keeps its header and at most its last 500 bytes, which leaves room before the
    // next rewrite.
    const int64_t off = mpcap_cut_offset(buf, data.size(), mpcap_big_endian(d->hdr), limit / 2);
    if (off < 0) {
        MPCAP_LOG(LOG2_ERR, "file error offset=%d fsize=%d\n", static_cast<int>(limit / 2),
                  static_cast<int>(size));
        return -1;
    }
    std::string kept = data.substr(0, MPCAP_HDR_SIZE);
    kept.append(data, static_cast<size_t>(off), std::string::npos);
    if (log_file_replace(d->path, kept, 0644) != 0) {
        MPCAP_LOG(LOG2_ERR | LOG2_F_ERRNO, "rewrite %s error: ", d->path);
        return -1;  // the old capture stays whole and open
    }
    FILE* fp = os_fopen(d->path, "ab+");
    if (fp == nullptr) {
        // Logged before fclose(), which may change errno.
        MPCAP_LOG(LOG2_ERR | LOG2_F_ERRNO, "fopen error: ");
        fclose(d->fp);
        d->fp = nullptr;  // further packets are dropped
        return -1;
    }
    fclose(d->fp);
    d->fp = fp;
    fseeko(d->fp, 0, SEEK_END);
    return 0;
}

// ---- closing ----

int mpcap_close(mpcap_dumper* d) noexcept {
    if (d == nullptr)
        return 0;
    // The dumper is freed even when fclose() fails, for instance because buffered packets could
    // not be written; the result only reports that.
    const int rc = d->fp != nullptr ? fclose(d->fp) : 0;
    os_free(d->path);
    os_free(d);
    return rc;
}

int mpcap_pipe_reset(mpcap_dumper*) noexcept {
    return -1;
}

int mpcap_pipe_flush(mpcap_dumper*) noexcept {
    return -1;
}

void mpcap_set_quiet(bool quiet) noexcept {
    // Affects the calling thread only, so it has to be set and cleared on the thread that runs the
    // record step.
    t_quiet = quiet;
}

// Not to be kept across pcap_dump_set_fsize(), which may replace the stream.
int mpcap_fd(const mpcap_dumper* d) noexcept {
    return d != nullptr && d->fp != nullptr ? fileno(d->fp) : -1;
}
