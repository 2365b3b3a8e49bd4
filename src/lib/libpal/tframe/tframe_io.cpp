#include "libpal/tframe/tframe_io.h"

#include <cerrno>

#include "libpal/comm/errp.h"
#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"

int64_t tframe_default_pread(void* handle, void* buf, size_t len, int64_t off) noexcept {
    return os_file_pread(static_cast<os_file*>(handle), buf, len, off);
}

void tframe_source_init(tframe_source* src, tframe_read_fn read, tframe_vperror_fn vperror,
                        void* handle) noexcept {
    src->default_read = read == nullptr;
    src->read = read != nullptr ? read : tframe_default_pread;
    src->handle = handle;
    src->vperror = vperror;
}

int64_t tframe_read_block(const tframe_source* src, tframe_read_fn via, void* via_handle, errp* e,
                          void* buf, size_t len, int64_t off) noexcept {
    if (via == nullptr) {
        via = src->read;
        via_handle = src->handle;
    }
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        int64_t n = via(via_handle, p + got, len - got, off + static_cast<int64_t>(got));
        if (n < 0) {
            if (src->default_read) {
                ERRP_SET(e, os_verr_get(errno), "%s", os_last_error_str());
            } else {
                PAL_CHECK_FATAL(src->vperror != nullptr, "ctx->vperror!=NULL");
                src->vperror(src->handle, e);
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got == 0 && len > 0) {
        ERRP_SET(e, VERR_EOF, nullptr);
        return -1;
    }
    return static_cast<int64_t>(got);
}
