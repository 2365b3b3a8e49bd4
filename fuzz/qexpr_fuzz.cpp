// Rule texts: any text is checked, formatted and loaded. A canonical form must read back
// to itself, and a dump must load into a rule set that dumps the same text. The one
// allowed difference: re-escaping can push an operand past its 255 characters, which the
// parser then refuses as too long. Each loaded set is also evaluated over a few
// variables.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr.h"

namespace {

void check(bool ok) {
    if (!ok)
        abort();
}

std::string take(char* text) {
    std::string s = text != nullptr ? text : "";
    os_free(text);
    return s;
}

bool too_long(const char* err) {
    return strstr(err, "too long") != nullptr;
}

int vars(const char* name, value2* v, void*) {
    switch (name[0] % 4) {
        case 0:
            v->type = VALUE_TYPE_STRING;
            v->value.str = "E42 disk failed on host.lan";
            return 0;
        case 1:
            v->type = VALUE_TYPE_U16;
            v->value.u16 = 80;
            return 0;
        case 2:
            v->type = VALUE_TYPE_U64;
            v->value.u64 = 0x0102030405060708;
            return 0;
        default:
            return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Includes would read files named by the input: keep them out.
    const std::string text = fuzz_text(data, size);
    if (text.find('@') != std::string::npos && text.find("include") != std::string::npos)
        return 0;
    char err[QEXPR_ERR_SIZE];
    const int syntax = qexpr_check_syntax(text.c_str(), err);
    char* f = qexpr_format_rules(text.c_str(), err);
    check((f != nullptr) == (syntax >= 0));
    if (f != nullptr) {
        const std::string once = take(f);
        char* again = qexpr_format_rules(once.c_str(), err);
        check(again != nullptr || too_long(err));
        if (again != nullptr)
            check(take(again) == once);
    }
    qexpr* q = qexpr_new(nullptr, nullptr);
    if (q == nullptr)
        return 0;
    if (qexpr_load_rules_str(q, text.c_str(), err) == 0) {
        const std::string dump = take(qexpr_dump_rules_str(q));
        qexpr* r = qexpr_new(nullptr, nullptr);
        if (qexpr_load_rules_str(r, dump.c_str(), err) == 0)
            check(take(qexpr_dump_rules_str(r)) == dump);
        else
            check(too_long(err));
        qexpr_free(r);
        qexpr_filter_drop(q, vars, nullptr, nullptr);
        qexpr_has_rules(q);
    }
    qexpr_free(q);
    return 0;
}
