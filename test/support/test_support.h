// Test support: capture what is logged on the default context, fail allocations on
// purpose, make temporary directories, and name death-test outcomes.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"

struct captured_line {
    int flags;  // level and flag bits as passed to the log call
    std::string tag;
    std::string file;
    int line;
    std::string func;
    std::string text;  // the formatted message
};

// Installs a redirect on the default log context for its lifetime and keeps every
// message logged meanwhile, from any thread. One capture at a time.
class log_capture {
public:
    log_capture();
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<captured_line> lines() const;
    std::string text() const;                  // all messages, concatenated
    int count(std::string_view needle) const;  // messages that contain needle
    bool contains(std::string_view needle) const {
        return count(needle) > 0;
    }
    void clear();

    static void redirect(int flags, const char* tag, const char* file, int line, const char* func,
                         int saved_errno, const char* fmt, va_list ap) LOG2_PRINTF_FMT(7, 0);

private:
    mutable std::mutex mu_;
    std::vector<captured_line> lines_;
};

// Allocation fault injection: from construction on, the nth call (1-based) of the
// malloc or realloc hook fails, once or for good; with logs, a failure logs its line
// as the default hooks do. The default hooks come back on destruction.
class alloc_fail {
public:
    explicit alloc_fail(int nth, bool persistent = false, bool logs = false);
    ~alloc_fail();
    alloc_fail(const alloc_fail&) = delete;
    alloc_fail& operator=(const alloc_fail&) = delete;
    int calls() const;     // malloc and realloc calls seen
    int failures() const;  // calls refused
};

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const {
        return path_;
    }
    std::string file(std::string_view name) const {
        return path_ + "/" + std::string(name);
    }

private:
    std::string path_;
};

// Writes data as the whole content of path (a failed assertion when it cannot).
void put_file(const std::string& path, const std::string& data);
// The whole content of path, or "<missing>" when it cannot be opened.
std::string get_file(const std::string& path);

// What a shell command (sh -c) writes on its standard output, "" when it cannot start;
// with status, its wait status (as pclose gives it).
std::string command_output(const std::string& cmd, int* status = nullptr);

// GNU dd's reading of a size operand: seek that many bytes into a fresh file of dir and
// read the file's size, or the count in dd's "failed to truncate to N bytes" when the
// file system cannot hold it. Empty when dd refuses the text.
std::optional<uint64_t> gnu_dd_size(const temp_dir& dir, const std::string& value);

// Death-test outcomes of this system: a crit line exits with status 1, a fatal
// assertion raises SIGABRT.
#define EXPECT_CRIT_EXIT(stmt, regex) EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), regex)
#define EXPECT_FATAL_ASSERT(stmt, regex) \
    EXPECT_EXIT(stmt, ::testing::KilledBySignal(SIGABRT), regex)
