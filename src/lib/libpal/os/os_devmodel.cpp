// Device model lookup: five sources tried in order until one gives a text, through a
// replaceable reader of device requests and system files.
#include "libpal/os/os_devmodel.h"

#include <linux/hdreg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_token.h"
#include "libpal/string/str_tool.h"

namespace {

// ioctl is variadic, so its address does not fit the fixed three-argument pointer in
// os_dev_model_io; this wrapper has that signature.
int sys_ioctl(int fd, unsigned long request, void* arg) {
    return ioctl(fd, request, arg);
}

char* sys_read_file(const char* path) {
    return os_file_read_all_str(path);
}

constexpr os_dev_model_io kSystemIo = {sys_ioctl, sys_read_file};
// Only the pointer is kept, so an installed reader must outlive the lookups that use it. It is
// loaded anew for each request, so a swap during a lookup takes effect from the next request on.
std::atomic<const os_dev_model_io*> g_io{&kSystemIo};

const os_dev_model_io& io() {
    return *g_io.load();
}

// Bytes [from, from + n) of a device answer as a trimmed text.
void field_text(const unsigned char* data, size_t from, size_t n, char* out, size_t size) {
    // size counts the terminator and must be at least 1, or size - 1 would wrap. An 8-byte field
    // into 9 bytes keeps all 8, and the trim then turns "DISK    " into "DISK".
    const size_t k = n < size - 1 ? n : size - 1;
    memcpy(out, data + from, k);
    out[k] = '\0';
    str_trim(out);
}

// 1. ATA identify: "model|serial", or the model alone when the serial is not plain
// letters and digits.
void model_from_ata(int fd, char* out, size_t size) {
    unsigned char id[512] = {};
    const int r = io().ioctl(fd, HDIO_GET_IDENTITY, id);
    PAL_VERB("HDIO_GET_IDENTITY ret=%d [%s]\n", r, os_last_error_str());
    // A device that refuses the ATA request leaves out untouched, which sends os_dev_get_model_imp
    // on to the SCSI inquiry.
    if (r != 0)
        return;
    char model[41];
    char serial[20];
    field_text(id, 54, 40, model, sizeof model);
    field_text(id, 20, 19, serial, sizeof serial);
    if (str_is_class(serial, STR_CLASS_ALPHA | STR_CLASS_DIGIT) == 0)
        serial[0] = '\0';
    // Model "DISK1" with serial "AB12" gives "DISK1|AB12"; with serial "AB-12" it gives just
    // "DISK1". When both are blank, out stays empty and the next source is tried.
    if (serial[0] != '\0')
        str_sprintf_s(out, size, "%s|%s", model, serial);
    else
        str_sprintf_s(out, size, "%s", model);
    PAL_VERB("tmp1=%s\n", out);
}

// 2. SCSI INQUIRY: "vendor-product".
void scsi_query_product_info(int fd, char* out, size_t size) {
    int version = 0;
    const int r = io().ioctl(fd, SG_GET_VERSION_NUM, &version);
    PAL_VERB("SG_GET_VERSION_NUM ret=%d [%s]\n", r, os_last_error_str());
    // The sg_io_hdr_t request below belongs to version 3 of the sg interface, whose numbers start
    // at 30000; older drivers and devices that refuse the version request are left to the later
    // sources.
    if (r < 0 || version < 30000)
        return;
    unsigned char cmd[6] = {0x12, 0, 0, 0, 96, 0};
    unsigned char data[96] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.cmd_len = sizeof cmd;
    hdr.cmdp = cmd;
    hdr.dxfer_len = sizeof data;
    hdr.dxferp = data;
    hdr.mx_sb_len = sizeof sense;
    hdr.sbp = sense;
    hdr.timeout = 20000;
    // The ioctl result only says that the request was carried through; the masked info bits say
    // whether the device completed it without an error.
    if (io().ioctl(fd, SG_IO, &hdr) < 0 || (hdr.info & SG_INFO_OK_MASK) != SG_INFO_OK)
        return;
    // Only what the device sent counts; the rest stays zero.
    if (hdr.resid > 0 && static_cast<size_t>(hdr.resid) < sizeof data)
        memset(data + sizeof data - static_cast<size_t>(hdr.resid), 0,
               static_cast<size_t>(hdr.resid));
    char vendor[9];
    char product[17];
    char rev[5];
    field_text(data, 8, 8, vendor, sizeof vendor);
    field_text(data, 16, 16, product, sizeof product);
    field_text(data, 32, 4, rev, sizeof rev);
    PAL_VERB("1: %s\n", vendor);
    PAL_VERB("2: %s\n", product);
    PAL_VERB("3: %s\n", rev);
    str_sprintf_s(out, size, "%s-%s", vendor, product);
}

// 3. sysfs attributes of the device's disk.
void model_from_sysfs(const char* path, char* out, size_t size) {
    PAL_VERB("read_device_sysfs_file ==>\n");
    char* vendor = read_device_sysfs_file(path, "vendor");
    char* model = read_device_sysfs_file(path, "model");
    char* rev = read_device_sysfs_file(path, "rev");
    if (model != nullptr)
        str_sprintf_s(out, size, "%s", model);
    os_free(vendor);
    os_free(model);
    os_free(rev);
}

// Searches again from one past each match, so the last one wins and a directory name earlier in
// the path that holds the same word does not count. Null when sub does not occur.
const char* last_strstr(const char* text, const char* sub) {
    const char* found = nullptr;
    for (const char* p = strstr(text, sub); p != nullptr; p = strstr(p + 1, sub))
        found = p;
    return found;
}

// 4. /proc/mtd: the name column of the mtdblock's partition.
void model_from_mtd(const char* path, char* out, size_t size) {
    PAL_VERB("/proc/mtd ==>\n");
    const char* at = last_strstr(path, "mtdblock");
    if (at == nullptr)
        return;
    // For /dev/block/mtdblock3 num is "3" and the key "mtd3:". The colon belongs to the first
    // column of /proc/mtd and keeps mtd1 apart from mtd10.
    char num[128];
    str_safecopy_trunc(num, at + strlen("mtdblock"));
    char key[140];
    str_sprintf_s(key, sizeof key, "mtd%s:", num);
    PAL_VERB("/dev/mtd dev_name=[%s]\n", key);
    char* text = io().read_file("/proc/mtd");
    if (text == nullptr) {
        PAL_VERB("open /proc/mtd failed\n");
        return;
    }
    char* name = str_lines_lookup(text, " \t", key, 0, 3);
    os_free(text);
    if (name == nullptr)
        return;
    str_del_chr(name, '"');
    str_sprintf_s(out, size, "%s", name);
    os_free(name);
}

// 5. The kernel command line's mtdparts: the name in parentheses of the partition.
void model_from_cmdline(const char* path, char* out, size_t size) {
    PAL_VERB("/proc/cmdline ==>\n");
    const char* marker = "/mmcblk1p";
    const char* at = last_strstr(path, marker);
    if (at == nullptr) {
        marker = "/bml";
        at = last_strstr(path, marker);
    }
    if (at == nullptr)
        return;
    const char* digits = at + strlen(marker);
    if (*digits == '\0')
        return;
    // Partition numbers in the path start at 1 and idx at 0: /dev/mmcblk1p3 gives 2, and a number
    // of 0 is refused below.
    const int idx = str_atoi(digits) - 1;
    PAL_VERB("/proc/cmdline idx=[%d]\n", idx);
    if (idx < 0)
        return;
    char* text = io().read_file("/proc/cmdline");
    if (text == nullptr) {
        PAL_VERB("open /proc/cmdline failed\n");
        return;
    }
    PAL_VERB("/proc/cmdline 1==>\n");
    char* parts = strstr(text, "mtdparts=");
    char* end = parts != nullptr ? parts + strcspn(parts, " \t\r\n") : nullptr;
    // The value ends at the first blank or line break; cutting there keeps the commas and
    // parentheses of later kernel arguments out of the search.
    if (end != nullptr && *end != '\0') {
        *end = '\0';
        const char* item = str_tok_n(parts, ",", idx);
        const char* open = item != nullptr ? strchr(item, '(') : nullptr;
        const char* close = open != nullptr ? strchr(open + 1, ')') : nullptr;
        if (close != nullptr) {
            const size_t n = static_cast<size_t>(close - open - 1);
            // For "2M(boot)" n is 4. A name that does not fit with its terminator is dropped
            // whole, so out stays empty instead of holding a cut name.
            if (n < size) {
                memcpy(out, open + 1, n);
                out[n] = '\0';
            }
        }
    }
    os_free(text);
}

}  // namespace

