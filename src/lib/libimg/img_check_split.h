// The driver's own check of split raw images (a ".000" or ".001" file and the segments
// numbered after it). The image library reads the segments it finds one after another
// and stops at the first number that is missing, so a lost segment would end the image
// early without a word, and a segment cut short would move all the data after it.
//
// Checked before the library is trusted with the image: the numbers have no gap (no
// segment of the same name and width lies beyond the last one found, and an image
// opened at ".001" has no ".000" beside it), every segment but the last is as long as
// the longest of them, and the last is shorter, as long, or longer by fewer bytes than
// there are segments (what split -b and split -n leave).
#pragma once

#include <cstddef>

// 0 when the image passes (or its first segment cannot be looked at: the library says
// why), -1 when a segment is missing or short, naming it in why.
int img_check_split(const char* path, char* why, size_t size) noexcept;
