// Fuzzes command-line splitting: the counting pass and the filling pass agree, every
// word lies inside the buffer, and joining the words never overflows its output.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "libpal/string/str_escape.h"

// Splits a line with the usual two calls: the first has no output and only measures, the second
// fills an array and a buffer allocated to exactly those sizes, so a wrong count shows as an
// overrun. The resulting words then feed the join, and the line itself goes to the smaller word
// helpers.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line = fuzz_text(data, size);
    int argc = 0;
    size_t nbytes = 0;
    FUZZ_EXPECT(str_cmdline_parse(line.c_str(), nullptr, nullptr, &argc, &nbytes) == 0);
    // The count includes the closing null pointer, so even an empty line yields one word.
    FUZZ_EXPECT(argc >= 2 && nbytes >= 1 && nbytes <= line.size() + 1);
    std::vector<char*> argv(static_cast<size_t>(argc));
    std::vector<char> buf(nbytes);
    int argc2 = 0;
    size_t nbytes2 = 0;
    FUZZ_EXPECT(str_cmdline_parse(line.c_str(), argv.data(), buf.data(), &argc2, &nbytes2) == 0);
    FUZZ_EXPECT(argc2 == argc && nbytes2 == nbytes && argv.back() == nullptr);
    size_t total = 0;
    for (int i = 0; i + 1 < argc; i++) {
        FUZZ_EXPECT(argv[i] >= buf.data() && argv[i] < buf.data() + buf.size());
        total += strlen(argv[i]) + 1;
    }
    // Each word counts with its NUL: "a" and "bc" make 2 + 3 = 5 bytes.
    FUZZ_EXPECT(total == nbytes);

    char joined[256];
    str_argv_join(argc - 1, argv.data(), joined, sizeof joined);
    char word[16];
    str_first_word(line.c_str(), word, sizeof word);
    str_replace_first_word(line.c_str(), "new", joined, sizeof joined);
    // Works on a copy because the call takes a writable string.
    std::string cut = line;
    str_cut_token(cut.data());
    return 0;
}
