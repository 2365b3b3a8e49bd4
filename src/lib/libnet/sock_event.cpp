// Socket event layer: the poller thread "sock_listen", its dispatcher and the idle scan.
#include "libnet/sock_event.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "libnet/net_conn.h"
#include "libnet/net_log.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_sched.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_thread.h"

namespace {

// Runs one poller loop on its own thread and turns each ready socket into a call on the record
// registered with it. sock_env_init creates the poller and the event record buffer, publishes them
// and starts the thread; until then sock_event_add returns null. Each turn of the loop waits,
// dispatches through sock_events_callback, checks the stop flag, drops idle event records and runs
// the periodic procedure. Dispatch and idle scan share that thread, so neither frees a record
// under the other. sock_env_exit ends the thread before it releases the poller and the buffer.
constexpr uint32_t kCapBit = 0x10;  // capability bit added to registrations when honoured
constexpr int32_t kWaitMs = 1000;

// Process-wide state of the layer.
struct sock_env {
    std::mutex lock;  // start and stop
    // Doubles as the running flag: null means stopped, and sock_env_init returns at once when it
    // is set.
    std::atomic<os_poller*> poller{nullptr};
    os_thread* thread = nullptr;
    std::atomic<int> stop{0};
    // Holds the event records only; listener and callback records are not allocated here. Set
    // before poller is published and released after the thread has ended, because the idle scan
    // walks it.
    lbuf* events = nullptr;
    // The settings are atomics because sock_event_config takes no lock and may change them while
    // the loop is reading them.
    std::atomic<int32_t> fresh_timeout{0};
    std::atomic<int32_t> idle_timeout{0};
    std::atomic<sock_periodic_proc> periodic{nullptr};
    std::atomic<void*> periodic_arg{nullptr};
};

sock_env& env() {
    static sock_env e;
    return e;
}

os_poller_object socket_object(os_socket s) noexcept {
    os_poller_object o{};
    o.type = OS_POLLER_OBJECT_SOCKET;
    o.handle = s;
    return o;
}

// Takes connections until accept yields null, so one readiness report can serve several waiting
// peers. Each socket goes to exactly one owner: the accept callback if there is one, otherwise a
// new thread that receives it as its argument. A failed thread start ends the round.
void accept_all(os_socket listener, sock_listen_rec* r) noexcept {
    for (;;) {
        os_ipaddr peer{};
        os_socket ns = os_socket_accept(listener, &peer);
        if (ns == nullptr)
            return;
        if (r->accept != nullptr) {
            r->accept(ns, &peer, r->user);
            continue;
        }
        NET_CHECK_FATAL(r->work_proc != nullptr, "tctx->work_proc!=NULL");
        char name[160];
        // The prefix is cut at 127 characters; with "_work" and the NUL that is at most 133 of the
        // 160 bytes.
        snprintf(name, sizeof name, "%.127s_work", r->name != nullptr ? r->name : "");
        os_thread* t = os_thread_init(name, r->work_proc, ns, 0);
        if (t == nullptr) {
            NET_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_thread_init error: ");
            // No thread will ever own it: closed here rather than left open.
            sock_close(ns);
            return;
        }
        os_thread_free(t);  // detached; the thread frees its handle
    }
}

// Runs on the loop thread between waits, so no work procedure is active while records are removed.
// With both time-outs at 0 the buffer is not walked at all.
void scan_idle(sock_env& e) noexcept {
    const int32_t fresh = e.fresh_timeout.load();
    const int32_t idle = e.idle_timeout.load();
    if (fresh == 0 && idle == 0)
        return;
    const uint64_t now = os_time_ms();
    lbuf_iter it{};
    lbuf_iter_init(e.events, &it);
    // The item just returned may be freed before the next step of the walk.
    while (auto* r = static_cast<sock_event_rec*>(lbuf_iter_next(&it))) {
        if (std::atomic_ref<uint8_t>(r->ready).load(std::memory_order_acquire) == 0)
            continue;  // sock_event_add is still filling it in (its time would read 0)
        // A zero limit exempts only its own kind of record. With an idle limit of 5000 and last at
        // 10000, a record that has had an event is kept at 14999 and removed by the first scan at
        // 15000 or later.
        const int32_t limit = r->fresh != 0 ? fresh : idle;
        if (limit != 0 && now - r->last >= static_cast<uint64_t>(limit))
            sock_del_event_proc(r);
    }
}

}  // namespace

