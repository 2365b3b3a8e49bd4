// The pool tables of the sector cipher: the inline table, and the default.
#include "libcrypt/cipher_pool.h"

namespace {

// Any non-null value: the inline pool holds no state.
int g_inline_pool_tag;

void* inline_init(const char* /*prefix*/, uint32_t /*workers*/) {
    return &g_inline_pool_tag;
}

int inline_submit(void* /*pool*/, cipher_task_fn fn, void* arg) {
    fn(arg);
    return 0;
}

void inline_exit(void* /*pool*/) {}

constexpr cipher_pool_ops kInline = {
    .init = inline_init,      // nothing to create
    .submit = inline_submit,  // runs the task at once
    .exit = inline_exit,      // nothing to stop
};

}  // namespace

const cipher_pool_ops* cipher_pool_inline() noexcept {
    return &kInline;
}

const cipher_pool_ops* cipher_pool_default() noexcept {
    // The worker pool of the task framework takes this place when it is built.
    return &kInline;
}
