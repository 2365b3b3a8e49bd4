// Escapes, percent-encoding and base64 against the encodings that Python's json,
// urllib.parse, base64 and codecs modules made for random well-formed inputs
// (fixtures/make_escape_fixtures.py wrote fixtures/escape_fixtures.txt).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libpal/string/str_base64.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_escape2.h"

namespace {

// One line of the fixture file. The op picks the branch in run, and input and want hold raw bytes,
// already decoded from their hex columns.
struct fixture_row {
    std::string op;
    std::string input;
    std::string want;
};

// Two digits make one byte, so "4a0a" gives 0x4a 0x0a. Hex keeps tabs, newlines and NUL bytes in
// the data from breaking the line format.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<fixture_row> load_rows() {
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "fixtures" / "escape_fixtures.txt";
    // A file that cannot be opened yields no rows here; the row count check in the test reports
    // it.
    std::ifstream in(path);
    std::vector<fixture_row> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string op, input, want;
        std::getline(fields, op, '\t');
        std::getline(fields, input, '\t');
        std::getline(fields, want, '\t');
        rows.push_back({op, from_hex(input), from_hex(want)});
    }
    return rows;
}

std::string run(const fixture_row& r) {
    std::vector<char> out(r.input.size() * 6 + 16);
    if (r.op == "json") {
        str_escape_json_imp(r.input.data(), r.input.size(), out.data(), out.size());
        return out.data();
    }
    // rfind from position 0 is a prefix test. The digit after the prefix is the mode, so "pct3"
    // passes 3.
    if (r.op.rfind("pct", 0) == 0) {
        const size_t n =
            str_escape_pct_imp(out.data(), r.input.data(), r.input.size(), r.op[3] - '0');
        // With a null destination the call returns the size to allocate, one more than the length
        // written because it counts the terminator.
        EXPECT_EQ(n + 1,
                  str_escape_pct_imp(nullptr, r.input.data(), r.input.size(), r.op[3] - '0'));
        return std::string(out.data(), n);
    }
    if (r.op == "b64" || r.op == "b64url") {
        // The size passed is the macro's, not that of the larger buffer, so a macro that came out
        // too small would show here.
        const int n = str_base64_encode_imp(r.input.data(), r.input.size(), out.data(),
                                            PL_BASE64_ENCODE_LEN(r.input.size()), r.op == "b64url");
        EXPECT_GE(n, 0);
        // Both alphabets decode back to the bytes.
        std::vector<char> back(r.input.size() + 1);
        EXPECT_EQ(str_base64_decode(out.data(), back.data(), back.size()),
                  static_cast<int>(r.input.size()));
        EXPECT_EQ(std::string(back.data(), r.input.size()), r.input);
        return std::string(out.data(), static_cast<size_t>(n));
    }
    if (r.op == "unurl") {
        EXPECT_EQ(str_unescape_url_args(r.input.c_str(), out.data(), out.size()), 0);
        return out.data();
    }
    if (r.op == "unesc") {
        size_t n = 0;
        // The length reported counts the terminator, hence n - 1 below. Building the string by
        // length keeps NUL bytes that an escape may produce.
        str_unescape_cstr_buf(r.input.c_str(), out.data(), out.size(), &n);
        return std::string(out.data(), n - 1);
    }
    ADD_FAILURE() << "unknown operation " << r.op;
    return {};
}

TEST(EscapeFixtures, MatchPythonModules) {
    const auto rows = load_rows();
    ASSERT_GE(rows.size(), 1000u) << "fixture file missing or short";
    std::map<std::string, int> seen;
    for (const auto& r : rows) {
        seen[r.op]++;
        EXPECT_EQ(run(r), r.want) << r.op << " of " << testing::PrintToString(r.input);
    }
    // An operation without a row reads as 0 from the map and fails, so no branch of run can drop
    // out of the fixtures unnoticed.
    for (const char* op :
         {"json", "pct0", "pct1", "pct2", "pct3", "pct4", "b64", "b64url", "unurl", "unesc"})
        EXPECT_GT(seen[op], 0) << op;
}

}  // namespace
