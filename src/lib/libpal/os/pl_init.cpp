// The platform start-up and shutdown, in the order the rest of the system relies on:
// the stream layer comes after the OS share (its standard streams need the file kinds)
// and the platform information comes last, its ready flag telling the crash handler
// that the platform has started.
#include "libpal/os/pl_init.h"

#include <cstdlib>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/memory/memory.h"
#include "libpal/network/os_socket.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/pl_sysinfo.h"
#include "libpal/vfile/vzfile.h"

namespace {

// Set and read on the start-up and shut-down thread only.
unsigned char g_started = 0;

}  // namespace

int pl_init() noexcept {
    PAL_VERB("==>\n");
    if (g_started == 1)
        return 0;
    g_started = 1;
    const char* level = os_getenv("VZ_ENV_LOG_LEVEL");
    if (level != nullptr)
        log2_ioctl(nullptr, LOG2_CMD_SET_LEVEL_NAME, level, -1);
    os_init();
    if (os_socket_init_env() == 0)
        PAL_ERR("os_socket_init_env failed\n");
    mem_init();
    vzfile_init();
    pl_sysinfo_init();
    return 0;
}

int pl_exit() noexcept {
    if (g_started == 0)
        return 0;
    g_started = 0;
    os_exit();
    os_thread_name_exit();
    log2_exit(nullptr);
    vzfile_exit();
    return 0;
}

void pl_quit(int status) noexcept {
    pl_exit();
    exit(status);
}

int pl_started() noexcept {
    return g_started;
}
