// Assertions and stack dumps: the assert-failed line, the stack line and the fatal stop.
#include "libpal/comm/os_assert.h"

#include <csignal>
#include <cstdlib>

#include "liblog/log2.h"

const char* os_panic_get_stack() noexcept {
    return "release no stack info";
}

void pl_dump_stack() noexcept {
    log2_printf(nullptr, LOG2_ERR, "pal", __FILE__, __LINE__, "pl_dump_stack", "[%s]\n",
                os_panic_get_stack());
}

void pl_fatal() noexcept {
    // raise() runs the crash handler once one is installed; abort() makes sure we stop
    // even when a handler returns.
    raise(SIGABRT);
    abort();
}

void pl_assert_report(const char* tag, const char* file, int line, const char* func,
                      const char* expr) noexcept {
    log2_printf(nullptr, LOG2_ERR, tag, file, line, func, "expr[%s]: assert failed\n", expr);
    pl_dump_stack();
}

void pl_assert_fatal(const char* tag, const char* file, int line, const char* func,
                     const char* expr) noexcept {
    log2_printf(nullptr, LOG2_ERR, tag, file, line, func, "expr[%s]: assert failed\n", expr);
    pl_fatal();
}
