// Inside the configuration library: the line rules the ini parser reads by, and the
// writer that produces text the parser reads back unchanged.
#pragma once

#include <string>
#include <string_view>

#include "libconf/dictionary.h"

// What one line is, judged on its copy trimmed at both ends.
enum class ini_line_kind {
    empty,    // nothing but white space
    comment,  // starts with "#" or ";"
    section,  // "[name]"; name: the text up to the first "]", trimmed, not empty, no TAB
    entry,    // "key = value" in one of the accepted forms
    error,    // anything else
};

inline constexpr std::string_view kIniSpace = " \t\n\v\f\r";
// The parser's line buffer; a line and its newline must fit in it.
inline constexpr size_t kIniLineSize = 1024;

std::string_view ini_trim(std::string_view s) noexcept;
// Classifies a trimmed line; name gets the section name or the key, value the value.
ini_line_kind ini_classify(std::string_view line, std::string& name, std::string& value);

// Appends "lead key sep value\n" with the value plain, in double quotes, in single
// quotes or plain followed by " ;", whichever first reads back as (key, value); -1 (out
// unchanged) when none does.
int ini_entry_line(std::string_view lead, std::string_view key, std::string_view sep,
                   std::string_view value, std::string& out);
// Appends "[name]\n"; -1 when that does not read back as the section name.
int ini_section_line(std::string_view name, std::string& out);
// The whole ini text of a store (no byte-order mark); -1 when an entry cannot be written.
int ini_render_text(const dictionary* d, std::string& out);
// One section of it; index: its place among the sections.
int ini_render_section(const dictionary* d, std::string_view name, int index, std::string& out);
