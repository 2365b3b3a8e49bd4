// The block driver of vzz images (type 4, "vzz"): reads decompress, writes compress and
// append, and the compressed-block slots move stored blocks unchanged once pack transport
// is agreed. The image library sits above the block layer, so the driver is registered
// from here at start-up: bdrv_vzz_register() replaces the block layer's placeholder.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_vzz;

// Starts the block layer when it has not been (bd_init), then registers the driver in
// the place of its placeholder. 0 or -1.
int bdrv_vzz_register() noexcept;
