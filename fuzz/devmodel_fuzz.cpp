// Fuzzes the device model lookup with hostile device answers and system files: the
// input's first byte chooses which requests succeed, then come a 512-byte identify
// block, 96 bytes of inquiry data, and four texts separated by 0x01 bytes: the device
// path, the sysfs model file, /proc/mtd and /proc/cmdline. The model text always ends
// within its buffer, for a roomy and for a tight one.
#include <linux/hdreg.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_devmodel.h"

namespace {

struct answers {
    unsigned flags = 0;
    unsigned char identify[512] = {};
    unsigned char inquiry[96] = {};
    std::string sysfs, mtd, cmdline;
};
answers g_in;

int fuzz_ioctl(int, unsigned long request, void* arg) {
    if (request == HDIO_GET_IDENTITY && (g_in.flags & 1) != 0) {
        memcpy(arg, g_in.identify, sizeof g_in.identify);
        return 0;
    }
    if (request == SG_GET_VERSION_NUM && (g_in.flags & 2) != 0) {
        *static_cast<int*>(arg) = 30527;
        return 0;
    }
    if (request == SG_IO && (g_in.flags & 4) != 0) {
        auto* h = static_cast<sg_io_hdr_t*>(arg);
        memcpy(h->dxferp, g_in.inquiry, sizeof g_in.inquiry);
        h->info = (g_in.flags & 8) != 0 ? SG_INFO_CHECK : 0;
        h->resid = static_cast<int>((g_in.flags >> 4) * 7);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

char* fuzz_read(const char* path) {
    const std::string p(path);
    if (p.rfind("/sys/block/", 0) == 0 && (g_in.flags & 0x10) != 0)
        return os_strdup(g_in.sysfs.c_str());
    if (p == "/proc/mtd")
        return os_strdup(g_in.mtd.c_str());
    if (p == "/proc/cmdline")
        return os_strdup(g_in.cmdline.c_str());
    errno = ENOENT;
    return nullptr;
}

const os_dev_model_io kIo = {fuzz_ioctl, fuzz_read};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_quiet_log();
    os_dev_model_set_io(&kIo);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 + 512 + 96)
        return 0;
    g_in = answers{};
    g_in.flags = data[0];
    memcpy(g_in.identify, data + 1, 512);
    memcpy(g_in.inquiry, data + 513, 96);
    std::string rest(reinterpret_cast<const char*>(data + 609), size - 609);
    std::vector<std::string> parts(4);
    size_t at = 0;
    for (char c : rest) {
        if (c == '\x01' && at < 3)
            at++;
        else if (c != '\0')
            parts[at] += c;
    }
    g_in.sysfs = parts[1];
    g_in.mtd = parts[2];
    g_in.cmdline = parts[3];
    for (size_t out_size : {size_t{128}, size_t{5}}) {
        std::vector<char> out(out_size + 16, '\x7f');
        out[0] = '\0';
        os_dev_get_model(3, out.data(), out_size, parts[0].c_str());
        FUZZ_EXPECT(memchr(out.data(), '\0', out_size) != nullptr);
        for (size_t i = out_size; i < out.size(); i++)
            FUZZ_EXPECT(out[i] == '\x7f');
    }
    return 0;
}