os_poller* sock_env_poller() noexcept {
    return env().poller.load();
}

int sock_env_init() noexcept {
    sock_env& e = env();
    std::lock_guard<std::mutex> guard(e.lock);
    if (e.poller.load() != nullptr)
        return 0;
    os_poller* p = os_poller_init(nullptr);
    if (p == nullptr) {
        NET_LOG(LOG2_CRIT, "os_poller_init failed\n");
        return -1;
    }
    os_poller_attach(p);
    lbuf_cfg cfg{};
    cfg.name = "events";
    cfg.item_size = sizeof(sock_event_rec);
    e.events = lbuf_init(&cfg);
    if (e.events == nullptr) {
        os_poller_exit(p);
        NET_LOG(LOG2_CRIT, "lbuf_init failed");
        return -1;
    }
    // A previous sock_env_exit leaves the flag at 1, which would end the new thread after its
    // first wait.
    e.stop.store(0);
    // Published before the thread starts, since the thread loads the pointer once on entry, and
    // after events is set, since sock_event_add uses the buffer as soon as it sees a poller.
    e.poller.store(p);
    e.thread = os_thread_init("sock_listen", sock_events_thread, nullptr, 0);
    if (e.thread == nullptr) {
        NET_LOG(LOG2_CRIT, "os_thread_init failed");
        return -1;
    }
    os_sleep(1);
    return 0;
}

int sock_env_exit() noexcept {
    sock_env& e = env();
    std::lock_guard<std::mutex> guard(e.lock);
    NET_LOG(LOG2_DBG, "==>\n");
    os_poller* p = e.poller.load();
    if (p == nullptr)
        return 0;
    NET_LOG(LOG2_DBG, "==>\n");
    if (e.thread != nullptr) {
        // The flag is set before the poller is woken: a loop that woke first could miss it and go
        // into another wait of up to 1000 ms.
        e.stop.store(1, std::memory_order_seq_cst);
        os_poller_kill(p);
        int32_t out = 0;
        int ret = os_thread_wait(e.thread, kWaitMs, &out);
        if (ret != 0) {
            NET_LOG(LOG2_ERR, "os_thread_wait_kill_exit ret=%d error=%d\n", ret, errno);
            // The loop leaves after its current dispatch; threads are never cancelled.
            if (ret == -2)
                ret = os_thread_wait(e.thread, -1, &out);
        }
        os_thread_free(e.thread);
        e.thread = nullptr;
    }
    // Withdrawn before the teardown, so later calls find null instead of a poller being destroyed.
    // By now the loop has been waited for and no longer walks the records.
    e.poller.store(nullptr);
    os_poller_exit(p);
    lbuf_exit(e.events);
    e.events = nullptr;
    return 0;
}

int sock_event_config(const sock_event_conf* c) noexcept {
    if (c == nullptr)
        return 0;
    sock_env& e = env();
    e.fresh_timeout.store(c->fresh_timeout);
    e.idle_timeout.store(c->idle_timeout);
    // Stored before the procedure because the loop loads them in the opposite order: once it sees
    // a newly installed procedure, the matching argument is already in place.
    e.periodic_arg.store(c->arg);
    e.periodic.store(c->periodic);
    return 0;
}

