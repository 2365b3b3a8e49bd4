// Path strings: cleaning a path that a user or a URL gave, splitting it into directory,
// name and extension, joining, absolute/relative tests and the lexical resolution of
// "." and "..". Pure text work: nothing here touches the file system except
// path_realpath().
//
// Both "/" and "\" count as separators when a path is read; the cleaning operations
// turn "\" into "/". A path may start with a drive prefix: a letter and ":".
// Operations without a size work in buffers of PL_MAX_PATH bytes: callers give paths
// that lie in buffers at least that large. A result that does not fit is never cut:
// it is logged and left empty.
#pragma once

#include <cstddef>

// Size of a path buffer, terminator included.
inline constexpr size_t PL_MAX_PATH = 4096;

// Cleaning, in place; each returns path.
// Quotes and surrounding white space stripped, "\" to "/", an all-"/" path to "/", a
// leading "file://" dropped, runs of "/" collapsed. A trailing "/" stays. For plain
// paths only: a URL would lose the second slash of its "://".
char* path_normalize(char* path) noexcept;
char* path_normalize_copy(const char* src, char* buf, size_t size) noexcept;  // returns buf
// "\" to "/", runs collapsed, trailing "/" removed (except for "/"), and drive paths
// mapped one level under the root: "/c:/dir" becomes "/c_/dir", "D:/dir" "/D_/dir".
char* path_tidy(char* path) noexcept;
char* path_tidy_copy(const char* src, char* buf, size_t size) noexcept;  // returns buf
// Every separator of the other kind becomes sep, then runs of sep collapse.
char* path_tidy_sep(char* path, int sep) noexcept;
char* path_tidy_slash(char* path) noexcept;
// The same for a wide path with "\" as the separator.
wchar_t* wpath_tidy_bslash(wchar_t* path) noexcept;
// "D:rest" becomes "/D_rest".
char* path_drive_to_dir(char* path) noexcept;

// Splitting, in place.
// The part after the last separator (the path itself when it has none).
const char* path_basename(const char* path) noexcept;
inline char* path_basename(char* path) noexcept {
    return const_cast<char*>(path_basename(static_cast<const char*>(path)));
}
char* path_dirname(char* path) noexcept;       // cut at the last separator, which goes too
char* path_dirname_sep(char* path) noexcept;   // cut after it, which stays; none: empty
char* path_del_ext(char* path) noexcept;       // cut the last name at its last "."
char* path_del_sep_tail(char* path) noexcept;  // one trailing "/" unless the path is "/"

// Tests.
// "/x", "\x", "d:x", "x://y" and "a:\\b" are absolute; a null path is logged, false.
bool path_is_absolute(const char* path) noexcept;
// "\\.\", "\\?\", "\\\", "\\" or "\" once "/" is read as "\".
bool path_is_win_root(const char* path) noexcept;
bool path_has_sep_tail(const char* path) noexcept;
bool path_has_sep_head(const char* path) noexcept;
bool path_is_bare_name(const char* path) noexcept;  // neither "/" nor "\"
// Equal once both are normalised; paths too long to normalise compare byte for byte.
bool path_equal(const char* a, const char* b) noexcept;
// In the same directory: path_equal of both cut after their last separator.
bool path_same_dir(const char* a, const char* b) noexcept;

// Counting and joining.
int path_count_sep(const char* path) noexcept;
// An empty path becomes "/"; one not ending with a separator gets "/". A path that
// cannot take it within PL_MAX_PATH is logged and left as it is.
char* path_add_sep_not_exist_tail(char* path) noexcept;
// out = dir, "/" unless dir ends with a separator, then file without a leading
// separator. Null arguments are programming errors (fatal). When the result does not
// fit in size, out is empty (logged). Returns out.
char* path_build2(char* out, size_t size, const char* dir, const char* file) noexcept;
char* path_build(char* out, const char* dir, const char* file) noexcept;  // PL_MAX_PATH
// The same with the name decoded from backslash escapes; "path=[%s] escape_name=[%s]
// error: too long!!" and out empty when it does not fit in PL_MAX_PATH.
char* path_build_unescape_name(char* out, const char* dir, const char* escaped_name) noexcept;
// Lexical resolution of "." and "..": a relative path is first joined to base (the
// working directory when base is null). "/a/b/../c" gives "/a/c", "/.." gives "/",
// "../../y" on base "x" gives "../y", "D:\dir\..\f" gives "D:/f", nothing left gives "./".
// A trailing "/" stays. out holds PL_MAX_PATH bytes; returns out. A path (or the join
// with base, or the result) that does not fit gives an empty out, errno ERANGE and a
// log line.
char* path_resolve(const char* path, const char* base, char* out) noexcept;

// Quoting and the platform.
// In double quotes when the path holds a blank, tab or ";".
char* path_quote_inplace(char* path) noexcept;
char* path_quote(const char* path, char* out) noexcept;  // out holds PL_MAX_PATH bytes
// The C library's realpath(): links, "." and ".." resolved on the file system.
char* path_realpath(const char* path, char* resolved, int unused = 0) noexcept;
