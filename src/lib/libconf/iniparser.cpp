// Ini texts: the line rules, the writer, the parser and the reads over the key store.
//
// Map: trimming and line classification; entry and section lines that read back as
// given; the text writer (keys outside sections, sections, tail); the line parser over
// an ini_source; loaders and the error print; section and key listings; typed reads;
// set and delete; dumps.
#include "libconf/iniparser.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "libconf/conf_log.h"
#include "libconf/ini_file.h"
#include "libconf/ini_text.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_glob.h"

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Marker default: tells a missing key from any stored value.
constexpr char kMissing[] = "NOT_FOUND";

std::string_view ini_rtrim(std::string_view s) noexcept {
    const size_t end = s.find_last_not_of(kIniSpace);
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// True when the line, written with its newline, is read back as one line of this kind
// with this name (and value).
bool reads_back(std::string_view line, ini_line_kind kind, std::string_view name,
                std::string_view value) {
    if (line.size() + 1 > kIniLineSize - 1 ||
        line.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos)
        return false;
    const std::string_view right = ini_rtrim(line);
    if (!right.empty() && right.back() == '\\')  // would join the next line
        return false;
    std::string got_name;
    std::string got_value;
    if (ini_classify(ini_trim(line), got_name, got_value) != kind || got_name != name)
        return false;
    return kind != ini_line_kind::entry || got_value == value;
}

bool has_tab(const char* key) noexcept {
    return strchr(key, '\t') != nullptr;
}

// The key name of a store key when it belongs to the section, else null.
const char* key_in_section(const char* key, std::string_view section) noexcept {
    if (key == nullptr || strncmp(key, section.data(), section.size()) != 0 ||
        key[section.size()] != '\t')
        return nullptr;
    return key + section.size() + 1;
}

int write_text(const std::string& text, FILE* out) noexcept {
    if (out == nullptr)
        return -1;
    return fwrite(text.data(), 1, text.size(), out) == text.size() ? 0 : -1;
}

LOG2_PRINTF_FMT(1, 2) int default_error_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int rc = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return rc;
}

std::atomic<ini_error_print> g_error_print{default_error_print};

// ---- the line parser ----

struct parse_state {
    dictionary* d;
    std::string pending;  // comment, blank and unreadable lines waiting for their entry
    std::string section;  // current section name, empty before the first
};

// Stores one entry with the pending text. A key that is already there (a repeated
// section or key) only has its value replaced; its text then goes on waiting for the
// next entry, so that no comment is lost. false when memory ran out.
bool store_entry(parse_state& st, const std::string& key, const char* value) {
    const bool existed = dictionary_find(st.d, key.c_str()) >= 0;
    const char* pre = st.pending.empty() || existed ? nullptr : st.pending.c_str();
    if (dictionary_set(st.d, key.c_str(), value, pre) != 0) {
        CONF_LOG(LOG2_ERR, "memory allocation failure\n");
        return false;
    }
    if (!existed)
        st.pending.clear();
    return true;
}

// Handles one complete line (joined, trimmed at the end); false to stop reading.
bool parse_line(parse_state& st, const std::string& line, int lineno) {
    std::string name;
    std::string value;
    switch (ini_classify(ini_trim(line), name, value)) {
        case ini_line_kind::empty:
            st.pending += '\n';
            return true;
        case ini_line_kind::comment:
            st.pending += line;
            st.pending += '\n';
            return true;
        case ini_line_kind::section:
            st.section = name;
            return store_entry(st, name, nullptr);
        case ini_line_kind::entry:
            return store_entry(st, st.section + '\t' + name, value.c_str());
        case ini_line_kind::error:
            // Skipped as an entry but kept as text, so that saving does not drop it.
            CONF_LOG(LOG2_DBG, "syntax error in (%d):\n-> %s\n", lineno, line.c_str());
            st.pending += line;
            st.pending += '\n';
            return true;
    }
    return true;
}

