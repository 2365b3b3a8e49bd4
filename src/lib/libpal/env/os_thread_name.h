// The thread-name table: process-wide names of threads for log lines, keyed by the
// kernel thread id. A thread registers its name when it starts ("worker" is stored as
// "worker_1a2b", the four hex digits a check value of the registration time, so that
// threads of one name registered at different moments differ) and removes it when it
// ends; a log line shows the calling thread's display name, "worker_1a2b_1234" with the
// thread id, or only the id when the thread has no name.
//
// The table is made on first use and released by os_thread_name_exit; a later call makes
// a new one. Every call may come from any thread at any time, also during and after
// os_thread_name_exit: the table's lock lives in static storage, and the table itself
// is reached only under that lock. The table's own messages are logged after the lock
// is let go; only an allocation failure inside the tree's insert reaches the allocator's
// log line under it, so a log call should ask for the name before taking its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/os_clock.h"

// The size of a stored name with its terminator; a longer one is stored empty.
inline constexpr size_t OS_THREAD_NAME_MAX = 64;

// Makes the table when there is none. 0 when made or already there (or already failed);
// -1 when it cannot be made ("avl_new filed" is logged), after which every get gives the
// bare id and every set -1 until os_thread_name_exit.
int os_thread_name_init() noexcept;
// Registers the calling thread as "<name>_<4 hex digits>", replacing an earlier name.
// 0, or -1 when the table is unavailable or name is null.
int os_thread_name_set(const char* name) noexcept;
// Writes the calling thread's display name into buf ("%s_%llu" of its stored name and
// id, or "%llu" of the id) with the strict formatter; returns buf.
char* os_thread_name_get(char* buf, size_t size) noexcept;
// Removes the calling thread's entry when the table exists. 0.
int os_thread_name_del() noexcept;
// Releases the table; the next call makes a new one.
void os_thread_name_exit() noexcept;

// The check value that os_thread_name_set appends for a registration at time t: the
// CRC-16 (hash_crc16 from 0) of the 16-byte record {seconds, 64-bit big-endian;
// nanoseconds, 32-bit big-endian; four zero bytes}.
uint16_t os_thread_name_stamp(const os_timespec* t) noexcept;
