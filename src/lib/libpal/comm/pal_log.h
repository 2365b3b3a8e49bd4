// Logging and assertion macros of the platform library: tag "pal", the caller's
// source file, line and function.
#pragma once

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"

#define PAL_TAG "pal"

#define PAL_LOG(flags, ...) LOG2_AT(PAL_TAG, (flags), __VA_ARGS__)
#define PAL_CRIT(...) PAL_LOG(LOG2_CRIT, __VA_ARGS__)
#define PAL_ERR(...) PAL_LOG(LOG2_ERR, __VA_ARGS__)
#define PAL_WARN(...) PAL_LOG(LOG2_WARN, __VA_ARGS__)
#define PAL_NOTI(...) PAL_LOG(LOG2_NOTI, __VA_ARGS__)
#define PAL_INFO(...) PAL_LOG(LOG2_INFO, __VA_ARGS__)
#define PAL_DBG(...) PAL_LOG(LOG2_DBG, __VA_ARGS__)
#define PAL_VERB(...) PAL_LOG(LOG2_VERB, __VA_ARGS__)

// Non-fatal check: true when cond holds; else logs "expr[<text>]: assert failed",
// dumps the stack and gives false. Usage: if (!PAL_CHECK(buf != nullptr, "buf")) return -1;
#define PAL_CHECK(cond, text) PL_CHECK_TAG(PAL_TAG, cond, text)
// Fatal check: logs the same line and stops the process through pl_fatal().
#define PAL_CHECK_FATAL(cond, text) PL_CHECK_FATAL_TAG(PAL_TAG, cond, text)
