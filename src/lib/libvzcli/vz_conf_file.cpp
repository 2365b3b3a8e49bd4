// File modes of configuration files that hold passwords.
#include "libvzcli/vz_conf_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string_view>

#include "libpal/os/os_path.h"
#include "libvzcli/vzcli_log.h"

// Narrows the mode of files that hold passwords and logs about them. Restricting stats the file,
// asks the digest table whether the path still needs announcing, then clears the group and other
// bits; the shared-file check only logs. The table is process-wide and guarded by a mutex.
bool vz_conf_first_secret_warning(const char* path) noexcept {
    static std::mutex mu;
    static std::array<size_t, 64> seen{};
    static size_t used = 0;
    const size_t h = std::hash<std::string_view>{}(path != nullptr ? path : "");
    std::lock_guard<std::mutex> lock(mu);
    const auto end = seen.begin() + static_cast<std::ptrdiff_t>(used);
    if (std::find(seen.begin(), end, h) != end)
        return false;
    // With all 64 slots taken a new path is not remembered, so its warning repeats rather than
    // getting lost.
    if (used < seen.size())
        seen[used++] = h;
    return true;
}

int vz_conf_restrict_mode(const char* path) noexcept {
    os_file_stat_rec st{};
    if (path == nullptr || os_stat(path, &st) != 0)
        return -1;
    if (vz_conf_first_secret_warning(path))
        VZCLI_LOG(LOG2_ERR,
                  "warning: [%s] stores a password; it is kept readable by its owner only "
                  "(mode 0600)\n",
                  path);
    if ((st.mode & 077) == 0)
        return 0;
    // The mask keeps the owner and special bits: 0644 becomes 0600, 04755 becomes 04700.
    if (os_chmod(path, st.mode & 07700) != 0) {
        VZCLI_LOG(LOG2_WARN | LOG2_F_ERRNO, "chmod [%s] to owner only failed: ", path);
        return -1;
    }
    return 0;
}

void vz_conf_warn_if_shared(const char* path) noexcept {
    os_file_stat_rec st{};
    if (path != nullptr && os_stat(path, &st) == 0 && (st.mode & 077) != 0)
        VZCLI_LOG(LOG2_WARN, "[%s] holds passwords and others may read it (mode %03o)\n", path,
                  st.mode & 0777);
}
