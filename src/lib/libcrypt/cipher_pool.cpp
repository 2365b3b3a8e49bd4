// The pool tables of the sector cipher: the inline table, and the default over the task
// framework's thread pool.
#include "libcrypt/cipher_pool.h"

#include "libpal/tframe/thread_pool.h"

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

void* worker_init(const char* prefix, uint32_t workers) {
    thread_pool_cfg cfg{static_cast<int>(workers), prefix, nullptr};
    return thread_pool_init(&cfg);
}

int worker_submit(void* pool, cipher_task_fn fn, void* arg) {
    return thead_ctx_create(static_cast<thread_pool*>(pool), fn, arg);
}

void worker_exit(void* pool) {
    thread_ctx_exit(static_cast<thread_pool*>(pool));
}

constexpr cipher_pool_ops kWorkers = {
    .init = worker_init,
    .submit = worker_submit,
    .exit = worker_exit,
};

}  // namespace

const cipher_pool_ops* cipher_pool_inline() noexcept {
    return &kInline;
}

const cipher_pool_ops* cipher_pool_default() noexcept {
    return &kWorkers;
}
