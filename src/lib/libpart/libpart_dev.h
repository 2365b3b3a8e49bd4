// The table reader over a device that is already open: what libpart_get does between
// its open and its close. The fuzz target feeds it a memory disk.
#pragma once

#include "libblock/block.h"
#include "libpart/libpart.h"

// Same results as libpart_get; the device stays open.
int libpart_get_dev(bd_dev* dev, libpart_info* info, char* errbuf) noexcept;
