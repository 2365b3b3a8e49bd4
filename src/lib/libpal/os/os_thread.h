// Named worker threads.
//
// A thin layer over POSIX threads: each thread registers its name in the thread-name
// table for its whole run (log lines carry it), gets the stack size its creator asks
// for (else VZ_THREAD_STACK_SIZE, else 256 KiB), and shares a small handle with its
// owner. The owner either waits for the thread and collects its result, or lets it go;
// whichever of the two is done last frees the handle, exactly once.
//
// Threads stop by flags their owner sets, not by cancellation: every function of this
// system is noexcept, and a cancellation (or pthread_exit) unwinding through a noexcept
// frame ends the whole process. Threads therefore run with cancellation disabled;
// os_thread_cancel leaves a request that acts only where a thread function enables
// cancellation itself. A thread that ends early through os_thread_self_exit still
// removes its name and releases its handle.
#pragma once

#include <cstdint>

struct os_thread;

// The thread function: the caller's argument in, a result out (the thread's exit value).
using os_thread_func = int32_t (*)(void* arg);

// Creates a joinable thread running func(arg), named name for its whole run. stack_size
// 0 lets the layer choose; a size the system refuses leaves the system's default.
// cpuset: optional 8 bytes carried to the new thread. NULL on failure (logged), nothing
// left allocated. A NULL name or func is a fatal assertion.
os_thread* os_thread_init2(const char* name, os_thread_func func, void* arg, int32_t stack_size,
                           const void* cpuset) noexcept;
os_thread* os_thread_init(const char* name, os_thread_func func, void* arg,
                          int32_t stack_size) noexcept;

// Waits for the thread: timeout_ms -1 (or any negative) without limit, 0 looks once.
// 0 joined (out, when given, gets the function's result; 0 when joined before), -2 still
// running after the time-out (untouched), -1 the join failed (the thread is detached).
int os_thread_wait(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept;
// Gives up the owner's claim. 0 when the handle was freed now, -1 while the thread runs
// (it frees the handle when its function returns). The handle must not be used after.
int os_thread_free(os_thread* thread) noexcept;
// Sends a cancellation request (see the file comment). 0, or -1 when it was refused.
int os_thread_cancel(os_thread* thread) noexcept;
// os_thread_wait; on a negative result os_thread_cancel; then os_thread_free. Returns the
// result of the wait.
int os_thread_wait_kill_exit(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept;
// The same under the name the callers of the task framework use.
int os_thread_join(os_thread* thread, int32_t timeout_ms, int32_t* out) noexcept;
// Ends the calling thread with result as its exit value. It unwinds the thread's stack,
// so call it only from frames that are not noexcept (the thread function itself).
[[noreturn]] void os_thread_self_exit(int32_t result);

// The stack size a thread created with stack_size 0 gets now: VZ_THREAD_STACK_SIZE when
// set and not 0 (its low 32 bits), else OS_THREAD_STACK_DEFAULT.
inline constexpr uint32_t OS_THREAD_STACK_DEFAULT = 0x40000;
uint32_t os_thread_default_stack() noexcept;
