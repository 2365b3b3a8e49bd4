// A small writer of classic pcap capture files (savefile format 2.4): the 24-byte global
// header, 16-byte packet headers and the packet bytes, all multi-byte fields in the byte
// order the header object names (written with the explicit byte-order helpers, whatever
// the host's order), and a size limit that keeps the newest packets.
//
//   global header: magic a1 b2 c3 d4 (big-endian file) or d4 c3 b2 a1, major 2, minor 4,
//                  time zone 0, accuracy 0, snapshot length, link type
//   packet header: seconds, microseconds, captured length, length on the wire
//
// The size limit rewrites the file with the packets from about half the limit on, through
// a temporary file renamed over it, so that a failure leaves the old capture whole. Every
// packet header is checked against the bytes read before it is stepped over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr int MPCAP_HDR_SIZE = 24;
inline constexpr int MPCAP_PKT_HDR_SIZE = 16;
inline constexpr int MPCAP_SNAPLEN = 0x10000;

// Header object.
struct mpcap_hdr {
    uint8_t magic[4];  // as written: a1 b2 c3 d4 big-endian, d4 c3 b2 a1 little-endian
    uint16_t major;    // 2
    uint16_t minor;    // 4
    int thiszone;      // 0
    int sigfigs;       // 0
    int snaplen;       //
    int linktype;      //
    int swap;          // 1 when the file's order differs from the host's
};

// One open capture.
struct mpcap_dumper {
    mpcap_hdr* hdr;
    int kind;           // 0 file (the only kind made)
    FILE* fp;           // null after a failed reopen: packets are dropped
    uint64_t pipe_in;   // counters of a pipe kind, unused
    uint64_t pipe_out;  //
    char* path;         // copy
};

struct mpcap_pkthdr {
    uint32_t sec;
    uint32_t usec;
    uint32_t caplen;
    uint32_t len;
};

mpcap_hdr* pcap_open_dead(int linktype, int snaplen, int big_endian) noexcept;
void mpcap_free_hdr(mpcap_hdr* hdr) noexcept;
int mpcap_big_endian(const mpcap_hdr* hdr) noexcept;  // 1 for a big-endian file
// The 24 header bytes as the file holds them.
void mpcap_hdr_bytes(const mpcap_hdr* hdr, uint8_t out[MPCAP_HDR_SIZE]) noexcept;

// A new file ("wb") with its header, or null.
mpcap_dumper* pcap_dump_open(mpcap_hdr* hdr, const char* path) noexcept;
// Appends to a file ("ab+"): an empty file gets the header; a file whose header is not
// this object's (other byte order or link type) is refused rather than mixed. Or null.
mpcap_dumper* mpcap_create_append(mpcap_hdr* hdr, const char* path) noexcept;
// One packet: 0, or -1 when not written whole (or the dumper has no file).
int mpcap_write(mpcap_dumper* d, const mpcap_pkthdr* h, const uint8_t* bytes) noexcept;
int mpcap_flush(mpcap_dumper* d) noexcept;  // fflush's result, -1 without a file
// Keeps the file below limit bytes (see the file comment). 0 when nothing was needed or
// the file was cut, -1 when it was left as it was.
int pcap_dump_set_fsize(mpcap_dumper* d, int64_t limit) noexcept;
int mpcap_close(mpcap_dumper* d) noexcept;       // fclose's result (0 without a file)
int mpcap_pipe_reset(mpcap_dumper* d) noexcept;  // -1: files have no pipe
int mpcap_pipe_flush(mpcap_dumper* d) noexcept;  // -1
int mpcap_fd(const mpcap_dumper* d) noexcept;    // descriptor, or -1
// For the calling thread: failures go to standard error instead of the log (for writers
// called from inside a log call).
void mpcap_set_quiet(bool quiet) noexcept;

// The cut of a capture held in buf[0..size): the offset of the first packet header at or
// after want (counting from the global header's end on, packet by packet, captured
// lengths in the given order). -1 when a packet header or its bytes pass the end of buf
// before want is reached, or when buf is shorter than the global header. An offset equal
// to size means no packet is kept.
int64_t mpcap_cut_offset(const uint8_t* buf, size_t size, int big_endian, int64_t want) noexcept;
