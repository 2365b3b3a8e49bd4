// Internal to the rule expressions: the one writer of a rule's text line (dump and
// canonical form) and the reading of a rule file.
#pragma once

#include "libpal/string/sbuf.h"

// Appends one statement as a line: "[~ ][!]name op value" or "[~ ]@ name value". The
// value is re-escaped; it is quoted when it holds a blank, ';' or '#' or starts with a
// quote ("..." for conditions, '...' in the dump of commands, "..." in the canonical
// form), and a condition whose value must not be expanded again (literal) and holds a
// '$' is written in '...'. A quote character inside its own quotes is written \042 or
// \047, so every line reads back as the same rule. 0, or -1 when memory is short.
int qexpr_rule_line(sbuf* out, int enabled, const char* name, int op, const char* value, int kind,
                    bool literal, bool dump) noexcept;

// The whole file as a new text (os_cat; os_free): 0 with *text set (null for an empty
// file), or -1 when it cannot be read (errno tells why).
int qexpr_read_file(const char* path, char** text) noexcept;
