// Fuzzes what a device name hands the file layer: the flag words of its "flags"
// option, path preparation (URL prefixes, separators, the physical-memory name) and
// attribute lists. Results stay within their buffers and the flag word holds only the
// bits a word can give.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_flag.h"
#include "libpal/string/str_path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz_text(data, size);
    std::string words = text;
    const os_file_flags f = os_sflag2pf(words.data());
    FUZZ_EXPECT((f & ~(OS_FILE_RDONLY | OS_FILE_RDWR | OS_FILE_DIRECT | OS_FILE_VSS)) == 0);
    FUZZ_EXPECT((f & (OS_FILE_RDONLY | OS_FILE_RDWR)) != (OS_FILE_RDONLY | OS_FILE_RDWR));

    std::vector<char> out(PL_MAX_PATH + 8, '\x7f');
    os_file_path_prepare(text.c_str(), out.data());
    FUZZ_EXPECT(memchr(out.data(), '\0', PL_MAX_PATH) != nullptr);
    FUZZ_EXPECT(out[PL_MAX_PATH] == '\x7f');
    FUZZ_EXPECT(os_file_kind_find(out.data()) != nullptr);
    char small[16];
    os_path_from_url(text.c_str(), small, sizeof small);
    FUZZ_EXPECT(memchr(small, '\0', sizeof small) != nullptr);

    // The raw bytes as an attribute list, closed so that it always ends.
    std::string list(reinterpret_cast<const char*>(data), size);
    list.append(2, '\0');
    const int t = os_path_zz_type(list.c_str());
    FUZZ_EXPECT(t >= -1 && t <= 3);
    return 0;
}
