// Diff and sync modes of the copy engine.
//
// Both modes walk input and output side by side, one step of ibs bytes at a time, and
// do the heavy work on the pool "dd_thread_pool": the two sides are hashed (diff_hash,
// sync) or read (diff_bin) at the same time by two pool tasks. Where the digests of a
// step differ, the per-block digest lists locate the differing blocks; diff compares or
// records them, sync copies them. A step whose per-block lists cannot be had (a set
// without per-block digests) is compared byte by byte (diff) or copied whole (sync):
// no verdict is given without evidence. After a step whose digests differed the
// output's running hash state takes the input's, so the next step is judged on its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct dd_ctx;
struct dd_options;
struct dd_diff_state;

// Result code of a step whose per-block lists are missing or do not match.
inline constexpr int DD_DIFF_NO_LIST = -100;
// Verdicts of the report (and exit statuses 5 and 6).
inline constexpr int DD_DIFF_NOT_SAME = -5;
inline constexpr int DD_DIFF_UNEQUAL = -6;

// dd_work: the state of the mode, the block sizes, both sides, the pool. 0 or 1.
int dd_diff_setup(dd_ctx* ctx, const dd_options* opts) noexcept;
// The plan lines of the mode (standard error) and its network log line.
void dd_diff_plan(dd_ctx* ctx) noexcept;
void dd_diff_print_ctx(dd_ctx* ctx) noexcept;
// Every pass, once both sides are open: batched transfers, the hash choice, hash start
// on both sides. 0 or a result code.
int dd_diff_open(dd_ctx* ctx) noexcept;
// A failed open of the sync output (text err, code). Sync never creates its output, so
// that a mistyped device name cannot become a new file: a missing one is refused with a
// line naming it (-2, exit status 2); any other failure prints the open error (-1).
int dd_diff_open_out_failed(dd_ctx* ctx, int32_t code, const char* err) noexcept;
// First pass, after the type lines: unequal sizes are noted and both cut to the smaller.
void dd_diff_cut_sizes(dd_ctx* ctx) noexcept;
// One step: the bytes it covered (> 0), 0 when nothing is left, or a result code.
int64_t diff_sync(dd_ctx* ctx) noexcept;
// The verdict of a finished run: 0 same, -5 different, -6 unequal length.
int dd_diff_verdict(dd_ctx* ctx) noexcept;
// Summary lines of the mode. true when the mode printed its own closing line (sync).
bool dd_diff_report(dd_ctx* ctx, int result, bool final, const char* bad, const char* dur,
                    const char* speed) noexcept;
// The diff report: the verdict, or -8 when a stop was requested. The final report goes to
// standard output, a snapshot of a running diff (final false) to standard error; complete
// tells that the run compared everything (only then can it say the sides are the same).
int dd_diff_print(dd_ctx* ctx, bool final, bool complete) noexcept;
// The progress line's tail: " diff_count=N (text)" in diff_hash, " sync_bytes=N (text)"
// in sync, else "".
void dd_diff_progress_tail(dd_ctx* ctx, char* out, size_t size) noexcept;
void dd_diff_free(dd_ctx* ctx) noexcept;
