// vzdd: convert and copy a file, dd-style, with what forensic imaging and disk migration
// need. The command parses its operands into dd_options, hands them to the copy engine,
// waits for its work thread and turns the engine's result into the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "libbsv/net/bsv_net.h"
#include "libbsvf/bsvf.h"
#include "libcrypt/cipher_bd.h"
#include "libcurl_drv/bdrv_curl.h"
#include "libdd/dd.h"
#include "libimg/bdrv_aff4.h"
#include "libimg/bdrv_smif.h"
#include "liblog/conf/log2_init.h"
#include "liblog/log2.h"
#include "liblog/syslog/log_syslog.h"
#include "libpal/app/app.h"
#include "libpal/env/os_env.h"
#include "libpal/os/os_exe.h"
#include "libpart/libpart.h"
#include "libvdi/bdrv_vdi.h"
#include "libvzi/bdrv_vzi.h"
#include "libvzsd_drv/bdrv_vzsd.h"
#include "libvzz/bdrv_vzz.h"
#include "vmdk_writer/bdrv_vmdk2.h"
#include "vzdd_args.h"

#define VZDD_LOG(flags, ...) LOG2_AT(VZDD_TAG, (flags), __VA_ARGS__)

namespace {

dd_options g_opts;
std::atomic<dd_ctx*> g_ctx{nullptr};
// Handlers inside their use of g_ctx; the context is freed only when none is.
std::atomic<int> g_ctx_users{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<dd_ctx*>::is_always_lock_free);

// Signals reach the handler, which only stores flags and writes the signal number into a
// pipe; a thread of the command reads the pipe, logs and prints the summary.
int g_sig_pipe[2] = {-1, -1};

[[noreturn]] void print_usage_exit() {
    fputs(vzdd_usage_text(), stderr);
    exit(1);
}

void sighandler(int signum) {
    int saved = errno;
    if (signum == SIGINT || signum == SIGPIPE) {
        g_ctx_users.fetch_add(1);
        if (dd_ctx* ctx = g_ctx.load()) {
            dd_request_stop(ctx);
        }
        g_ctx_users.fetch_sub(1);
    }
    if (g_sig_pipe[1] >= 0) {
        auto b = static_cast<unsigned char>(signum);
        ssize_t n = write(g_sig_pipe[1], &b, 1);
        (void)n;
    }
    errno = saved;
}

void signal_thread() {
    log2_set_thread_name("signal");
    unsigned char b = 0;
    while (read(g_sig_pipe[0], &b, 1) == 1) {
        if (b == 0) {
            break;  // the command is ending
        }
        VZDD_LOG(LOG2_DBG, "signum=%d\n", b);
        if (b == SIGUSR1) {
            if (dd_ctx* ctx = g_ctx.load()) {
                dd_print_summary(ctx, 0);
            }
        }
    }
}

void install(int signum, bool restart) {
    struct sigaction sa {};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(signum, &sa, nullptr);
}

void setup_log() {
    char dir[4096] = "";
    os_exe_get_dir(dir, sizeof dir);
    char ini[8192];
    snprintf(ini, sizeof ini, "%s/vzdd.ini", dir);
    log2_set_level_name(nullptr, "dbg");
    log2_ioctl(nullptr, LOG2_CMD_SET_TAGS, VZDD_LOG_TAGS, 0);
    log_syslog_output_init();  // so that "syslog=" of the file takes effect
    log_bsv_output_init();     // "bsvlog=": the network log and the record step
    bsvf_log_file_init();      // "file=" ending in ".pcap": a capture of log records
    // The file's level and prefix words replace the two above; the console level below
    // stays the command's.
    log2_init_file(ini, nullptr);
    log2_ioctl(nullptr, LOG2_CMD_SET_CONSOLE_LEVEL_NAME, "dbg", 0);
    if (os_getenv_int("VZ_SH_DBG") == 0) {
        log2_ioctl(nullptr, LOG2_CMD_SET_CONSOLE_LEVEL_NAME, "err", 0);
    }
}

void parse_operands(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        vzdd_arg_error err{};
        int rc = dd_parse_operand(&g_opts, argv[i], &err);
        if (rc == VZDD_ARG_USAGE) {
            print_usage_exit();
        }
        if (rc == VZDD_ARG_CONFLICT) {
            // The reason comes last, where a terminal leaves it in sight.
            fputs(vzdd_usage_text(), stderr);
            VZDD_LOG(LOG2_CRIT, "error: %s\n", err.reason);
            exit(1);  // the crit line ends the process; this is never reached
        }
        if (rc == VZDD_ARG_BAD_WORD) {
            VZDD_LOG(LOG2_CRIT, "error: invalid arg [%s] in [%s]\n", err.word, err.key);
            exit(1);  // the crit line ends the process; this is never reached
        }
    }
}

