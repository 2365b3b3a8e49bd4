// The registry of image-library back ends: eight slots, filled once at start-up.
#include "libimg/libyal_backend.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "libblock/block.h"
#include "libblock/block_log.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

namespace {

std::array<std::atomic<const libyal_backend*>, 8> g_slots{};

// The pattern list with ';' turned into '|', the separator of the glob-list matcher.
void bar_list(const char* patterns, char* out, size_t size) {
    str_safecopy_trunc(out, size, patterns);
    for (char* p = out; *p != '\0'; ++p) {
        if (*p == ';')
            *p = '|';
    }
}

}  // namespace

int libyal_backend_register(const libyal_backend* be) noexcept {
    for (auto& slot : g_slots) {
        const libyal_backend* empty = nullptr;
        if (slot.compare_exchange_strong(empty, be))
            return 0;
    }
    return -1;
}

namespace {

// The block layer's question whether a local name is an image (its placeholder driver
// asks it): the back ends' patterns are the one list of image names.
int is_image_name(const char* path) {
    return libyal_backend_find(path) != nullptr ? 1 : 0;
}

}  // namespace

int libyal_smif_init() noexcept {
    static const libyal_backend* const all[] = {&libyal_backend_vmdk, &libyal_backend_vhdi,
                                                &libyal_backend_ewf, &libyal_backend_smraw,
                                                &libyal_backend_qcow};
    static std::once_flag once;
    static int r = 0;
    std::call_once(once, [] {
        for (const libyal_backend* be : all) {
            if (libyal_backend_register(be) < 0)
                r = -1;
        }
        bd_set_image_name_fn(is_image_name);
    });
    return r;
}

const libyal_backend* libyal_backend_find(const char* path) noexcept {
    if (path == nullptr)
        return nullptr;
    for (size_t i = g_slots.size(); i-- > 0;) {
        const libyal_backend* be = g_slots[i].load();
        if (be == nullptr)
            continue;
        char list[256];
        bar_list(be->patterns, list, sizeof list);
        if (str_glob_list_match2(path, list) != 0)
            return be;
    }
    return nullptr;
}

char* libyal_backend_patterns(char* buf, size_t size) noexcept {
    if (buf == nullptr || size == 0)
        return buf;
    buf[0] = '\0';
    for (const auto& slot : g_slots) {
        const libyal_backend* be = slot.load();
        if (be == nullptr)
            continue;
        str_safecat_trunc(buf, size, ";");
        str_safecat_trunc(buf, size, be->patterns);
    }
    return buf;
}
