// Fuzzes the header checks of the image-library driver (img_head.h) and the file checks
// built on them (img_check.h) with hostile bytes: the first input byte picks the format
// (QCOW, VMDK, VHD, or a VMDK descriptor text) and the size of the message buffer, the
// rest is the file, kept in a memory file. Every check answers 0 or -1 (-2 only when the
// file cannot be read), a refusal always says why within the buffer it was given, a
// header the header check refuses is refused by the file check too, and a VHD footer
// whose checksum is made right is never refused for its checksum.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libimg/img_check.h"
#include "libimg/img_head.h"
#include "libpal/memory/mem_endian.h"

namespace {

int g_fd = -1;
std::string g_path;

// The answer of a check, with its message checked: NUL-terminated inside the buffer and
// not empty when the check refused.
void expect_answer(int r, const std::vector<char>& why, bool may_fail_io) {
    FUZZ_EXPECT(r == 0 || r == -1 || (may_fail_io && r == -2));
    FUZZ_EXPECT(std::memchr(why.data(), '\0', why.size()) != nullptr);
    if (r == -1)
        FUZZ_EXPECT(why[0] != '\0');
}

void vhd(const uint8_t* data, size_t size, std::vector<char>& why) {
    if (size < 512)
        return;
    const uint8_t* foot = data + size - 512;
    int r = img_head_vhd_footer(foot, size - 512, size, why.data(), why.size());
    expect_answer(r, why, false);
    // The same footer with its checksum made right: a refusal names another field.
    std::vector<uint8_t> fixed(foot, foot + 512);
    store_be32(fixed.data() + 64, img_vhd_checksum(fixed.data(), 512, 64));
    r = img_head_vhd_footer(fixed.data(), size - 512, size, why.data(), why.size());
    expect_answer(r, why, false);
    FUZZ_EXPECT(r == 0 || std::strstr(why.data(), "checksum 0x") == nullptr);
    if (size >= 1536) {
        r = img_head_vhd_dynamic(data + 512, 512, foot, why.data(), why.size());
        expect_answer(r, why, false);
    }
    expect_answer(img_check_vhd(g_path.c_str(), why.data(), why.size()), why, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    g_fd = memfd_create("img_head_fuzz", 0);
    if (g_fd < 0)
        __builtin_trap();
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const unsigned pick = data[0];
    ++data;
    --size;
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size))
        __builtin_trap();
    // Now and then a message buffer too small for any message: it is cut, never overrun.
    std::vector<char> why((pick & 0x80) != 0 ? 8 : 512, 'x');
    switch (pick % 4) {
        case 0: {
            const size_t len = size < 112 ? size : 112;
            const int head = img_head_qcow(data, len, size, why.data(), why.size());
            expect_answer(head, why, false);
            const int file = img_check_qcow(g_path.c_str(), why.data(), why.size());
            expect_answer(file, why, true);
            if (head == -1 && size >= 112)
                FUZZ_EXPECT(file == -1);
            break;
        }
        case 1: {
            if (size < 512)
                break;
            const int head = img_head_vmdk(data, size, why.data(), why.size());
            expect_answer(head, why, false);
            const int file = img_check_vmdk(g_path.c_str(), why.data(), why.size());
            expect_answer(file, why, true);
            if (head == -1)
                FUZZ_EXPECT(file == -1);
            break;
        }
        case 2:
            vhd(data, size, why);
            break;
        default: {
            const uint64_t capacity = size >= 8 ? load_le64(data) % 100000 : 0;
            expect_answer(img_head_vmdk_desc(reinterpret_cast<const char*>(data), size, capacity,
                                             why.data(), why.size()),
                          why, false);
            break;
        }
    }
    return 0;
}
