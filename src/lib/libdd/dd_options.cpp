/*
 * Gives an option record its defaults and releases the four heap strings it owns.
 */
#include "libdd/dd_options.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

void dd_opts_default(dd_options* opts) noexcept {
    // Overwrites the owned pointers without freeing them, so a filled record needs dd_opts_free
    // first.
    memset(opts, 0, sizeof(*opts));
    opts->mode = DD_MODE_COPY;
    opts->flags = DD_DEFAULT_FLAGS;
    opts->ibs = DD_DEFAULT_BS;
    opts->obs = DD_DEFAULT_BS;
    opts->retry_mode = 1;
    opts->retry_delay_seconds = 5;
    opts->retry_timeout_minutes = 1;
    opts->disable_os_hibernate = 1;
}

void dd_opts_free(dd_options* opts) noexcept {
    for (char** p : {&opts->if_, &opts->of, &opts->proxy, &opts->proxy_url}) {
        // free ignores null, so unset texts and a repeated call are fine.
        free(*p);
        *p = nullptr;
    }
}