// Reads the lines of the source into st.d. -1 for a line that does not fit the line
// buffer with its newline, else 0.
int parse_lines(ini_source& in, parse_state& st) {
    if (in.len - in.pos >= kBom.size() && std::string_view(in.data + in.pos, kBom.size()) == kBom)
        in.pos += kBom.size();
    std::string line;
    size_t last = 0;  // where the next read goes: after a continued line's text
    int lineno = 0;
    while (in.pos < in.len) {
        // One read of at most room characters, up to and including a newline.
        const size_t room = kIniLineSize - 1 - last;
        const size_t start = in.pos;
        while (in.pos < in.len && in.pos - start < room && in.data[in.pos++] != '\n') {
        }
        const size_t got = in.pos - start;
        line.resize(last);
        line.append(in.data + start, got);
        line.resize(strnlen(line.c_str(), line.size()));  // text stops at a NUL
        ++lineno;
        if (line.size() <= 1) {
            st.pending += '\n';
            continue;
        }
        const bool filled = got == room && in.data[in.pos - 1] != '\n';
        if (line.back() != '\n' && (in.pos < in.len || filled)) {
            CONF_LOG(LOG2_ERR, "input line too long in (%d): \n", lineno);
            return -1;
        }
        line.resize(ini_rtrim(line).size());
        if (!line.empty() && line.back() == '\\') {
            CONF_LOG(LOG2_DBG, "null_line_3\n");
            last = line.size() - 1;
            continue;
        }
        last = 0;
        if (!parse_line(st, line, lineno))
            return 0;
    }
    return 0;
}

// Appends one store entry's preceding text and line.
int render_entry(const dictionary* d, int i, std::string_view lead, std::string_view key,
                 std::string_view sep, std::string& out) {
    if (d->pre[i] != nullptr)
        out += d->pre[i];
    return ini_entry_line(lead, key, sep, d->val[i] != nullptr ? d->val[i] : "", out);
}

}  // namespace

// ---- line rules ----

std::string_view ini_trim(std::string_view s) noexcept {
    const size_t begin = s.find_first_not_of(kIniSpace);
    if (begin == std::string_view::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(kIniSpace) - begin + 1);
}

ini_line_kind ini_classify(std::string_view line, std::string& name, std::string& value) {
    if (line.empty())
        return ini_line_kind::empty;
    if (line[0] == '#' || line[0] == ';')
        return ini_line_kind::comment;
    if (line[0] == '[' && line.back() == ']') {
        std::string_view inner = line.substr(1);
        inner = ini_trim(inner.substr(0, inner.find(']')));
        // A TAB would make the name read as a key of another section.
        if (inner.empty() || inner.find('\t') != std::string_view::npos)
            return ini_line_kind::error;
        name.assign(inner);
        return ini_line_kind::section;
    }
    const size_t eq = line.find('=');
    if (eq == 0 || eq == std::string_view::npos)
        return ini_line_kind::error;
    name.assign(ini_rtrim(line.substr(0, eq)));
    std::string_view rest = line.substr(eq + 1);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kIniSpace)));
    // A quote, at least one character, then the same quote or the end of the line.
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
        const std::string_view body = rest.substr(1);
        const std::string_view quoted = body.substr(0, body.find(rest[0]));
        if (!quoted.empty()) {
            value.assign(quoted);
            return ini_line_kind::entry;
        }
    }
    if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
        const std::string_view plain = ini_trim(rest.substr(0, rest.find_first_of(";#")));
        value.assign(plain == "\"\"" || plain == "''" ? std::string_view{} : plain);
        return ini_line_kind::entry;
    }
    value.clear();
    return ini_line_kind::entry;
}

int ini_entry_line(std::string_view lead, std::string_view key, std::string_view sep,
                   std::string_view value, std::string& out) {
    // Plain, double quotes, single quotes; last, for a value that holds both quotes,
    // plain with an empty comment after it, which ends the value as the line's end
    // would without making a final backslash join the next line.
    static constexpr std::string_view kForms[][2] = {
        {"", ""}, {"\"", "\""}, {"'", "'"}, {"", " ;"}};
    std::string line;
    for (const auto& form : kForms) {
        line.assign(lead).append(key).append(sep).append(form[0]).append(value).append(form[1]);
        if (reads_back(line, ini_line_kind::entry, key, value)) {
            out.append(line).append(1, '\n');
            return 0;
        }
    }
    return -1;
}

int ini_section_line(std::string_view name, std::string& out) {
    std::string line;
    line.append(1, '[').append(name).append(1, ']');
    if (!reads_back(line, ini_line_kind::section, name, {}))
        return -1;
    out.append(line).append(1, '\n');
    return 0;
}

