// pcap captures of typed records: each record is one packet of a user link type (record
// type + 146), stamped with the record's own time, holding the record from its pid field
// on (the first 12 bytes, sec and usec, become the packet header's time stamp). The file's
// byte order is the record type's.
//
// bsvf_log_file_init() makes ".pcap" log files (liblog/file) write the log records of the
// record step (libbsv/bsv_log.h) this way, bounded by the log file's size limit.
#pragma once

#include <cstdint>

struct mpcap_hdr;
struct mpcap_dumper;
struct bsv_value;

inline constexpr int BSVF_DLT_BASE = 146;
inline constexpr int BSVF_RECORD_SKIP = 12;  // sec and usec

// Capture object.
struct bsvf_pcap {
    mpcap_hdr* hdr;
    mpcap_dumper* dumper;
    bsv_value* layout;  // of the record type
};

// Record types 1..15 to link types 147..161; -1 ("type=%d error\n") otherwise.
int bsvf_type_2_dlt(int type) noexcept;

bsvf_pcap* bsvf_pcap_create_imp(const char* path, int append, int type) noexcept;
bsvf_pcap* bsvf_pcap_create(const char* path, int type) noexcept;
bsvf_pcap* bsvf_pcap_append(const char* path, int type) noexcept;
// One record as one packet: 0, or -1 (refused or not written whole). A length of 0 writes
// an empty packet; lengths 1..12 are refused.
int bsvf_pcap_write(bsvf_pcap* p, const uint8_t* rec, int len) noexcept;
int bsvf_pcap_set_fsize(bsvf_pcap* p, int64_t limit) noexcept;
int bsvf_pcap_flush(bsvf_pcap* p) noexcept;
int bsvf_pcap_pipe_reset(bsvf_pcap* p) noexcept;
int bsvf_pcap_pipe_flush(bsvf_pcap* p) noexcept;
int bsvf_pcap_free(bsvf_pcap* p) noexcept;  // 0

// Installs the pcap writer into the log file (log_file_set_pcap_ops) and the record step
// into the log call (log_bsv_output_init). 0.
int bsvf_log_file_init() noexcept;
