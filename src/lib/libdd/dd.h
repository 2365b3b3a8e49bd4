// The copy engine: one job described by dd_options, run on a work thread of its own.
//
//   libdd_init();
//   dd_ctx* ctx = dd_open();
//   int rc = dd_work(ctx, &opts);         // 0: the thread runs; 1: set-up failed
//   if (rc == 0) rc = dd_wait_stop(ctx);  // minus the thread's result (0, 1..9)
//   dd_close(ctx);
//   libdd_fini();
#pragma once

#include <cstdint>

#include "libdd/dd_options.h"

struct dd_ctx;

// Results of a pass and of the run; the command exits with minus the code.
enum dd_result : int32_t {
    DD_OK = 0,
    DD_ERR_FATAL = -1,
    DD_ERR_OPEN = -2,
    DD_ERR_IO = -3,
    DD_ERR_WRITE = -4,
    DD_ERR_NODATA = -7,
    DD_ERR_STOP = -8,
    DD_ERR_FILLED = -9,  // copied to the end; unreadable blocks were filled with zeros
};

// Starts the block layer once per process (later calls do nothing): 0 or its error.
int libdd_init() noexcept;
// Shuts it down after the last context is closed.
int libdd_fini() noexcept;

dd_ctx* dd_open() noexcept;
int dd_work(dd_ctx* ctx, const dd_options* opts) noexcept;
int dd_wait_stop(dd_ctx* ctx) noexcept;
int dd_close(dd_ctx* ctx) noexcept;
// Sets the cancel records and the stop flag; only flag stores, safe in a signal handler.
// A null context is ignored.
void dd_request_stop(dd_ctx* ctx) noexcept;
int dd_is_running(dd_ctx* ctx) noexcept;
int dd_is_stopped(dd_ctx* ctx) noexcept;
// Prints the summary of the run so far (result 0: as asked by SIGUSR1) on standard error:
// interim digests and diff counts with what they cover; nothing before dd_work has
// prepared the run. Safe from another thread at any time between dd_open and dd_close (a
// snapshot; the status digests are finished from copies), not from a signal handler.
void dd_print_summary(dd_ctx* ctx, int result) noexcept;
