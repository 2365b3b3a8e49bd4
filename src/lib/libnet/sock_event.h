// Socket event layer: one process-wide thread "sock_listen" waits on the platform's
// poller and dispatches ready sockets to their records. An event record (made here by
// sock_event_add) runs its work procedure; a listener record accepts connections and
// hands each to its accept callback or to a detached thread "<prefix>_work"; a callback
// record calls its callback. Event records idle longer than the configured time-outs are
// dropped (a fresh time-out until their first event, an idle time-out after it).
//
// Callback and listener records belong to their users, who register them with the
// poller (sock_env_poller) themselves, the record being the registration's user pointer.
// Removing an event record unregisters and frees it; its socket stays its user's.
//
// Threads: work procedures of event and callback records run on "sock_listen" and must
// not block for long. sock_event_add may be called from any thread; sock_del_event_proc
// only from the work procedures (the loop thread), or after the layer stopped.
#pragma once

#include <cstdint>

#include "libpal/network/os_poller.h"
#include "libpal/network/os_socket.h"

// Record types: the first word of every record.
enum sock_record_type : int {
    SOCKET_TYPE_CALLBACK = 1,
    SOCKET_TYPE_LISTEN = 2,
    SOCKET_TYPE_EVENT = 3,
};

// Work procedure of an event record: a negative result removes the record.
using sock_event_proc = int (*)(os_socket sock, uint32_t events, void* user);
// Accept callback of a listener: the new socket (now the callback's) and its peer.
using sock_accept_proc = void (*)(os_socket sock, const os_ipaddr* peer, void* user);
// Work procedure of a listener's connection thread: arg is the new socket (os_socket),
// which the procedure owns and closes.
using sock_conn_proc = int32_t (*)(void* sock);
using sock_callback_proc = void (*)(os_socket sock, void* none, void* user);
using sock_periodic_proc = void (*)(void* arg);

struct sock_callback_rec {
    int type;                     // SOCKET_TYPE_CALLBACK
    int unused1;                  // not read here
    sock_callback_proc callback;  // (socket, null, user)
    int unused2;                  // not read here
    void* user;
};

struct sock_listen_rec {
    int type;                  // SOCKET_TYPE_LISTEN
    const char* name;          // thread name prefix (at most 127 characters used)
    sock_accept_proc accept;   // or null: a thread per connection runs work_proc
    sock_conn_proc work_proc;  // required without accept (fatal otherwise)
    void* user;                // handed to accept
};

struct sock_event_rec {
    int type;                   // SOCKET_TYPE_EVENT
    sock_event_proc work_proc;  // (socket, event bits, user)
    void* user;
    os_socket sock;
    uint64_t last;  // last activity, ms of the monotonic clock
    uint8_t fresh;  // set until the first event
    uint8_t ready;  // set (released) once the record is watched: the event thread's idle
                    // scan passes over a record that is still being filled in
};

struct sock_event_conf {
    int32_t fresh_timeout;        // ms; 0: none
    int32_t idle_timeout;         // ms; 0: none
    sock_periodic_proc periodic;  // called after every wait, or null
    void* arg;
};

int sock_env_init() noexcept;  // 0; starts the layer once (failures end the process)
int sock_env_exit() noexcept;  // 0; stops it (nothing when not started)
int sock_event_config(const sock_event_conf* c) noexcept;  // 0
// A record for sock watched for events (poller bits 0x1 readable, 0x2 writable), or
// null; on failure sock is closed.
sock_event_rec* sock_event_add(os_socket sock, uint32_t events, sock_event_proc proc,
                               void* user) noexcept;
int sock_del_event_proc(sock_event_rec* r) noexcept;  // 0; unregisters and frees
// The poller's dispatcher and the loop of "sock_listen".
void sock_events_callback(os_poller* poller, os_poller_object* object, uint32_t events,
                          void* record) noexcept;
int32_t sock_events_thread(void* arg) noexcept;
// The layer's poller (null when stopped), for registering callback and listener records.
os_poller* sock_env_poller() noexcept;
