// The image-library driver (type 8, "smif"): disk images read through libewf, libvmdk,
// libvhdi, libqcow and libsmraw, and EWF images written through libewf. It sits above
// the block layer, so it is registered from here at start-up in the place of the block
// layer's placeholder of the same name.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_smif;

// Starts the block layer when it has not been, sets the image libraries up once
// (libyal_smif_init) and registers the driver. 0 or -1.
int bdrv_smif_register() noexcept;