int ini_render_section(const dictionary* d, std::string_view name, int index, std::string& out) {
    const std::string key(name);
    const int at = dictionary_find(d, key.c_str());
    if (at < 0 || has_tab(key.c_str()))
        return -1;
    if (d->pre[at] != nullptr)
        out += d->pre[at];
    else if (index > 0)
        out += '\n';
    if (ini_section_line(name, out) != 0)
        return -1;
    for (int i = 0; i < d->size; ++i) {
        const char* k = key_in_section(d->key[i], name);
        if (k != nullptr && render_entry(d, i, "", k, "=", out) != 0)
            return -1;
    }
    return 0;
}

int ini_render_text(const dictionary* d, std::string& out) {
    if (d == nullptr)
        return -1;
    const int nsec = iniparser_getnsec(d);
    if (nsec == 0) {
        // No section: every entry as "key = value" with its whole key.
        for (int i = 0; i < d->size; ++i) {
            const char* k = d->key[i];
            if (k == nullptr)
                continue;
            if (render_entry(d, i, k[0] == '\t' ? "\t" : "", k[0] == '\t' ? k + 1 : k, " = ",
                             out) != 0)
                return -1;
        }
        if (d->tail != nullptr)
            out += d->tail;
        return 0;
    }
    // Keys that came before any section go first, where a reader finds them again.
    for (int i = 0; i < d->size; ++i) {
        const char* k = key_in_section(d->key[i], "");
        if (k != nullptr && render_entry(d, i, "", k, "=", out) != 0)
            return -1;
    }
    int index = 0;
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && !has_tab(d->key[i]) &&
            ini_render_section(d, d->key[i], index++, out) != 0)
            return -1;
    }
    out += d->tail != nullptr ? d->tail : "\n";
    return 0;
}

// ---- loading ----

dictionary* iniparser_load_all(ini_source* in) noexcept {
    if (in == nullptr || (in->data == nullptr && in->len > 0) || in->pos > in->len)
        return nullptr;
    parse_state st{dictionary_new(0), {}, {}};
    if (st.d == nullptr) {
        CONF_LOG(LOG2_ERR, "memory allocation failure\n");
        return nullptr;
    }
    try {
        if (parse_lines(*in, st) != 0) {
            dictionary_del(st.d);
            return nullptr;
        }
        if (!st.pending.empty() && (st.d->tail = os_strdup(st.pending.c_str())) == nullptr)
            CONF_LOG(LOG2_ERR, "memory allocation failure\n");
    } catch (const std::bad_alloc&) {
        CONF_LOG(LOG2_ERR, "memory allocation failure\n");
    }
    return st.d;
}

dictionary* iniparser_load(const char* path) noexcept {
    if (path == nullptr)
        return nullptr;
    // Files stored in a transformed form need a decode step that this system lacks.
    if (str_glob_list_match2(path, "*.dat"))
        return nullptr;
    std::string text;
    if (ini_file_read(path, text) != 0) {
        g_error_print.load()("iniparser: cannot open %s\n", path);
        return nullptr;
    }
    ini_source in{text.data(), text.size(), 0};
    return iniparser_load_all(&in);
}

dictionary* iniparser_load_str(const char* text) noexcept {
    dictionary* d = nullptr;
    if (text != nullptr) {
        ini_source in{text, strlen(text), 0};
        if (in.len >= kBom.size() && std::string_view(text, kBom.size()) == kBom)
            in.pos = kBom.size();
        d = iniparser_load_all(&in);
    }
    if (d == nullptr)
        g_error_print.load()("iniparser: cannot open [str]\n");
    return d;
}

void iniparser_set_error_print(ini_error_print print) noexcept {
    g_error_print.store(print != nullptr ? print : default_error_print);
}

// ---- sections and keys ----

int iniparser_getnsec(const dictionary* d) noexcept {
    if (d == nullptr)
        return -1;
    int n = 0;
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && !has_tab(d->key[i]))
            ++n;
    }
    return n;
}

const char* iniparser_getsecname(const dictionary* d, int n) noexcept {
    if (d == nullptr || n < 0)
        return nullptr;
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] != nullptr && !has_tab(d->key[i]) && n-- == 0)
            return d->key[i];
    }
    return nullptr;
}

int iniparser_getsecnkeys(const dictionary* d, const char* s) noexcept {
    if (d == nullptr || s == nullptr)
        return 0;
    int n = 0;
    for (int i = 0; i < d->size; ++i) {
        if (key_in_section(d->key[i], s) != nullptr)
            ++n;
    }
    return n;
}

