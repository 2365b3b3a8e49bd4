// The partition-table reader: opens a device or image by name through the block layer,
// recognises its table (SGI volume header, Amiga rigid disk block, Apple partition map,
// DOS boot record with extended chains, or the GUID table behind a protective entry)
// and returns the list of partitions; a device without a recognised table is one
// whole-disk entry. It only reads.
//
// The block layer asks it for the window of the "vol_idx" key: libpart_register()
// installs that lookup at start-up (the block layer cannot reach this layer itself).
//
// A GPT is read as operating systems read it: its header and entry array must pass their
// CRC-32 checks; when the primary header or its array fails, the backup header at the
// device's last sector is read instead, with a warning; when both fail the disk has no
// usable table and the read fails (-3), rather than offer a wrong window or the whole
// disk. A boot record that is damaged or wiped does not hide a GPT that passes.
//
// Results: 0 on success; -1 when the device cannot be opened, its information cannot be
// read or it is smaller than one sector; -2 when a read fails while a table is examined;
// -3 when a GPT stands on the device (or the boot record claims one) but neither of its
// headers passes its checks. The reason goes into the caller's 4096-byte error text
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t LIBPART_NAME_SIZE = 256;
inline constexpr size_t LIBPART_DEV_TEXT_SIZE = 128;
inline constexpr size_t LIBPART_ERRBUF_SIZE = 4096;
inline constexpr size_t LIBPART_BAD_SIZE = 128;

// Table types; the numbers are fixed.
enum libpart_type : uint32_t {
    LIBPART_VOLUME = 0,  // no table: the whole-disk entry
    LIBPART_MBR = 1,
    LIBPART_GPT = 2,
    LIBPART_APPLE = 3,
    LIBPART_AMIGA = 4,
    LIBPART_DVH = 5,
};

// An entry the table holds but that cannot be a partition (its first sector past its
// last, no sectors, sectors past the end of the device, numbers out of range; in a GPT,
// sectors over the table itself or outside the usable sectors its header gives) keeps its
// place in the list, so that the entries after it keep their numbers; bad says what is
// wrong with it, and selecting it fails. bad is empty for a sound entry.
struct libpart_entry {
    uint64_t start;                // first sector (device sectors)
    uint64_t size;                 // sectors
    char name[LIBPART_NAME_SIZE];  // type name (DOS), partition name (GPT, Apple), or ""
    char bad[LIBPART_BAD_SIZE];    // why the entry is no partition, or ""
};

struct libpart_info {
    libpart_entry** entries;               // owned by the list, as is the array
    uint32_t count;                        //
    uint64_t dev_size;                     // bytes
    uint32_t sector_size;                  // bytes
    uint32_t type;                         // libpart_type
    const char* type_name;                 // libpart_type_str(type)
    char dev_text[LIBPART_DEV_TEXT_SIZE];  // the device's information text
};

// The window of one partition, in bytes.
struct libpart_volume {
    int64_t start;
    int64_t size;
};

int libpart_get(const char* name, libpart_info* info, char* errbuf) noexcept;
// vol_idx counts from 1, over the entries listed (empty DOS slots and empty GPT slots
// are not listed). 0, or -1 with the reason in errbuf (a table that cannot be read, an
// index outside the list, or an entry that is no partition). The window chosen is logged
// at the console's default level, and so is a warning when the disk has no table.
int libpart_get_volume(const char* name, int32_t vol_idx, libpart_volume* vol,
                       char* errbuf) noexcept;
void libpart_free(libpart_info* info) noexcept;
const char* libpart_type_str(uint32_t type) noexcept;
const char* libpart_type_name(uint8_t code) noexcept;

// Starts the block layer when it has not been (bd_init) and installs the partition
// lookup of the "vol_idx" key in it. 0 or -1.
int libpart_register() noexcept;
