// The split raw check of img_check_split.h: the segment names are those the image
// library looks for, the name of the first with its number counted up in the same
// number of digits.
#include "libimg/img_check_split.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/string/str_safe.h"

namespace {

using ull = unsigned long long;

// The name parts of a segment path: "dir/base." then a number of width digits.
struct split_name {
    std::string dir;   // the folder, "." when the path has none
    std::string head;  // the path up to and including the last '.'
    std::string leaf;  // the file name's part before its number, '.' included
    size_t width = 0;
    uint64_t first = 0;
    uint64_t limit = 0;  // 10^width: the first number that no longer fits

    std::string name(uint64_t n) const {
        std::string digits = std::to_string(n);
        return head + std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
    }
    std::string shown(uint64_t n) const {
        return leaf + name(n).substr(head.size());
    }
};

bool parse(const char* path, split_name* s) {
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    if (dot == nullptr || (slash != nullptr && dot < slash))
        return false;
    const char* digits = dot + 1;
    s->width = std::strlen(digits);
    if (s->width == 0 || s->width > 9)
        return false;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        s->first = s->first * 10 + static_cast<uint64_t>(*p - '0');
    }
    s->limit = 1;
    for (size_t i = 0; i < s->width; ++i)
        s->limit *= 10;
    s->head.assign(path, static_cast<size_t>(digits - path));
    s->dir = slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : ".";
    if (s->dir.empty())
        s->dir = "/";
    s->leaf = slash != nullptr ? std::string(slash + 1, dot + 1) : s->head;
    return true;
}

// The size of a regular file, or -1.
int64_t file_size(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

// The lowest segment number above last that the folder holds, or 0 when none.
uint64_t later_segment(const split_name& s, uint64_t last) {
    DIR* d = opendir(s.dir.c_str());
    if (d == nullptr)
        return 0;
    uint64_t found = 0;
    while (const dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (std::strncmp(n, s.leaf.c_str(), s.leaf.size()) != 0)
            continue;
        const char* digits = n + s.leaf.size();
        if (std::strlen(digits) != s.width)
            continue;
        uint64_t v = 0;
        bool ok = true;
        for (const char* p = digits; *p != '\0' && ok; ++p) {
            ok = *p >= '0' && *p <= '9';
            v = v * 10 + static_cast<uint64_t>(*p - '0');
        }
        if (ok && v > last && (found == 0 || v < found))
            found = v;
    }
    closedir(d);
    return found;
}

int check(const char* path, char* why, size_t size) {
    split_name s;
    if (!parse(path, &s))
        return 0;
    std::vector<int64_t> sizes;
    for (uint64_t n = s.first; n < s.limit; ++n) {
        const int64_t z = file_size(s.name(n));
        if (z < 0)
            break;
        sizes.push_back(z);
    }
    if (sizes.empty())
        return 0;
    if (s.first == 1 && file_size(s.name(0)) >= 0) {
        str_sprintf_s2(why, size,
                       "split raw segment %s lies before %s: the image starts at %s, not here",
                       s.shown(0).c_str(), s.shown(1).c_str(), s.shown(0).c_str());
        return -1;
    }
    const uint64_t last = s.first + sizes.size() - 1;
    if (const uint64_t later = later_segment(s, last); later != 0) {
        str_sprintf_s2(why, size, "split raw segment %s is missing (%s lies beyond it)",
                       s.shown(last + 1).c_str(), s.shown(later).c_str());
        return -1;
    }
    // Every segment but the last has one size: the longest of them, so that the one cut
    // short is named. The last takes what remains: split -b leaves it shorter or equal,
    // split -n longer by the remainder of the size over the pieces, fewer bytes than
    // there are segments. Any other length means a segment was cut or lost.
    const size_t n = sizes.size();
    size_t longest = 0;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (sizes[i] > sizes[longest])
            longest = i;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        if (sizes[i] < sizes[longest]) {
            str_sprintf_s2(why, size,
                           "split raw segment %s is %llu bytes, shorter than the %llu bytes of %s "
                           "(only the last segment may differ)",
                           s.shown(s.first + i).c_str(), ull(sizes[i]), ull(sizes[longest]),
                           s.shown(s.first + longest).c_str());
            return -1;
        }
    }
    if (n > 1 && sizes[n - 1] - sizes[0] >= static_cast<int64_t>(n)) {
        str_sprintf_s2(why, size,
                       "split raw segment %s is %llu bytes, longer than the %llu bytes of %s by "
                       "more than the %zu bytes a split into %zu pieces leaves over (a segment "
                       "before it was cut)",
                       s.shown(last).c_str(), ull(sizes[n - 1]), ull(sizes[0]),
                       s.shown(s.first).c_str(), n - 1, n);
        return -1;
    }
    return 0;
}

}  // namespace

int img_check_split(const char* path, char* why, size_t size) noexcept {
    if (path == nullptr || why == nullptr || size == 0)
        return 0;
    why[0] = '\0';
    try {
        return check(path, why, size);
    } catch (...) {
        str_safecopy_trunc(why, size, "not enough memory to check the split raw segments");
        return -1;
    }
}
