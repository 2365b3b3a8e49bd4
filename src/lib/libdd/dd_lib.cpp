// One-time start and shut-down of what the copy engine runs on: the block layer with its
// built-in drivers.
#include <atomic>
#include <mutex>

#include "libdd/dd_int.h"

namespace {
std::mutex g_lib_mu;
bool g_lib_started = false;
}  // namespace

int libdd_init() noexcept {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    if (g_lib_started)
        return 0;
    const int r = bd_init();
    if (r == 0)
        g_lib_started = true;
    return r;
}

int libdd_fini() noexcept {
    std::lock_guard<std::mutex> lock(g_lib_mu);
    if (!g_lib_started)
        return 0;
    g_lib_started = false;
    return bd_fini();
}
