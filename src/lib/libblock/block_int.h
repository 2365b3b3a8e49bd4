// What the block layer's own files share and nothing else includes: the hooks that
// higher layers filled, and the record's allocation.
#pragma once

#include "libblock/block.h"

// The installed hooks (null when no higher layer filled them).
const bd_cipher_ops* bd_cipher_hook() noexcept;
bd_volume_fn bd_volume_hook() noexcept;
bd_cache_name_fn bd_cache_name_hook() noexcept;
bd_image_name_fn bd_image_name_hook() noexcept;

// A zero-filled record with sector size 512; null when memory runs out.
bd_dev* bd_dev_alloc() noexcept;
// Frees the record's own parts and the record; the driver handle is not touched.
void bd_dev_free(bd_dev* dev) noexcept;
// The open-argument form of the default driver table (the file driver).
extern const bd_drv bdrv_file;
extern const bd_drv bdrv_mem;
