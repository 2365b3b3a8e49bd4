// The AFF4 driver (type 9, "aff4"): reads AFF4 images through an AFF4 reader library
// outside this system, loaded at the first open by its bare name through the system's
// library search, once per process. Read-only.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_aff4;

// The file name of the reader library.
inline constexpr const char* AFF4_LIB_NAME = "libaff4.dll";

// Starts the block layer when it has not been and registers the driver in the place of
// the block layer's placeholder. 0 or -1.
int bdrv_aff4_register() noexcept;
