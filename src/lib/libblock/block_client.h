// The block layer's calls into the client configuration: finding its directory at
// start-up, resolving saved-session names, and the time-out defaults of device names.
// One narrow seam, so that the rest of the layer does not depend on how the client
// configuration is kept.
#pragma once

#include <cstddef>

#include "libpal/comm/errp.h"

// Looks for the client configuration directory once; 0 or -1 (not an error for the
// block layer: names then resolve as they are and time-outs take their defaults).
int bd_client_find_dir() noexcept;
// Resolves a device name (saved sessions "///name/path") into out (size bytes): 0, or
// -1 with e filled.
int bd_client_resolve(const char* name, char* out, size_t size, errp* e) noexcept;
// Adds connect_timeout, read_timeout and write_timeout to the query of url
// (URL_TEXT_SIZE bytes) where absent, from the client configuration or the defaults.
int bd_client_timeouts(char* url) noexcept;
