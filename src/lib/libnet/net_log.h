// Logging and check macros of the connection stack: tag "net".
#pragma once

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"

#define NET_TAG "net"
#define NET_LOG(flags, ...) LOG2_AT(NET_TAG, (flags), __VA_ARGS__)
#define NET_CHECK_FATAL(cond, text) PL_CHECK_FATAL_TAG(NET_TAG, cond, text)
