/*
 * Runs a program's life from start to end around one shared record, g_app, which the program fills
 * with its identity and callbacks beforehand. app_main brings the platform up, publishes the start
 * time and process id in the environment and stores a command line with its secrets hidden. If a
 * main callback exists, it fills in the option values and app_opt_set then acts on them: logging
 * first, then configuration, banner, one-shot modes and the start callbacks. app_exit undoes this
 * in reverse, releasing the option texts before the platform goes down.
 */
#include "libpal/app/app.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "liblog/log2.h"
#include "libpal/comm/os_assert.h"
#include "libpal/comm/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/pl_init.h"
#include "libpal/string/str_hide.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"

// Zero-initialised, so until the program sets a field each callback is absent, each option is off
// and each text is null.
app_ctx g_app{};

namespace {

// The time form of the start time: "%Y-%m-%d %H:%M:%S" of the platform's time texts.
constexpr int kStartTimeForm = 6;

// The texts go to plain free, so whoever stores an option must allocate it with the malloc family.
// Clearing each pointer makes a repeated call harmless.
void free_options() {
    for (char** p : {&g_app.conf_path, &g_app.log_level, &g_app.log_file, &g_app.syslog_url,
                     &g_app.shell_connect_a, &g_app.shell_connect_b, &g_app.dump_dir}) {
        free(*p);
        *p = nullptr;
    }
    if (g_app.kv_opts != nullptr) {
        os_opt_kv_free(g_app.kv_opts);  // the table is the program's; its pending texts go
        g_app.kv_opts = nullptr;
    }
}

// The result points to a static buffer filled on the first call, so it stays valid for the whole
// process and g_app.cpu_name can keep it without owning it.
const char* machine_name() {
    static char machine[65];
    if (machine[0] == '\0') {
        utsname u{};
        str_safecopy_trunc(machine, sizeof machine, uname(&u) == 0 ? u.machine : "unknown");
    }
    return machine;
}

}  // namespace

// The arguments prog, "a b" and c become: prog "a b" c. Only a blank triggers the quotes; tabs and
// quotes inside an argument are copied as they are, so the result is for reading, not for parsing
// back.
void app_join_cmdline(int argc, char** argv, char* out, int size) noexcept {
    if (out == nullptr || size <= 0) {
        return;
    }
    out[0] = '\0';
    auto cap = static_cast<size_t>(size);
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; i++) {
        if (i > 0) {
            str_safecat_trunc(out, cap, " ");
        }
        bool quote = strchr(argv[i], ' ') != nullptr;
        if (quote) {
            str_safecat_trunc(out, cap, "\"");
        }
        str_safecat_trunc(out, cap, argv[i]);
        if (quote) {
            str_safecat_trunc(out, cap, "\"");
        }
    }
    // The line is logged: a key or password typed in an operand never reaches a log.
    char* hidden = static_cast<char*>(os_malloc(cap));
    // Without a second buffer the secrets cannot be hidden, so the caller gets an empty line
    // rather than the raw one.
    if (hidden == nullptr) {
        out[0] = '\0';
        return;
    }
    str_hide_secrets(out, hidden, cap);
    // Wiping the whole buffer first matters because the hidden text may be shorter than the raw
    // one, whose tail would otherwise remain behind the terminator. explicit_bzero is used since
    // the compiler may not drop it.
    explicit_bzero(out, cap);
    str_safecopy_trunc(out, cap, hidden);
    explicit_bzero(hidden, cap);
    os_free(hidden);
}

int app_main(int argc, char** argv) noexcept {
    pl_init();
    // Names the program has already set are kept; only missing ones are filled in.
    if (g_app.os_name == nullptr) {
        g_app.os_name = "linux";
    }
    if (g_app.cpu_name == nullptr) {
        g_app.cpu_name = machine_name();
    }
    os_thread_name_set("main");
    // Set before any thread of the program runs.
    char now[64];
    // The last argument 1 overwrites, so a value inherited from a parent process is replaced by
    // this process's own.
    setenv("proc_start_time", os_time_now_fmt(kStartTimeForm, now, sizeof now), 1);
    char pid[16];
    snprintf(pid, sizeof pid, "%u", static_cast<unsigned>(getpid()));
    setenv("pid", pid, 1);
    if (g_app.init_proc != nullptr) {
        g_app.init_proc();
    }
    if (argv != nullptr) {
        app_join_cmdline(argc, argv, g_app.cmdline, APP_CMDLINE_SIZE);
    }
    // Without a main callback the frame stops here and the program carries on by itself after
    // app_main returns. The callback's return value is not looked at.
    if (g_app.main_proc != nullptr) {
        g_app.main_proc(argc, argv);
        app_opt_set();
    }
    return 0;
}

