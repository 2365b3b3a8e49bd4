// Test server, control side: what the server does for the control commands of requests
// 8 and 20 on one open file, with the project's own hashing, byte counting, fill writer
// and chain-batch executor over the server's file. Commands whose purpose belongs to a
// real server's host (disk-health queries, shadow copies, the open commands) get canned
// texts: a received text is recorded, never run.
//
// Every reply is an "errno" (0, or a portable error code), an "errno_str" and, for
// request 8, the "data" bytes cut at the client's room ("olen").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libpal/tframe/pwritex.h"

struct file_hash;
struct file_bcount;

// The reply of one command.
struct srv_ctl_reply {
    int32_t eno = 0;   // "errno"
    std::string text;  // "errno_str"
    std::string data;  // "data" of request 8
};

// Control state of one open file on the server.
struct srv_ctl_file {
    int fd = -1;                    // the server's file (not owned)
    file_hash* hash = nullptr;      // from command 10103
    file_bcount* bcount = nullptr;  // from command 10106
    pwritex fill{};                 // from command 10109
    bool fill_ready = false;        //
    std::string last_text;          // the last received text of a canned command
    int32_t last_cmd = 0;           // and its command
    srv_ctl_file() = default;
    srv_ctl_file(const srv_ctl_file&) = delete;
    srv_ctl_file& operator=(const srv_ctl_file&) = delete;
    ~srv_ctl_file();
};

// Hash modes the server offers (command 10110).
inline constexpr uint64_t SRV_CTL_HASH_ALGO = 0xfff;
// The canned output of the disk-health queries and the other host commands.
inline constexpr char SRV_CTL_CANNED[] = "test server: no such facility";

// Request 8, command cmd with its data, the client's room olen.
void srv_ctl_ioctl2(srv_ctl_file* f, int32_t cmd, std::string_view data, int32_t olen,
                    srv_ctl_reply* r);
// Request 20, command cmd with its data.
void srv_ctl_fctl(srv_ctl_file* f, int32_t cmd, std::string_view data, srv_ctl_reply* r);
