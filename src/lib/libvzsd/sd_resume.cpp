// Remote-disk client, reconnect and resume (see sd_resume.h).
#include "libvzsd/sd_resume.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cli.h"
#include "libvzsd/sd_ctl.h"

#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

constexpr int kReconnectTries = 3;
constexpr int32_t kRoom = VZSD_CTL_REPLY_ROOM;

struct free_deleter {
    void operator()(void* p) const noexcept {
        os_free(p);
    }
};

// Request 8 on descriptor 0 with the id text; the reply text into out when given. A status.
int resume_cmd(vzsd_cli_ctx* s, int32_t cmd, const char* id, char* out) noexcept {
    const void* zc = nullptr;
    int32_t n = 0;
    const int st = cli_ioctl_imp(s, 0, cmd, id, id != nullptr ? -1 : 0, nullptr,
                                 out != nullptr ? kRoom - 1 : 0, &n, &zc);
    if (st == VZSD_OK && out != nullptr) {
        memcpy(out, zc, static_cast<size_t>(n));
        out[n] = '\0';
    }
    return st;
}

int reconnect(vzsd_cli_ctx* s) noexcept {
    for (int attempt = 1;; attempt++) {
        if (vzsd_cli_reconnect(s) == 0) {
            SD_LOG(LOG2_DBG, "vzsd_cli_reconnect ok\n");
            return VZSD_OK;
        }
        const int code = s->err != nullptr ? s->err->code : VERR_GENERAL;
        SD_LOG(LOG2_DBG, "vzsd_cli_reconnect eno=%d erorr: %s\n", code,
               s->err != nullptr ? errp_msg(s->err) : "");
        // Only a time-out is worth another attempt; a refusal will not go away.
        if (code != VERR_TIMEOUT || attempt >= kReconnectTries)
            return VZSD_NET_ERROR;
    }
}

// Steps 2 to 9: reconnect, find the old context and finish the request there.
int fix_imp(vzsd_cli_ctx* s, const void* req, int32_t req_len, uint8_t code,
            int32_t* len) noexcept {
    SD_LOG(LOG2_DBG, "==>\n");
    int st = reconnect(s);
    if (st != VZSD_OK)
        return st;
    char id[32];
    (void)str_sprintf_s(id, sizeof id, "%llu", static_cast<unsigned long long>(s->srv_ctx_id));
    std::unique_ptr<char, free_deleter> reply(static_cast<char*>(os_malloc(kRoom)));
    if (reply == nullptr)
        return VZSD_MEMORY_ERROR;
    if ((st = resume_cmd(s, VZSD_IOCTL2_CTX_REQ_STOP, id, nullptr)) != VZSD_OK) {
        SD_LOG(LOG2_DBG, "VZSD_IOCTL2_CTX_REQ_STOP addr=%s ret=%d error:%s\n", id, st,
               vzsd_status_name(st));
        return st;
    }
    // Gives the server time to stop the old context's worker.
    sleep(1);
    if ((st = resume_cmd(s, VZSD_IOCTL2_CTX_RUN_STATUS, id, reply.get())) != VZSD_OK) {
        SD_LOG(LOG2_DBG, "VZSD_IOCTL2_CTX_RUN_STATUS addr=%s ret=%d failed\n", id, st);
        return st;
    }
    SD_LOG(LOG2_DBG, "run status=[%s]\n", reply.get());
    if (str_atoi(reply.get()) == 1) {
        SD_LOG(LOG2_DBG, "ctx thread now is runing\n");
        return VZSD_NET_ERROR;
    }
    if ((st = resume_cmd(s, VZSD_IOCTL2_GET_LAST_CMD_IDX, id, reply.get())) != VZSD_OK) {
        SD_LOG(LOG2_DBG, "VZSD_IOCTL2_GET_LAST_CMD_IDX addr=%s ret=%d failed\n", id, st);
        return st;
    }
    const uint64_t k = str_ato64u(reply.get());
    if (k == s->req_count) {
        // The server has the request and kept its reply: attach and take it.
        SD_LOG(LOG2_DBG, "VZSD_IOCTL2_ATTACH_CTX_REPLY\n");
        if ((st = resume_cmd(s, VZSD_IOCTL2_ATTACH_CTX_REPLY, id, nullptr)) != VZSD_OK) {
            SD_LOG(LOG2_DBG, "VZSD_IOCTL2_ATTACH_CTX_REPLY addr=%s ret=%d failed\n", id, st);
            return st;
        }
        return vzsd_recv_request_len(s, len);
    }
    if (k + 1 == s->req_count) {
        // The request never arrived: attach and send it again.
        SD_LOG(LOG2_DBG, "VZSD_IOCTL2_ATTACH_CTX\n");
        if ((st = resume_cmd(s, VZSD_IOCTL2_ATTACH_CTX, id, nullptr)) != VZSD_OK) {
            SD_LOG(LOG2_DBG, "VZSD_IOCTL2_ATTACH_CTX addr=%s ret=%d failed\n", id, st);
            return st;
        }
        if ((st = vzsd_send_request(s, code, req, req_len)) != VZSD_OK)
            return st;
        return vzsd_recv_request_len(s, len);
    }
    SD_LOG(LOG2_ERR, "cmd_send_count=%llu srv_last_idx=%llu [%s]\n",
           static_cast<unsigned long long>(s->req_count), static_cast<unsigned long long>(k),
           reply.get());
    return VZSD_NET_ERROR;
}

}  // namespace

