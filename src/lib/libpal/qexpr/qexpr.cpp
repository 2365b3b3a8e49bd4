// Rule sets: the rule lists, loading text and files (one level of @include), adding and
// committing statements, copies, the dump texts and their CRC, and the line writer that
// the dump and the canonical form share.
//
// A load builds the pending lists and runs their commands; only when everything has
// succeeded are the pending lists and the chosen rule_mode swapped in under the lock, so
// evaluations see either the old rule set or the new one, never a mix.
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libpal/basic/dict.h"
#include "libpal/comm/pal_log.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_env.h"
#include "libpal/env/os_time_fmt.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/qexpr/qexpr_text.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vars.h"

namespace {

void set_err(char* err, const char* fmt, ...) LOG2_PRINTF_FMT(2, 3);
void set_err(char* err, const char* fmt, ...) {
    if (err == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

// The set's mutex as a lockable for std::lock_guard.
struct set_lock {
    qexpr* q;
    void lock() {
        os_mutex_lock(q->lock);
    }
    void unlock() {
        os_mutex_unlock(q->lock);
    }
};

void rule_free(qexpr_rule* r) {
    if (r == nullptr)
        return;
    os_free(r->name);
    os_free(r->value);
    os_free(r);
}

qexpr_rule* rule_new(int enabled, const char* name, int op, const char* value, int kind) {
    auto* r = static_cast<qexpr_rule*>(os_zalloc(sizeof(qexpr_rule)));
    if (r == nullptr)
        return nullptr;
    r->enabled = enabled != 0 ? 1 : 0;
    r->op = op;
    r->kind = kind;
    r->name = os_strdup(name != nullptr ? name : "");
    r->value = os_strdup(value != nullptr ? value : "");
    if (r->name == nullptr || r->value == nullptr) {
        rule_free(r);
        return nullptr;
    }
    return r;
}

qexpr_rule* rule_at(const mem_ptr* l, uint32_t i) {
    return static_cast<qexpr_rule*>(l->items[i]);
}

void list_free(mem_ptr* l) {
    if (l == nullptr)
        return;
    for (uint32_t i = 0; i < l->count; i++)
        rule_free(rule_at(l, i));
    mem_ptr_exit(l);
    os_free(l);
}

// Appends r (taking it) to *l, made on first use; -1 (r freed) when memory is short.
int list_add(mem_ptr** l, qexpr_rule* r) {
    if (*l == nullptr) {
        auto* fresh = static_cast<mem_ptr*>(os_zalloc(sizeof(mem_ptr)));
        if (fresh == nullptr || mem_ptr_init(fresh) != 0) {
            os_free(fresh);
            rule_free(r);
            return -1;
        }
        *l = fresh;
    }
    if (mem_ptr_add(*l, r) != 0) {
        rule_free(r);
        return -1;
    }
    return 0;
}

// A deep copy; false when memory is short (*out then null).
bool list_copy(const mem_ptr* l, mem_ptr** out) {
    *out = nullptr;
    if (l == nullptr)
        return true;
    for (uint32_t i = 0; i < l->count; i++) {
        const qexpr_rule* r = rule_at(l, i);
        qexpr_rule* c = rule_new(r->enabled, r->name, r->op, r->value, r->kind);
        if (c == nullptr || list_add(out, c) != 0) {
            list_free(*out);
            *out = nullptr;
            return false;
        }
    }
    if (*out == nullptr) {  // an empty list stays an empty list
        auto* fresh = static_cast<mem_ptr*>(os_zalloc(sizeof(mem_ptr)));
        if (fresh == nullptr || mem_ptr_init(fresh) != 0) {
            os_free(fresh);
            return false;
        }
        *out = fresh;
    }
    return true;
}

void drop_pending(qexpr* q) {
    list_free(q->pending_main);
    list_free(q->pending_include);
    q->pending_main = nullptr;
    q->pending_include = nullptr;
}

// Lookup of $NAME in operands: the expansion dictionary, the date keywords, the
// environment.
char* operand_lookup(const char* name, void* user) {
    const auto* q = static_cast<const qexpr*>(user);
    if (q->vars != nullptr && q->vars->expand != nullptr) {
        const auto* v = static_cast<const char*>(dict_get(q->vars->expand, name));
        if (v != nullptr)
            return os_strdup(v);
    }
    char date[32] = "";
    if (os_time_keyword_date(name, date, sizeof date)[0] != '\0')
        return os_strdup(date);
    const char* env = os_getenv(name);
    return env != nullptr ? os_strdup(env) : nullptr;
}

// The body shared by the load callback and qexpr_add_rules.
int add_rule(qexpr* q, int enabled, const char* name, int op, const char* value, int expand,
             int kind) {
    char* expanded = nullptr;
    if (expand != 0) {
        expanded = str_expand_vars_imp(value, operand_lookup, q);
        if (expanded == nullptr)
            return -1;
        value = expanded;
    }
    if (kind != QEXPR_KIND_COMMAND && q->vars != nullptr) {
        const bool known = (q->vars->text != nullptr && str_map_find(q->vars->text, name) >= 0) ||
                           (q->vars->typed != nullptr && str_map_find(q->vars->typed, name) >= 0);
        if (!known) {
            os_free(expanded);
            return -2;
        }
    }
    qexpr_rule* r = rule_new(enabled, name, op, value, kind);
    os_free(expanded);
    if (r == nullptr)
        return -1;
    return list_add(q->include_level == 1 ? &q->pending_include : &q->pending_main, r);
}

int add_stmt(void* user, int enabled, const char* name, int op, const char* operand, int expand,
             int kind) {
    return add_rule(static_cast<qexpr*>(user), enabled, name, op, operand, expand, kind);
}

int load_level(qexpr* q, const char* text, int level, char* err);

// Makes the pending lists and mode active in one step under the lock; the old lists are
// freed after the lock is released.
void swap_in(qexpr* q) {
    mem_ptr* old_main = nullptr;
    mem_ptr* old_include = nullptr;
    {
        set_lock lk{q};
        std::lock_guard guard(lk);
        old_main = q->main;
        old_include = q->include;
        q->main = q->pending_main;
        q->include = q->pending_include;
        q->rule_mode = q->pending_mode;
    }
    q->pending_main = nullptr;
    q->pending_include = nullptr;
    list_free(old_main);
    list_free(old_include);
}

// Runs the enabled commands of the list just built at this level; 0 or -1.
int run_commands(qexpr* q, int level, char* err) {
    mem_ptr* l = level == 1 ? q->pending_include : q->pending_main;
    // An include appends to the pending include list, never to l itself at level 0, and
    // at level 1 an include fails before it reads anything: l stays valid throughout.
    for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
        const qexpr_rule* r = rule_at(l, i);
        if (r->kind != QEXPR_KIND_COMMAND || r->enabled == 0)
            continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0) {
                q->pending_mode = QEXPR_MODE_OR;
            } else if (strcmp(r->value, "and") == 0) {
                q->pending_mode = QEXPR_MODE_AND;
            } else {
                set_err(err, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (level == 1) {
                set_err(err, "Only one level of include is supported");
                return -1;
            }
            char* path = str_expand_env(r->value);
            char* text = nullptr;
            if (path == nullptr || qexpr_read_file(path, &text) != 0 || text == nullptr) {
                if (text == nullptr && path != nullptr && errno == 0)
                    errno = ENODATA;  // an empty file includes nothing and says so
                set_err(err, "include [%s][%s] error: %s", r->value, path != nullptr ? path : "",
                        os_last_error_str());
                os_free(path);
                return -1;
            }
            os_free(path);
            const int rc = load_level(q, text, 1, err);
            os_free(text);
            if (rc != 0)
                return -1;
        } else {
            set_err(err, "unsupprot cmd [%s] error", r->name);
            return -1;
        }
    }
    return 0;
}

// Parses text at the level and runs its commands; at level 0 swaps the lists in. 0, or
// -1 with both pending lists dropped and the active ones untouched.
int load_level(qexpr* q, const char* text, int level, char* err) {
    q->include_level = level;
    if (level == 0)
        q->pending_mode = q->rule_mode;
    const int rc = qexpr_parse(text, add_stmt, q, err);
    if (rc < 0 || run_commands(q, level, err) != 0) {
        q->include_level = 0;
        drop_pending(q);
        return -1;
    }
    q->include_level = 0;
    if (level == 1)
        return 0;
    swap_in(q);
    return 0;
}

}  // namespace

int qexpr_read_file(const char* path, char** text) noexcept {
    // os_cat gives null both for a file it cannot read (errno set) and for an empty one
    // (errno untouched): the rules in force must stay in the first case only.
    errno = 0;
    *text = os_cat(path);
    if (*text != nullptr)
        return 0;
    return errno == 0 ? 0 : -1;
}

// --- Rule sets

qexpr* qexpr_new(qexpr_vars* vars, void*) noexcept {
    auto* q = static_cast<qexpr*>(os_zalloc(sizeof(qexpr)));
    if (q == nullptr)
        return nullptr;
    q->lock = os_mutex_new();
    if (q->lock == nullptr) {
        os_free(q);
        return nullptr;
    }
    q->vars = vars;
    return q;
}

int qexpr_free(qexpr* q) noexcept {
    if (q == nullptr)
        return 0;
    list_free(q->main);
    list_free(q->include);
    drop_pending(q);
    os_mutex_free(q->lock);
    os_free(q);
    return 0;
}

int qexpr_load_rules_str(qexpr* q, const char* text, char* err) noexcept {
    if (err != nullptr)
        err[0] = '\0';
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return -1;
    return load_level(q, text != nullptr ? text : "", 0, err);
}

int qexpr_load_rules_file(qexpr* q, const char* path, char* err) noexcept {
    if (err != nullptr)
        err[0] = '\0';
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return -1;
    char* text = nullptr;
    if (qexpr_read_file(path, &text) != 0) {
        // The rules in force stay: a filter file that went missing must not turn into a
        // filter that passes or drops everything.
        set_err(err, "file open failed");
        return -1;
    }
    if (text == nullptr)  // empty file: nothing changes
        return 0;
    int rc = qexpr_check_syntax(text, err);
    if (rc >= 0)
        rc = qexpr_load_rules_str(q, text, err);
    os_free(text);
    return rc < 0 ? -1 : rc;
}

int qexpr_add_rules_file(qexpr* q, const char* path, char* err) noexcept {
    return qexpr_load_rules_file(q, path, err);
}

int qexpr_add_rules(qexpr* q, int enabled, const char* name, const char* op_name, const char* value,
                    int kind) noexcept {
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return -1;
    if (kind == QEXPR_KIND_COMMAND)
        return add_rule(q, enabled, name, 0, value, 0, kind);
    const int32_t op = qexpr_op_from_name(op_name);
    if (op < 0) {
        PAL_ERR("opcode=[%s] Unsupported", op_name != nullptr ? op_name : "(null)");
        return -1;
    }
    return add_rule(q, enabled, name, op, value != nullptr ? value : "", 1, kind);
}

int qexpr_commit(qexpr* q, char* err) noexcept {
    if (err != nullptr)
        err[0] = '\0';
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return -1;
    q->pending_mode = q->rule_mode;
    if (run_commands(q, 0, err) != 0) {
        q->include_level = 0;
        drop_pending(q);
        return -1;
    }
    q->include_level = 0;
    swap_in(q);
    return 0;
}

int qexpr_reset_pending(qexpr* q) noexcept {
    q->include_level = 0;
    drop_pending(q);
    return 0;
}

int qexpr_copy_rules(qexpr* dst, qexpr* src) noexcept {
    mem_ptr* m = nullptr;
    mem_ptr* inc = nullptr;
    int mode = 0;
    {
        set_lock lk{src};
        std::lock_guard guard(lk);
        if (!list_copy(src->main, &m) || !list_copy(src->include, &inc)) {
            list_free(m);
            return -1;
        }
        mode = src->rule_mode;
    }
    mem_ptr* old_main = nullptr;
    mem_ptr* old_include = nullptr;
    {
        set_lock lk{dst};
        std::lock_guard guard(lk);
        old_main = dst->main;
        old_include = dst->include;
        dst->main = m;
        dst->include = inc;
        dst->rule_mode = mode;
    }
    list_free(old_main);
    list_free(old_include);
    return 0;
}

int qexpr_set_mode(qexpr* q, int mode) noexcept {
    set_lock lk{q};
    std::lock_guard guard(lk);
    q->rule_mode = mode;
    return 0;
}

int qexpr_has_rules(qexpr* q) noexcept {
    set_lock lk{q};
    std::lock_guard guard(lk);
    for (const mem_ptr* l : {q->main, q->include}) {
        for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
            const qexpr_rule* r = rule_at(l, i);
            if (r->enabled != 0 && r->kind != QEXPR_KIND_COMMAND)
                return 1;
        }
    }
    return 0;
}

