// Named-pipe pairs: one server and one client exchange bytes in both directions through
// two FIFOs in /tmp, "<dir>/<name>_0" (client to server) and "<dir>/<name>_1" (server to
// client). Opening blocks until the other side arrives, so server and client live in
// different threads or processes; both open N_0 first, so they meet without deadlock.
//
// The FIFOs are made for the owner only. A path that exists and is not a FIFO (a file, a
// symbolic link), or a FIFO of another user, is refused rather than opened; names with a
// '/' are refused. Reads and writes give the system's results unchanged (count, 0 at
// the end, -1 with errno).
#pragma once

#include <sys/types.h>

#include <cstddef>

struct os_name_pipe_srv {
    char* path0;  // <dir>/<name>_0, read by the server (own copy)
    char* path1;  // <dir>/<name>_1, written by the server (own copy)
    int rfd;      // read descriptor; -1 until connected
    int wfd;      // write descriptor; -1 until connected
};

// Two words in this order: the network layer reads the second one directly.
struct os_name_pipe_cli {
    int wfd;  // <name>_0
    int rfd;  // <name>_1
};

const char* os_name_pipe_dir() noexcept;  // "/tmp"

// Creates (or reuses) both FIFOs; the handle is not connected yet. nullptr on failure.
os_name_pipe_srv* os_name_pipe_srv_open(const char* name) noexcept;
int os_name_pipe_srv_wait_connect(os_name_pipe_srv* srv) noexcept;  // 0 once both are open, -1
int os_name_pipe_srv_connected(os_name_pipe_srv* srv) noexcept;     // 1 connected, else 0
// Waits up to ms milliseconds for data (ms < 0: no limit, 0: look only), then reads; a
// wait that ends without data gives -1 with errno ETIMEDOUT.
ssize_t os_name_pipe_srv_read(os_name_pipe_srv* srv, void* buf, size_t n, int ms) noexcept;
ssize_t os_name_pipe_srv_write(os_name_pipe_srv* srv, const void* data, size_t n) noexcept;
int os_name_pipe_srv_fd(os_name_pipe_srv* srv) noexcept;     // -1 whatever the handle
int os_name_pipe_srv_get(os_name_pipe_srv* srv) noexcept;    // 0 whatever the handle
int os_name_pipe_srv_close(os_name_pipe_srv* srv) noexcept;  // 0; the FIFOs stay

os_name_pipe_cli* os_name_pipe_cli_open(const char* name) noexcept;  // nullptr on failure
ssize_t os_name_pipe_cli_read(os_name_pipe_cli* cli, void* buf, size_t n) noexcept;
ssize_t os_name_pipe_cli_write(os_name_pipe_cli* cli, const void* data, size_t n) noexcept;
int os_name_pipe_cli_close(os_name_pipe_cli* cli) noexcept;  // 0
