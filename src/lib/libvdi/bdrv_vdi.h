// The block driver of VDI images (type 6, "vdi"): read-only, over the VDI reader. The
// reader sits above the block layer, so the driver is registered from here at start-up:
// bdrv_vdi_register() replaces the block layer's placeholder of the same name.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_vdi;

// Starts the block layer when it has not been (bd_init), then registers the driver in
// the place of its placeholder. 0 or -1.
int bdrv_vdi_register() noexcept;
