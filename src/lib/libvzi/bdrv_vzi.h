// The block layer's "vzi" driver: project files and "wcache" names opened through the
// plug-in adapter over vzi_open. Registering it also gives the write cache its source
// (block devices opened by name) and the block layer its default cache names.
#pragma once

#include <cstdint>

// Registers the driver (after bd_init); 0.
int bdrv_vzi_register() noexcept;
// 0 when the driver takes the name: a query with "wcache", or a local path ending ".vzi".
int bdrv_vzi_probe(const char* name, uint32_t flags, void* user) noexcept;
// 0 when the name's path part ends in ".vzi" (any case), else -1.
int bdrv_vzi_is_path(const char* name) noexcept;
