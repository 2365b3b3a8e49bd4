// A ring of text lines over a fixed caller-owned buffer: the most recent lines are kept
// as one terminated text, and whole old lines are dropped from the front to make room
// for a new one (the log keeps its recent output this way).
#pragma once

#include <cstddef>

struct str_line_ring {
    char* buf;    // the lines, one terminated text
    size_t size;  // bytes of buf
    size_t used;  // length of the text (used < size)
};

// Takes buf (size bytes, at least 1) and empties it.
void str_line_ring_init(str_line_ring* ring, char* buf, size_t size) noexcept;
// Appends text (a complete line ending with "\n"), dropping as many whole old lines as
// it needs. Returns the offset in buf where the text now starts, or 0 with nothing
// changed when no room can be made (the text is longer than the buffer, or the old
// lines have no line feed far enough in).
size_t str_line_ring_add(str_line_ring* ring, const char* text) noexcept;
