// Block compression: single blocks through a codec chosen by name or numeric id.
//
// The compressed form is the codec's raw output with no framing: the caller keeps both
// lengths (the block records of a vzz image, the packed fields of the remote transport).
// Every call stands alone, so each block decompresses by itself. Codecs:
//   0 "none"  a bounded copy
//   1 "lz4"   the LZ4 block format (no frame), acceleration 17
// The ids are stored in image headers and the names travel on the wire: both are fixed.
//
// A compressor object (zcomp_t) lives zero-filled inside its user's record; set its name
// (or leave the name empty and set the id), then zcomp_open_ex. One thread at a time.
#pragma once

#include <cstdint>

// Codec ids as stored in files.
enum zcomp_codec_id_value : int32_t {
    ZCOMP_ID_NONE = 0,
    ZCOMP_ID_LZ4 = 1,
};

// One codec: its operations take the state that create returned. Lengths and capacities
// are 32-bit signed.
struct zcomp_codec {
    const char* name;              // "none", "lz4"
    int32_t id;                    // ZCOMP_ID_*
    void* (*create)(void* param);  // codec state, nullptr on failure
    void (*free)(void* state);
    // Output length, or a value of 0 or below when the output does not fit or the
    // arguments are unusable.
    int32_t (*compress)(void* state, const void* src, int32_t len, void* dst, int32_t cap);
    // Output length, or a negative value for malformed input or output beyond cap.
    int32_t (*decompress)(void* state, const void* src, int32_t len, void* dst, int32_t cap);
};

// A codec with its state; made by zcomp_codec_new, freed by zcomp_codec_free.
struct zcomp_codec_inst {
    const zcomp_codec* codec;
    void* state;
};

inline constexpr int ZCOMP_NAME_SIZE = 16;   // name field: at most 15 characters and a NUL
inline constexpr int ZCOMP_PARAM_SIZE = 32;  // parameter area handed to create

// The compressor object, fields in this order.
struct zcomp_t {
    zcomp_codec_inst* inst;                 // nullptr while closed
    void* work;                             // page-aligned work buffer, owned
    uint32_t work_size;                     // its size in bytes
    char name[ZCOMP_NAME_SIZE];             // codec name; empty: choose by id
    int32_t id;                             // codec id; set from the codec on open
    unsigned char param[ZCOMP_PARAM_SIZE];  // for the codec's create; no built-in codec reads it
};

// The largest input LZ4 accepts; zcomp_bound gives 0 above it.
inline constexpr uint32_t ZCOMP_MAX_INPUT = 0x7E000000u;

// Module start-up (takes the page size if the platform has not yet); 0.
int zcomp_init() noexcept;

// Opens the codec named by z->name (exact, case-sensitive) or, with an empty name, by
// z->id. Closes first, so a failed open leaves the object closed. 0, or -1 when no codec
// matches or its create fails.
int zcomp_open_ex(zcomp_t* z) noexcept;
// Frees the instance and the work buffer; 0. Safe on a closed or zero-filled object.
int zcomp_close(zcomp_t* z) noexcept;

// The codec's result; -1 when the object is closed.
int32_t zcomp_compress(zcomp_t* z, const void* src, int32_t len, void* dst, int32_t cap) noexcept;
int32_t zcomp_decompress(zcomp_t* z, const void* src, int32_t len, void* dst, int32_t cap) noexcept;
// Decompresses into the object's work buffer; 0 with *out set to that buffer when the
// result is exactly expected bytes, else -1.
int zcomp_decompress_exact(zcomp_t* z, const void* src, int32_t len, void** out,
                           int32_t expected) noexcept;

// Worst-case compressed size: n + n/255 + 16, or 0 when n as unsigned is above
// ZCOMP_MAX_INPUT (every negative length).
int32_t zcomp_bound(int32_t n) noexcept;

// The work buffer, at least n bytes, aligned to the page size; reused while large enough.
// nullptr on failure (the old buffer is then gone) or when the page size is unknown.
void* zcomp_alloc_align_pagesize(zcomp_t* z, uint32_t n) noexcept;

// Lookups: a new instance, or nullptr.
zcomp_codec_inst* zcomp_find_by_name(const char* name, void* param) noexcept;
zcomp_codec_inst* zcomp_find_by_name(const char* name) noexcept;
zcomp_codec_inst* zcomp_find_by_id(int32_t id, void* param) noexcept;
zcomp_codec_inst* zcomp_find_by_id(int32_t id) noexcept;
zcomp_codec_inst* zcomp_codec_new(const zcomp_codec* codec, void* param) noexcept;
// Calls the codec's free, then frees the instance. nullptr is ignored.
void zcomp_codec_free(zcomp_codec_inst* inst) noexcept;
int32_t zcomp_codec_id(const zcomp_codec_inst* inst) noexcept;

// The registry: "none", "lz4", then an entry with a null name.
const zcomp_codec* zcomp_codecs() noexcept;
