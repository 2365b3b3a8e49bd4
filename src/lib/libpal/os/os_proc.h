// Processes: child commands with their output captured, commands through the shell,
// privileges dropped and restored, resource limits, the daemon start, other processes
// seen through /proc, and the power words.
//
// Child commands. The argument vector is built before fork; the child then calls only
// async-signal-safe functions, closes every descriptor from 3 up and leaves through
// _exit. Values that come from outside the program (a path, a device name, a user's
// text) go through the argument-vector form os_popen2, one value per word, and never
// into a shell text: os_popen and os_system take only texts the program composes itself.
//
// Exit results: the exit code 0-255 of a normal exit; the signal number of a child that
// was killed or stopped; -1 otherwise or on a wait error. A child that cannot start its
// program exits with the errno value of the failed start (ENOENT for a missing one).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "libpal/basic/typed_vector.h"

// A started child command (os_popen_imp), released by os_pclose.
struct os_perrno {
    char* cmd;   // own copy of the command text
    pid_t pid;   // the child
    int fd;      // data pipe: its read end for mode "r", its write end for mode "w"
    int err_fd;  // read end of the child's standard-error pipe
    int done;    // 1 once the child has been waited for
    int result;  // exit result, valid once done
};

// Starts a command with mode "r" (read its standard output) or "w" (write its standard
// input); its standard error always goes to a pipe of its own. With shell, "/bin/sh -c
// cmd"; without, cmd is split into words (str_cmdline_parse) and the first word is run
// from the search path. NULL on failure; another mode gives NULL with errno EINVAL.
os_perrno* os_popen_imp(int shell, const char* cmd, const char* mode) noexcept;
os_perrno* os_popen(const char* cmd, const char* mode) noexcept;   // shell form
os_perrno* os_popen2(const char* cmd, const char* mode) noexcept;  // argument-vector form
// All remaining text of the data pipe / error pipe (os_free), NULL when there was none.
char* os_popen_read_out(os_perrno* p) noexcept;
char* os_popen_read_err(os_perrno* p) noexcept;
// All text read from fd until its end or an error (a NUL byte ends its 4096-byte chunk's
// text), NULL when nothing was read.
char* os_fd_read_all(int fd) noexcept;
// Non-blocking look: the exit result once the child has ended, 0 while it runs, -1 on
// a wait error.
int os_perrno_get(os_perrno* p) noexcept;
// Waits up to timeout_ms: the exit result, or -1 on a wait error or time-out (logged;
// the child is not killed).
int os_perrno_wait(os_perrno* p, int timeout_ms) noexcept;
// Closes both pipes, waits up to 1000 ms and frees the handle. 0.
int os_pclose(os_perrno* p) noexcept;
// Runs a command for reading, collects its standard output and error (either out may be
// NULL; texts for os_free, NULL when empty), waits up to 1000 ms and closes. The exit
// result or -1. The second argument is ignored. Shell form / argument-vector form.
int os_popen_run(const char* cmd, const char* unused, char** out, char** err) noexcept;
int os_popen_run2(const char* cmd, const char* unused, char** out, char** err) noexcept;
// Decodes a wait status (cmd names the command in the logs; NULL for none).
int os_waitpid_status_2_eno(pid_t pid, int status, const char* cmd) noexcept;
// Runs a program-composed text through the shell: its exit result, or -1.
int os_system(const char* cmd) noexcept;

// Power: 0 "halt", 1 "poweroff", 2 "reboot" run through the shell (outcome ignored) and
// give 1; any other value runs nothing and gives 0.
int os_power(int what) noexcept;
// Replaces the runner os_power uses (the system call by default; NULL restores it) and
// returns the one before, so that tests never halt the machine.
using os_power_runner = int (*)(const char* cmd);
os_power_runner os_power_set_runner(os_power_runner runner) noexcept;
int os_hibernate_disable() noexcept;  // 0: nothing to do on this platform
int os_hibernate_restore() noexcept;  // 0

// Privileges. A drop sets the effective ids (permanent: also the real and saved ones) to
// the real ids; a temporary drop is undone by os_restore_privileges. A step that fails
// stops the process at once (abort): no code runs with a half-changed identity.
void os_drop_privileges(int permanent) noexcept;
void os_restore_privileges() noexcept;
int os_is_root() noexcept;                   // 1 when the effective user id is 0
int os_user_uid(const char* name) noexcept;  // the user's id, or -1
int os_admin_gid() noexcept;                 // the id of group "admin", or -1

// Raises a resource limit to unlimited, else to its hard limit. 0 or -1 (logged).
int os_ulimit(int resource) noexcept;
// Raises the open-files, file-size and locks limits and sets the creation mask to 022. 0.
int os_set_limits() noexcept;
// Detaches into a daemon (two forks, a new session, SIGHUP ignored, mask 0, standard
// streams on /dev/null). 0 in the daemon, -1 when a fork fails; the calling process and
// the intermediate one leave with status 0 (through _exit, after one flush of stdio).
int os_daemonize() noexcept;
// Forks a child that reports "execl failed" with the error text on standard error and
// exits with status 1. 0 in the parent, -1 when fork fails.
int os_fork_child() noexcept;

// Processes seen through /proc.
int32_t os_proc_getpid() noexcept;
int os_proc_exists(uint32_t pid) noexcept;  // 1 when /proc/<pid>/ is a directory
// Ids of the processes whose executable's base name is name (vector_u32_free), or NULL
// when /proc cannot be read.
vector_u32* os_proc_find(const char* name) noexcept;
// The executable path of pid into out (4096 bytes). 0 or -1.
int os_proc_exe(uint32_t pid, char* out) noexcept;
// The command line of pid, words separated by blanks (strict copy). 0 or -1.
int os_proc_cmdline(uint32_t pid, char* out, size_t size) noexcept;
int os_proc_kill(uint32_t pid) noexcept;  // 1 when SIGKILL was sent