namespace {

// "<exe dir>/<name>" into out (PL_MAX_PATH bytes).
void beside_exe(const char* name, char* out, size_t size) {
    char dir[PL_MAX_PATH] = "";
    os_exe_get_dir(dir, sizeof dir);
    path_build2(out, size, dir, name);
}

// The log level, prefixes and file settings: the configuration file's log section, then
// the options given. Returns the configuration file's path in path.
void opt_log(char* path, size_t size) {
    // Settings are layered from weakest to strongest: these defaults, then the configuration file,
    // then the options. With "warn" in the file and "debug" as the option, the option is applied
    // last and wins.
    log2_set_level_name(nullptr, "info");
    log2_ioctl(nullptr, LOG2_CMD_SET_TAGS, "time|tid|func", 0);
    if (g_app.conf_path != nullptr) {
        str_safecopy_trunc(path, size, g_app.conf_path);
    } else {
        PAL_CHECK_FATAL(g_app.app_conf_file != nullptr, "g_app.app_conf_file!=NULL");
        beside_exe(g_app.app_conf_file, path, size);
    }
    if (g_app.log_init_file != nullptr)
        g_app.log_init_file(path, nullptr);
    else
        PAL_DBG("no log set-up in this program, [%s] not read for it\n", path);
    if (g_app.log_file != nullptr) {
        log2_ioctl(nullptr, LOG2_CMD_FILE_PATH, g_app.log_file, 0);
        log2_ioctl_int(nullptr, LOG2_CMD_FILE_ON, 1);
    }
    if (g_app.syslog_url != nullptr) {
        log2_ioctl(nullptr, LOG2_CMD_SYSLOG_URL, g_app.syslog_url, 0);
        log2_ioctl_int(nullptr, LOG2_CMD_SYSLOG_ON, 1);
    }
    if (g_app.log_level != nullptr)
        log2_ioctl(nullptr, LOG2_CMD_SET_LEVEL_NAME, g_app.log_level, 0);
}

// The modes that end the process instead of starting the program.
void opt_modes() {
    if (g_app.dump_conf) {
        if (g_app.conf_dump_proc != nullptr) {
            // The callback hands over ownership of its text, which must come from the os_malloc
            // family because os_free releases it here.
            char* text = g_app.conf_dump_proc();
            if (text != nullptr)
                fputs(text, stdout);
            os_free(text);
        } else {
            PAL_ERR("g_app.conf_dump_proc = NULL!\n");
        }
        fflush(stdout);
        pl_quit(0);
    }
    if (g_app.shell_stdio != 0) {
        PAL_CHECK_FATAL(g_app.shell_stdio_loop != nullptr, "g_app.shell_stdio_loop!=NULL");
        g_app.shell_stdio_loop(g_app.shell_stdio);
        pl_quit(0);
    }
    if (g_app.shell_connect != 0) {
        // Console logging is switched off for the shell session unless VZ_SH_DBG holds a nonzero
        // number.
        if (os_getenv_int("VZ_SH_DBG") == 0)
            log2_ioctl_int(nullptr, LOG2_CMD_CONSOLE_ON, 0);
        PAL_CHECK_FATAL(g_app.shell_connet_cmd != nullptr, "g_app.shell_connet_cmd!=NULL");
        g_app.shell_connet_cmd(g_app.shell_connect_a, g_app.shell_connect_b, g_app.shell_connect);
        pl_quit(0);
    }
}

}  // namespace

