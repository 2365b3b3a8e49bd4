// A library that cannot be found, for the tests of loading on first use: preloaded into
// vzdd, this dlopen refuses every name listed (blank-separated) in VZ_TEST_NO_LIB, as the
// loader refuses a library that is not installed, and passes every other on.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
    using dlopen_fn = void* (*)(const char*, int);
    static const auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    const char* names = getenv("VZ_TEST_NO_LIB");
    if (file != nullptr && names != nullptr) {
        const size_t n = strlen(file);
        for (const char* p = strstr(names, file); p != nullptr; p = strstr(p + 1, file)) {
            const bool starts = p == names || p[-1] == ' ';
            const bool ends = p[n] == '\0' || p[n] == ' ';
            if (starts && ends)
                return nullptr;  // dlerror() then has nothing of ours: the caller says "not found"
        }
    }
    return next != nullptr ? next(file, mode) : nullptr;
}
