// The block layer's "vmdk2" driver: VMDK stream output through the plug-in adapter.
#pragma once

#include <cstdint>

// Registers the driver (after bd_init); 0.
int bdrv_vmdk2_register() noexcept;
// 0 only for writing to a local path ending ".vmdk".
int bdrv_vmdk2_probe(const char* name, uint32_t flags, void* user) noexcept;
