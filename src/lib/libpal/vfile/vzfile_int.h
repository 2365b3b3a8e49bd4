// Layer state shared by the stream files: the flush-all list, the mounted volumes, the
// installed vfs driver and crypt hooks. Not for use outside libpal/vfile.
#pragma once

#include <mutex>

#include "libpal/basic/typed_vector.h"
#include "libpal/vfile/vzfile.h"

struct vzfile_layer {
    // Guards g_write_fp_array and its walk by flush-all (lock order: list, then stream).
    std::mutex list_mu;
    vector_ptr* write_fps = nullptr;   // g_write_fp_array: every stream not read-only
    vector_ptr* vfs_mounts = nullptr;  // g_vfs_mount_array: mounted volumes
    const vzfile_drv* vfs_drv = nullptr;
    vzfile_crypt_open_fn crypt_open = nullptr;
    vzfile_crypt_release_fn crypt_release = nullptr;
    vzfile_crypt_data_fn crypt_data = nullptr;
};

vzfile_layer& vzfile_layer_get() noexcept;
