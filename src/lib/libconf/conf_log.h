// Logging macro of the configuration library: tag "conf", the caller's source place.
#pragma once

#include "liblog/log2.h"

#define CONF_TAG "conf"
#define CONF_LOG(flags, ...) LOG2_AT(CONF_TAG, (flags), __VA_ARGS__)
