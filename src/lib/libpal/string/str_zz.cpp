// Double-NUL lists: splitting, measuring, copying and searching.
#include "libpal/string/str_zz.h"

#include <climits>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/os_malloc.h"

namespace {
constexpr size_t kDefaultZzMax = 65536;
}

// Only the entry pointers are bounded by max: with max 2 and three entries, two pointers are
// stored before the third entry ends the walk with -1, and *total is left unwritten.
int str_split_zz(const char* list, const char** items, unsigned max, size_t* total) noexcept {
    PAL_CHECK_FATAL(list != nullptr, "str!=NULL");
    unsigned count = 0;
    const char* p = list;
    while (*p != '\0') {
        if (count >= max) {
            PAL_ERR("[%s] error: more '0' sep, max_sep=%d\n", list, static_cast<int>(max));
            pl_dump_stack();
            return -1;
        }
        if (items != nullptr)
            items[count] = p;
        count++;
        p += strlen(p) + 1;
    }
    // p stands on the closing empty text here. For 'a' 0 'b' 0 0 that is offset 4, so the total is
    // 5.
    if (total != nullptr)
        *total = static_cast<size_t>(p - list) + 1;
    return static_cast<int>(count);
}

int str_zz_len(const char* list, size_t max) noexcept {
    if (list == nullptr)
        return -1;
    if (max == 0)
        max = kDefaultZzMax;
    if (max > INT_MAX)
        max = INT_MAX;  // the offset must fit the result
    // Both bytes of a pair must lie below max: the five-byte list above gives 3 with max 5, but -1
    // with max 4.
    for (size_t i = 0; i + 1 < max; i++) {
        if (list[i] == '\0' && list[i + 1] == '\0')
            return static_cast<int>(i);
    }
    return -1;
}

char* str_zz_dup(const char* list, unsigned max) noexcept {
    size_t total = 0;
    // A first pass without items only measures the list, so nothing is allocated when it has too
    // many entries.
    if (str_split_zz(list, nullptr, max, &total) < 0)
        return nullptr;
    return static_cast<char*>(os_memdup(list, total));
}

// Entries compare by exact bytes, and a null list gives -1 here, whereas str_split_zz treats it as
// fatal.
int str_zz_find(const char* list, const char* text) noexcept {
    if (list == nullptr || text == nullptr || *text == '\0')
        return -1;
    int index = 0;
    for (const char* p = list; *p != '\0'; p += strlen(p) + 1, index++) {
        if (strcmp(p, text) == 0)
            return index;
    }
    return -1;
}
