// Test server, resume contexts (see srv_resume.h).
#include "srv_resume.h"

#include <sys/random.h>

uint64_t srv_resume_table::add(const std::shared_ptr<srv_resume_ctx>& ctx,
                               const std::string& user) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int tries = 0; tries < 16; tries++) {
        uint64_t id = 0;
        if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
            return 0;
        if (id == 0 || ctxs_.count(id) != 0)
            continue;
        std::lock_guard<std::mutex> cl(ctx->mu);
        ctx->id = id;
        ctx->user = user;
        ctxs_[id] = ctx;
        return id;
    }
    return 0;
}

std::shared_ptr<srv_resume_ctx> srv_resume_table::find(uint64_t id, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = ctxs_.find(id);
    if (it == ctxs_.end())
        return nullptr;
    std::lock_guard<std::mutex> cl(it->second->mu);
    return it->second->user == user ? it->second : nullptr;
}

void srv_resume_table::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    ctxs_.erase(id);
}

uint64_t srv_resume_count(srv_resume_ctx* ctx) {
    std::lock_guard<std::mutex> lock(ctx->mu);
    return ctx->last_idx++;
}
