// File modes of configuration files that hold passwords.
#include "libvzcli/vz_conf_file.h"

#include <sys/stat.h>

#include "libpal/os/os_path.h"
#include "libvzcli/vzcli_log.h"

int vz_conf_restrict_mode(const char* path) noexcept {
    os_file_stat_rec st{};
    if (path == nullptr || os_stat(path, &st) != 0)
        return -1;
    if ((st.mode & 077) == 0)
        return 0;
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
