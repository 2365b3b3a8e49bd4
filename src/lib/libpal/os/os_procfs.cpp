// Other processes seen through /proc: existence, lookup by program name, executable,
// command line, and the kill signal.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_sched.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_proc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

namespace {

// Turns a process number or program name into an answer by building a path under /proc and asking
// the kernel for that entry. The lookup by name walks the numeric directories and resolves their
// exe links with the same helper the single-process query uses. Nothing is cached between calls,
// so a result describes the moment of the read and the process may end right after it.
bool all_digits(const char* s) noexcept {
    if (*s == '\0')
        return false;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

// The link target of path into out (size bytes with the terminator). 0 or -1.
int read_link(const char* path, char* out, size_t size) noexcept {
    // readlink writes no terminator, so one byte is held back for the one added below.
    const ssize_t n = readlink(path, out, size - 1);
    if (n < 0) {
        out[0] = '\0';
        return -1;
    }
    out[n] = '\0';
    return 0;
}

}  // namespace

int32_t os_proc_getpid() noexcept {
    return os_getpid();
}

// A process that has ended but is not yet reaped keeps its directory and still counts as existing.
int os_proc_exists(uint32_t pid) noexcept {
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/", pid);
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

// No match gives an empty vector; null means a bad argument, or that the directory or the vector
// could not be had.
vector_u32* os_proc_find(const char* name) noexcept {
    if (!PAL_CHECK(name != nullptr, "name"))
        return nullptr;
    os_dir* dir = os_dir_open("/proc/");
    if (dir == nullptr)
        return nullptr;
    vector_u32* found = vector_u32_new(0);
    if (found == nullptr) {
        os_dir_close(dir);
        return nullptr;
    }
    while (const os_dir_entry* e = os_dir_read(dir)) {
        if (e->status.type != OS_FILE_TYPE_DIR || !all_digits(e->name))
            continue;
        char link[64], exe[PL_MAX_PATH];
        str_sprintf_s(link, sizeof link, "/proc/%s/exe", e->name);
        // The whole last component must match: /usr/bin/python3 is found by "python3", not by
        // "python". A link that cannot be read skips the process.
        if (read_link(link, exe, sizeof exe) == 0 && strcmp(path_basename(exe), name) == 0)
            vector_u32_push(found, str_ato32u(e->name));
    }
    os_dir_close(dir);
    return found;
}

int os_proc_exe(uint32_t pid, char* out) noexcept {
    if (!PAL_CHECK(out != nullptr, "out"))
        return -1;
    char link[64];
    str_sprintf_s(link, sizeof link, "/proc/%u/exe", pid);
    return read_link(link, out, PL_MAX_PATH);
}

int os_proc_cmdline(uint32_t pid, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return -1;
    out[0] = '\0';
    char path[64];
    str_sprintf_s(path, sizeof path, "/proc/%u/cmdline", pid);
    size_t got = 0;
    auto* text = static_cast<char*>(os_file_read_all(path, &got));
    if (text == nullptr)
        return -1;  // a kernel thread or a process that has gone
    // Arguments arrive with a zero byte after each: "ls\0-l\0" is 6 bytes, becomes "ls -l " here
    // and "ls -l" once the last byte is cut.
    for (size_t i = 0; i < got; i++) {
        if (text[i] == '\0')
            text[i] = ' ';
    }
    text[got - 1] = '\0';  // the last word's terminator ends the text
    const int r = str_safecopy(out, size, text) == 0 ? 0 : -1;
    os_free(text);
    return r;
}

// 1 means the signal was accepted, not that the process has already gone.
int os_proc_kill(uint32_t pid) noexcept {
    return kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 1 : 0;
}
