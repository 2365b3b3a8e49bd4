// The one table that sorts the system's result codes into the classes of the transfer
// contract (block.h). Every caller that must act on a failure (the copy engine's reads,
// writes, hash and count ranges, the retry decision) asks this table, so two places can
// never disagree about what a code means.
#include <array>
#include <cstddef>

#include "libblock/block.h"
#include "libpal/comm/verr.h"

namespace {

struct class_row {
    int code;
    int32_t cls;
};

// Codes not listed are transport failures: a retry may cure them.
constexpr std::array kClassTable = {
    class_row{VERR_EOF, BD_XC_END},  // reached the end of the file
    // A sector the device cannot deliver.
    class_row{VERR_DEV_IO, BD_XC_MEDIUM},
    class_row{VERR_DEV_CRC, BD_XC_MEDIUM},
    // The image or the reply is damaged.
    class_row{VERR_BAD_MAGIC, BD_XC_FORMAT},
    class_row{VERR_BAD_FILE_HEAD, BD_XC_FORMAT},
    class_row{VERR_BAD_FILE_BODY, BD_XC_FORMAT},
    class_row{VERR_PROTOCOL, BD_XC_FORMAT},
    class_row{VERR_DEV_BAD_LENGTH, BD_XC_FORMAT},
    // Refusals: asking again gives the same answer.
    class_row{VERR_PARAM, BD_XC_REFUSED},
    class_row{VERR_NO_MEMORY, BD_XC_REFUSED},
    class_row{VERR_PERMISSION_DENIED, BD_XC_REFUSED},
    class_row{VERR_VERSION, BD_XC_REFUSED},
    class_row{VERR_NOT_IMPLEMENTED, BD_XC_REFUSED},
    class_row{VERR_NOT_SUPPORTED, BD_XC_REFUSED},
    class_row{VERR_ACCESS_DENIED, BD_XC_REFUSED},  // also an HTTP 403
    class_row{VERR_OUT_OF_RANGE, BD_XC_REFUSED},
    class_row{VERR_ALIGNMENT_NOT_SUPPORTED, BD_XC_REFUSED},
    class_row{VERR_FILE_NOT_FOUND, BD_XC_REFUSED},  // also an HTTP 404 or 410
    class_row{VERR_PATH_NOT_FOUND, BD_XC_REFUSED},
    class_row{VERR_INVALID_NAME, BD_XC_REFUSED},
    class_row{VERR_SEEK, BD_XC_REFUSED},
    class_row{VERR_NEGATIVE_SEEK, BD_XC_REFUSED},
    class_row{VERR_WRITE_PROTECT, BD_XC_REFUSED},
    class_row{VERR_NOT_A_FILE, BD_XC_REFUSED},
    class_row{VERR_FILE_READ_ONLY, BD_XC_REFUSED},
    class_row{VERR_DISK_FULL, BD_XC_REFUSED},
    class_row{VERR_DEV_NO_DEVICE, BD_XC_REFUSED},
    // A peer that is not trusted (TLS, SSH host key) or a refused login: the same peer
    // gives the same answer to the next attempt.
    class_row{VERR_AUTHENTICATION_FAILURE, BD_XC_REFUSED},
    // A sector cipher that refuses its work (no key, an offset it cannot take).
    class_row{VERR_INTERNAL_ERROR, BD_XC_REFUSED},
    // The caller's own stop.
    class_row{VERR_ABORTED, BD_XC_STOPPED},
    class_row{VERR_CANCELLED, BD_XC_STOPPED},
};

constexpr bool table_valid() {
    for (size_t i = 0; i < kClassTable.size(); i++) {
        const class_row& r = kClassTable[i];
        if (r.code >= 0 || r.cls < BD_XC_END || r.cls > BD_XC_STOPPED)
            return false;
        for (size_t j = i + 1; j < kClassTable.size(); j++)
            if (kClassTable[j].code == r.code)
                return false;  // one code, one class
    }
    return true;
}
static_assert(table_valid(), "every row a negative code, a known class, no code twice");

constexpr int32_t class_of(int code) {
    if (code == 0)
        return BD_XC_DONE;
    for (const class_row& r : kClassTable)
        if (r.code == code)
            return r.cls;
    return BD_XC_TRANSPORT;
}
static_assert(class_of(VERR_DEV_IO) == BD_XC_MEDIUM &&
              class_of(VERR_BAD_FILE_BODY) == BD_XC_FORMAT);
static_assert(class_of(VERR_TIMEOUT) == BD_XC_TRANSPORT && class_of(VERR_NET) == BD_XC_TRANSPORT);
static_assert(class_of(VERR_AUTHENTICATION_FAILURE) == BD_XC_REFUSED &&
              class_of(VERR_ACCESS_DENIED) == BD_XC_REFUSED);

}  // namespace

int32_t bd_err_class(int code) noexcept {
    return class_of(code);
}

const char* bd_err_class_name(int32_t cls) noexcept {
    switch (cls) {
        case BD_XC_DONE:
            return "done";
        case BD_XC_END:
            return "end of data";
        case BD_XC_MEDIUM:
            return "medium error";
        case BD_XC_FORMAT:
            return "format error";
        case BD_XC_TRANSPORT:
            return "transport error";
        case BD_XC_REFUSED:
            return "refused";
        case BD_XC_STOPPED:
            return "stopped";
        default:
            return "unknown";
    }
}
