// Event poller: one thread waits for readiness on many sockets and gets one callback per
// ready socket, while other threads register sockets, wake the waiter (os_poller_spak)
// or stop it (os_poller_kill).
//
// The front end (os_poller_*) checks its arguments and calls the back end's operations;
// the one back end is built on select (os_poller_select_*, type 5). Each poller owns a
// connected pair of local stream sockets as its wake channel: the receiving end is
// registered for reading, and one byte on the sending end wakes a waiter ('p') or makes
// its wait return -1 ('k').
//
// The select back end serves descriptors below FD_SETSIZE (1024) only: registering a
// higher descriptor is refused (result 0, logged), never written past the sets. At most
// 1024 registrations (the wake pair's included) and 512 events per pass.
//
// Concurrency: one waiting thread at a time. spak and kill may come from any thread at
// any time; registrations may change from other threads while a thread waits (the state
// is under one lock, which is not held across select or while callbacks run). Destroy a
// poller only after its waiting thread has left os_poller_wait.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "libpal/env/os_mutex.h"
#include "libpal/network/os_socket.h"

// Kinds of registered objects.
enum os_poller_object_type : uint8_t {
    OS_POLLER_OBJECT_SOCKET = 1,
    OS_POLLER_OBJECT_PROC = 3,  // refused
};

// Event bits.
enum os_poller_event : uint32_t {
    OS_POLLER_EV_READ = 0x1,      // register for reading / reported readable
    OS_POLLER_EV_WRITE = 0x2,     // register for writing / reported writable
    OS_POLLER_EV_ONESHOT = 0x20,  // removed just before its callback runs
    OS_POLLER_EV_ERROR = 0x200,   // reported only: an error is pending on the socket
};

inline constexpr uint16_t OS_POLLER_TYPE_SELECT = 5;
inline constexpr uint16_t OS_POLLER_SELECT_CAPS = 0x23;  // read, write, one-shot
inline constexpr int OS_POLLER_MAX_REGS = 1024;
inline constexpr int OS_POLLER_MAX_EVENTS = 512;

struct os_poller_object {
    uint8_t type;      // os_poller_object_type
    os_socket handle;  // descriptor + 1
};

struct os_poller;

// Called on the waiting thread once per event, in ascending descriptor order. object
// is valid only during the call; events never carry the one-shot bit.
using os_poller_func = void (*)(os_poller* poller, os_poller_object* object, uint32_t events,
                                void* user);

// One registration: the list is kept sorted by descriptor.
struct os_poller_reg {
    int32_t fd;       // socket handle - 1
    void* user;       // handed to the callback
    uint32_t events;  // bits given when registering
};

struct os_poller {
    void* priv;     // the creator's value
    uint16_t type;  // 5: select
    uint16_t caps;  // event bits the back end honours
    // Back-end operations, in this order; attach is empty for select.
    void (*exit)(os_poller* poller) noexcept;
    void (*kill)(os_poller* poller) noexcept;
    void (*spak)(os_poller* poller) noexcept;
    int (*wait)(os_poller* poller, os_poller_func func, int32_t ms) noexcept;
    int (*insert)(os_poller* poller, const os_poller_object* object, uint32_t events,
                  void* user) noexcept;
    int (*remove)(os_poller* poller, const os_poller_object* object) noexcept;
    int (*modify)(os_poller* poller, const os_poller_object* object, uint32_t events,
                  void* user) noexcept;
    void (*attach)(os_poller* poller) noexcept;
    os_socket pair_send;    // wake pair: sending end
    os_socket pair_recv;    // wake pair: receiving end (registered for reading)
    int32_t maxfd;          // highest registered descriptor; never lowered
    fd_set rset, wset;      // registered read and write sets
    fd_set rset_w, wset_w;  // working copies handed to select
    int32_t count;          // registrations, at most OS_POLLER_MAX_REGS
    os_poller_reg* list;    // OS_POLLER_MAX_REGS rows, allocated on first use
    int32_t listn;          // rows in use
    os_mutex_t lock;        // guards the registration state
};

// Front end. Bad arguments are non-fatal checks that give the failure result.
os_poller* os_poller_init(void* priv) noexcept;   // nullptr when it cannot be built
void os_poller_exit(os_poller* poller) noexcept;  // kills any waiter, then destroys
void* os_poller_priv(os_poller* poller) noexcept;
uint16_t os_poller_type(os_poller* poller) noexcept;
int os_poller_support(os_poller* poller, uint32_t caps) noexcept;  // 1 when all are honoured
void os_poller_kill(os_poller* poller) noexcept;
void os_poller_spak(os_poller* poller) noexcept;
int os_poller_insert(os_poller* poller, const os_poller_object* object, uint32_t events,
                     void* user) noexcept;                                         // 1 or 0
int os_poller_remove(os_poller* poller, const os_poller_object* object) noexcept;  // 1 or 0
int os_poller_modify(os_poller* poller, const os_poller_object* object, uint32_t events,
                     void* user) noexcept;  // 1 or 0
// Events dispatched (> 0); 0 on time-out, interruption, wake-up or a rebuilt wake pair;
// -1 on error or when killed. ms < 0 waits without limit, 0 returns at once.
int os_poller_wait(os_poller* poller, os_poller_func func, int32_t ms) noexcept;
void os_poller_attach(os_poller* poller) noexcept;

// The select back end.
os_poller* os_poller_select_init() noexcept;
void os_poller_select_exit(os_poller* poller) noexcept;
void os_poller_select_kill(os_poller* poller) noexcept;
void os_poller_select_spak(os_poller* poller) noexcept;
int os_poller_select_wait(os_poller* poller, os_poller_func func, int32_t ms) noexcept;
int os_poller_select_insert(os_poller* poller, const os_poller_object* object, uint32_t events,
                            void* user) noexcept;
int os_poller_select_remove(os_poller* poller, const os_poller_object* object) noexcept;
int os_poller_select_modify(os_poller* poller, const os_poller_object* object, uint32_t events,
                            void* user) noexcept;
