// Executable path, command-line text and the dynamic loader.
#include "libpal/os/os_exe.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

int os_exe_name_from_started(const char* started, char* out, size_t size) noexcept {
    if (!PAL_CHECK(started != nullptr && out != nullptr && size > 0, "started && out"))
        return -1;
    if (started[0] == '/')
        return str_safecopy(out, size, started) == 0 ? 0 : -1;
    char full[PL_MAX_PATH];
    if (getcwd(full, sizeof full) == nullptr) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "getcwd error:");
        return -1;
    }
    if (strcat_printf(full, sizeof full, "/%s", started) < 0 || full[0] == '\0')
        return -1;  // too long: logged by the formatter
    char* cut = strrchr(full, '/');
    *cut = '\0';
    const char* file = cut + 1;
    char dir[PATH_MAX];
    if (realpath(full, dir) == nullptr) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "realpath [%s] error:", full);
        return -1;
    }
    if (str_safecopy(out, size, dir) != 0)
        return -1;
    return strcat_printf(out, size, "/%s", file) < 0 || out[0] == '\0' ? -1 : 0;
}

int os_exe_get_name(char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 1, "out && size"))
        return -1;
    const ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n > 0) {
        out[n] = '\0';
        return 0;
    }
    PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "readlink /proc/self/exe error: ");
    // The first word of the command line: the path the program was started by.
    char* started = os_cat("/proc/self/cmdline");
    if (started == nullptr) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    const int r = os_exe_name_from_started(started, out, size);
    os_free(started);
    return r;
}

int os_exe_get_dir(char* out, size_t size) noexcept {
    if (os_exe_get_name(out, size) != 0) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_exe_get_name error:");
        return -1;
    }
    char* slash = strrchr(out, '/');
    char* bslash = strrchr(out, '\\');
    char* last = bslash != nullptr && (slash == nullptr || bslash > slash) ? bslash : slash;
    if (last != nullptr)
        last[1] = '\0';
    return 0;
}

int os_chdir_exe_dir() noexcept {
    char dir[PL_MAX_PATH];
    if (os_exe_get_dir(dir, sizeof dir) != 0)
        return -1;
    return os_chdir(dir) == 0 ? 0 : -1;
}

char* os_args_to_cmdline(int argc, const char* const* argv, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return out;
    char line[PL_MAX_PATH];
    if (str_argv_join(argc, argv, line, sizeof line) != 0)
        line[0] = '\0';
    str_safecopy(out, size, line);
    return out;
}

void* os_dlopen(const char* name) noexcept {
    if (!PAL_CHECK(name != nullptr, "name"))
        return nullptr;
    if (strchr(name, '/') != nullptr && name[0] != '/') {
        errno = EINVAL;  // a relative path would load from the working directory
        return nullptr;
    }
    // Every call is bound at the load: a library (or one of its own dependencies) that
    // lacks a symbol fails here, where the open that needed it reports the library, and
    // not in the loader at its first call, in the middle of a run.
    return dlopen(name, RTLD_NOW);
}

void* os_dlopen2(const char* name) noexcept {
    PAL_VERB("dll=%s\n", name != nullptr ? name : "(null)");
    void* h = os_dlopen(name);
    if (h == nullptr)
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO, "os_dlopen %s error: ", name != nullptr ? name : "");
    return h;
}

void* os_dlsym(void* handle, const char* name) noexcept {
    if (!PAL_CHECK(handle != nullptr && name != nullptr, "h && name"))
        return nullptr;
    return dlsym(handle, name);
}

void os_dlclose(void* handle) noexcept {
    if (!PAL_CHECK(handle != nullptr, "h"))
        return;
    dlerror();  // drop an error left from earlier calls
    dlclose(handle);
    PAL_CHECK_FATAL(dlerror() == nullptr, "!dlerror()");
}

const char* os_dlerror() noexcept {
    return dlerror();
}
