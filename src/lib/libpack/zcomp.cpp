// Block compression: the "none" and "lz4" codecs, the registry, the compressor object
// and its page-aligned work buffer.
#include "libpack/zcomp.h"

#include <lz4.h>

#include <cstring>

#include "liblog/log2.h"
#include "libpal/memory/memory.h"
#include "libpal/memory/os_malloc.h"

// Compresses and decompresses single blocks through a table of codecs, each a set of four
// functions behind a name and an id. zcomp_open_ex picks a codec by name or id and stores an
// instance, the codec plus its private state, in the zcomp_t; the compress and decompress calls
// then go through that instance and fail until it exists. The object also owns one page-aligned
// work buffer, which zcomp_decompress_exact fills and hands out. zcomp_init has to run before that
// buffer is used, because the alignment is the page size.
#define PACK_WARN(...) LOG2_AT("pack", LOG2_WARN, __VA_ARGS__)

namespace {

// ---- "none": a copy that never writes past the capacity ----------------------------------

char g_none_token;  // the state of every "none" instance: fixed, never freed

// The codec needs no state, but zcomp_codec_new takes a null state for a failed creation, so the
// address of the token is returned. All instances share it, which is why none_free does nothing.
void* none_create(void*) {
    return &g_none_token;
}

void none_free(void*) {}

// The data handed to decompress may come from a peer: an input longer than the capacity
// is refused instead of copied past it.
int32_t none_copy(const void* src, int32_t len, void* dst, int32_t cap) {
    // Ten bytes into a capacity of 8 give -1 with nothing written. Length 0 is accepted even with
    // null pointers and gives 0.
    if (len < 0 || len > cap || (len > 0 && (src == nullptr || dst == nullptr)))
        return -1;
    // memmove rather than memcpy, so source and destination may overlap.
    if (len > 0)
        memmove(dst, src, static_cast<size_t>(len));
    return len;
}

int32_t none_compress(void*, const void* src, int32_t len, void* dst, int32_t cap) {
    const int32_t n = none_copy(src, len, dst, cap);
    return n < 0 ? 0 : n;  // compress reports failure as 0 or below
}

int32_t none_decompress(void*, const void* src, int32_t len, void* dst, int32_t cap) {
    return none_copy(src, len, dst, cap);
}

// ---- "lz4": the block format, one stream state per instance ------------------------------

constexpr int kLz4Acceleration = 17;  // faster and looser than the library's default of 1

void* lz4_create(void*) {
    return LZ4_createStream();
}

void lz4_free(void* state) {
    LZ4_freeStream(static_cast<LZ4_stream_t*>(state));
}

// The ext-state call initialises the state anew on every call: no block depends on the
// one before it.
int32_t lz4_compress(void* state, const void* src, int32_t len, void* dst, int32_t cap) {
    // An empty input is let through: the format encodes it as a one-byte block, so cap must be at
    // least 1.
    if (len < 0 || cap <= 0 || src == nullptr || dst == nullptr)
        return 0;
    // Returns 0 when the block does not fit in cap; a destination of zcomp_bound(len) bytes avoids
    // that. The state is working memory for the call, so calls on one instance must not overlap.
    return LZ4_compress_fast_extState(state, static_cast<const char*>(src), static_cast<char*>(dst),
                                      len, cap, kLz4Acceleration);
}

int32_t lz4_decompress(void*, const void* src, int32_t len, void* dst, int32_t cap) {
    // Length 0 is refused because even an empty block takes one byte.
    if (len <= 0 || cap < 0 || src == nullptr || dst == nullptr)
        return -1;
    // Bounded on both sides by len and cap: malformed input or output beyond cap gives a negative
    // result, otherwise the number of bytes written.
    return LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst), len, cap);
}

// ---- registry ----------------------------------------------------------------------------

constexpr zcomp_codec kCodecs[] = {
    {
        .name = "none",
        .id = ZCOMP_ID_NONE,
        .create = none_create,
        .free = none_free,
        .compress = none_compress,
        .decompress = none_decompress,
    },
    {
        .name = "lz4",
        .id = ZCOMP_ID_LZ4,
        .create = lz4_create,
        .free = lz4_free,
        .compress = lz4_compress,
        .decompress = lz4_decompress,
    },
    {
        .name = nullptr,
        .id = -1,
        .create = nullptr,
        .free = nullptr,
        .compress = nullptr,
        .decompress = nullptr,
    },
};
// Each entry's position has to equal its id, so new codecs go before the terminator and existing
// ones keep their places.
static_assert(kCodecs[ZCOMP_ID_NONE].id == ZCOMP_ID_NONE &&
                  kCodecs[ZCOMP_ID_LZ4].id == ZCOMP_ID_LZ4,
              "codec ids are stored in image headers and index the registry");

// The match is exact and case-sensitive. The entry with the null name ends the walk, so strcmp
// never receives it.
const zcomp_codec* codec_by_name(const char* name) {
    for (const zcomp_codec* c = kCodecs; c->name != nullptr; c++)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

// The name is tested before the id, so asking for -1 gives null and not the terminator.
const zcomp_codec* codec_by_id(int32_t id) {
    for (const zcomp_codec* c = kCodecs; c->name != nullptr; c++)
        if (c->id == id)
            return c;
    return nullptr;
}

// Pointer and size are cleared together; a stale size beside a freed pointer would mislead the
// reuse test in zcomp_alloc_align_pagesize.
void free_work(zcomp_t* z) {
    os_aligned_free(z->work);
    z->work = nullptr;
    z->work_size = 0;
}

}  // namespace

const zcomp_codec* zcomp_codecs() noexcept {
    return kCodecs;
}

