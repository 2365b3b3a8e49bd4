// Setting clamp.
#include "libpal/utils/var_chk.h"

#include "libpal/comm/pal_log.h"

int var_int_check(int value, const char* name, int min, int max, int fix) noexcept {
    if (value < min) {
        if (name != nullptr)
            PAL_WARN("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        // fix goes back as given, without a range test.
        return fix;
    }
    // A range cannot end at 0, since that max skips this test: min=-5, max=0 returns 7 unchanged.
    if (max != 0 && value > max) {
        if (name != nullptr)
            PAL_WARN("[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}
