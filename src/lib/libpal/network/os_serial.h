// Serial lines: a terminal device opened at a baud rate, in raw mode (8 data bits, no
// parity, one stop bit, receiver on, modem lines ignored), read with a time-out and
// written in full. The line is a plain descriptor; a failed open gives 0, and a line is
// never handed out on descriptor 0.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Rates, in lookup order: 38400, 19200, 9600, 4800, 2400, 1200, 300.
int os_serial_open(const char* path, int baud) noexcept;  // descriptor, or 0
// Waits up to ms for the line to become readable (ms < 0: no limit), then reads until n
// bytes came or the line ends. Bytes read, 0 on time-out, -1 on a failed wait or a
// failed read before any byte arrived.
ssize_t os_serial_read(int fd, void* buf, size_t n, int ms) noexcept;
ssize_t os_serial_write(int fd, const void* data, size_t n) noexcept;  // n, or -1
int os_serial_close(int fd) noexcept;                                  // close's result
