// The select back end of the event poller: creation with the wake pair, registrations
// (two descriptor sets and a list sorted by descriptor, under the poller's lock), the
// wait passes, wake and kill bytes, and destruction. Its operations table ends the file.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_clock.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/network/os_poller.h"

// The back end's table, at the end of the file.
extern const os_poller kSelectOps;

namespace {

constexpr char kSpakByte = 'p';
constexpr char kKillByte = 'k';

struct poller_event {
    int32_t fd;
    void* user;
    uint32_t events;
};

class locked {
public:
    explicit locked(os_poller* p) noexcept : p_(p) {
        os_mutex_lock(&p_->lock);
    }
    ~locked() {
        os_mutex_unlock(&p_->lock);
    }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;

private:
    os_poller* p_;
};

// The wake pair's ends are read by other threads (spak, kill) while the waiter may
// rebuild the pair: atomic loads and stores.
os_socket load_end(os_socket const* end) noexcept {
    return __atomic_load_n(end, __ATOMIC_ACQUIRE);
}

void store_end(os_socket* end, os_socket value) noexcept {
    __atomic_store_n(end, value, __ATOMIC_RELEASE);
}

// select's sets hold descriptors 0 to FD_SETSIZE - 1 only.
bool fd_fits(int fd) noexcept {
    return fd >= 0 && fd < FD_SETSIZE;
}

bool refuse_fd(int fd) noexcept {
    if (fd_fits(fd))
        return false;
    PAL_ERR("fd %d out of the select range 0..%d\n", fd, FD_SETSIZE - 1);
    return true;
}

// Insert or update the row of fd, keeping the list sorted; false when the list cannot
// be allocated.
bool os_poller_select_list_set(os_poller* poller, int fd, void* user, uint32_t events) noexcept {
    PAL_CHECK_FATAL(poller != nullptr, "poller");
    if (poller->list == nullptr) {
        poller->list =
            static_cast<os_poller_reg*>(os_calloc(OS_POLLER_MAX_REGS, sizeof(os_poller_reg)));
        if (!PAL_CHECK(poller->list != nullptr, "poller->list"))
            return false;
    }
    int i = 0;
    for (; i < poller->listn && poller->list[i].fd <= fd; ++i) {
        if (poller->list[i].fd == fd) {
            poller->list[i].user = user;
            poller->list[i].events = events;
            return true;
        }
    }
    if (poller->listn >= OS_POLLER_MAX_REGS)
        return false;
    memmove(&poller->list[i + 1], &poller->list[i],
            static_cast<size_t>(poller->listn - i) * sizeof(os_poller_reg));
    poller->list[i] = os_poller_reg{fd, user, events};
    ++poller->listn;
    return true;
}

int find_row(const os_poller* poller, int fd) noexcept {
    for (int i = 0; i < poller->listn; ++i)
        if (poller->list[i].fd == fd)
            return i;
    return -1;
}

int insert_locked(os_poller* poller, int fd, uint32_t events, void* user) noexcept {
    if (poller->count >= OS_POLLER_MAX_REGS || refuse_fd(fd))
        return 0;
    const bool had_read = FD_ISSET(fd, &poller->rset), had_write = FD_ISSET(fd, &poller->wset);
    if (events & OS_POLLER_EV_READ)
        FD_SET(fd, &poller->rset);
    if (events & OS_POLLER_EV_WRITE)
        FD_SET(fd, &poller->wset);
    if (!os_poller_select_list_set(poller, fd, user, events)) {
        if (!had_read)
            FD_CLR(fd, &poller->rset);
        if (!had_write)
            FD_CLR(fd, &poller->wset);
        return 0;
    }
    if (fd > poller->maxfd)
        poller->maxfd = fd;
    ++poller->count;  // also for a descriptor already registered
    return 1;
}

int remove_locked(os_poller* poller, int fd) noexcept {
    if (refuse_fd(fd))
        return 0;
    FD_CLR(fd, &poller->rset);
    FD_CLR(fd, &poller->wset);
    const int i = poller->list != nullptr ? find_row(poller, fd) : -1;
    if (i >= 0) {
        memmove(&poller->list[i], &poller->list[i + 1],
                static_cast<size_t>(poller->listn - i - 1) * sizeof(os_poller_reg));
        --poller->listn;
    }
    if (poller->count > 0)
        --poller->count;
    return 1;
}

int fd_of(const os_poller_object* object) noexcept {
    return os_socket_fd(object->handle);
}

// Rebuilds a broken wake pair; false (and no pair) when that fails.
bool os_poller_reset_pair(os_poller* poller) noexcept {
    os_socket old_recv = poller->pair_recv;
    os_socket old_send = load_end(&poller->pair_send);
    if (old_recv != nullptr)
        remove_locked(poller, os_socket_fd(old_recv));
    store_end(&poller->pair_send, nullptr);
    poller->pair_recv = nullptr;
    if (old_send != nullptr)
        os_socket_exit(old_send);
    if (old_recv != nullptr)
        os_socket_exit(old_recv);
    os_socket pair[2];
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, pair)) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_pair error: ");
        return false;
    }
    if (!insert_locked(poller, os_socket_fd(pair[1]), OS_POLLER_EV_READ, nullptr)) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_poller_select_insert error: ");
        os_socket_exit(pair[0]);
        os_socket_exit(pair[1]);
        return false;
    }
    poller->pair_recv = pair[1];
    store_end(&poller->pair_send, pair[0]);
    return true;
}

