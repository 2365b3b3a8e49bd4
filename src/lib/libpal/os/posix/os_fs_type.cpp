// Names of the file-system magics reported in the type field of statfs.
#include <cstdint>

#include "libpal/comm/pal_log.h"
#include "libpal/os/posix/os_info.h"

namespace {

struct fs_row {
    uint32_t magic;
    const char* name;
};

constexpr fs_row kFsTypes[] = {
    {0x2F, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137F, "MINIX"},
    {0x138F, "MINIX"},
    {0x1CD1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4D44, "MSDOS"},
    {0x4D5A, "MINIX3"},
    {0x517B, "SMB"},
    {0x564C, "NCP"},
    {0x6969, "NFS"},
    {0x72B6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9FA0, "PROC"},
    {0x9FA1, "OPENPROM"},
    {0x9FA2, "USBDEVICE"},
    {0xADF5, "ADFS"},
    {0xADFF, "AFFS"},
    {0xEF53, "EXT4"},
    {0xF15F, "ECRYPTFS"},
    {0x27E0EB, "CGROUP"},
    {0x414A53, "EFS"},
    {0xC0FFEE, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xBAD1DEA, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x28CD3D45, "CRAMFS"},
    {0x42494E4D, "BINFMTFS"},
    {0x43415D53, "SMACK"},
    {0x453DCD28, "CRAMFS"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414F, "AFS"},
    {0x534F434B, "SOCKFS"},
    {0x57AC6E9D, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5A3C69F0, "AAFS"},
    {0x6165676C, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6B414653, "AFS"},
    {0x6E736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636F, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794C7630, "OVERLAYFS"},
    {0x858458F6, "RAMFS"},
    {0x9123683E, "BTRFS"},
    {0x958458F6, "HUGETLBFS"},
    {0xABBA1974, "XENFS"},
    {0xCAFE4A11, "BPF"},
    {0xDE5E81E4, "EFIVARFS"},
    {0xF2F52010, "F2FS"},
    {0xF97CFF8C, "SELINUX"},
    {0xF995E849, "HPFS"},
};
static_assert(sizeof kFsTypes / sizeof kFsTypes[0] == 70);

consteval bool magics_unique() {
    for (const fs_row& a : kFsTypes) {
        int n = 0;
        for (const fs_row& b : kFsTypes)
            n += a.magic == b.magic ? 1 : 0;
        if (n != 1)
            return false;
    }
    return true;
}
static_assert(magics_unique());

}  // namespace

const char* os_fs_type(uint32_t magic) noexcept {
    for (const fs_row& r : kFsTypes) {
        if (r.magic == magic)
            return r.name;
    }
    PAL_VERB("unkown fs_type=0x%x\n", magic);
    return "UNKOWN";
}
