// Handles of descriptor-backed objects (local files, standard streams, sockets): the
// system descriptor plus 1, so that 0 means "none" and descriptor 0 is still a valid
// handle. The one place that converts in either direction.
#pragma once

#include <cstdint>

using os_handle_t = uintptr_t;

// Handle of a descriptor; a negative descriptor gives 0 (none).
constexpr os_handle_t os_fd_to_handle(int fd) noexcept {
    return fd < 0 ? os_handle_t{0} : static_cast<os_handle_t>(fd) + 1;
}

// Descriptor of a handle; 0 (none) and values beyond the descriptor range give -1.
constexpr int os_handle_to_fd(os_handle_t h) noexcept {
    return (h == 0 || h - 1 > static_cast<os_handle_t>(INT32_MAX)) ? -1 : static_cast<int>(h - 1);
}

static_assert(os_handle_to_fd(os_fd_to_handle(0)) == 0);
static_assert(os_fd_to_handle(-1) == 0 && os_handle_to_fd(0) == -1);
