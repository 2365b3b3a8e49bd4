// The driver's own checks of images whose library reads damage without complaint: the
// tables of an image checked against the file that holds them, before the library is
// trusted with it.
//
// QCOW (version 2 and 3): the L1 table lies inside the file, every L2 table it names
// lies wholly inside the file, no more L2 tables are named than the file can hold, and
// every cluster an L2 table names starts inside the file (a standard cluster lies
// wholly inside it). libqcow reads a cut image past the end of its own buffers; with
// these checks it is never asked to. No L2 entry maps data at or past the header's size
// (a writer that shrinks an image drops those clusters). An image with an external data
// file is not checked (its clusters are in the other file); version 1 images are not
// checked.
//
// VMDK hosted sparse extents ("KDMV", the monolithic sparse file): the embedded
// descriptor gives the extent the header's capacity; the grain directory and every grain
// table it names lie in the metadata (before the header's overHead), and the redundant
// directory and its tables, where the header keeps them, hold the same entries; every
// grain a table names is for a sector below the capacity and lies after the metadata and,
// uncompressed, wholly inside the file; a compressed grain's marker names the sector its
// entry is for (the first and last grain of each table are read); and the plain grains
// named account for the file's data area, up to a few a killed writer may have appended.
// Stream-optimised extents (directory at the end) and descriptor files that name other
// extent files are left to the library.
//
// VHD: the footer, and for dynamic and differencing images the footer's copy at the
// start and the dynamic header, pass their checksums and the field checks of img_head.h;
// the block allocation table lies inside the file, clear of the headers, and every block
// it names (bitmap and data) lies after the table and before the footer. Fixed VHDs have
// no table; VHDX is left to the library.
//
// Each check first runs the header check of img_head.h for its format.
#pragma once

#include <cstddef>

// 0 when the image passes (or is of a kind not checked), -1 when it is damaged, with
// what was wrong and where in why; -2 when the file cannot be read (errno kept).
int img_check_qcow(const char* path, char* why, size_t size) noexcept;
int img_check_vmdk(const char* path, char* why, size_t size) noexcept;
int img_check_vhd(const char* path, char* why, size_t size) noexcept;
