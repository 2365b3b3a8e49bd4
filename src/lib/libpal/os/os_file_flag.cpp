// Open-flag words: the word table, the CreateFile and open-call conversions, and the
// one table between open-call bits and the system's open(2) flags.
#include "libpal/os/os_file_flag.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "libpal/comm/pal_log.h"

namespace {

// Flag words: an access word replaces the access chosen so far, the others add bits.
struct flag_word {
    const char* word;
    os_file_flags access;  // non-zero: the access this word chooses
    os_file_flags bits;    // added bits
};
constexpr flag_word kWords[] = {
    {"rw", OS_FILE_RDWR, 0},          // read and write
    {"readonly", OS_FILE_RDONLY, 0},  // read only
    {"direct", 0, OS_FILE_DIRECT},    // unbuffered transfers
    {"vss", 0, OS_FILE_VSS},          // shadow copy request (no effect here)
    {"sync", 0, 0},                   // accepted, no effect
};

// The kernel's large-file flag: the C library defines O_LARGEFILE as 0 on 64-bit
// processors, where the kernel sets the flag itself and reports it in F_GETFL.
constexpr int kSysLargefile = O_LARGEFILE != 0 ? O_LARGEFILE : 0100000;

// Open-call bits and their system flags (the access bits are handled apart).
struct oflag_row {
    uint32_t bit;
    int sys;
};
constexpr oflag_row kOflags[] = {
    {OS_O_CREAT, O_CREAT},            // create
    {OS_O_APPEND, O_APPEND},          // append
    {OS_O_TRUNC, O_TRUNC},            // truncate
    {OS_O_DIRECT, O_DIRECT},          // direct transfers
    {OS_O_EXCL, O_EXCL},              // exclusive create
    {OS_O_NOFOLLOW, O_NOFOLLOW},      // no final symbolic link
    {OS_O_NONBLOCK, O_NONBLOCK},      // non-blocking
    {OS_O_SYNC, O_SYNC},              // synchronous writes
    {OS_O_DIRECTORY, O_DIRECTORY},    // must be a directory
    {OS_O_CLOEXEC, O_CLOEXEC},        // close on exec
    {OS_O_LARGEFILE, kSysLargefile},  // large file
};

}  // namespace

os_file_flags os_sflag2pf(char* text) noexcept {
    if (text == nullptr)
        return 0;
    os_file_flags access = 0;
    os_file_flags bits = 0;
    char* save = nullptr;
    for (char* w = strtok_r(text, ",.-", &save); w != nullptr;
         w = strtok_r(nullptr, ",.-", &save)) {
        const flag_word* hit = nullptr;
        for (const auto& row : kWords)
            if (strcasecmp(w, row.word) == 0)
                hit = &row;
        if (hit == nullptr) {
            PAL_DBG("flags=[%s] not support\n", w);
            continue;
        }
        if (hit->access != 0)
            access = hit->access;
        bits |= hit->bits;
    }
    return bits | access;
}

int os_sflag_check(const char* text, char* why, size_t why_size) noexcept {
    std::string_view rest(text != nullptr ? text : "");
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(",.-");
        const std::string_view w = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        bool known = w.empty();  // separators side by side, as os_sflag2pf skips them
        for (const auto& row : kWords)
            known = known || (w.size() == strlen(row.word) &&
                              strncasecmp(w.data(), row.word, w.size()) == 0);
        if (known)
            continue;
        if (why != nullptr && why_size > 0) {
            char list[64] = "";  // the words of kWords, comma-separated
            size_t at = 0;
            for (const auto& row : kWords) {
                const int n =
                    snprintf(list + at, sizeof list - at, "%s%s", at == 0 ? "" : ", ", row.word);
                at = std::min(sizeof list - 1, at + static_cast<size_t>(n > 0 ? n : 0));
            }
            snprintf(why, why_size, "word [%.*s] is not one of %s", static_cast<int>(w.size()),
                     w.data(), list);
        }
        return -1;
    }
    return 0;
}

os_file_flags os_cflag2pf(uint32_t access, uint32_t disposition) noexcept {
    const bool r = (access & OS_GENERIC_READ) != 0;
    const bool w = (access & OS_GENERIC_WRITE) != 0;
    const bool x = (access & OS_GENERIC_EXECUTE) != 0;
    os_file_flags f = 0;
    if (r && w)
        f = OS_FILE_RDWR;
    else if (r)
        f = OS_FILE_RDONLY;
    else if (x && w)
        f = OS_FILE_RDWR;
    else if (x)
        f = OS_FILE_RDONLY;
    else if (w)
        f = OS_FILE_WRONLY;
    switch (disposition) {
        case OS_CREATE_NEW:
        case OS_OPEN_ALWAYS:
            f |= OS_FILE_CREAT;
            break;
        case OS_CREATE_ALWAYS:
            f |= OS_FILE_CREAT | OS_FILE_TRUNC;
            break;
        case OS_TRUNCATE_EXISTING:
            f |= OS_FILE_TRUNC;
            break;
        default:
            break;
    }
    return f;
}

os_file_flags os_oflag2pf(uint32_t oflags) noexcept {
    static constexpr os_file_flags kAccess[4] = {OS_FILE_RDONLY, OS_FILE_WRONLY, OS_FILE_RDWR, 0};
    os_file_flags f = kAccess[oflags & OS_O_ACCMODE] | OS_FILE_OFLAG;
    if ((oflags & OS_O_APPEND) != 0)
        f |= OS_FILE_APPEND;
    if ((oflags & OS_O_CREAT) != 0)
        f |= OS_FILE_CREAT;
    if ((oflags & OS_O_TRUNC) != 0)
        f |= OS_FILE_TRUNC;
    if ((oflags & OS_O_DIRECT) != 0)
        f |= OS_FILE_DIRECT;
    return f;
}

int os_oflag2sysoflag(uint32_t oflags) noexcept {
    static constexpr int kAccess[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_RDONLY};
    int sys = kAccess[oflags & OS_O_ACCMODE];
    for (const auto& row : kOflags)
        if ((oflags & row.bit) != 0)
            sys |= row.sys;
    return sys;
}

uint32_t os_sysoflag2oflag(int sys_flags) noexcept {
    uint32_t o = 0;
    switch (sys_flags & O_ACCMODE) {
        case O_WRONLY:
            o = OS_O_WRONLY;
            break;
        case O_RDWR:
            o = OS_O_RDWR;
            break;
        default:
            break;
    }
    for (const auto& row : kOflags) {
        // O_SYNC holds O_DSYNC's bit: any part of it means synchronous writes.
        const bool hit =
            row.bit == OS_O_SYNC ? (sys_flags & row.sys) != 0 : (sys_flags & row.sys) == row.sys;
        if (hit)
            o |= row.bit;
    }
    return o;
}
