// pcap captures of typed records (see bsvf.h).
//
// Map: link types; the capture object; packets; the pcap log file's writer.
#include "libbsvf/bsvf.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "libbsv/bsv_channel.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_value.h"
#include "libbsv/net/bsv_net.h"
#include "liblog/file/log_file.h"
#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/mpcap/mpcap.h"

namespace {

#define BSVF_LOG(level, ...) LOG2_AT("bsvf", level, __VA_ARGS__)

}  // namespace

int bsvf_type_2_dlt(int type) noexcept {
    if (type >= 1 && type <= 15)
        return type + BSVF_DLT_BASE;
    BSVF_LOG(LOG2_ERR, "type=%d error\n", type);
    return -1;
}

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type) noexcept {
    const int dlt = bsvf_type_2_dlt(type);
    if (dlt < 0)
        return nullptr;
    auto* p = static_cast<bsvf_pcap*>(os_calloc(1, sizeof(bsvf_pcap)));
    if (p == nullptr)
        return nullptr;
    p->layout = bsv_type_open_value(type);
    if (p->layout == nullptr) {
        BSVF_LOG(LOG2_DBG, "bsv_value_init_form_type failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    p->hdr = pcap_open_dead(dlt, MPCAP_SNAPLEN, bsv_type_get_os_endian(type));
    if (p->hdr == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_open_dead failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    p->dumper = append != 0 ? mpcap_create_append(p->hdr, path) : pcap_dump_open(p->hdr, path);
    if (p->dumper == nullptr) {
        BSVF_LOG(LOG2_DBG, "pcap_dump_open failed.\n");
        bsvf_pcap_free(p);
        return nullptr;
    }
    return p;
}

bsvf_pcap* bsvf_pcap_create(const char* path, int type) noexcept {
    return bsvf_pcap_create_imp(path, 0, type);
}

bsvf_pcap* bsvf_pcap_append(const char* path, int type) noexcept {
    return bsvf_pcap_create_imp(path, 1, type);
}

int bsvf_pcap_write(bsvf_pcap* p, const uint8_t* rec, int len) noexcept {
    if (p == nullptr)
        return -1;
    mpcap_pkthdr h{};
    if (len == 0)
        return mpcap_write(p->dumper, &h, nullptr);
    if (rec == nullptr || len <= BSVF_RECORD_SKIP) {
        BSVF_LOG(LOG2_ERR, "expr[%s]: assert failed\n", "len > 12");
        pl_dump_stack();
        return -1;
    }
    h.sec = static_cast<uint32_t>(bsv_value_get_u64(p->layout, rec, len, 0));
    h.usec = bsv_value_get_u32(p->layout, rec, len, 1);
    h.caplen = static_cast<uint32_t>(len - BSVF_RECORD_SKIP);
    h.len = h.caplen;
    return mpcap_write(p->dumper, &h, rec + BSVF_RECORD_SKIP);
}

int bsvf_pcap_set_fsize(bsvf_pcap* p, int64_t limit) noexcept {
    return p != nullptr ? pcap_dump_set_fsize(p->dumper, limit) : -1;
}

int bsvf_pcap_flush(bsvf_pcap* p) noexcept {
    return p != nullptr ? mpcap_flush(p->dumper) : -1;
}

int bsvf_pcap_pipe_reset(bsvf_pcap* p) noexcept {
    return p != nullptr ? mpcap_pipe_reset(p->dumper) : -1;
}

int bsvf_pcap_pipe_flush(bsvf_pcap* p) noexcept {
    return p != nullptr ? mpcap_pipe_flush(p->dumper) : -1;
}

int bsvf_pcap_free(bsvf_pcap* p) noexcept {
    if (p == nullptr)
        return 0;
    if (p->layout != nullptr)
        bsv_value_exit(p->layout);
    mpcap_close(p->dumper);
    mpcap_free_hdr(p->hdr);
    os_free(p);
    return 0;
}

// ---- the pcap log file ----

namespace {

// The writer of one pcap log file: the capture and the log file whose limit bounds it.
struct log_pcap {
    bsvf_pcap* cap;
    const log_file* lf;
    bool failing;  // the last write failed (reported once per run of failures)
};

// The record callback: one packet per record, then the size limit and a flush. It runs
// inside a log call, where a log line of its own would be dropped: failures go to
// standard error.
void record_cb(int, const uint8_t* rec, int len, void* user) {
    auto* w = static_cast<log_pcap*>(user);
    const bool ok = bsvf_pcap_write(w->cap, rec, len) == 0 && bsvf_pcap_flush(w->cap) == 0;
    if (!ok && !w->failing)
        fprintf(stderr, "pcap log file: write failed, records are lost\n");
    w->failing = !ok;
    if (ok) {
        mpcap_set_quiet(true);
        bsvf_pcap_set_fsize(w->cap, w->lf->size_limit);
        mpcap_set_quiet(false);
    }
}

void* ops_open(log_file* lf, const char* path, int append) {
    const int type = bsv_reg_log_type();
    if (type < 0)
        return nullptr;
    auto* w = new (std::nothrow) log_pcap{};
    if (w == nullptr)
        return nullptr;
    w->cap = append != 0 ? bsvf_pcap_append(path, type) : bsvf_pcap_create(path, type);
    if (w->cap == nullptr) {
        delete w;
        return nullptr;
    }
    w->lf = lf;
    bsv_set_record_cb(record_cb, w);
    return w;
}

void ops_close(void* writer) {
    auto* w = static_cast<log_pcap*>(writer);
    if (w == nullptr)
        return;
    bsv_clear_record_cb(record_cb, w);  // waits for a write in progress
    bsvf_pcap_free(w->cap);
    delete w;
}

int ops_fd(void* writer) {
    const auto* w = static_cast<const log_pcap*>(writer);
    return w != nullptr ? mpcap_fd(w->cap->dumper) : -1;
}

const log_file_pcap_ops kOps{
    .open = ops_open,    // a writer, or null
    .close = ops_close,  //
    .fd = ops_fd,        //
};

}  // namespace

int bsvf_log_file_init() noexcept {
    log_bsv_output_init();  // the record step that feeds the capture
    log_file_set_pcap_ops(&kOps);
    return 0;
}