const os_dev_model_io* os_dev_model_set_io(const os_dev_model_io* p) noexcept {
    // The previous reader is never null, since null is replaced by kSystemIo before the exchange;
    // passing the result back in restores it.
    return g_io.exchange(p != nullptr ? p : &kSystemIo);
}

bool os_dev_is_memory_path(const char* path) noexcept {
    return path != nullptr && (strcmp(path, "/dev/mem") == 0 || strcmp(path, "/dev/pmem") == 0 ||
                               strcmp(path, "/dev/ram") == 0);
}

char* read_device_sysfs_file(const char* path, const char* attr) noexcept {
    if (path == nullptr || attr == nullptr)
        return nullptr;
    char sys[PL_MAX_PATH];
    // /dev/sda with attribute model gives /sys/block/sda/device/model. A path that did not fit is
    // refused, as a shortened one could name another file.
    if (str_sprintf_s(sys, sizeof sys, "/sys/block/%s/device/%s", path_basename(path), attr) >=
        static_cast<int>(sizeof sys))
        return nullptr;
    char* text = io().read_file(sys);
    if (text == nullptr)
        return nullptr;
    char line[256];
    str_safecopy_trunc(line, text);
    os_free(text);
    line[strcspn(line, "\r\n")] = '\0';
    str_trim(line);
    return line[0] != '\0' ? os_strdup(line) : nullptr;
}

int os_dev_get_model_imp(int fd, char* out, size_t size, const char* path) noexcept {
    if (out == nullptr || size == 0)
        return 0;
    // Failed requests and missing files are normal here and change errno, so the caller's value is
    // kept and put back at the end.
    const int saved = errno;
    const char* p = path != nullptr ? path : "";
    PAL_VERB("fd=%d name=%s\n", fd, p);
    model_from_ata(fd, out, size);
    // out itself is the signal between the sources: empty means try the next. It is not cleared
    // here, and the return value is 0 either way, so the caller must look at out.
    if (out[0] == '\0')
        scsi_query_product_info(fd, out, size);
    if (out[0] == '\0')
        model_from_sysfs(p, out, size);
    if (out[0] == '\0')
        model_from_mtd(p, out, size);
    if (out[0] == '\0')
        model_from_cmdline(p, out, size);
    errno = saved;
    return 0;
}

int os_dev_get_model(int fd, char* out, size_t size, const char* path) noexcept {
    if (os_dev_is_memory_path(path)) {
        if (out != nullptr && size != 0)
            str_sprintf_s(out, size, "%s", "PhysicalMemory");
        return 0;
    }
    return os_dev_get_model_imp(fd, out, size, path);
}
