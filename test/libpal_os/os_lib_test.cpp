// Libraries loaded on first use: a table of calls filled by name, and the reasons a load
// fails (no library, a call the library lacks, a call the table forgot to bind), each
// kept for every later load of the same library; a library with a call it cannot bind
// is refused at its load.
#include "libpal/os/os_lib.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

struct m_calls {
    decltype(&::cos) cos_fn;
    decltype(&::sqrt) sqrt_fn;
};
m_calls g_m{};

bool fill_all(os_lib_binder& b) {
    return b.bind("cos", g_m.cos_fn) && b.bind("sqrt", g_m.sqrt_fn);
}
bool fill_one(os_lib_binder& b) {
    return b.bind("cos", g_m.cos_fn);  // sqrt forgotten
}
bool fill_unknown(os_lib_binder& b) {
    return b.bind("cos", g_m.cos_fn) && b.bind("vz_no_such_call", g_m.sqrt_fn);
}
using entry_fn = int (*)(int);
entry_fn g_entry = nullptr;
bool fill_entry(os_lib_binder& b) {
    return b.bind("vz_unbound_entry", g_entry);
}

constexpr size_t kSlots = sizeof(m_calls) / sizeof(void (*)());

TEST(OsLib, FillsEveryCallOfTheTable) {
    static os_lib lib{"libm.so.6", fill_all, kSlots};
    char why[256] = "unchanged";
    ASSERT_EQ(os_lib_load(&lib, why, sizeof why), 0);
    EXPECT_STREQ(why, "unchanged");
    ASSERT_NE(g_m.cos_fn, nullptr);
    ASSERT_NE(g_m.sqrt_fn, nullptr);
    EXPECT_DOUBLE_EQ(g_m.sqrt_fn(16.0), 4.0);
    EXPECT_EQ(os_lib_load(&lib, nullptr, 0), 0);  // once: the same outcome again
}

TEST(OsLib, EveryFailureNamesTheLibraryAndStays) {
    struct row {
        const char* what;
        const char* soname;
        bool (*fill)(os_lib_binder& b);
        const char* said;
    } rows[] = {
        {"no such library", "libvz_no_such_library.so.1", fill_all,
         "cannot load libvz_no_such_library.so.1: "},
        {"a call the library lacks", "libm.so.6", fill_unknown,
         "cannot load libm.so.6: it has no vz_no_such_call"},
        {"a slot left unbound", "libm.so.6", fill_one,
         "cannot load libm.so.6: 1 of its 2 calls are bound"},
    };
    for (const row& r : rows) {
        os_lib lib{r.soname, r.fill, kSlots};
        for (int round = 0; round < 2; ++round) {
            char why[256] = "";
            EXPECT_EQ(os_lib_load(&lib, why, sizeof why), -1) << r.what;
            EXPECT_EQ(std::string(why).rfind(r.said, 0), 0u) << r.what << ": " << why;
        }
        char small[8] = "";
        EXPECT_EQ(os_lib_load(&lib, small, sizeof small), -1);
        EXPECT_EQ(strlen(small), sizeof small - 1) << r.what;  // cut to fit, ended
    }
}

// A library that needs a function no loaded library provides is refused at its load,
// with the loader's reason naming the library and the function: bound on first call, it
// would load and the process would end in the loader at that call, in the middle of a run.
TEST(OsLib, ALibraryWithACallItCannotBindFailsItsLoad) {
    static os_lib lib{UNBOUND_LIB, fill_entry, 1};
    char why[512] = "";
    ASSERT_EQ(os_lib_load(&lib, why, sizeof why), -1) << "the library loaded";
    EXPECT_EQ(g_entry, nullptr);
    const std::string said(why);
    EXPECT_EQ(said.rfind(std::string("cannot load ") + UNBOUND_LIB + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("vz_test_absent_call"), std::string::npos) << said;
}

}  // namespace