void send_byte(os_poller* poller, char byte) noexcept {
    os_socket s = load_end(&poller->pair_send);
    if (s != nullptr)
        (void)os_socket_send(s, &byte, 1);
}

// What one scan of the list found.
struct scan_result {
    int n = 0;             // events gathered
    int result = 0;        // -1 when killed or broken
    bool woken = false;    // a wake byte arrived
    bool rebuilt = false;  // the wake pair was rebuilt: return 0 at once
};

// The wake pair's receiving end is ready: consume one byte.
void take_wake_byte(os_poller* poller, scan_result& r) noexcept {
    char byte = 0;
    const ssize_t got = recv(os_socket_fd(poller->pair_recv), &byte, 1, 0);
    if (got == 1) {
        if (byte == kKillByte) {
            PAL_DBG("req killed exit\n");
            r.result = -1;
        } else {
            r.woken = true;
        }
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;  // nothing there after all: not a broken pair
    PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "recv ret=%d error: ", static_cast<int>(got));
    if (os_poller_reset_pair(poller))
        r.rebuilt = true;
    else
        r.result = -1;
}

// Scans the list under the lock and gathers the ready registrations.
scan_result scan(os_poller* poller, poller_event* events) noexcept {
    scan_result r;
    locked guard(poller);
    if (!PAL_CHECK(poller->list != nullptr, "poller->list")) {
        r.result = -1;
        return r;
    }
    const int wake_fd = poller->pair_recv != nullptr ? os_socket_fd(poller->pair_recv) : -1;
    bool full_logged = false;
    for (int i = 0; i < poller->listn; ++i) {
        const os_poller_reg row = poller->list[i];
        if (!PAL_CHECK(row.fd >= 0, "ptr")) {
            r.result = -1;
            break;
        }
        if (row.fd == wake_fd) {
            if (FD_ISSET(row.fd, &poller->rset_w)) {
                take_wake_byte(poller, r);
                if (r.result != 0 || r.rebuilt)
                    break;
            }
            continue;
        }
        uint32_t ev = 0;
        if (FD_ISSET(row.fd, &poller->rset_w))
            ev |= OS_POLLER_EV_READ;
        if (FD_ISSET(row.fd, &poller->wset_w))
            ev |= OS_POLLER_EV_WRITE;
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(row.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
            ev |= OS_POLLER_EV_ERROR;
        if (ev == 0)
            continue;
        if (r.n >= OS_POLLER_MAX_EVENTS) {
            // The rest stays ready and is reported by the next wait.
            if (!full_logged)
                PAL_CHECK(false, "eventn < pl_arrayn(poller_events)");
            full_logged = true;
            continue;
        }
        events[r.n++] = poller_event{row.fd, row.user, ev | (row.events & OS_POLLER_EV_ONESHOT)};
    }
    return r;
}

}  // namespace

os_poller* os_poller_select_init() noexcept {
    auto* poller = static_cast<os_poller*>(os_calloc(1, sizeof(os_poller)));
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return nullptr;
    poller->type = kSelectOps.type;
    poller->caps = kSelectOps.caps;
    poller->exit = kSelectOps.exit;
    poller->kill = kSelectOps.kill;
    poller->spak = kSelectOps.spak;
    poller->wait = kSelectOps.wait;
    poller->insert = kSelectOps.insert;
    poller->remove = kSelectOps.remove;
    poller->modify = kSelectOps.modify;
    poller->attach = kSelectOps.attach;
    FD_ZERO(&poller->rset);
    FD_ZERO(&poller->wset);
    FD_ZERO(&poller->rset_w);
    FD_ZERO(&poller->wset_w);
    os_mutex_init(&poller->lock);
    os_socket pair[2];
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, pair)) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_socket_pair error: ");
        os_poller_select_exit(poller);
        return nullptr;
    }
    poller->pair_send = pair[0];
    poller->pair_recv = pair[1];
    const os_poller_object wake{OS_POLLER_OBJECT_SOCKET, pair[1]};
    if (!os_poller_select_insert(poller, &wake, OS_POLLER_EV_READ, nullptr)) {
        PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_poller_select_insert error: ");
        os_poller_select_exit(poller);
        return nullptr;
    }
    return poller;
}

