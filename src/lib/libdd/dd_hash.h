// Hash and byte-count modes of the copy engine: the request records handed to the block
// layer, and the steps of a run that belong to the two modes.
//
// A run reads the input only; each step asks the block layer to hash or count one range
// of bs_count blocks (locally, or on the remote-disk server) and keeps the resumable
// text it returns, so a pass that opens the input again goes on where the last good step
// ended. The end of a hash pass collects the final digests; the summary prints them (to
// standard output) or the byte distribution (to standard error).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libblock/block.h"

struct dd_ctx;
struct dd_options;

// Room the block layer may fill with the state text after each step.
inline constexpr uint32_t DD_HASH_TEXT_MAX = 8192;
inline constexpr uint32_t DD_COUNT_TEXT_MAX = 4096;
// The file-reputation service whose report page the SHA-256 link line names.
#define DD_REPUTATION_HOST "www.virustotal.com"

struct dd_hash_req {
    bd_hash_req req;  // handed to bd_hash_init unchanged
    int32_t bs_count;
    uint8_t md5[16];  // final digests, filled by dd_hash_finish
    uint8_t pmd5[16];
    uint8_t sha1[20];
    uint8_t psha1[20];
    uint8_t sha256[32];
    uint8_t psha256[32];
    uint8_t sm3[32];
    uint8_t psm3[32];
    uint8_t xxh3[16];
    uint8_t pxxh3[16];
    uint8_t sha512[64];
    uint8_t psha512[64];
    // Engine state past the record proper.
    char step_text[BD_HASH_STATE_SIZE];  // what a step returns, kept only on success
    uint8_t ended;                       // a short range ended the data
    uint8_t done;                        // the digests of a complete run are in place
};

struct dd_count_req {
    bd_count_req req;  // handed to bd_count_init unchanged
    int32_t bs_count;
    char step_text[BD_COUNT_STATE_SIZE];  // what a step returns, kept only on success
    uint8_t ended;                        // a short range ended the data
};

// dd_work: the record of the mode, ibs and obs as requested ibs x bs_count, the input
// side. 0, or 1 when the block would not fit 32 bits or memory runs out.
int dd_hash_setup(dd_ctx* ctx, const dd_options* opts) noexcept;
// The plan lines of the mode (standard error) and its network log line.
void dd_hash_plan(dd_ctx* ctx) noexcept;
// The mode's settings for the debug log of a pass.
void dd_hash_print_ctx(dd_ctx* ctx) noexcept;
// After the input opened: starts hashing or counting on it with the record. 0 or -1.
int dd_hash_open_in(dd_ctx* ctx) noexcept;
// One step over [input offset, + len): the bytes covered (less than len when the data
// ended inside it), 0 at the end of the data, or a result code.
int64_t dd_hash_step(dd_ctx* ctx, uint32_t len) noexcept;
// End of a hash pass that ended with result: the final digests of the selected modes
// into the record (only a result of 0 lets the summary print them).
void dd_hash_finish(dd_ctx* ctx, int result) noexcept;
// Summary: the digest lines of a finished hash run (result 0), the byte distribution of a
// count run (any result). final is false for a summary asked while the run goes on.
void dd_hash_report(dd_ctx* ctx, int result, bool final) noexcept;
// The digest lines, in their fixed order, and the SHA-256 link line.
void dd_hash_print(dd_ctx* ctx) noexcept;
void dd_hash_free(dd_ctx* ctx) noexcept;
