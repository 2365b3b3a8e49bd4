// The command-output driver: the command runs without a shell (words split, the first
// looked up on the search path); both of its output pipes are drained together before
// the open returns, and the stream delivers its standard output, or its error output
// when the standard output is empty. Read-only; positions as in the string driver.
#include <cstring>

#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_proc.h"
#include "libpal/vfile/vzfile.h"
#include "libpal/vfile/vzfile_text.h"

namespace {

struct popen_rec {
    vzfile_text t;  // over the captured text
    char* text;     // owned
};

void* popen_open(void*, const char* cmd, uint32_t) {
    char* out = nullptr;
    char* err = nullptr;
    // Runs, drains both pipes at once, waits for the command and releases it.
    if (os_popen_run2(cmd, nullptr, &out, &err) < 0 && out == nullptr && err == nullptr)
        return nullptr;
    auto* r = static_cast<popen_rec*>(os_calloc(1, sizeof(popen_rec)));
    if (r == nullptr) {
        os_free(out);
        os_free(err);
        return nullptr;
    }
    if (out != nullptr && out[0] != '\0') {
        r->text = out;
        os_free(err);
    } else {
        r->text = err;
        os_free(out);
    }
    r->t.text = r->text != nullptr ? r->text : "";
    r->t.len = static_cast<uint32_t>(strlen(r->t.text));
    return r;
}

int popen_close(void* h) {
    auto* r = static_cast<popen_rec*>(h);
    os_free(r->text);
    os_free(r);
    return 0;
}

int64_t popen_seek(void* h, int64_t off, int whence) {
    return vzfile_text_seek(&static_cast<popen_rec*>(h)->t, off, whence);
}

int64_t popen_read(void* h, void* buf, uint32_t len) {
    return vzfile_text_read(&static_cast<popen_rec*>(h)->t, buf, len);
}

}  // namespace

const vzfile_drv vzfile_drv_popen = {
    .mount = nullptr,
    .umount = nullptr,
    .open = popen_open,
    .close = popen_close,
    .seek = popen_seek,
    .read = popen_read,
    .write = nullptr,
    .flush = nullptr,
    .ctx = nullptr,
};
