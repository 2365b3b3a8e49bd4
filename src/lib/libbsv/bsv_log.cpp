// Log records: building them, framing them with the source header, and the record step
// that hands them to the sender, the record callback and the channel readers.
#include "libbsv/bsv_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "libbsv/bsv_channel.h"
#include "libbsv/bsv_frame.h"
#include "libbsv/bsv_value.h"
#include "libpal/app/app.h"
#include "libpal/env/os_sched.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/pl_sysinfo.h"

namespace {

// Sender and record callback, and the mutex their calls and changes run under.
std::mutex g_out_mutex;
// Each function pointer and its state change together under g_out_mutex, so a call never pairs one
// owner's function with another's state.
bsv_out_fn g_sender = nullptr;
void* g_sender_state = nullptr;
bsv_out_fn g_record_cb = nullptr;
void* g_record_user = nullptr;
// Counts the filled slots above plus whatever bsv_consumers_add contributes. It is atomic so that
// bsv_log_emit can test it without taking the mutex.
std::atomic<int> g_consumers{0};
std::atomic<int> g_app_id{0};

const char* or_empty(const char* s) {
    return s != nullptr ? s : "";
}

// The fixed fields and the texts from text_off on. Multi-byte fields in the given order.
int build(uint8_t* buf, bool big, int text_off, int level, const char* tag, const char* file,
          int line, const char* func, const char* msg) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const auto sec = static_cast<uint64_t>(ts.tv_sec);
    const auto usec = static_cast<uint32_t>(ts.tv_nsec / 1000);
    const auto pid = static_cast<uint32_t>(getpid());
    const auto tid = static_cast<uint32_t>(os_gettid());
    if (big) {
        store_be64(buf, sec);
        store_be32(buf + 8, usec);
        store_be32(buf + 12, pid);
        store_be32(buf + 16, tid);
    } else {
        store_le64(buf, sec);
        store_le32(buf + 8, usec);
        store_le32(buf + 12, pid);
        store_le32(buf + 16, tid);
    }
    char tname[OS_THREAD_NAME_MAX + 32];
    os_thread_name_get(tname, sizeof tname);
    // Holds the longest int, "-2147483648", which is 11 characters and a NUL.
    char line_text[16];
    snprintf(line_text, sizeof line_text, "%d", line);
    // A null text would end the list early and lose the message: it is recorded empty.
    const int n = mem_cat_strs(buf + text_off, static_cast<size_t>(BSV_LOG_RECORD_MAX - text_off),
                               or_empty(tag), tname, or_empty(file), line_text, or_empty(func),
                               or_empty(msg), nullptr);
    // The level is the byte just before the texts in both forms: offset 20 when they start at 21,
    // offset 23 when they start at 24.
    buf[text_off - 1] = static_cast<uint8_t>(level);
    return text_off + n;
}

int app_id() {
    int id = g_app_id.load(std::memory_order_relaxed);
    // 0 is both the start value and the answer for an unlisted name, so a failed lookup is not
    // cached and is repeated with the next frame. A found id stays, even if the name changes
    // later.
    if (id == 0) {
        id = bsv_app_id(g_app.app_name != nullptr ? g_app.app_name : pl_sysinfo.name);
        if (id != 0)
            g_app_id.store(id, std::memory_order_relaxed);
    }
    return id;
}

// The frame code logs with the tag "bsv", also while bsv_log_emit holds g_out_mutex. Without this
// test such a message would come back into the record step and lock the same non-recursive mutex
// again.
bool skipped_tag(const char* tag) {
    return tag != nullptr && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0);
}

}  // namespace

int bsv_log_record_build(uint8_t* buf, int level, const char* tag, const char* file, int line,
                         const char* func, const char* msg) noexcept {
    return build(buf, true, BSV_LOG_TEXT_OFFSET, level, tag, file, line, func, msg);
}

int bsv_log_record_build3(uint8_t* buf, int level, const char* tag, const char* file, int line,
                          const char* func, const char* msg) noexcept {
    const int n = build(buf, false, BSV_LOG_CPU_TEXT_OFFSET, level, tag, file, line, func, msg);
    // build leaves bytes 20 to 22 untouched in this form, since it puts the level at 23, so they
    // have to be set here.
    store_le16(buf + 20, 1);  // cpu_num
    buf[22] = 2;              // irql
    return n;
}

