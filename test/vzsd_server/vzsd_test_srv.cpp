// vzsd_test_srv: the remote-disk test server as a program, for end-to-end runs.
// It prints the bound port on standard output (one line) and serves until SIGINT or
// SIGTERM. The password may come from the environment (VZSD_TEST_PASSWORD) so that it
// does not show in the process list.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/comm/verr.h"
#include "libvzsd/sd_req.h"
#include "vzsd_server.h"

namespace {

void usage() {
    std::puts(
        "usage: vzsd_test_srv [--listen ADDR] [--port N] [--root DIR] [--user U]\n"
        "                     [--password P] [--version V] [--platform P] [--proto N]\n"
        "                     [--os-type N] [--open-access] [--fail-count N] [--audit FILE]\n"
        "                     [--fail-close]\n"
        "  --port 0 (the default) takes an ephemeral port; the port is printed on stdout.\n"
        "  --fail-close answers every file close with a device i/o error (the file is closed).\n"
        "  VZSD_TEST_PASSWORD in the environment sets the password as well.");
}

}  // namespace

int main(int argc, char** argv) {
    vzsd_srv_opts o;
    bool fail_close = false;
    if (const char* p = std::getenv("VZSD_TEST_PASSWORD"))
        o.password = p;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        auto next = [&] { return std::string(argv[++i]); };
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--open-access") {
            o.open_access = true;
        } else if (a == "--fail-close") {
            fail_close = true;
        } else if (!has) {
            std::fprintf(stderr, "vzsd_test_srv: %s needs a value\n", a.c_str());
            return 2;
        } else if (a == "--listen") {
            o.host = next();
        } else if (a == "--port") {
            o.port = std::atoi(argv[++i]);
        } else if (a == "--root") {
            o.root = next();
        } else if (a == "--user") {
            o.user = next();
        } else if (a == "--password") {
            o.password = next();
        } else if (a == "--version") {
            o.version = next();
        } else if (a == "--platform") {
            o.platform = next();
        } else if (a == "--proto") {
            o.proto_ver = static_cast<uint8_t>(std::atoi(argv[++i]));
        } else if (a == "--os-type") {
            o.os_type = std::atoi(argv[++i]);
        } else if (a == "--fail-count") {
            o.fail_count = std::atoi(argv[++i]);
        } else if (a == "--audit") {
            o.audit = next();
        } else {
            std::fprintf(stderr, "vzsd_test_srv: unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
    vzsd_server srv(o);
    if (fail_close) {
        vzsd_fault f;
        f.kind = vzsd_fault_kind::errno_override;
        f.code = VZSD_REQ_CLOSE;
        f.times = -1;
        f.err = VERR_DEV_IO;
        f.err_text = "close failed on the server: Input/output error";
        srv.add_fault(f);
    }
    if (srv.start() != 0) {
        std::fprintf(stderr, "vzsd_test_srv: cannot listen on %s:%d\n", o.host.c_str(), o.port);
        return 1;
    }
    std::printf("%d\n", srv.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    srv.stop();
    return 0;
}
