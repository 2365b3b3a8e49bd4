// Logging macro of the login routines: tag "pwd".
#pragma once

#include "liblog/log2.h"

#define PWD_TAG "pwd"
#define PWD_LOG(flags, ...) LOG2_AT(PWD_TAG, (flags), __VA_ARGS__)
