// Logging and check macros of the sector cipher: its messages carry the tag "tag", the
// caller's source file, line and function.
#pragma once

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"

#define CRYPT_TAG "tag"

#define CRYPT_LOG(flags, ...) LOG2_AT(CRYPT_TAG, (flags), __VA_ARGS__)
#define CRYPT_ERR(...) CRYPT_LOG(LOG2_ERR, __VA_ARGS__)
#define CRYPT_DBG(...) CRYPT_LOG(LOG2_DBG, __VA_ARGS__)

// Non-fatal check: true when cond holds; else logs "expr[<text>]: assert failed" and
// gives false.
#define CRYPT_CHECK(cond, text) PL_CHECK_TAG(CRYPT_TAG, cond, text)
