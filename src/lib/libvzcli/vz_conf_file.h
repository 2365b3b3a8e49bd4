// Shared by the client and proxy configuration: the configuration object as an owning
// handle, and the file modes of configuration files that hold passwords.
#pragma once

#include <memory>

#include "libconf/conf.h"

struct conf_closer {
    void operator()(conf* c) const noexcept {
        conf_free(c);
    }
};
using conf_handle = std::unique_ptr<conf, conf_closer>;

// Narrows a file that now holds a password to its owner (group and other bits cleared);
// a failure is logged, and the first time in a process a file is written with a password
// the console says so (the file, and that it is owner-only), at its default level. 0 or -1.
int vz_conf_restrict_mode(const char* path) noexcept;
// True the first time this process asks for this path (only a digest of the path is kept):
// a warning about a file that stores a secret is said once per run.
bool vz_conf_first_secret_warning(const char* path) noexcept;
// Logs a warning naming the file when others than its owner may read it.
void vz_conf_warn_if_shared(const char* path) noexcept;
