// Logging of the block layer and its drivers: tag "block2", the caller's source place.
#pragma once

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"

#define BLK_TAG "block2"

#define BLK_LOG(flags, ...) LOG2_AT(BLK_TAG, (flags), __VA_ARGS__)
#define BLK_ERR(...) BLK_LOG(LOG2_ERR, __VA_ARGS__)
#define BLK_WARN(...) BLK_LOG(LOG2_WARN, __VA_ARGS__)
#define BLK_DBG(...) BLK_LOG(LOG2_DBG, __VA_ARGS__)
#define BLK_VERB(...) BLK_LOG(LOG2_VERB, __VA_ARGS__)
// Non-fatal check: true when cond holds; else logs "expr[<text>]: assert failed".
#define BLK_CHECK(cond, text) PL_CHECK_TAG(BLK_TAG, cond, text)
