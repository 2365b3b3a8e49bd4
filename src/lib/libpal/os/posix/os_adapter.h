// Network adapters: the first usable IPv4 address of the machine and a listing of the
// interfaces with their address families.
#pragma once

#include <cstddef>

// The first IPv4 address other than 127.0.0.1 as numeric text into out. 0, or -1 (out
// empty) when there is none or the interface list cannot be read.
int os_adapter_get_active_ip(char* out, size_t size) noexcept;
int os_get_active_ip(char* out, size_t size) noexcept;
// Every interface entry with an address to standard output. 0, or -1.
int os_adapter_show() noexcept;
