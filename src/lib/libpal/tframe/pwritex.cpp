/*
 * Writes a fill byte or random data to a target through one reusable heap buffer. A long range is
 * covered by preparing the buffer once and then running a loop of buffer-sized writes, while a
 * separate call does a single write and grows the buffer when needed. Both end in the same write
 * helper, which turns a failed write into an entry in the owner's error record.
 */
#include "libpal/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libpal/comm/errp.h"
#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/random.h"
#include "libpal/os/os_file.h"

namespace {

// 0 to 255 are byte values; PWRITEX_RANDOM, 256, is the first value past them.
bool valid_fill(int32_t fill) {
    return fill >= 0 && fill <= PWRITEX_RANDOM;
}

// One positional write through the owner's function or os_file_pwrit; a failure fills
// the error record.
int64_t write_once(pwritex* ctx, const void* buf, size_t len, int64_t off) {
    if (ctx->write == nullptr) {
        ssize_t n = os_file_pwrit(static_cast<os_file*>(ctx->handle), buf, len, off);
        if (n < 0) {
            ERRP_SET(ctx->e, os_verr_get(errno), "%s", os_last_error_str());
            return -1;
        }
        return n;
    }
    int64_t n = ctx->write(ctx->handle, buf, len, off);
    if (n < 0) {
        PAL_CHECK_FATAL(ctx->vperror != nullptr, "ctx->vperror!=NULL");
        ctx->vperror(ctx->handle, ctx->e);
        return -1;
    }
    return n;
}

}  // namespace

int pwritex_init(pwritex* ctx, void* handle, int32_t fill, uint32_t buf_size) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx")) {
        return -1;
    }
    // The old buffer is freed before anything is checked, so buf must be null or a heap pointer
    // even before the first call.
    free(ctx->buf);
    ctx->buf = nullptr;
    ctx->buf_size = 0;
    if (!valid_fill(fill) || buf_size == 0) {
        ERRP_SET(ctx->e, VERR_PARAM, "fill=%d size=%u", fill, buf_size);
        return -1;
    }
    ctx->buf = static_cast<unsigned char*>(malloc(buf_size));
    if (ctx->buf == nullptr) {
        ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
        return -1;
    }
    ctx->handle = handle;
    ctx->fill = fill;
    ctx->last_fill = fill;
    ctx->buf_size = buf_size;
    if (fill != PWRITEX_RANDOM) {
        memset(ctx->buf, fill, buf_size);
    }
    return 0;
}

int64_t pwritex_exec(pwritex* ctx, int64_t off, uint32_t len) noexcept {
    if (!PAL_CHECK(ctx != nullptr && ctx->buf != nullptr, "ctx->buf")) {
        return -1;
    }
    if (off < 0) {
        ERRP_SET(ctx->e, VERR_PARAM, "off=%lld", static_cast<long long>(off));
        return -1;
    }
    int64_t pos = off;
    const int64_t end = off + len;
    int64_t total = 0;
    // With a 4096-byte buffer, 10000 bytes go out as 4096, 4096 and 1808, and the last ends the
    // loop by being shorter than the buffer. A length of 0 still issues one empty write.
    do {
        auto chunk = static_cast<size_t>(std::min<int64_t>(ctx->buf_size, end - pos));
        if (ctx->fill == PWRITEX_RANDOM) {
            // Made anew for every chunk, so the random data does not repeat at buffer intervals.
            memory_random_imp(MEMORY_RANDOM_FAST, ctx->buf, chunk);
        }
        int64_t n = write_once(ctx, ctx->buf, chunk, pos);
        if (n < 0) {
            return -1;
        }
        total += n;
        pos += n;
        if (static_cast<uint64_t>(n) < ctx->buf_size) {
            break;  // the last, shorter chunk, or a short write
        }
    } while (pos < end);
    return total;
}

int64_t pwritex_fill(pwritex* ctx, void* handle, int32_t fill, uint32_t size,
                     int64_t off) noexcept {
    if (!PAL_CHECK(ctx != nullptr, "ctx")) {
        return -1;
    }
    if (!valid_fill(fill)) {
        ERRP_SET(ctx->e, VERR_PARAM, "fill=%d", fill);
        return -1;
    }
    bool fresh = false;
    if (ctx->buf == nullptr || ctx->buf_size < size) {
        free(ctx->buf);
        // A size of 0 still asks for one byte, so that a null result can only mean memory ran out.
        ctx->buf = static_cast<unsigned char*>(calloc(1, size > 0 ? size : 1));
        ctx->buf_size = ctx->buf != nullptr ? size : 0;
        if (ctx->buf == nullptr) {
            ERRP_SET(ctx->e, VERR_NO_MEMORY, nullptr);
            return -1;
        }
        fresh = true;
    }
    ctx->handle = handle;
    if (fill == PWRITEX_RANDOM) {
        memory_random_imp(MEMORY_RANDOM_FAST, ctx->buf, size);
    } else if (fresh || fill != ctx->last_fill) {
        // Lays the whole buffer, not just size bytes, so a later larger write with the same fill
        // can skip this step. Random data sets last_fill to 256, which forces the next byte fill
        // to lay it again.
        memset(ctx->buf, fill, ctx->buf_size);
    }
    ctx->last_fill = fill;
    return write_once(ctx, ctx->buf, size, off);
}

int pwritex_destroy(pwritex* ctx) noexcept {
    if (ctx != nullptr) {
        free(ctx->buf);
        // Clearing the pointer makes a second call harmless and lets pwritex_init run again.
        ctx->buf = nullptr;
        ctx->buf_size = 0;
    }
    return 0;
}