// Does nothing once the page size is known, so it may be called repeatedly.
int zcomp_init() noexcept {
    if (mem_page_size == 0)
        mem_init();
    return 0;
}

// Accepts a null codec so that the find functions can pass a failed lookup straight in. On success
// the caller owns the instance and releases it with zcomp_codec_free.
zcomp_codec_inst* zcomp_codec_new(const zcomp_codec* codec, void* param) noexcept {
    if (codec == nullptr || codec->create == nullptr)
        return nullptr;
    auto* inst = static_cast<zcomp_codec_inst*>(os_malloc(sizeof(zcomp_codec_inst)));
    if (inst == nullptr)
        return nullptr;
    inst->codec = codec;
    inst->state = codec->create(param);
    if (inst->state == nullptr) {
        os_free(inst);
        return nullptr;
    }
    return inst;
}

void zcomp_codec_free(zcomp_codec_inst* inst) noexcept {
    if (inst == nullptr)
        return;
    // The state goes first, while the instance still says which codec made it.
    inst->codec->free(inst->state);
    os_free(inst);
}

int32_t zcomp_codec_id(const zcomp_codec_inst* inst) noexcept {
    return inst->codec->id;
}

zcomp_codec_inst* zcomp_find_by_name(const char* name, void* param) noexcept {
    return name == nullptr ? nullptr : zcomp_codec_new(codec_by_name(name), param);
}

zcomp_codec_inst* zcomp_find_by_name(const char* name) noexcept {
    return zcomp_find_by_name(name, nullptr);
}

zcomp_codec_inst* zcomp_find_by_id(int32_t id, void* param) noexcept {
    return zcomp_codec_new(codec_by_id(id), param);
}

zcomp_codec_inst* zcomp_find_by_id(int32_t id) noexcept {
    return zcomp_find_by_id(id, nullptr);
}

// Starts by closing, so inst and work must be null or valid on entry, never uninitialised.
// Reopening also drops the old work buffer. After a failure the object is left closed.
int zcomp_open_ex(zcomp_t* z) noexcept {
    zcomp_close(z);
    // The name field is the user's: read at most its size, whether or not it ends in NUL.
    char name[ZCOMP_NAME_SIZE + 1] = {};
    // The extra byte of the local array stays zero and terminates a name that fills the whole
    // field. A non-empty name takes precedence over the id, and an unknown name fails without
    // trying the id.
    memcpy(name, z->name, ZCOMP_NAME_SIZE);
    zcomp_codec_inst* inst =
        name[0] != '\0' ? zcomp_find_by_name(name, z->param) : zcomp_find_by_id(z->id, z->param);
    if (inst == nullptr)
        return -1;
    z->inst = inst;
    // Written back so that an object opened by name also carries the id.
    z->id = inst->codec->id;
    return 0;
}

// Can be repeated, as both pointers are null afterwards. Pointers obtained from
// zcomp_decompress_exact become invalid here.
int zcomp_close(zcomp_t* z) noexcept {
    zcomp_codec_free(z->inst);
    z->inst = nullptr;
    free_work(z);
    return 0;
}

int32_t zcomp_compress(zcomp_t* z, const void* src, int32_t len, void* dst, int32_t cap) noexcept {
    if (z->inst == nullptr)
        return -1;
    return z->inst->codec->compress(z->inst->state, src, len, dst, cap);
}

int32_t zcomp_decompress(zcomp_t* z, const void* src, int32_t len, void* dst,
                         int32_t cap) noexcept {
    if (z->inst == nullptr)
        return -1;
    return z->inst->codec->decompress(z->inst->state, src, len, dst, cap);
}

// The result lies in the object's work buffer: the caller must not free it, and it lasts until the
// next use of that buffer or the close. src must not point into that buffer, which may be freed or
// overwritten here. *out is set even when decompression then fails.
int zcomp_decompress_exact(zcomp_t* z, const void* src, int32_t len, void** out,
                           int32_t expected) noexcept {
    if (z->inst == nullptr || expected < 0)
        return -1;
    void* work = zcomp_alloc_align_pagesize(z, static_cast<uint32_t>(expected));
    if (work == nullptr)
        return -1;
    *out = work;
    const int32_t n = zcomp_decompress(z, src, len, work, expected);
    // A short result is a failure too: 4000 bytes where 4096 were expected give -1.
    return n == expected ? 0 : -1;
}

// Worst-case output size for n input bytes: 1000 gives 1000 + 3 + 16 = 1019, and 0 gives 16. The
// unsigned view turns -1 into 4294967295, so one comparison refuses negative and oversized lengths
// alike.
int32_t zcomp_bound(int32_t n) noexcept {
    const auto u = static_cast<uint32_t>(n);
    if (u > ZCOMP_MAX_INPUT)
        return 0;
    return static_cast<int32_t>(u + u / 255 + 16);
}

void* zcomp_alloc_align_pagesize(zcomp_t* z, uint32_t n) noexcept {
    if (mem_page_size < 2) {
        PACK_WARN("align must >=2\n");
        return nullptr;
    }
    // The buffer only grows: after a request for 8192 bytes, one for 4096 gets the same memory
    // back.
    if (z->work != nullptr && z->work_size >= n)
        return z->work;
    // The old block is released before the new one is requested, so its contents are not carried
    // over, and a failed allocation leaves the object with no buffer.
    free_work(z);
    // A request for 0 bytes allocates one, so that null can only mean failure. The recorded size
    // stays 0, and the next larger request allocates anew.
    void* p = os_aligned_alloc(n == 0 ? 1 : n, static_cast<size_t>(mem_page_size));
    if (p != nullptr) {
        z->work = p;
        z->work_size = n;
    }
    return p;
}
