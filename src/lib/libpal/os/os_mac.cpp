// MAC values from sysfs and from interface requests, the machine id and fingerprint.
#include "libpal/os/os_mac.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/hash/md5.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/posix/os_info.h"
#include "libpal/string/str_path.h"

namespace {

// An address whose first three bytes are zero falls under this limit, as does the all-zero address
// of the loopback device.
constexpr uint64_t kMinMac = 0xffffff;  // values up to this are not machine addresses

}  // namespace

uint64_t os_mac_to_u64(const uint8_t* bytes, int count) noexcept {
    // Eight bytes are the most that fit in 64 bits. Another count gives 0, which the callers'
    // kMinMac test drops.
    if (count < 6 || count > 8)
        return 0;
    uint64_t v = 0;
    // The first byte ends up highest: 00:1a:2b:3c:4d:5e becomes 0x1a2b3c4d5e.
    for (int i = 0; i < count; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

void os_mac_from_str(const char* text, uint8_t* out) noexcept {
    unsigned f[6] = {0, 0, 0, 0, 0, 0};
    memset(out, 0, 6);
    if (text == nullptr)
        return;
    const int n =
        sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    // n is the number of fields read, so "aa:bb" sets two bytes and leaves four zero. Empty text
    // gives a negative n and the loop does not run.
    for (int i = 0; i < n && i < 6; ++i)
        out[i] = static_cast<uint8_t>(f[i] & 0xFF);
}

vector_u64* os_mac_get_all() noexcept {
    char dir_path[PL_MAX_PATH];
    os_dir* dir = os_dir_open(os_info_path("/sys/class/net", dir_path));
    if (dir == nullptr)
        return nullptr;
    vector_u64* list = vector_u64_new(8);
    if (list == nullptr) {
        os_dir_close(dir);
        return nullptr;
    }
    while (const os_dir_entry* e = os_dir_read(dir)) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0 || e->name[0] == '\0')
            continue;
        char path[PL_MAX_PATH + sizeof e->name + 16];
        snprintf(path, sizeof path, "%s/%s/address", dir_path, e->name);
        char* text = os_cat(path);
        // An entry without a readable address is skipped; it does not end the scan.
        if (text == nullptr)
            continue;
        uint8_t mac[6];
        os_mac_from_str(text, mac);
        os_free(text);
        const uint64_t v = os_mac_to_u64(mac, 6);
        if (v > kMinMac)
            vector_u64_push(list, v);
    }
    os_dir_close(dir);
    return list;
}

namespace {

// One interface record of SIOCGIFCONF: its MAC value, or 0 when it is skipped.
uint64_t ifreq_mac(int sock, const struct ifreq* rec) noexcept {
    struct ifreq req {};
    // The requests below write their answers into req, so it is a copy. Only the name is needed,
    // and it stays in place from one request to the next.
    memcpy(req.ifr_name, rec->ifr_name, IFNAMSIZ);
    PAL_VERB("net device %s\n", req.ifr_name);
    if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) {
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFFLAGS error: ", req.ifr_name);
        return 0;
    }
    if ((req.ifr_flags & IFF_UP) == 0) {
        PAL_VERB("interface status is DOWN\n");
        return 0;
    }
    PAL_VERB("interface status is UP\n");
    // An interface without an IPv4 address fails here and is skipped, so this list can be shorter
    // than the sysfs one. The address itself only goes to the log.
    if (ioctl(sock, SIOCGIFADDR, &req) != 0) {
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFADDR error: ", req.ifr_name);
        return 0;
    }
    struct sockaddr_in sin {};
    memcpy(&sin, &req.ifr_addr, sizeof sin);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, ip, sizeof ip);
    PAL_VERB("ip=%s\n", ip);
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) {
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl %s SIOCGIFHWADDR error: ", req.ifr_name);
        return 0;
    }
    uint8_t mac[6];
    memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    PAL_VERB("%02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return os_mac_to_u64(mac, 6);
}

}  // namespace

vector_u64* os_mac_get_all2() noexcept {
    // The socket carries no traffic; it is only the descriptor that the interface requests need.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return nullptr;
    struct ifreq recs[16];
    struct ifconf conf {};
    // ifc_len works both ways: the room in bytes going in, the bytes filled coming out. Room for
    // 16 records means that at most 16 interfaces are seen.
    conf.ifc_len = sizeof recs;
    conf.ifc_req = recs;
    if (ioctl(sock, SIOCGIFCONF, &conf) != 0) {
        PAL_LOG(LOG2_VERB | LOG2_F_ERRNO, "ioctl: SIOCGIFCONF error: ");
        close(sock);
        return nullptr;
    }
    const int count = conf.ifc_len / static_cast<int>(sizeof(struct ifreq));
    if (count <= 0) {
        close(sock);
        return nullptr;
    }
    PAL_VERB("interface num is intrface=%d\n", count);
    vector_u64* list = vector_u64_new(8);
    // Runs from the last record to the first, so the list is in reverse order. A failed list
    // allocation skips the loop but still closes the socket.
    for (int i = count - 1; i >= 0 && list != nullptr; --i) {
        const uint64_t v = ifreq_mac(sock, &recs[i]);
        if (v > kMinMac)
            vector_u64_push(list, v);
    }
    close(sock);
    return list;
}

uint64_t os_mac_id_get(int kind) noexcept {
    vector_u64* list = os_mac_get_all();
    if (list == nullptr)
        return 0;
    // The wanted value is brought to the front: kind 1 serves os_mac_id_min and kind 2
    // os_mac_id_max. Other kinds keep the directory's order, so the first usable interface wins.
    if (kind == 1 || kind == 2)
        vector_u64_sort(list, kind == 2 ? 1 : 0);
    const uint64_t id = list->count > 0 ? list->items[0] : 0;
    vector_u64_free(list);
    return id;
}

uint64_t os_mac_id() noexcept {
    return os_mac_id_get(0);
}
uint64_t os_mac_id_min() noexcept {
    return os_mac_id_get(1);
}
uint64_t os_mac_id_max() noexcept {
    return os_mac_id_get(2);
}
uint64_t os_get_mac_id() noexcept {
    return os_mac_id_get(0);
}

const char* os_mac_id_text() noexcept {
    static char text[256];
    // No leading zeros are printed, so 00:1a:2b:3c:4d:5e reads "1a2b3c4d5e". With no address the
    // text is "0". The buffer is static, and the next call overwrites it.
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(os_mac_id()));
    return text;
}

const char* os_host_fingerprint(const char* text) noexcept {
    static char fp[33];
    char work[512];
    // fp first holds the digest of the machine id, is copied into work after the text and a tab,
    // and is then overwritten by the final digest. The order matters, as the same static buffer is
    // returned.
    pl_md5_str(os_mac_id_text(), fp);
    snprintf(work, sizeof work, "%s\t%s", text != nullptr ? text : "", fp);
    pl_md5_str(work, fp);
    return fp;
}

double os_percent_over_min(uint64_t* lowest, uint64_t current) noexcept {
    // Guards the division below, and keeps a reading of 0 from becoming the lowest value for good.
    if (current == 0)
        return 0;
    if (current < *lowest)
        *lowest = current;
    // With a lowest of 80, a current 100 gives 20.0, a share of the current value and not of the
    // lowest. A current 60 first lowers the minimum to 60 and gives 0, so the subtraction cannot
    // wrap.
    return static_cast<double>(current - *lowest) * 100.0 / static_cast<double>(current);
}