sock_event_rec* sock_event_add(os_socket sock, uint32_t events, sock_event_proc proc,
                               void* user) noexcept {
    sock_env& e = env();
    os_poller* p = e.poller.load();
    if (p == nullptr || sock == nullptr)
        return nullptr;
    auto* r = static_cast<sock_event_rec*>(lbuf_slab_malloc0(e.events));
    if (r == nullptr)
        return nullptr;
    // The type has to be in place before the insert below, as the dispatcher chooses its branch by
    // it. The zeroed allocation leaves ready at 0, which keeps the idle scan away meanwhile.
    r->type = SOCKET_TYPE_EVENT;
    r->work_proc = proc;
    r->user = user;
    r->sock = sock;
    r->last = os_time_ms();
    r->fresh = 1;
    const os_poller_object o = socket_object(sock);
    // For a read watch, 0x1 becomes 0x11 where the poller supports the bit and stays 0x1
    // elsewhere.
    const uint32_t bits = os_poller_support(p, kCapBit) != 0 ? events | kCapBit : events;
    // The select back end refuses descriptors it cannot hold (1024 and above): such a
    // socket fails here instead of being watched wrongly.
    if (os_poller_insert(p, &o, bits, r) == 0) {
        sock_close(sock);
        lbuf_slab_free(e.events, r);
        return nullptr;
    }
    // The release pairs with the acquire load in scan_idle: a scan that sees 1 also sees the time
    // and the fresh mark written above.
    std::atomic_ref<uint8_t>(r->ready).store(1, std::memory_order_release);
    os_poller_spak(p);
    return r;
}

// Unregisters before freeing, so the poller no longer holds a pointer to the record when its slot
// can be reused. A null or wrongly typed record is fatal. The record must not be used afterwards.
int sock_del_event_proc(sock_event_rec* r) noexcept {
    NET_CHECK_FATAL(r != nullptr && r->type == SOCKET_TYPE_EVENT,
                    "ectx->type == SOCKET_TYPE_EVENT");
    sock_env& e = env();
    os_poller* p = e.poller.load();
    const os_poller_object o = socket_object(r->sock);
    if (p != nullptr)
        os_poller_remove(p, &o);
    lbuf_slab_free(e.events, r);
    return 0;
}

void sock_events_callback(os_poller* poller, os_poller_object* object, uint32_t events,
                          void* record) noexcept {
    (void)poller;
    NET_LOG(LOG2_VERB, "==>\n");
    if (record == nullptr || object == nullptr)
        return;
    // Read as a plain int before any cast, which works because all three record structs begin with
    // their type.
    const int type = *static_cast<const int*>(record);
    switch (type) {
        case SOCKET_TYPE_EVENT: {
            auto* r = static_cast<sock_event_rec*>(record);
            // Both fields are updated before the work procedure runs, since the record may be gone
            // once it returns. From here the idle limit applies instead of the fresh one.
            r->fresh = 0;
            r->last = os_time_ms();
            // A procedure that removes its own record must return 0 or more, as a negative result
            // makes this line remove it again.
            if (r->work_proc != nullptr && r->work_proc(object->handle, events, r->user) < 0)
                sock_del_event_proc(r);
            break;
        }
        case SOCKET_TYPE_CALLBACK: {
            auto* r = static_cast<sock_callback_rec*>(record);
            if (r->callback != nullptr)
                r->callback(object->handle, nullptr, r->user);
            break;
        }
        case SOCKET_TYPE_LISTEN:
            accept_all(object->handle, static_cast<sock_listen_rec*>(record));
            break;
        default:
            NET_LOG(LOG2_ERR, "invalid type=%d\n", type);
            break;
    }
}

int32_t sock_events_thread(void* arg) noexcept {
    (void)arg;
    sock_env& e = env();
    os_poller* p = e.poller.load();
    NET_LOG(LOG2_DBG, "==>\n");
    for (;;) {
        // The limit also paces the idle scan and the periodic procedure: on quiet sockets they
        // still run about once a second, and on busy ones after every dispatch.
        const int r = os_poller_wait(p, sock_events_callback, kWaitMs);
        // Tested straight after the wait, so a stop request skips the scan and the periodic call.
        if (e.stop.load(std::memory_order_seq_cst) != 0) {
            NET_LOG(LOG2_DBG, "<==\n");
            return 0;
        }
        if (r < 0) {
            NET_LOG(LOG2_DBG | LOG2_F_ERRNO, "os_poller_wait error: ");
            // A lasting failure (a registered socket closed by its user) would otherwise
            // spin this thread.
            os_msleep(100);
        }
        scan_idle(e);
        const sock_periodic_proc periodic = e.periodic.load();
        if (periodic != nullptr)
            periodic(e.periodic_arg.load());
    }
}