int8_t qexpr_main_count(const qexpr* q) noexcept {
    return q->main != nullptr ? static_cast<int8_t>(q->main->count) : 0;
}

int qexpr_walk_rules(qexpr* q, qexpr_walk_fn fn, void* user) noexcept {
    set_lock lk{q};
    std::lock_guard guard(lk);
    for (uint32_t i = 0; q->main != nullptr && i < q->main->count; i++) {
        const qexpr_rule* r = rule_at(q->main, i);
        const bool cmd = r->kind == QEXPR_KIND_COMMAND;
        fn(r->enabled, cmd ? 1 : 0, r->name, cmd ? 0 : r->op, r->value, cmd ? 0 : r->kind, user);
    }
    return 0;
}

// --- Texts

namespace {

bool needs_quotes(const char* escaped) {
    return escaped[0] == '\0' || escaped[0] == '"' || escaped[0] == '\'' ||
           strpbrk(escaped, " ;#") != nullptr;
}

// Appends text in the quotes q, written so that the parser reads it back unchanged: the
// closing quote inside is an octal escape (\042, \047), and so is a first character that
// the parser would take for quoting or skip (a quote of either kind, a blank).
int append_quoted(sbuf* out, const char* text, char q) {
    if (sbuf_append_chr(out, q) != 0)
        return -1;
    for (const char* p = text; *p != '\0'; p++) {
        const bool first = p == text && (*p == '"' || *p == '\'' || *p == ' ');
        int rc = 0;
        if (*p == q || first) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned char>(*p));
            rc = sbuf_append(out, esc);
        } else {
            rc = sbuf_append_chr(out, *p);
        }
        if (rc != 0)
            return -1;
    }
    return sbuf_append_chr(out, q);
}

