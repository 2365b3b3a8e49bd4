// The application frame: every program built on the platform starts with app_main and
// ends with app_exit. The frame holds the program's identity, starts and ends the
// platform, records the start time, process id and command line, and for programs that
// hand it a main callback runs the option-driven start (app_opt_set).
#pragma once

#include <cstdint>

#include "libpal/os/os_opt.h"

struct log2_ctx;

inline constexpr int APP_CMDLINE_SIZE = 4096;

// The log set-up from a configuration file (log2_init_file of the log set-up library,
// which sits above the frame in the layer order): the program sets it before app_main;
// without it the option-driven start configures no log from the file.
using app_log_init_fn = log2_ctx* (*)(const char* path, const char* name);

struct app_ctx {
    // Identity, set by the program before app_main (never freed).
    const char* app_name;
    const char* app_ver;
    const char* app_ver_date;
    const char* app_desc;
    const char* app_banner_extra;  // printed under the banner, or null
    uint32_t app_ver_word;         // carried by the network log's records
    const char* app_conf_file;     // configuration file name when no path is given

    char cmdline[APP_CMDLINE_SIZE];  // filled by app_main
    const char* os_name;             // filled at start-up
    const char* cpu_name;

    // Callbacks, each optional.
    void (*init_proc)();
    int (*main_proc)(int argc, char** argv);
    int (*conf_proc)(const char* path);
    char* (*conf_dump_proc)();
    void (*pre_start_proc)();
    int (*start_proc)();
    int (*shell_stdio_loop)(int value);
    int (*shell_connet_cmd)(const char* a, const char* b, int value);
    void (*exit_proc)();
    app_log_init_fn log_init_file;

    // Option values of the option-driven start (texts owned by the frame).
    os_opt_kv* kv_opts;  // the program's option table with pending values, or null
    char* conf_path;
    char* log_level;
    char* log_file;
    char* syslog_url;
    uint8_t daemon;
    uint8_t quiet;
    uint8_t dump_conf;
    uint8_t need_root;
    uint8_t show_cmdline;
    uint8_t verbose_banner;
    uint8_t chdir_exe;
    int shell_connect;
    char* shell_connect_a;
    char* shell_connect_b;
    int shell_stdio;
    char* dump_dir;
};

extern app_ctx g_app;

// Starts the platform (pl_init) and the frame: names the thread "main", sets the environment
// variables "proc_start_time" and "pid", joins the command line; with a main callback,
// calls it and runs app_opt_set. 0.
int app_main(int argc, char** argv) noexcept;
// Calls the exit callback, frees the option texts, ends the platform (pl_exit). 0.
int app_exit() noexcept;
// The option-driven start, run by app_main after the main callback: log settings from the
// configuration file and the log options, the configuration callback, the option table,
// the banner, then the configuration dump, a shell mode or the start callbacks, the root
// warning, the crash-dump directory and daemon mode. Missing identity fields or callbacks
// that a chosen mode needs are fatal. The dump and shell modes end the process with
// status 0, a negative start callback with status 1. 0.
int app_opt_set() noexcept;
// The banner "<name>-<os>-<cpu> v<ver> (<date>) - <desc>" on the console (unless quiet)
// and in the log at dbg level in daemon or verbose-banner mode.
void app_baner() noexcept;
// Joins argv into out: blanks between the arguments, an argument holding a blank in
// double quotes, cut to size.
void app_join_cmdline(int argc, char** argv, char* out, int size) noexcept;