// The drivers of the image formats above the block layer take their places in its
// registry (the block layer itself holds the file and memory-disk drivers).
void register_drivers() {
    cipher_bd_register();
    bdrv_vzz_register();
    bdrv_vzi_register();
    bdrv_vmdk2_register();
    bdrv_smif_register();
    bdrv_aff4_register();
    bdrv_vdi_register();
    libpart_register();  // the partition window of "vol_idx"
    bdrv_curl_register();
    bdrv_vzsd_register();
}

}  // namespace

int main(int argc, char** argv) {
    // A summary request may come the moment the process exists: it is caught from here
    // on (and does nothing until the pipe and the run are there) instead of ending the
    // process by the default action.
    install(SIGUSR1, true);
    g_app.app_name = "vzdd";
    g_app.app_ver = "1.7.5.0";
    g_app.app_ver_word = 0x01070500;
    g_app.app_ver_date = "2024-5-13";
    g_app.app_desc = "convert and copy a file [staic]";
    g_app.app_banner_extra =
        "vzdd is free to use for imaging and migrating disks; it comes without warranty.";
    app_main(argc, argv);
    setup_log();

    // The handler may already run: it sees either no pipe or a whole one.
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_sig_pipe[0] = fds[0];
        g_sig_pipe[1] = fds[1];
    }
    install(SIGPIPE, true);
    install(SIGINT, false);  // a blocking read ends on ^C

    dd_opts_default(&g_opts);
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("1.7.5.0\n");
        return 0;
    }
    parse_operands(argc, argv);

    // The signal thread starts once nothing but the run can end the process.
    std::thread watcher;
    if (g_sig_pipe[0] >= 0) {
        fcntl(g_sig_pipe[0], F_SETFL, 0);  // the thread blocks on its end
        watcher = std::thread(signal_thread);
    }
    libdd_init();
    register_drivers();
    dd_ctx* ctx = dd_open();
    if (ctx == nullptr) {
        VZDD_LOG(LOG2_CRIT, "dd_open error\n");  // a crit line ends the process with 1
        exit(1);
    }
    g_ctx.store(ctx);
    int rc = dd_work(ctx, &g_opts);
    if (rc == 0) {
        rc = dd_wait_stop(ctx);
    }
    // No handler and no summary may still use the context when it is freed: the signal
    // thread ends first (a summary under way finishes), then any handler inside its use.
    if (watcher.joinable()) {
        unsigned char end = 0;
        ssize_t n = write(g_sig_pipe[1], &end, 1);
        (void)n;
        watcher.join();
    }
    g_ctx.store(nullptr);
    while (g_ctx_users.load() != 0) {
        std::this_thread::yield();
    }
    dd_close(ctx);
    libdd_fini();
    bdrv_curl_fini();
    bdrv_vzsd_fini();
    dd_opts_free(&g_opts);
    VZDD_LOG(LOG2_DBG, "<== ret=%d\n", rc);
    log2_exit(nullptr);
    app_exit();
    return rc;
}
