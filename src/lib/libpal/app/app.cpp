#include "libpal/app/app.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_thread_name.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/string/str_safe.h"

app_ctx g_app{};

namespace {

// The time form of the start time: "%Y-%m-%d %H:%M:%S" of the platform's time texts.
constexpr int kStartTimeForm = 6;

void free_options() {
    for (char** p : {&g_app.conf_path, &g_app.log_level, &g_app.log_file, &g_app.syslog_url,
                     &g_app.shell_connect_a, &g_app.shell_connect_b, &g_app.dump_dir}) {
        free(*p);
        *p = nullptr;
    }
    free(g_app.kv_opts);
    g_app.kv_opts = nullptr;
    g_app.kv_count = 0;
}

const char* machine_name() {
    static char machine[65];
    if (machine[0] == '\0') {
        utsname u{};
        str_safecopy_trunc(machine, sizeof machine, uname(&u) == 0 ? u.machine : "unknown");
    }
    return machine;
}

}  // namespace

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
}

int app_main(int argc, char** argv) noexcept {
    if (g_app.os_name == nullptr) {
        g_app.os_name = "linux";
    }
    if (g_app.cpu_name == nullptr) {
        g_app.cpu_name = machine_name();
    }
    os_thread_name_set("main");
    // Set before any thread of the program runs.
    char now[64];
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
    if (g_app.main_proc != nullptr) {
        g_app.main_proc(argc, argv);
    }
    return 0;
}

void app_baner() noexcept {
    char line[256];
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

int app_exit() noexcept {
    if (g_app.exit_proc != nullptr) {
        g_app.exit_proc();
    }
    free_options();
    os_thread_name_del();
    return 0;
}
