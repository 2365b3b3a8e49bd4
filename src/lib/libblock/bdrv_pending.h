// Placeholder tables of the drivers that this build does not hold yet: each has its
// driver's type, name and probe and no other slot, so a name that needs it is chosen
// as it will be and then refused with the not-supported code naming the driver.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_pending_vzsd;
extern const bd_drv bdrv_pending_vzz;
extern const bd_drv bdrv_pending_vzi;
extern const bd_drv bdrv_pending_curl;
extern const bd_drv bdrv_pending_vdi;
extern const bd_drv bdrv_pending_smif;
extern const bd_drv bdrv_pending_vmdk2;
extern const bd_drv bdrv_pending_aff4;

// Probe helpers shared with the drivers that replace the placeholders.
// True when the name is local (no scheme, or the scheme "file") and its path ends in
// suffix (any case).
bool bd_local_path_ends(const char* name, const char* suffix) noexcept;
// True when the name begins with prefix (any case).
bool bd_name_starts(const char* name, const char* prefix) noexcept;
