// The one load of a library used on first use, and the lookup of its calls.
#include "libpal/os/os_lib.h"

#include <cstdio>
#include <cstring>

#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

void* os_lib_binder::find(const char* name) noexcept {
    void* p = handle_ != nullptr && name != nullptr ? os_dlsym(handle_, name) : nullptr;
    // Only the first name is kept, so the error text names the first call that was missing,
    // however many follow.
    if (p == nullptr && missing_ == nullptr)
        missing_ = name != nullptr ? name : "(null)";
    return p;
}

namespace {

void load_once(os_lib* lib) {
    void* h = os_dlopen2(lib->soname);
    if (h == nullptr) {
        const char* e = os_dlerror();
        snprintf(lib->why, sizeof lib->why, "cannot load %s: %s", lib->soname,
                 e != nullptr ? e : "not found");
        lib->state.store(-1);
        return;
    }
    os_lib_binder b(h);
    const bool all = lib->fill(b);
    // Both signs are checked, so a fill that ignores a failed bind is still caught by the name the
    // binder remembered.
    if (!all || b.missing() != nullptr) {
        snprintf(lib->why, sizeof lib->why, "cannot load %s: it has no %s", lib->soname,
                 b.missing() != nullptr ? b.missing() : "(unknown call)");
        lib->state.store(-1);  // the library stays mapped: its handle is not ours to close
        return;
    }
    // bind counts failed lookups too, so this finds a different mistake: a table of 12 slots with
    // only 11 listed in fill.
    if (b.bound() != lib->slots) {
        snprintf(lib->why, sizeof lib->why, "cannot load %s: %zu of its %zu calls are bound",
                 lib->soname, b.bound(), lib->slots);
        lib->state.store(-1);
        return;
    }
    // Stored last, after the table is filled: a thread that loads 1 with acquire order also sees
    // the slots.
    lib->state.store(1);
}

}  // namespace

int os_lib_load(os_lib* lib, char* why, size_t size) noexcept {
    if (lib == nullptr)
        return -1;
    // Once the outcome is known, call_once is skipped. Threads that arrive during the load wait in
    // it and then read the same outcome.
    if (lib->state.load(std::memory_order_acquire) == 0)
        std::call_once(lib->once, [lib] { load_once(lib); });
    if (lib->state.load(std::memory_order_acquire) == 1)
        return 0;
    if (why != nullptr && size > 0)
        str_safecopy_trunc(why, size, lib->why);
    return -1;
}
