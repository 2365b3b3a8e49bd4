// Where the running program lives, its command line as one text, and libraries loaded
// at run time.
//
// Configuration and log files sit next to the executable (os_exe_get_dir). Libraries
// are never loaded from the current directory: a name is either an absolute path or a
// bare library name that the system's library search resolves; a relative path with a
// "/" is refused.
#pragma once

#include <cstddef>

// The executable's full path: the link /proc/self/exe, else the started path from
// /proc/self/cmdline made absolute. 0, or -1 (logged).
int os_exe_get_name(char* out, size_t size) noexcept;
// The executable's directory with its trailing separator. 0, or -1 (logged).
int os_exe_get_dir(char* out, size_t size) noexcept;
// Changes the working directory to os_exe_get_dir. 0 or -1.
int os_chdir_exe_dir() noexcept;
// The arguments joined for display (str_argv_join: each followed by a blank, one with a
// blank in double quotes); a line that does not fit leaves out empty. Returns out.
char* os_args_to_cmdline(int argc, const char* const* argv, char* out, size_t size) noexcept;

// Steps of os_exe_get_name after the link could not be read: the path the program was
// started by (absolute, or relative to the working directory) made absolute, its
// directory resolved through realpath. 0, or -1 (logged).
int os_exe_name_from_started(const char* started, char* out, size_t size) noexcept;

// Loads a library with lazy binding; NULL when it cannot be loaded or the name is a
// relative path. A NULL name is a failed assertion.
void* os_dlopen(const char* name) noexcept;
// The same with the name logged ("dll=%s") and a failure logged, both at verbose level.
void* os_dlopen2(const char* name) noexcept;
// The address of a symbol, or NULL.
void* os_dlsym(void* handle, const char* name) noexcept;
// Closes a library; a loader error after the close stops the process (fatal assertion).
void os_dlclose(void* handle) noexcept;
// The loader's last error text, or NULL.
const char* os_dlerror() noexcept;
