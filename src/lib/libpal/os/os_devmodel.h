// Model text of an opened block device: the ATA identity, a SCSI inquiry, the sysfs
// attributes, the MTD partition table or the kernel command line give it, in that
// order. Physical-memory device paths get the fixed text "PhysicalMemory".
//
// The device requests and the system files go through a replaceable reader
// (os_dev_model_set_io), so that the parsing can be exercised with canned identify and
// inquiry data and canned /proc and /sys texts.
#pragma once

#include <cstddef>

// The reader: the three device requests and whole reads of system files.
struct os_dev_model_io {
    // ioctl(fd, request, arg) for HDIO_GET_IDENTITY, SG_GET_VERSION_NUM and SG_IO.
    int (*ioctl)(int fd, unsigned long request, void* arg);
    // The whole file as a NUL-terminated text (os_free), or null with errno.
    char* (*read_file)(const char* path);
};
// Installs a reader; null puts back the system's. Returns the previous one.
const os_dev_model_io* os_dev_model_set_io(const os_dev_model_io* io) noexcept;

// "/dev/mem", "/dev/pmem" or "/dev/ram".
bool os_dev_is_memory_path(const char* path) noexcept;
// "PhysicalMemory" for the memory paths, else os_dev_get_model_imp. 0.
int os_dev_get_model(int fd, char* out, size_t size, const char* path) noexcept;
// The first source that yields a text fills out (which must be empty on entry); out
// stays empty when none does. 0.
int os_dev_get_model_imp(int fd, char* out, size_t size, const char* path) noexcept;
// First line (at most 255 characters) of /sys/block/<base name>/device/<attr>, trimmed,
// as a new text (os_free); null when unreadable or empty.
char* read_device_sysfs_file(const char* path, const char* attr) noexcept;
