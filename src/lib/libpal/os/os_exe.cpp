// Executable path, command-line text and the dynamic loader.
#include "libpal/os/os_exe.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// The first word of /proc/self/cmdline (the path the program was started by) into buf;
// false when the file cannot be read or is empty.
bool started_path(char* buf, size_t size) noexcept {
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    while (got < size - 1) {
        const ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = '\0';  // the first word ends at its NUL
    return buf[0] != '\0';
}

}  // namespace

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
    char started[PL_MAX_PATH];
    if (!started_path(started, sizeof started)) {
        PAL_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_cat /proc/self/cmdline error: ");
        return -1;
    }
    return os_exe_name_from_started(started, out, size);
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
    return chdir(dir) == 0 ? 0 : -1;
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
    return dlopen(name, RTLD_LAZY);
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