int vzsd_cli_enable_resume(void* handle) noexcept {
    uint64_t fd = 0;
    vzsd_cli_ctx* s = cli_get_ctx(handle, &fd);
    if (s == nullptr)
        return -1;
    char id[kRoom];
    int st = resume_cmd(s, VZSD_IOCTL2_RESUME_PREPARE, "0", nullptr);
    if (st == VZSD_OK)
        st = resume_cmd(s, VZSD_IOCTL2_GET_CTX_ID, nullptr, id);
    vzsd_cli_set_last_error(s, st);
    if (st != VZSD_OK)
        return -1;
    s->srv_ctx_id = str_ato64u(id);
    s->fix = client_fix_last_error;
    s->resume_enabled = 1;
    return 0;
}

int vzsd_cli_disable_resume(vzsd_cli_ctx* s) noexcept {
    s->resume_enabled = 0;
    return 0;
}

int vzsd_cli_set_fault_mode(vzsd_cli_ctx* s, int32_t mode) noexcept {
    s->fault_mode = mode;
    return 0;
}

int client_fix_last_error(vzsd_cli_ctx* s, int32_t* len) noexcept {
    SD_LOG(LOG2_DBG, "==>\n");
    // The interrupted request is still in the message buffer: nothing is built between
    // a request's send and its receive. Copied, since the resume builds its own.
    const auto* root = reinterpret_cast<const blob_attr*>(s->msg.buf);
    const auto req_len = static_cast<int32_t>(blob_padded_len(root));
    std::unique_ptr<void, free_deleter> req(os_malloc(static_cast<size_t>(req_len)));
    if (req == nullptr)
        return VZSD_MEMORY_ERROR;
    memcpy(req.get(), s->msg.buf, static_cast<size_t>(req_len));
    const auto code = static_cast<uint8_t>(s->last_cmd);
    s->fix_running = 1;
    int st = fix_imp(s, req.get(), req_len, code, len);
    s->fix_running = 0;
    req.reset();
    if (st != VZSD_OK)
        return st;
    s->fault_mode = 0;
    // Keep the reply while the count is learnt again, then put it back.
    const int32_t saved_len = *len;
    std::unique_ptr<void, free_deleter> saved(os_malloc(static_cast<size_t>(saved_len)));
    if (saved == nullptr)
        return VZSD_MEMORY_ERROR;
    memcpy(saved.get(), s->reply, static_cast<size_t>(saved_len));
    char idx[kRoom];
    st = resume_cmd(s, VZSD_IOCTL2_GET_LAST_CMD_IDX, "0", idx);
    if (st != VZSD_OK) {
        SD_LOG(LOG2_ERR, "VZSD_IOCTL2_GET_LAST_CMD_IDX addr=[%s] ret=%d failed\n", "0", st);
        return st;
    }
    s->req_count = str_ato64u(idx) + 1;
    // The reply buffer only grows: it still holds saved_len bytes.
    memcpy(s->reply, saved.get(), static_cast<size_t>(saved_len));
    *len = saved_len;
    SD_LOG(LOG2_DBG, "last_cmd_len=%d cmd_send_count=%llu fix ok\n", saved_len,
           static_cast<unsigned long long>(s->req_count));
    return VZSD_OK;
}
