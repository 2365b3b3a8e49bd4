// Assertions and stack dumps.
//
// A failed check logs "expr[%s]: assert failed\n" at error level with the expression
// text the caller names. A non-fatal check then dumps the stack and the caller returns
// its failure value; a fatal check stops the process through pl_fatal() (SIGABRT).
// Outside input must never reach a fatal check: fatal checks guard programming errors.
#pragma once

// Logs "[%s]\n" with the stack text at error level.
void pl_dump_stack() noexcept;
// The stack text of this build.
const char* os_panic_get_stack() noexcept;
// Ends the process at once by raising SIGABRT.
[[noreturn]] void pl_fatal() noexcept;

// The two halves of a failed check, for the macros below.
[[gnu::cold]] void pl_assert_report(const char* tag, const char* file, int line, const char* func,
                                    const char* expr) noexcept;
[[noreturn, gnu::cold]] void pl_assert_fatal(const char* tag, const char* file, int line,
                                             const char* func, const char* expr) noexcept;

#define PL_CHECK_TAG(tag, cond, text) \
    (__builtin_expect(!!(cond), 1) || \
     (pl_assert_report((tag), __FILE__, __LINE__, __func__, (text)), false))

#define PL_CHECK_FATAL_TAG(tag, cond, text)                               \
    do {                                                                  \
        if (__builtin_expect(!(cond), 0))                                 \
            pl_assert_fatal((tag), __FILE__, __LINE__, __func__, (text)); \
    } while (0)
