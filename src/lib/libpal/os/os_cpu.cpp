// Processor count and description, each worked out once per process.
#include "libpal/os/os_cpu.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"

namespace {

int count_now() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 1;
}

// The whole of a /proc file as a new text (sbuf_detach), or NULL. (/proc files report no
// size, so they are read to their end.)
char* read_proc_text(const char* path) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    sbuf* sb = sbuf_new();
    char chunk[4096];
    for (ssize_t n; sb != nullptr;) {
        n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || sbuf_append_len(sb, chunk, static_cast<size_t>(n)) != 0)
            break;
    }
    close(fd);
    return sbuf_detach(sb);
}

struct cpu_name {
    char text[256];
    cpu_name() noexcept {
        char* info = read_proc_text("/proc/cpuinfo");
        os_cpu_name_from(info, os_cpu_count(), text, sizeof text);
        os_free(info);
    }
};

}  // namespace

int os_cpu_count() noexcept {
    static const int count = count_now();
    return count;
}

char* os_cpu_name_from(const char* cpuinfo, int count, char* out, size_t size) noexcept {
    if (!PAL_CHECK(out != nullptr && size > 0, "out && size"))
        return out;
    out[0] = '\0';
    char model[256];
    if (cpuinfo != nullptr &&
        str_kv_find(cpuinfo, "\n", ':', "model name", model, sizeof model) == 0 && model[0] != '\0')
        str_sprintf_s(out, size, "%s [%u Core]", model, static_cast<unsigned>(count));
    if (out[0] == '\0')
        str_sprintf_s(out, size, "unkown cpu [%u Core]", static_cast<unsigned>(count));
    return out;
}

const char* os_cpu_name() noexcept {
    static const cpu_name name;  // worked out by the first caller, once
    return name.text;
}

const char* os_cpu_name2() noexcept {
    return os_cpu_name();
}
