// The image libraries (libewf, libvmdk, libvhdi, libsmraw, libqcow) behind one table of
// calls, each library loaded at the first open of an image of its kind (load). Each back end fills
// the calls its library has, in one shape for all: the library handle and error object travel as
// void*, 1 is success as the libraries define it, and a failing call leaves a library error object
// that the caller renders to text (error_sprint, error_backtrace_sprint) and frees (error_free). A
// call a library does not have is null.
#pragma once

#include <cstddef>
#include <cstdint>

enum libyal_backend_id : int32_t {
    LIBYAL_VMDK = 1,
    LIBYAL_VHDI = 2,
    LIBYAL_EWF = 3,
    LIBYAL_SMRAW = 4,
    LIBYAL_QCOW = 5,
};

struct libyal_backend {
    int32_t id;            // libyal_backend_id
    const char* name;      // "vmdk", "vhdi", "ewf", "smraw", "qcow"
    const char* patterns;  // ';'-separated globs of the file names it reads
    const char* soname;    // the library's file name ("libewf.so.2")
    // Loads the library and fills the calls below (once; later calls give the first
    // outcome). 0, or -1 with why naming the library and the reason. No other call may be
    // made before it succeeded.
    int (*load)(char* why, size_t size);

    const char* (*get_version)();
    int (*error_sprint)(void* err, char* buf, size_t size);
    int (*error_backtrace_sprint)(void* err, char* buf, size_t size);
    int (*initialize)(void** handle, void** err);
    int (*free)(void** handle, void** err);
    int (*glob)(const char* name, size_t len, char*** names, int* count, void** err);
    int (*glob_format)(const char* name, size_t len, uint8_t format, char*** names, int* count,
                       void** err);
    int (*glob_free)(char** names, int count, void** err);
    int (*open)(void* handle, const char* name, int access, void** err);
    int (*open_list)(void* handle, char* const names[], int count, int access, void** err);
    // VMDK: opens the extent files of the image opened from path (see libyal_vmdk.cpp for
    // where each is found). 1; -1 with the library error in err; -2 when the image is
    // refused or the files cannot be handed over, why saying which.
    int (*open_extents_of)(void* handle, const char* path, char* why, size_t size, void** err);
    int (*close)(void* handle, void** err);
    int (*set_extent_data_files_path)(void* handle, const char* path, size_t len, void** err);
    int (*get_bytes_per_sector)(void* handle, uint32_t* out, void** err);
    int (*get_media_size)(void* handle, uint64_t* out, void** err);
    int64_t (*read_buffer_at_offset)(void* handle, void* buf, size_t len, int64_t off, void** err);
    int64_t (*write_buffer_at_offset)(void* handle, const void* buf, size_t len, int64_t off,
                                      void** err);
    int (*set_media_size)(void* handle, uint64_t size, void** err);
    int64_t (*write_finalize)(void* handle, void** err);
    int (*get_utf8_header_value)(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf,
                                 size_t size, void** err);
    int (*set_utf8_header_value)(void* handle, const uint8_t* id, size_t id_len,
                                 const uint8_t* value, size_t value_len, void** err);
    int (*get_utf8_hash_value)(void* handle, const uint8_t* id, size_t id_len, uint8_t* buf,
                               size_t size, void** err);
    int (*set_utf8_hash_value)(void* handle, const uint8_t* id, size_t id_len, const uint8_t* value,
                               size_t value_len, void** err);
    int (*set_maximum_segment_size)(void* handle, uint64_t size, void** err);
    int (*get_offset)(void* handle, int64_t* out, void** err);
    int (*set_bytes_per_sector)(void* handle, uint32_t size, void** err);
    int (*set_compression_method)(void* handle, uint16_t method, void** err);
    int (*set_compression_values)(void* handle, int8_t level, uint8_t flags, void** err);
    void (*error_free)(void** err);  // frees a library error object and clears it
    int (*set_format)(void* handle, uint8_t format, void** err);  // the written file format
    // What a library knows of damage it met, where it keeps count (libewf): whether a
    // chunk that fails its checksum reads as zeros (the driver turns that off), whether
    // the segment files are damaged or unfinished (1 yes, 0 no), and the sector ranges
    // that failed their checksums so far.
    int (*set_read_zero_chunk_on_error)(void* handle, uint8_t zero, void** err);
    int (*segment_files_corrupted)(void* handle, void** err);
    int (*get_number_of_checksum_errors)(void* handle, uint32_t* out, void** err);
    int (*get_checksum_error)(void* handle, uint32_t index, uint64_t* start_sector,
                              uint64_t* sectors, void** err);
};

extern const libyal_backend libyal_backend_vmdk;
extern const libyal_backend libyal_backend_vhdi;
extern const libyal_backend libyal_backend_ewf;
extern const libyal_backend libyal_backend_smraw;
extern const libyal_backend libyal_backend_qcow;

// Fills the registry with the five back ends once (an open logs the version of the
// library it uses), and gives the block layer their patterns as the names of images
// (bd_set_image_name_fn). Later calls give the first outcome.
// 0, or negative when a back end could not be registered.
int libyal_smif_init() noexcept;
// Appends a back end to the first free of the 8 slots; 0, or -1 when all are taken.
int libyal_backend_register(const libyal_backend* be) noexcept;
// The back end whose patterns match the path (any case), asking the slots from the last
// to the first; null when none.
const libyal_backend* libyal_backend_find(const char* path) noexcept;
// All pattern lists, each preceded by ';'. Returns buf.
char* libyal_backend_patterns(char* buf, size_t size) noexcept;
