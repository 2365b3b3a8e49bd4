// Logging macros of the client configuration library: tag "vzcli" for the client file,
// "net" for the proxy lookup (it belongs to the connection stack's story in the log).
#pragma once

#include "liblog/log2.h"

#define VZCLI_TAG "vzcli"
#define VZCLI_LOG(flags, ...) LOG2_AT(VZCLI_TAG, (flags), __VA_ARGS__)
#define VZPROXY_LOG(flags, ...) LOG2_AT("net", (flags), __VA_ARGS__)
