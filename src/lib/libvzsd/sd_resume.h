// Remote-disk client, reconnect and resume: a session that enabled it survives a broken
// connection. After a failed receive it reconnects, logs in again, finds its context on
// the server and finishes the interrupted request there: either the server kept the
// reply and sends it again, or the request never arrived and is sent again. The caller
// of the request sees an ordinary reply.
//
// The request count, defined once for client and server alike: every request a session
// sends on its connection counts, from the first login request on, except the login and
// resume requests of a reconnection (they run on the new connection before it attaches
// and do not count for the attached context). The server's index of a context is the
// number of requests it received; the client's sent-request count must equal it when
// the reply went missing, and be one more when the request did.
#pragma once

#include <cstdint>

#include "libvzsd/sd_comm.h"

// Switches resume on for the session behind any handle: the server context id is asked
// for and kept. 0, or -1 when a command failed (resume stays off).
int vzsd_cli_enable_resume(void* handle) noexcept;
// Switches it off; 0.
int vzsd_cli_disable_resume(vzsd_cli_ctx* s) noexcept;
// Test setting: 0 none; 1 every receive fails at once with status 1; 2 also every send
// is counted but not transmitted. A successful resume sets it back to 0. 0.
int vzsd_cli_set_fault_mode(vzsd_cli_ctx* s, int32_t mode) noexcept;
// The resume step (the session's fix): 0 with the interrupted request's reply in the
// reply buffer and *len set, or the failing status (1 when the server's state does not
// allow a resume).
int client_fix_last_error(vzsd_cli_ctx* s, int32_t* len) noexcept;
