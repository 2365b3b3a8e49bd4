// Fuzzes the vzdd operands: lines of the input are operands, parsed in turn on one options
// record. Each is taken or refused with one of the four results; a refused one leaves the
// record byte for byte as it was, a refused word names the key it was given to and is a
// piece of the value; a taken one leaves sizes, counts and times in their ranges and sets
// no bit of the engine's own.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "vzdd_args.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz_text(data, size);
    dd_options o;
    dd_opts_default(&o);
    size_t start = 0;
    for (int n = 0; n < 32 && start <= text.size(); n++) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string arg = text.substr(start, end - start);
        start = end + 1;

        dd_options before;
        memcpy(&before, &o, sizeof o);
        vzdd_arg_error err{};
        const int rc = dd_parse_operand(&o, arg.c_str(), &err);
        FUZZ_EXPECT(rc == VZDD_ARG_OK || rc == VZDD_ARG_USAGE || rc == VZDD_ARG_BAD_WORD ||
                    rc == VZDD_ARG_CONFLICT);
        if (rc != VZDD_ARG_OK) {
            FUZZ_EXPECT(memcmp(&before, &o, sizeof o) == 0);
        }
        const size_t eq = arg.find('=');
        if (rc == VZDD_ARG_BAD_WORD) {
            FUZZ_EXPECT(eq != std::string::npos);
            const std::string key = arg.substr(0, eq);
            FUZZ_EXPECT(key == err.key);
            FUZZ_EXPECT(key == "conv" || key == "iflag" || key == "oflag" || key == "status" ||
                        key == "disable_os_hibernate" || key == "disable_pack_transport");
            FUZZ_EXPECT(arg.find(err.word, eq + 1) != std::string::npos);
        }
        if (rc == VZDD_ARG_OK && arg != "--") {
            FUZZ_EXPECT(eq != std::string::npos && vzdd_find_operand(arg.c_str(), eq) != nullptr);
        }
        FUZZ_EXPECT((o.flags & (DD_FLAG_SPLIT_OBUF | DD_FLAG_STOP)) == 0);
        FUZZ_EXPECT(o.ibs >= 0 && o.obs >= 0 && o.hash_bs >= 0);
        FUZZ_EXPECT(o.count >= 0 && o.seek >= 0 && o.skip >= 0);
        FUZZ_EXPECT(o.cool_run_ms >= 0 && o.cool_rest_ms >= 0);
        FUZZ_EXPECT(o.clear_fill >= 0 && o.clear_fill <= DD_CLEAR_RANDOM);
        FUZZ_EXPECT(o.diff_max >= 0 && o.bs_count >= 0);
        FUZZ_EXPECT(strlen(o.bad_fill_str) <= DD_BAD_FILL_MAX);
    }
    dd_opts_free(&o);
    return 0;
}