int app_opt_set() noexcept {
    PAL_CHECK_FATAL(g_app.app_name != nullptr, "g_app.app_name!=NULL");
    PAL_CHECK_FATAL(g_app.app_desc != nullptr, "g_app.app_desc!=NULL");
    PAL_CHECK_FATAL(g_app.app_ver != nullptr, "g_app.app_ver!=NULL");
    PAL_CHECK_FATAL(g_app.app_ver_date != nullptr, "g_app.app_ver_date!=NULL");
    // This comes before any path is used, so a relative configuration or log file path is resolved
    // against the executable's directory when chdir_exe is set. A failed change is only logged.
    if (g_app.chdir_exe) {
        char dir[PL_MAX_PATH] = "";
        os_exe_get_dir(dir, sizeof dir);
        if (os_chdir(dir) != 0)
            PAL_LOG(LOG2_ERR | LOG2_F_ERRNO, "os_chdir(%s) error: ", dir);
    }
    char path[PL_MAX_PATH];
    opt_log(path, sizeof path);
    // When the chosen path is not a file, the bare default name is tried, relative to the working
    // directory. Log set-up has already run with the earlier path; only the configuration callback
    // sees this one.
    if (os_path_is_file(path) != 1) {
        PAL_VERB("Load default %s\n", g_app.app_conf_file ? g_app.app_conf_file : "");
        str_safecopy_trunc(path, sizeof path, g_app.app_conf_file ? g_app.app_conf_file : "");
    }
    if (g_app.conf_proc != nullptr)
        g_app.conf_proc(path);
    // Pending option values are applied after the configuration callback, so they override what it
    // read. Clearing the pointer keeps free_options from releasing the table's texts again.
    if (g_app.kv_opts != nullptr) {
        os_opt_kv_apply(g_app.kv_opts);
        os_opt_kv_free(g_app.kv_opts);
        g_app.kv_opts = nullptr;
    }
    // The console banner goes to stderr, so a configuration dump on stdout holds just the dumped
    // text.
    app_baner();
    opt_modes();
    if (g_app.pre_start_proc != nullptr)
        g_app.pre_start_proc();
    // Zero and positive results both let the start go on.
    if (g_app.start_proc != nullptr && g_app.start_proc() < 0)
        pl_quit(1);
    if (g_app.need_root && os_is_root() != 1)
        PAL_WARN("%s privileges are required to run the program\n", "root");
    // A relative dump directory is anchored at the executable, not the working directory: "dumps"
    // for a program in /opt/demo gives /opt/demo/dumps. An unset or empty option passes null on.
    char dump[PL_MAX_PATH] = "";
    if (g_app.dump_dir != nullptr && g_app.dump_dir[0] != '\0') {
        if (path_is_absolute(g_app.dump_dir))
            str_safecopy_trunc(dump, sizeof dump, g_app.dump_dir);
        else
            beside_exe(g_app.dump_dir, dump, sizeof dump);
    }
    os_painc_set_dump_dir(dump[0] != '\0' ? dump : nullptr, g_app.app_name);
    if (g_app.daemon) {
        os_daemonize();
        os_thread_name_set("main");
    }
    return 0;
}

void app_baner() noexcept {
    char line[256];
    // Null fields are replaced by empty texts because %s must not receive a null pointer. A banner
    // beyond 255 characters is cut.
    snprintf(line, sizeof line, "%s-%s-%s v%s (%s) - %s", g_app.app_name ? g_app.app_name : "",
             g_app.os_name ? g_app.os_name : "", g_app.cpu_name ? g_app.cpu_name : "",
             g_app.app_ver ? g_app.app_ver : "", g_app.app_ver_date ? g_app.app_ver_date : "",
             g_app.app_desc ? g_app.app_desc : "");
    if (g_app.daemon || g_app.verbose_banner) {
        PAL_DBG("%s\n", line);
        if (g_app.show_cmdline) {
            PAL_LOG(LOG2_DBG | LOG2_F_NET, "cmdline=[%s] os=[%s]\n", g_app.cmdline,
                    g_app.os_name ? g_app.os_name : "");
        }
    }
    if (!g_app.quiet) {
        fprintf(stderr, "%s\n", line);
        if (g_app.app_banner_extra != nullptr) {
            fprintf(stderr, "%s\n", g_app.app_banner_extra);
        }
        if (g_app.daemon) {
            fprintf(stderr, "daemon startup is complete, press any key to continue\n");
        }
    }
}

// The exit callback runs first, while the option texts and the platform are still available to it.
int app_exit() noexcept {
    if (g_app.exit_proc != nullptr) {
        g_app.exit_proc();
    }
    free_options();
    os_thread_name_del();
    pl_exit();
    return 0;
}
