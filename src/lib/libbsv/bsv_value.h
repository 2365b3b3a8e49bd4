// Typed binary records: a short schema text describes a flat byte string field by field,
// and a layout object built from it reads any field of a record by index or by name in
// the record's byte order.
//
// Schema: fields separated by ",", each "name-type" with type u8, u16, u32, u64 or str;
// "a|b|c-str" makes several string fields. Fixed fields lie back to back from offset 0 in
// schema order; string fields follow them as NUL-terminated texts and come last.
//
// Every read is bounded by the record's length: a field that would end past it, or a
// string without its NUL inside it, reads as 0 or null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "libpal/value/value_type.h"

inline constexpr int BSV_NAME_SIZE = 32;

struct bsv_value_field {
    char name[BSV_NAME_SIZE];
    int type;    // value_type code
    int size;    // bytes, -1 for strings
    int offset;  // -1 for strings after the first until found by a read
};

// Record layout object.
struct bsv_value {
    const uint8_t* last;               // the record last read
    std::string schema;                //
    int count_idx;                     // field count
    int str_idx;                       // first string field, -1 when none
    int big_endian;                    // 1 big-endian, 0 little-endian
    bsv_value_field* val;              // count_idx entries
    std::map<std::string, int> names;  // field name -> index + 1
};

struct bsv_value_result {
    int type;         // value_type code
    uint64_t num;     // integers
    const char* str;  // strings (inside the record)
};

// Parses schema into layout (null: only counts). The field count, or -1.
int value_get_info(bsv_value* layout, const char* schema) noexcept;
bsv_value* bsv_value_init(const char* schema, int big_endian) noexcept;
void bsv_value_exit(bsv_value* layout) noexcept;
int bsv_value_get_count(const bsv_value* layout) noexcept;
const char* bsv_value_get_name(const bsv_value* layout, int idx) noexcept;

// One field into out (integers converted, strings as a pointer into the record). 0, or -1.
int bsv_value_get(uint64_t* out, bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
uint8_t bsv_value_get_u8(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
uint16_t bsv_value_get_u16(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
uint32_t bsv_value_get_u32(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
uint64_t bsv_value_get_u64(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
const char* bsv_value_get_str(bsv_value* layout, const uint8_t* rec, int len, int idx) noexcept;
int bsv_value_get_by_name(bsv_value* layout, const uint8_t* rec, int len, const char* name,
                          bsv_value_result* out) noexcept;
int bsv_value_stub(uint64_t* out) noexcept;

// Record types.
enum bsv_type : int {
    BSV_TYPE_LOG_LE = 1,
    BSV_TYPE_LOG_BE = 2,
    BSV_TYPE_LOG_CPU = 3,
    BSV_TYPE_SOURCE_LE = 5,
    BSV_TYPE_SOURCE_BE = 6,
};
inline constexpr int BSV_LOG_TEXT_OFFSET = 21;
inline constexpr int BSV_SOURCE_HOST_OFFSET = 34;

bsv_value* bsv_type_open_value(int type) noexcept;
int bsv_type_get_os_endian(int type) noexcept;

// Identifier tables.
int bsv_app_id(const char* name) noexcept;
const char* bsv_app_name(const char* id) noexcept;
const char* bsv_os_name(const char* id) noexcept;
const char* bsv_arch_name(const char* id) noexcept;
inline constexpr int BSV_OS_LINUX = 2;
inline constexpr int BSV_ARCH_X64 = 2;

// A received source-header frame (type 6), read field by field; texts and data point into
// the frame.
struct bsv_source {
    uint64_t sid;
    uint64_t bid;
    uint64_t stime;
    uint32_t ver_id;
    uint16_t app_id;
    uint8_t os_id;
    uint8_t arch_id;
    uint16_t type_id;
    const char* hostname;
    const uint8_t* data;  // the carried record
    int data_len;         // to the frame's end, less the CRC byte
};
// frame: a frame that bsv_parse_net_type accepted (len bytes); layout: the type-6 layout.
// 0, or -1 when the frame is too short for the header or its host name has no end.
int bsv_source_read(const uint8_t* frame, int len, bsv_value* layout, bsv_source* out) noexcept;
