// The remote disk driver (type 2, "vzsd"): a disk or file served by the remote disk
// server, named by a vzp:// or vzps:// URL (any case). One session and one remote file
// per device, from open to close. Transfers go through the client's split reads and
// writes (with the read restart), the packed forms pass compressed blocks through, and
// the block layer's remote codes (hashing, counting, fill writes, chained transfers)
// are meant for the server.
//
// The session writes every outcome into the device's error record, so a failed open
// keeps its reason there.
#pragma once

#include "libblock/block.h"

extern const bd_drv bdrv_vzsd;

// Starts the client library (vzsd_cli_init) and the block layer when needed, then
// registers the driver in the place of its placeholder. 0 or -1.
int bdrv_vzsd_register() noexcept;
// The client library's shut-down, for after bd_fini.
void bdrv_vzsd_fini() noexcept;