int bsv_frame_source(uint8_t* buf, const uint8_t* rec, int len) noexcept {
    const int pos = bsv_frame_head(buf, BSV_TYPE_SOURCE_LE);  // written as its big-endian twin
    uint8_t* s = buf + pos;
    // Until the system information is ready, the ids and the start time go out as 0 and the host
    // name as an empty text, so logging works early in the process.
    const bool ready = pl_sysinfo.ready != 0;
    store_be64(s, ready ? pl_sysinfo.sid : 0);
    store_be64(s + 8, ready ? static_cast<uint64_t>(pl_sysinfo.bid) : 0);
    store_be64(s + 16, ready ? static_cast<uint64_t>(pl_sysinfo.stime) : 0);
    store_be32(s + 24, g_app.app_ver_word != 0 ? g_app.app_ver_word : pl_sysinfo.ver);
    store_be16(s + 28, static_cast<uint16_t>(app_id()));
    s[30] = ready ? pl_sysinfo.os_id : static_cast<uint8_t>(BSV_OS_LINUX);
    s[31] = pl_build_arch_id();
    store_be16(s + 32, static_cast<uint16_t>(BSV_TYPE_LOG_BE));
    const char* host = ready ? pl_sysinfo.hostname : "";
    // The host name goes in with its NUL, because bsv_source_read finds the start of the record by
    // it. Host "web1" and a 100-byte record take 5 + 100 bytes after the 34 fixed ones, which
    // makes a frame of 8 + 34 + 105 + 1 = 148 bytes.
    const mem_buf pieces[2] = {{host, static_cast<int>(strlen(host) + 1)}, {rec, len}};
    const int n = mem_cat_bufs(s + BSV_SOURCE_HOST_OFFSET, BSV_SOURCE_DATA_ROOM, pieces, 2);
    return bsv_frame_end(buf, pos + BSV_SOURCE_HOST_OFFSET + n);
}

void bsv_log_emit(int flags, const char* tag, const char* file, int line, const char* func,
                  const char* msg) noexcept {
    // This is only a hint: the pointers are tested again under the mutex. A message logged while a
    // consumer is being installed may miss it.
    if (g_consumers.load(std::memory_order_relaxed) == 0)
        return;  // the hot path when nobody listens
    if (skipped_tag(tag))
        return;
    if (file != nullptr && strncmp(file, BSV_BUILD_PREFIX, sizeof BSV_BUILD_PREFIX - 1) == 0)
        file += sizeof BSV_BUILD_PREFIX - 1;
    uint8_t rec[BSV_LOG_RECORD_MAX];
    const int len = bsv_log_record_build(rec, flags & 0xff, tag, file, line, func, msg);
    {
        // Sender and callback run with the mutex held. They must not install or clear a slot, nor
        // log under a tag that skipped_tag lets through, or the thread would wait for itself.
        const std::lock_guard<std::mutex> hold(g_out_mutex);
        if (g_sender != nullptr && (flags & 0xc00) != 0) {
            uint8_t frame[BSV_FRAME_MAX];
            // A refused frame costs only the sender its copy: the callback and the channel still
            // get the record. Frame and record live on this stack, so a consumer must copy
            // whatever it keeps.
            const int n = bsv_frame_source(frame, rec, len);
            if (n > 0)
                g_sender(flags, frame, n, g_sender_state);
        }
        if (g_record_cb != nullptr)
            g_record_cb(flags, rec, len, g_record_user);
    }
    // Runs after g_out_mutex is released, so writing to the readers does not hold up the sender or
    // the callback of other threads.
    bsv_channel_write(bsv_log_channel(), rec, len);
}

namespace {

void set_slot(bsv_out_fn& fn, void*& state, bsv_out_fn new_fn, void* new_state) {
    const std::lock_guard<std::mutex> hold(g_out_mutex);
    const int before = fn != nullptr ? 1 : 0;
    fn = new_fn;
    state = new_fn != nullptr ? new_state : nullptr;
    // Filling an empty slot adds 1, emptying a filled one subtracts 1, and replacing or emptying
    // an empty one adds 0, so repeated calls keep the count right.
    g_consumers.fetch_add((new_fn != nullptr ? 1 : 0) - before);
}

void clear_slot(bsv_out_fn& fn, void*& state, bsv_out_fn old_fn, void* old_state) {
    const std::lock_guard<std::mutex> hold(g_out_mutex);
    // The null test matters when an empty slot is cleared with null arguments: both comparisons
    // would match and the count would drop for a consumer that was never there.
    if (fn == old_fn && state == old_state && fn != nullptr) {
        fn = nullptr;
        state = nullptr;
        g_consumers.fetch_sub(1);
    }
}

}  // namespace

void bsv_set_sender(bsv_out_fn fn, void* state) noexcept {
    set_slot(g_sender, g_sender_state, fn, state);
}

void bsv_set_record_cb(bsv_out_fn fn, void* user) noexcept {
    set_slot(g_record_cb, g_record_user, fn, user);
}

void bsv_clear_sender(bsv_out_fn fn, void* state) noexcept {
    clear_slot(g_sender, g_sender_state, fn, state);
}

void bsv_clear_record_cb(bsv_out_fn fn, void* user) noexcept {
    clear_slot(g_record_cb, g_record_user, fn, user);
}

// Every addition needs its matching subtraction. A count left too high makes each log call build a
// record for nobody, and one that reaches 0 too early silences the consumers that remain.
void bsv_consumers_add(int delta) noexcept {
    g_consumers.fetch_add(delta);
}

int bsv_consumers() noexcept {
    return g_consumers.load();
}

int bsv_log_nop() noexcept {
    return 0;
}