const char** iniparser_getseckeys(const dictionary* d, const char* s, const char** keys) noexcept {
    if (d == nullptr || s == nullptr || keys == nullptr || !iniparser_find_entry(d, s))
        return nullptr;
    int n = 0;
    for (int i = 0; i < d->size; ++i) {
        if (const char* k = key_in_section(d->key[i], s); k != nullptr)
            keys[n++] = k;
    }
    return keys;
}

// ---- typed reads ----

const char* iniparser_getstring(const dictionary* d, const char* key, const char* def) noexcept {
    if (d == nullptr || key == nullptr)
        return def;
    return dictionary_get(d, key, def);
}

int iniparser_getint(const dictionary* d, const char* key, int def) noexcept {
    const char* s = iniparser_getstring(d, key, kMissing);
    if (s == kMissing || s == nullptr)
        return def;
    return static_cast<int>(strtol(s, nullptr, 0));
}

double iniparser_getdouble(const dictionary* d, const char* key, double def) noexcept {
    const char* s = iniparser_getstring(d, key, kMissing);
    if (s == kMissing || s == nullptr)
        return def;
    return atof(s);
}

int iniparser_getboolean(const dictionary* d, const char* key, int def) noexcept {
    const char* s = iniparser_getstring(d, key, kMissing);
    if (s == kMissing || s == nullptr)
        return def;
    switch (s[0]) {
        case 'y':
        case 'Y':
        case 't':
        case 'T':
        case '1':
            return 1;
        case 'n':
        case 'N':
        case 'f':
        case 'F':
        case '0':
            return 0;
        default:
            return def;
    }
}

int iniparser_find_entry(const dictionary* d, const char* key) noexcept {
    return dictionary_find(d, key) >= 0 ? 1 : 0;
}

// ---- changes ----

int iniparser_set(dictionary* d, const char* key, const char* val) noexcept {
    if (d == nullptr || key == nullptr)
        return -1;
    try {
        std::string scratch;
        const char* tab = strchr(key, '\t');
        if (tab == nullptr) {
            // A section entry carries no value.
            if (val != nullptr || ini_section_line(key, scratch) != 0)
                return -1;
        } else {
            const std::string_view section(key, static_cast<size_t>(tab - key));
            const std::string_view name(tab + 1);
            const std::string_view value(val != nullptr ? val : "");
            // Both forms the writer may use must read back.
            if ((!section.empty() && ini_section_line(section, scratch) != 0) ||
                ini_entry_line("", name, "=", value, scratch) != 0 ||
                ini_entry_line("\t", name, " = ", value, scratch) != 0)
                return -1;
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return dictionary_set(d, key, val);
}

int iniparser_unset(dictionary* d, const char* key) noexcept {
    return dictionary_unset(d, key);
}

int iniparser_del_sec(dictionary* d, const char* s) noexcept {
    if (d == nullptr || s == nullptr)
        return -2;
    int removed = 0;
    for (int i = 0; i < d->size; ++i) {
        const char* k = d->key[i];
        if (k != nullptr && (strcmp(k, s) == 0 || key_in_section(k, s) != nullptr)) {
            dictionary_unset(d, k);
            ++removed;
        }
    }
    return removed > 0 ? 0 : -2;
}

int iniparser_secrename(dictionary* d, const char* old, const char* nsec) noexcept {
    return dictionary_secrename(d, old, nsec);
}

// ---- dumps ----

void iniparser_dump(const dictionary* d, FILE* out) noexcept {
    if (d == nullptr || out == nullptr)
        return;
    for (int i = 0; i < d->size; ++i) {
        if (d->key[i] == nullptr)
            continue;
        if (d->val[i] != nullptr)
            fprintf(out, "[%s]=[%s]\n", d->key[i], d->val[i]);
        else
            fprintf(out, "[%s]=UNDEF\n", d->key[i]);
    }
}

int iniparser_dump_ini(const dictionary* d, FILE* out) noexcept {
    try {
        std::string text;
        if (ini_render_text(d, text) != 0)
            return -1;
        return write_text(text, out);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

int iniparser_dumpsection_ini(const dictionary* d, const char* s, int index, FILE* out) noexcept {
    if (d == nullptr || s == nullptr)
        return -1;
    try {
        std::string text;
        if (ini_render_section(d, s, index, text) != 0)
            return -1;
        return write_text(text, out);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
