// Header checks of the images read through the image libraries (QCOW, VMDK hosted
// sparse, VHD): the checksums a format carries, and the fields that bound the data
// (sizes, grain, cluster and block sizes, compression flags, table offsets and counts)
// checked against each other and against the size of the file, before a table is read.
// The libraries take such fields as they stand: an encrypted QCOW reads as cipher text,
// a VMDK whose compression flag was cleared hands out deflate streams as data, a VHD
// footer with a changed size is used without its checksum being looked at.
//
// Each check is given bytes already read and never reads itself, so that it can be
// driven by any bytes at all. 0 when the header holds together (or is of a kind not
// judged here: the library decides), -1 when it does not, with the field that is wrong
// named in why (the format's own field names, so that a user can look them up).
#pragma once

#include <cstddef>
#include <cstdint>

// QCOW 2 and 3 header: head holds the first len bytes of a file of file_size bytes (the
// first 112 when the file has them). Versions other than 2 and 3 are left to the
// library, except versions above 3, which no writer has made.
int img_head_qcow(const unsigned char* head, size_t len, uint64_t file_size, char* why,
                  size_t size) noexcept;

// VMDK hosted sparse extent header ("KDMV"): the first 512 bytes of a file of file_size
// bytes. Other files (descriptor texts) are left to the library.
int img_head_vmdk(const unsigned char* head, uint64_t file_size, char* why, size_t size) noexcept;

// The descriptor a sparse extent embeds (text, len bytes, not NUL-terminated): a
// descriptor of one sparse extent must give it the header's capacity (sectors).
// Descriptors of several extents, and texts without an extent line, are not judged.
int img_head_vmdk_desc(const char* text, size_t len, uint64_t capacity, char* why,
                       size_t size) noexcept;

// The checksum of a VHD structure of len bytes whose checksum field is the 4 bytes at
// field: the one's complement of the sum of its bytes, the field itself left out.
uint32_t img_vhd_checksum(const unsigned char* p, size_t len, size_t field) noexcept;

// A VHD footer ("conectix", 512 bytes) read at `at` of a file of file_size bytes (the
// file's last 512 bytes, or the copy a dynamic image keeps at its start): the checksum,
// the disk type, the current size, and for a fixed image the size against the file.
int img_head_vhd_footer(const unsigned char* foot, uint64_t at, uint64_t file_size, char* why,
                        size_t size) noexcept;

// The dynamic header ("cxsparse", 1024 bytes, at dyn) of a dynamic or differencing VHD
// whose footer is foot: the checksum, the block size, and the table's entries against the
// footer's current size.
int img_head_vhd_dynamic(const unsigned char* dh, uint64_t dyn, const unsigned char* foot,
                         char* why, size_t size) noexcept;
