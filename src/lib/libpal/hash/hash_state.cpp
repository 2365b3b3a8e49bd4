// Comma-separated state texts: writing the runs with std::to_chars, reading them back
// through the string vector's split and the strict hex parsers after a check of every
// field.
#include "libpal/hash/hash_state.h"

#include <charconv>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_vector.h"

namespace {

template <typename Run>
size_t field_count(const Run* runs, size_t nruns) {
    size_t n = 0;
    for (size_t i = 0; i < nruns; ++i)
        n += runs[i].count;
    return n;
}

uint64_t field_value(const hash_state_crun& run, size_t i) {
    switch (run.width) {
        case 1:
            return static_cast<const uint8_t*>(run.ptr)[i];
        case 4:
            return static_cast<const uint32_t*>(run.ptr)[i];
        default:
            return static_cast<const uint64_t*>(run.ptr)[i];
    }
}

// Hex digits only, at most two per byte of the width. Leading zeros are allowed as far
// as the width's full form ("0000000a" for 32 bits), no further: a field is never
// longer than that, so the strict parser below never meets a value it refuses.
bool hex_of_width(const char* s, uint32_t width) {
    const size_t n = strlen(s);
    return n != 0 && n <= 2 * size_t{width} && str_is_class(s, STR_CLASS_XDIGIT);
}

void store(const hash_state_run& run, size_t i, const char* s) {
    switch (run.width) {
        case 1:
            static_cast<uint8_t*>(run.ptr)[i] = str_ato8x(s);
            break;
        case 4:
            static_cast<uint32_t*>(run.ptr)[i] = str_ato32x(s);
            break;
        default:
            static_cast<uint64_t*>(run.ptr)[i] = str_ato64x(s);
            break;
    }
}

bool widths_ok(const auto* runs, size_t nruns) {
    for (size_t r = 0; r < nruns; ++r) {
        const uint32_t w = runs[r].width;
        if (w != 1 && w != 4 && w != 8)
            return false;
    }
    return true;
}

}  // namespace

size_t hash_state_field_count(const hash_state_run* runs, size_t nruns) noexcept {
    return field_count(runs, nruns);
}

size_t hash_state_field_count(const hash_state_crun* runs, size_t nruns) noexcept {
    return field_count(runs, nruns);
}

int hash_state_print(const hash_state_crun* runs, size_t nruns, char* buf, size_t size) noexcept {
    if (!PAL_CHECK(buf != nullptr && size != 0, "buf!=NULL && size>0"))
        return -1;
    buf[0] = '\0';
    if (!PAL_CHECK(runs != nullptr && widths_ok(runs, nruns), "runs"))
        return -1;
    // Each field is written with its comma; the last comma becomes the NUL, so the
    // whole text fits when every comma does.
    char* p = buf;
    char* const end = buf + size;
    for (size_t r = 0; r < nruns; ++r) {
        for (size_t i = 0; i < runs[r].count; ++i) {
            const auto [q, ec] = std::to_chars(p, end, field_value(runs[r], i), 16);
            if (ec != std::errc{} || q == end) {
                buf[0] = '\0';
                PAL_ERR("size=%zu too small for a state text of %zu fields\n", size,
                        field_count(runs, nruns));
                return -1;
            }
            *q = ',';
            p = q + 1;
        }
    }
    if (p != buf)
        p[-1] = '\0';
    return 0;
}

int hash_state_parse(const char* text, const hash_state_run* runs, size_t nruns) noexcept {
    if (!PAL_CHECK(runs != nullptr && widths_ok(runs, nruns), "runs"))
        return -1;
    if (text == nullptr)
        return -1;
    // A text with the wrong number of fields is refused before anything is allocated.
    const size_t want = field_count(runs, nruns);
    size_t fields = 1;
    for (const char* c = text; (c = strchr(c, ',')) != nullptr; ++c)
        ++fields;
    if (fields != want)
        return -1;
    str_vector vec;
    str_vector_init(&vec, 0);
    int ret = -1;
    if (str_vector_split(text, ",", &vec) == 0 && vec.count == want) {
        // Every field is checked before the first one is stored.
        bool ok = true;
        size_t k = 0;
        for (size_t r = 0; ok && r < nruns; ++r) {
            for (size_t i = 0; ok && i < runs[r].count; ++i)
                ok = hex_of_width(vec.items[k++], runs[r].width);
        }
        if (ok) {
            k = 0;
            for (size_t r = 0; r < nruns; ++r) {
                for (size_t i = 0; i < runs[r].count; ++i)
                    store(runs[r], i, vec.items[k++]);
            }
            ret = 0;
        }
    }
    str_vector_destroy(&vec);
    return ret;
}
