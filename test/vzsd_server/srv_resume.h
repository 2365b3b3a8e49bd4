// Test server, resume contexts: what a connection's requests run in, kept after the
// connection breaks so that a client that reconnects can attach to it again and either
// receive the reply it missed or send the request that never arrived.
//
// The request count, defined once for client and server alike: every request a session
// sends on its connection counts, from the first login request on, except the login and
// resume requests of a reconnection (they run on the new connection before it attaches
// and do not count for the attached context). The server's index of a context is the
// number of requests it received; the client's sent-request count must equal it when
// the reply went missing, and be one more when the request did.
//
// Contexts are keyed by a random 64-bit id (never 0, which names "the current context")
// and bound to the user that was logged in when resume was enabled: another user cannot
// attach to them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vzsd_server.h"

// A connection's session thread and other connections' resume commands reach a context:
// its fields are read and written under mu.
struct srv_resume_ctx {
    std::mutex mu;
    uint64_t id = 0;                                   // 0 until registered (command 101)
    std::string user;                                  // who may attach
    uint64_t last_idx = 0;                             // requests received
    vzsd_srv_reply last_reply;                         // the last reply built, for a replay
    std::map<std::string, std::shared_ptr<void>> ext;  // the modules' state (open files...)
    std::string pack;      // the agreed transport codec: an attached connection packs alike
    bool running = false;  // a request is being served
    bool stop = false;     // a stop was asked (command 107)
};

class srv_resume_table {
public:
    // Registers ctx under a new random id bound to user; the id, or 0 when the system's
    // random source fails.
    uint64_t add(const std::shared_ptr<srv_resume_ctx>& ctx, const std::string& user);
    // The context of id when it belongs to user, else null.
    std::shared_ptr<srv_resume_ctx> find(uint64_t id, const std::string& user) const;
    void remove(uint64_t id);

private:
    mutable std::mutex mu_;
    std::map<uint64_t, std::shared_ptr<srv_resume_ctx>> ctxs_;
};

// Counts one received request into ctx: the index it had before (what command 103
// reports for the current context).
uint64_t srv_resume_count(srv_resume_ctx* ctx);