int dump_list(sbuf* out, const mem_ptr* l) {
    for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
        const qexpr_rule* r = rule_at(l, i);
        if (qexpr_rule_line(out, r->enabled, r->name, r->op, r->value, r->kind, true, true) != 0)
            return -1;
    }
    return 0;
}

char* dump(qexpr* q, bool with_include) {
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return nullptr;
    sbuf* out = sbuf_new();
    if (out == nullptr)
        return nullptr;
    int rc = 0;
    {
        set_lock lk{q};
        std::lock_guard guard(lk);
        rc |=
            sbuf_printf(out, "# rule_mode=%s\n", q->rule_mode == QEXPR_MODE_AND ? "and" : "or") < 0;
        rc |= sbuf_append(out, "#main----------------------\n");
        rc |= dump_list(out, q->main);
        if (with_include) {
            rc |= sbuf_append(out, "#include-------------------\n");
            rc |= dump_list(out, q->include);
        }
        rc |= sbuf_append(out, "#end-----------------------\n");
    }
    if (rc != 0) {
        sbuf_free(out);
        return nullptr;
    }
    return sbuf_detach(out);
}

}  // namespace

int qexpr_rule_line(sbuf* out, int enabled, const char* name, int op, const char* value, int kind,
                    bool literal, bool dump_form) noexcept {
    char* esc = str_escape_dup(value);
    if (esc == nullptr)
        return -1;
    const char* prefix = enabled != 0 ? "" : "~ ";
    int rc = 0;
    if (kind == QEXPR_KIND_COMMAND) {
        rc = sbuf_printf(out, "%s@ %s ", prefix, name) < 0 ? -1 : 0;
        if (rc == 0 && needs_quotes(esc))
            rc = append_quoted(out, esc, dump_form ? '\'' : '"');
        else if (rc == 0)
            rc = sbuf_append(out, esc);
    } else {
        rc = sbuf_printf(out, "%s%s%s %s ", prefix, kind == QEXPR_KIND_NOT ? "!" : "", name,
                         qexpr_op_name(op)) < 0
                 ? -1
                 : 0;
        if (rc == 0 && literal && strchr(esc, '$') != nullptr)
            rc = append_quoted(out, esc, '\'');  // '...' keeps the $ from expanding again
        else if (rc == 0 && needs_quotes(esc))
            rc = append_quoted(out, esc, '"');
        else if (rc == 0)
            rc = sbuf_append(out, esc);
    }
    os_free(esc);
    if (rc == 0)
        rc = sbuf_append_chr(out, '\n');
    return rc == 0 ? 0 : -1;
}

char* qexpr_dump_main_rules(qexpr* q) noexcept {
    return dump(q, false);
}

char* qexpr_dump_rules_str(qexpr* q) noexcept {
    return dump(q, true);
}

uint64_t qexpr_rules_crc(qexpr* q) noexcept {
    char* text = qexpr_dump_rules_str(q);
    if (text == nullptr)
        return 0;
    const uint64_t crc = hash_crc64(text, strlen(text), 0);
    os_free(text);
    return crc;
}