void os_poller_select_exit(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    if (poller->pair_send != nullptr)
        os_socket_exit(poller->pair_send);
    if (poller->pair_recv != nullptr)
        os_socket_exit(poller->pair_recv);
    os_free(poller->list);
    os_mutex_destroy(&poller->lock);
    os_free(poller);
}

void os_poller_select_kill(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    send_byte(poller, kKillByte);
}

void os_poller_select_spak(os_poller* poller) noexcept {
    if (!PAL_CHECK(poller != nullptr, "poller"))
        return;
    send_byte(poller, kSpakByte);
}

int os_poller_select_insert(os_poller* poller, const os_poller_object* object, uint32_t events,
                            void* user) noexcept {
    if (!PAL_CHECK(poller != nullptr && object != nullptr, "poller && object"))
        return 0;
    locked guard(poller);
    return insert_locked(poller, fd_of(object), events, user);
}

int os_poller_select_remove(os_poller* poller, const os_poller_object* object) noexcept {
    if (!PAL_CHECK(poller != nullptr && object != nullptr, "poller && object"))
        return 0;
    locked guard(poller);
    return remove_locked(poller, fd_of(object));
}

int os_poller_select_modify(os_poller* poller, const os_poller_object* object, uint32_t events,
                            void* user) noexcept {
    if (!PAL_CHECK(poller != nullptr && object != nullptr, "poller && object"))
        return 0;
    const int fd = fd_of(object);
    locked guard(poller);
    // Only a registered descriptor can change: a new row here would be neither counted
    // nor inside the highest descriptor that select is given.
    if (refuse_fd(fd) || poller->list == nullptr || find_row(poller, fd) < 0)
        return 0;
    if (events & OS_POLLER_EV_READ)
        FD_SET(fd, &poller->rset);
    else
        FD_CLR(fd, &poller->rset);
    if (events & OS_POLLER_EV_WRITE)
        FD_SET(fd, &poller->wset);
    else
        FD_CLR(fd, &poller->wset);
    return os_poller_select_list_set(poller, fd, user, events) ? 1 : 0;
}

int os_poller_select_wait(os_poller* poller, os_poller_func func, int32_t ms) noexcept {
    if (!PAL_CHECK(poller != nullptr && func != nullptr, "poller && func"))
        return -1;
    const uint64_t deadline = os_time_ms() + static_cast<uint64_t>(ms < 0 ? 0 : ms);
    for (;;) {
        timeval tv{};
        timeval* ptv = nullptr;
        if (ms >= 0) {
            const uint64_t now = os_time_ms();
            if (now >= deadline)
                return 0;
            const uint64_t left = deadline - now;
            tv.tv_sec = static_cast<time_t>(left / 1000);
            tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
            ptv = &tv;
        }
        int nfds;
        {
            locked guard(poller);
            poller->rset_w = poller->rset;
            poller->wset_w = poller->wset;
            nfds = poller->maxfd + 1;
        }
        const int r = select(nfds, &poller->rset_w, &poller->wset_w, nullptr, ptv);
        if (r == 0)
            return 0;
        if (r < 0)
            return errno == EINTR ? 0 : -1;
        poller_event events[OS_POLLER_MAX_EVENTS];
        const scan_result s = scan(poller, events);
        if (s.rebuilt)
            return 0;
        for (int i = 0; i < s.n; ++i) {
            uint32_t ev = events[i].events;
            if (ev & OS_POLLER_EV_ONESHOT) {
                {
                    locked guard(poller);
                    remove_locked(poller, events[i].fd);
                }
                ev &= ~static_cast<uint32_t>(OS_POLLER_EV_ONESHOT);
            }
            os_poller_object object{OS_POLLER_OBJECT_SOCKET, os_socket_from_fd(events[i].fd)};
            func(poller, &object, ev, events[i].user);
        }
        const int result = s.result != 0 ? s.result : s.n;
        if (result != 0)
            return result;
        if (s.woken)
            return 0;
    }
}

// The select back end: type, capabilities and operations, copied into each poller.
const os_poller kSelectOps = {
    .priv = nullptr,
    .type = OS_POLLER_TYPE_SELECT,      // 5
    .caps = OS_POLLER_SELECT_CAPS,      // read, write, one-shot
    .exit = os_poller_select_exit,      // closes the wake pair, frees the poller
    .kill = os_poller_select_kill,      // sends 'k'
    .spak = os_poller_select_spak,      // sends 'p'
    .wait = os_poller_select_wait,      // one select pass after another
    .insert = os_poller_select_insert,  // sets and sorted list
    .remove = os_poller_select_remove,  // clears the sets, closes the list's gap
    .modify = os_poller_select_modify,  // registered descriptors only
    .attach = nullptr,                  // nothing to attach for select
    .pair_send = nullptr,
    .pair_recv = nullptr,
    .maxfd = 0,
    .rset = {},
    .wset = {},
    .rset_w = {},
    .wset_w = {},
    .count = 0,
    .list = nullptr,
    .listn = 0,
    .lock = {},
};
