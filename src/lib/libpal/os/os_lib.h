// Libraries loaded on first use: a module that calls into a library only some runs need
// (libcurl for URLs, the image libraries) keeps the library's calls in a table of its
// own, each slot of the type the library's header declares, and fills the table through
// os_dlopen and os_dlsym before its first call. A start-up that needs none of them maps
// none of them; a missing library or call is an error of the open that needed it, with
// a text naming it, instead of a stop in the middle of a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

// Finds the calls of one library in its loaded image: bind() for each slot, then done()
// tells whether every one was found and, when all slots are listed, that none was left
// out (the table's size against the slots bound).
class os_lib_binder {
public:
    explicit os_lib_binder(void* handle) noexcept : handle_(handle) {}
    // Fills slot with the address of the named call; remembers the first name missing.
    template <typename F>
    bool bind(const char* name, F& slot) noexcept {
        slot = reinterpret_cast<F>(find(name));
        ++bound_;
        return slot != nullptr;
    }
    // The calls bound so far, and the first one the library does not have (or null).
    size_t bound() const noexcept {
        return bound_;
    }
    const char* missing() const noexcept {
        return missing_;
    }

private:
    void* find(const char* name) noexcept;
    void* handle_;
    size_t bound_ = 0;
    const char* missing_ = nullptr;
};

// One library: its file name, the module's fill call, and the outcome of the one load.
struct os_lib {
    constexpr os_lib(const char* name, bool (*fill_calls)(os_lib_binder& b), size_t count) noexcept
        : soname(name), fill(fill_calls), slots(count) {}
    const char* soname;  // the name the dynamic loader resolves ("libcurl.so.4")
    // Binds every slot of the module's table; false when one is missing.
    bool (*fill)(os_lib_binder& b);
    size_t slots;  // the slots the table holds: fill must bind each one
    std::once_flag once{};
    std::atomic<int> state{0};  // 0 not tried, 1 loaded, -1 failed
    char why[256]{};            // the reason of a failed load, for every later open
};

// Loads lib once (later calls give the first outcome). 0 when the library and every
// call were found; -1 with why holding "cannot load <soname>: <reason>" otherwise.
int os_lib_load(os_lib* lib, char* why, size_t size) noexcept;
