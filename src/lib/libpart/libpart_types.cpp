// Names of the DOS partition type codes and of the table types. The type-name table is
// in ascending code order, one row per code; a code without a row takes row 0's name.
#include <algorithm>
#include <array>
#include <iterator>

#include "libpart/libpart.h"

namespace {

// One row of the lookup table, pairing a one-byte code with its text. Rows are built at compile
// time and never change, so lookups need no lock and no start-up step.
struct type_row {
    // The search key. Being unsigned, codes from 0x80 up sort after 0x7F; a signed byte would put
    // them before 0x00 and break the order the search relies on.
    uint8_t code;
    // Points at a string literal, which lives as long as the program. Callers get this pointer
    // itself, so they must not free it or write through it.
    const char* name;
};

// Codes may have gaps: 0x0C is followed by 0x0E, and 0x0D falls back to row 0. A new row has to go
// in at its sorted place, and the row count asserted below has to change with it. Several codes
// may share one text, such as "Reserved", so a name can't be turned back into a code.
constexpr type_row kTypes[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root file system"},
    {0x03, "XENIX /usr file system"},
    {0x04, "16-bit FAT, partition <32 MB"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32 MB"},
    {0x07, "HPFS, NTFS"},
    {0x08, "AIX boot partition"},
    {0x09, "AIX data partition"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "32-bit FAT"},
    {0x0C, "32-bit FAT, EXT INT 13"},
    {0x0E, "16-bit FAT >= 32 MB, Ext INT 13"},
    {0x0F, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x12, "Compaq diagnostics partition"},
    {0x14, "Hidden 16-bit FAT, partition <32 MB"},
    {0x16, "Hidden 16-bit FAT, partition >=32 MB"},
    {0x17, "Hidden HPFS, NTFS"},
    {0x18, "AST SmartSleep partition"},
    {0x19, "Willowtech Photon coS"},
    {0x1B, "Hidden 32-bit FAT"},
    {0x1C, "Hidden 32-bit FAT, Ext INT 13"},
    {0x1E, "Hidden 16-bit FAT, Ext INT 13"},
    {0x20, "Willowsoft Overture File System"},
    {0x21, "FSo2"},
    {0x22, "Oxygen Extended Partition Table"},
    {0x23, "Reserved"},
    {0x24, "NEC MS-DOS 3.x"},
    {0x26, "Reserved"},
    {0x31, "Reserved"},
    {0x33, "Reserved"},
    {0x34, "Reserved"},
    {0x36, "Reserved"},
    {0x38, "Theos"},
    {0x3C, "PowerQuest PartitionMagic recovery partition"},
    {0x3D, "Hidden NetWare"},
    {0x40, "VENIX 80286"},
    {0x41, "Personal RISC boot, PPC PReP boot"},
    {0x42, "Secure File System, Windows dynamic disk"},
    {0x43, "Alternative Linux native file system"},
    {0x45, "Priam, EUMEL/Elan"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4A, "ALFS/THIN lightweight file system"},
    {0x4D, "QNX 4.x"},
    {0x4E, "QNX 4.x second part"},
    {0x4F, "QNX 4.x third part"},
    {0x50, "OnTrack Disk Manager read-only"},
    {0x51, "OnTrack Disk Manager read-write"},
    {0x52, "CP/M, Microport System V/386"},
    {0x53, "OnTrack Disk Manager write-only"},
    {0x54, "OnTrack Disk Manager 6.0 DDO"},
    {0x55, "EZ-Drive"},
    {0x56, "Golden Bow VFeature"},
    {0x5C, "Priam EDISK"},
    {0x61, "SpeedStor"},
    {0x63, "Unix System V, GNU HURD"},
    {0x64, "Novell NetWare 2.xx"},
    {0x65, "Novell NetWare 3.xx or 4.xx"},
    {0x66, "Novell NetWare SMS"},
    {0x67, "Novell"},
    {0x68, "Novell"},
    {0x69, "Novell NetWare 5+, NSS"},
    {0x70, "DiskSecure multi-boot"},
    {0x75, "IBM PC/IX"},
    {0x80, "Minix until 1.4a"},
    {0x81, "Minix since 1.4b, early Linux"},
    {0x82, "Linux Swap partition"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "Hibernation partition, hidden C: drive"},
    {0x86, "FAT16 volume set"},
    {0x87, "NTFS volume set"},
    {0x8E, "Linux LVM2 Container"},
    {0x93, "Amoeba file system"},
    {0x94, "Amoeba bad-block table"},
    {0x99, "DCE376 logical drive"},
    {0x9F, "BSD/OS"},
    {0xA0, "Laptop hibernation partition"},
    {0xA1, "Laptop hibernation partition"},
    {0xA3, "Reserved"},
    {0xA4, "Reserved"},
    {0xA5, "FreeBSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xA9, "NetBSD"},
    {0xAA, "Olivetti FAT12 1.44 MB service partition"},
    {0xB0, "BootStar dummy"},
    {0xB1, "Reserved"},
    {0xB3, "Reserved"},
    {0xB4, "Reserved"},
    {0xB6, "Windows NT mirror set (master), FAT16"},
    {0xB7, "BSDI file system, Windows NT mirror set (master), NTFS"},
    {0xB8, "BSDI swap partition"},
    {0xBB, "Boot Wizard hidden"},
    {0xBE, "Solaris 8 boot partition"},
    {0xC0, "CTOS, REAL/32 secure small partition"},
    {0xC1, "DR DOS secured 12-bit FAT"},
    {0xC2, "Hidden Linux"},
    {0xC3, "Hidden Linux swap"},
    {0xC4, "DR DOS secured 16-bit FAT, partition <32 MB"},
    {0xC6, "DR DOS secured 16-bit FAT, partition >=32 MB"},
    {0xC7, "Syrinx boot"},
    {0xC8, "Reserved for DR DOS"},
    {0xC9, "Reserved for DR DOS"},
    {0xCA, "Reserved for DR DOS"},
    {0xCB, "DR DOS secured 32-bit FAT"},
    {0xCC, "DR DOS secured 32-bit FAT, Ext INT 13"},
    {0xCD, "CTOS memory dump"},
    {0xCE, "DR DOS secured 16-bit FAT, Ext INT 13"},
    {0xCF, "DR DOS secured extended partition, Ext INT 13"},
    {0xD0, "Multiuser DOS secured 12-bit FAT"},
    {0xD1, "Old Multiuser DOS secured 12-bit FAT"},
    {0xD4, "Old Multiuser DOS secured 16-bit FAT, partition <32 MB"},
    {0xD5, "Old Multiuser DOS secured extended partition"},
    {0xD6, "Old Multiuser DOS secured 16-bit FAT, partition >=32 MB"},
    {0xD8, "CP/M-86"},
    {0xDB, "CP/M, Concurrent DOS, CTOS"},
    {0xDE, "Dell PowerEdge server utilities"},
    {0xDF, "BootIt EMBRM"},
    {0xE1, "SpeedStor 12-bit FAT extended partition, DOS access"},
    {0xE2, "DOS read-only"},
    {0xE3, "SpeedStor, DOS read-only"},
    {0xE4, "SpeedStor 16-bit FAT extended partition"},
    {0xE5, "Tandy DOS with logical sectored FAT"},
    {0xE6, "Reserved"},
    {0xEB, "BeOS file system"},
    {0xED, "Reserved"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS 3.3+ secondary partition"},
    {0xF3, "Reserved"},
    {0xF4, "SpeedStor large partition"},
    {0xF5, "Prologue multi-volume partition"},
    {0xF6, "Reserved"},
    {0xFD, "Linux raid autodetect"},
    {0xFE, "LANstep, IBM PS/2 IML"},
    {0xFF, "Xenix bad-block table"},
};

// Compares each row with the one before it. It is constexpr so that the assertion below can run it
// during the build, at no cost at run time.
constexpr bool ascending() {
    // Starts at 1 because row 0 has no predecessor.
    for (size_t i = 1; i < std::size(kTypes); ++i) {
        // Equality fails too, which is what rules out duplicates: two rows for 0x0E would give
        // 0x0E >= 0x0E. Without that, the lookup would return the first of the pair and the second
        // could never be reached.
        if (kTypes[i - 1].code >= kTypes[i].code)
            return false;
    }
    return true;
}
// Catches a row lost or added by accident, which the order check alone would let through: dropping
// 0x83 still leaves an ascending table.
static_assert(std::size(kTypes) == 140, "one row per known code");
// The binary search in libpart_type_name() needs this order; with a misplaced row it could miss
// codes that are in the table.
static_assert(ascending(), "rows in ascending code order");
// Ascending order alone doesn't guarantee a row for 0x00, yet the fallback reads kTypes[0]
// whatever it holds.
static_assert(kTypes[0].code == 0, "row 0 names unknown codes");

}  // namespace

// Binary search by code. The result is never null, so a caller can print or copy it without a
// check.
const char* libpart_type_name(uint8_t code) noexcept {
    // Finds the first row whose code is not below the one asked for, which is either the exact row
    // or the next higher one. For 0x83 it stops on the 0x83 row; for 0x0D it stops on 0x0E.
    const auto* it = std::lower_bound(std::begin(kTypes), std::end(kTypes), code,
                                      [](const type_row& r, uint8_t c) { return r.code < c; });
    // The end test must come first, since the end position can't be dereferenced; it matters as
    // soon as the table's last code is below 0xFF. The equality test then rejects a neighbouring
    // row: 0x0E is not 0x0D, so 0x0D gets row 0's name.
    return it != std::end(kTypes) && it->code == code ? it->name : kTypes[0].name;
}

// Takes a plain integer, not the enum, so any value is accepted and each path returns a string
// literal that the caller must not free. A new libpart_type needs its own case here, or it gets
// the default text.
const char* libpart_type_str(uint32_t type) noexcept {
    switch (type) {
        // This is value 0, so a zero-filled libpart_info has the type of a whole-disk entry.
        case LIBPART_VOLUME:
            return "volume";
        case LIBPART_MBR:
            return "MBR";
        case LIBPART_GPT:
            return "GPT";
        case LIBPART_APPLE:
            return "APPLE";
        case LIBPART_AMIGA:
            return "AMIGA";
        case LIBPART_DVH:
            return "DVH";
        default:
            return "UNKOWN";
    }
}
