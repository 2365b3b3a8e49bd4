// The rule language: operator names, the character-by-character parser with its error
// texts, the statement check (operator lookup, escape decoding, the callback), the
// syntax check and the canonical one-line-per-statement form.
#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/val_name.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qexpr_text.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_escape2.h"
#include "libpal/string/str_safe.h"

namespace {

// Names of the language, searched exactly and in this order.
constexpr val_name kOps[] = {
    {QEXPR_OP_EQ, "=="},
    {QEXPR_OP_NE, "!="},
    {QEXPR_OP_LT, "<"},
    {QEXPR_OP_LE, "<="},
    {QEXPR_OP_GT, ">"},
    {QEXPR_OP_GE, ">="},
    {QEXPR_OP_FIND, "find"},
    {QEXPR_OP_NFIND, "!find"},
    {QEXPR_OP_GFIND, "gfind"},
    {QEXPR_OP_NGFIND, "!gfind"},
    {QEXPR_OP_FINDHEX, "findhex"},
    {QEXPR_OP_NFINDHEX, "!findhex"},
    {QEXPR_OP_STARTSWITH, "startswith"},
    {QEXPR_OP_NSTARTSWITH, "!startswith"},
    {QEXPR_OP_ENDSWITH, "endswith"},
    {QEXPR_OP_NENDSWITH, "!endswith"},
    {QEXPR_OP_GLOB, "glob"},
    {QEXPR_OP_NGLOB, "!glob"},
    {QEXPR_OP_MATCH, "match"},
    {QEXPR_OP_NMATCH, "!match"},
};
constexpr size_t kOpCount = sizeof kOps / sizeof kOps[0];
// One name for each enumerator of qexpr_op; the caseless codes have none, so this count holds only
// while both are extended together.
static_assert(kOpCount == 20);

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_op_chr(int c) {
    return c == '=' || c == '!' || c == '<' || c == '>';
}

// One statement being read and the reading position.
struct stmt {
    int line = 1;
    int col = 1;
    // 0 between statements, 1 name expected after ! or @, 2 comment, 3 quoted text between
    // statements, 4 after ~, 5 in the name, 6 before the operator, 7 in the operator, 8 before the
    // operand, 9 in the operand, 10 after the operand. The number also appears in the error for an
    // incomplete statement.
    int state = 0;
    int enabled = 1;
    int kind = 0;
    int quoting = 0;  // 1 double quotes, 2 single quotes
    char name[QEXPR_NAME_MAX + 1] = {};
    size_t name_len = 0;
    char op[QEXPR_OP_MAX + 1] = {};
    size_t op_len = 0;
    bool op_long = false;  // more operator characters than fit: an unknown operator
    char operand[QEXPR_OPERAND_MAX + 1] = {};
    size_t operand_len = 0;
    qexpr_stmt_fn fn;
    void* user;
    char* err;

    // Clears what belongs to one statement and leaves position, state and callback alone. The
    // first character of a name must be added after this call, or it would be wiped.
    void begin(int kind_, int enabled_) {
        enabled = enabled_;
        kind = kind_;
        quoting = 0;
        name_len = op_len = operand_len = 0;
        name[0] = op[0] = operand[0] = '\0';
        op_long = false;
    }
};

void set_err(char* err, const char* fmt, ...) LOG2_PRINTF_FMT(2, 3);
void set_err(char* err, const char* fmt, ...) {
    // Callers may pass null, so the other functions report errors without testing for it. Any
    // other buffer must hold QEXPR_ERR_SIZE bytes, the limit handed to the formatter.
    if (err == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    str_vsprintf_trunc(err, QEXPR_ERR_SIZE, fmt, ap);
    va_end(ap);
}

// "line:col [c-0xhh] words" for the character at the reading position; -1.
int syntax_error(const stmt& s, int c, const char* words) {
    set_err(s.err, "%d:%d [%c-0x%2x] %s", s.line, s.col, c, static_cast<unsigned>(c), words);
    return -1;
}

bool add_name(stmt& s, int c) {
    // The array has one byte more than the limit, so the terminator written after each character
    // always fits.
    if (s.name_len >= QEXPR_NAME_MAX)
        return false;
    s.name[s.name_len++] = static_cast<char>(c);
    s.name[s.name_len] = '\0';
    return true;
}
void add_op(stmt& s, int c) {
    if (s.op_len >= QEXPR_OP_MAX) {
        // Unlike a long name or operand, this does not stop the parse at once. expr_check refuses
        // the operator later, so a cut-off text is never looked up as if it were whole.
        s.op_long = true;
        return;
    }
    s.op[s.op_len++] = static_cast<char>(c);
    s.op[s.op_len] = '\0';
}
bool add_operand(stmt& s, int c) {
    if (s.operand_len >= QEXPR_OPERAND_MAX)
        return false;
    s.operand[s.operand_len++] = static_cast<char>(c);
    s.operand[s.operand_len] = '\0';
    return true;
}

// The statement's operand has ended: operator, escapes, callback.
int expr_check(stmt& s) {
    int op = 0;
    // A command has no operator text; it keeps op 0, which for a condition would mean findhex, so
    // receivers must look at the kind first.
    if (s.kind != QEXPR_KIND_COMMAND) {
        op = s.op_long ? -1 : qexpr_op_from_name(s.op);
        if (op < 0) {
            set_err(s.err, "%d:0 opcode=[%s] Unsupported", s.line, s.op);
            return -1;
        }
    }
    size_t n = 0;
    // Decoding waits until the operand is complete. The parser therefore sees raw characters, and
    // a backslash does not stop a quote from closing the operand.
    char* decoded = str_unescape_dup(s.operand, &n);
    // A decoded text that is empty as a text (\0 first) counts as nothing decoded: an
    // empty operand could be neither written nor read back.
    if (decoded == nullptr || decoded[0] == '\0') {
        PAL_DBG("avg2=%s escape fail\n", s.operand);
    } else {
        str_safecopy_trunc(s.operand, sizeof s.operand, decoded);  // stops at a decoded NUL
    }
    os_free(decoded);
    // A syntax check ends here: operators have been verified, but whether a variable exists is
    // known only to a callback.
    if (s.fn == nullptr)
        return 0;
    // Single quotes and commands turn $ expansion off; double quotes and bare operands leave it
    // on. The parser only passes the flag on, and expanding is left to the callback.
    const int expand = s.kind != QEXPR_KIND_COMMAND && s.quoting != 2 ? 1 : 0;
    const int r = s.fn(s.user, s.enabled, s.name, op, s.operand, expand, s.kind);
    // The callback's code is returned unchanged, so a caller of qexpr_parse can tell an unknown
    // variable (-2) from other failures.
    if (r == -2)
        set_err(s.err, "var [%s] does not exist", s.name);
    else if (r < 0)
        set_err(s.err, "expr malloc failed");
    return r;
}

void next_line(stmt& s) {
    s.line++;
    s.col = 0;  // the step after the character makes it 1
}

// One character; 0 to go on, else the result that ends the parse.
int step(stmt& s, int c) {
    switch (s.state) {
        case 0:
            if (c == ' ' || c == '\t' || c == '\r')
                return 0;
            if (c == '\n')
                return next_line(s), 0;
            if (c == '#')
                return s.state = 2, 0;
            // Quoted text where a statement could begin is skipped like a comment, and it may run
            // over several lines.
            if (c == '\'')
                return s.state = 3, 0;
            if (c == '!')
                return s.begin(QEXPR_KIND_NOT, 1), s.state = 1, 0;
            if (c == '@')
                return s.begin(QEXPR_KIND_COMMAND, 1), s.state = 1, 0;
            // Starts as a disabled condition. State 4 then corrects only the kind if ! or @
            // follows.
            if (c == '~')
                return s.begin(QEXPR_KIND_COND, 0), s.state = 4, 0;
            if (is_alpha(c) || c == '_')
                return s.begin(QEXPR_KIND_COND, 1), add_name(s, c), s.state = 5, 0;
            return syntax_error(s, c, "error: Var must start with letter or underscore");
        case 1:
            if (c == ' ' || c == '\t')
                return 0;
            if (is_alpha(c) || c == '_')
                return add_name(s, c), s.state = 5, 0;
            return syntax_error(s, c, "error: Var must start with letter or underscore");
        case 2:
            if (c == '\n')
                return next_line(s), s.state = 0, 0;
            // A semicolon ends a comment too: in "# note; a == 1" the condition is parsed.
            if (c == ';')
                return s.state = 0, 0;
            return 0;
        case 3:
            if (c == '\'')
                return s.state = 0, 0;
            if (c == '\n')
                return next_line(s), 0;
            return 0;
        case 4:
            if (c == ' ' || c == '\t')
                return 0;
            // Sets the kind directly instead of calling begin, which would need the enabled flag
            // again and could lose the 0 stored for ~.
            if (c == '!')
                return s.kind = QEXPR_KIND_NOT, s.state = 1, 0;
            if (c == '@')
                return s.kind = QEXPR_KIND_COMMAND, s.state = 1, 0;
            if (is_alpha(c) || c == '_')
                return s.kind = QEXPR_KIND_COND, add_name(s, c), s.state = 5, 0;
            return syntax_error(s, c, "error:  ban_cmd character cannot appear");
        case 5:
            if (c == '\r')
                return 0;
            if (is_alpha(c) || is_digit(c) || c == '.' || c == '@' || c == '_' || c == '-') {
                if (!add_name(s, c))
                    return syntax_error(s, c, "variable name too long");
                return 0;
            }
            // A command goes straight to its value, as there is no operator to read.
            if (c == ' ')
                return s.state = s.kind == QEXPR_KIND_COMMAND ? 8 : 6, 0;
            // The operator may touch the name. "a==1" passes through states 5, 7 and 9 and is
            // checked when the text ends.
            if (is_op_chr(c))
                return add_op(s, c), s.state = 7, 0;
            return syntax_error(s, c, "syntax error=2");
        case 6:
            if (c == ' ' || c == '\t')
                return 0;
            // A letter starts a word operator such as find; ! starts either != or a negated word
            // such as !find.
            if (is_op_chr(c) || is_alpha(c))
                return add_op(s, c), s.state = 7, 0;
            return syntax_error(s, c, "syntax error=3");
        case 7:
            if (c == ' ' || c == '\t')
                return s.state = 8, 0;
            if (is_op_chr(c))
                return add_op(s, c), 0;
            if (is_alpha(c) || is_digit(c)) {
                // After a symbol operator a letter or digit starts the operand; after a
                // word operator (or one that begins with !) it is part of the operator.
                if (s.op[0] == '=' || s.op[0] == '<' || s.op[0] == '>')
                    return add_operand(s, c), s.state = 9, 0;
                return add_op(s, c), 0;
            }
            return syntax_error(s, c, "syntax error=4");
        case 8:
            if (c == ' ' || c == '\t') {
                // The result of add_operand is not tested in this state: the operand is still
                // empty, so one character fits.
                if (s.quoting == 1)  // double quotes keep leading blanks
                    return add_operand(s, c), s.state = 9, 0;
                return 0;
            }
            // A closing quote right after the opening one is an empty operand (a value
            // that expanded to nothing is dumped that way).
            if ((s.quoting == 1 && c == '"') || (s.quoting == 2 && c == '\'')) {
                s.state = 10;
                const int r = expr_check(s);
                return r < 0 ? r : 0;
            }
            if (c == '"')
                return s.quoting = 1, 0;
            if (c == '\'')
                return s.quoting = 2, 0;
            // The operand has to start on the operator's line; a line end here is an error, not an
            // empty operand.
            if (c == '\r' || c == '\n')
                return syntax_error(s, c, "syntax error=5");
            return add_operand(s, c), s.state = 9, 0;
        case 9:
            // Only the kind of quote that opened the operand closes it, so "it's" in double quotes
            // keeps its apostrophe.
            if ((s.quoting == 1 && c == '"') || (s.quoting == 2 && c == '\'')) {
                s.state = 10;
                const int r = expr_check(s);
                return r < 0 ? r : 0;
            }
            // Inside quotes the blanks, semicolons, line feeds and # below are ordinary operand
            // characters.
            if (s.quoting == 0) {
                int next = -1;
                if (c == ' ' || c == '\t' || c == '\r')
                    next = 10;
                else if (c == ';')
                    next = 0;
                else if (c == '\n')
                    next = 0, next_line(s);
                else if (c == '#')
                    next = 2;
                if (next >= 0) {
                    // The next state is set before the check, so parsing can simply go on with the
                    // following character: after a semicolon or line feed a new statement, after #
                    // a comment, after a blank the rest of the line.
                    s.state = next;
                    const int r = expr_check(s);
                    return r < 0 ? r : 0;
                }
            }
            if (!add_operand(s, c))
                return syntax_error(s, c, "operand too long");
            return 0;
        default:  // 10
            if (c == ' ' || c == '\t' || c == '\r')
                return 0;
            if (c == ';')
                return s.state = 0, 0;
            if (c == '\n')
                return next_line(s), s.state = 0, 0;
            if (c == '#')
                return s.state = 2, 0;
            // In "a == 1 b" the b is refused with "1:8 [b-0x62] syntax error=6", as an operand
            // with blanks in it needs quotes.
            return syntax_error(s, c, "syntax error=6");
    }
}

}  // namespace

int32_t qexpr_op_from_name(const char* name) noexcept {
    if (name == nullptr)
        return -1;
    // Only the listed spellings are found, in exact case; the caseless forms cannot be requested
    // by name.
    return name2val(name, kOps, kOpCount);
}

const char* qexpr_op_name(int32_t op) noexcept {
    return val2name(op, kOps, kOpCount);
}

int qexpr_parse(const char* text, qexpr_stmt_fn fn, void* user, char* err) noexcept {
    // Cleared before anything else, so after success, or with a null text, the buffer holds an
    // empty string and not an older message.
    if (err != nullptr)
        err[0] = '\0';
    if (text == nullptr)
        return 0;
    stmt s;
    s.fn = fn;
    s.user = user;
    s.err = err;
    // Statements reach the callback as they complete. When a later one fails, the earlier ones
    // have already been delivered, and the caller has to discard what it built from them.
    for (const char* p = text; *p != '\0'; p++) {
        // Through unsigned char, bytes from 0x80 up stay positive and print as two hex digits in
        // error texts.
        const int c = static_cast<unsigned char>(*p);
        // A failed check has written its own text; its result goes back as it is.
        const int r = step(s, c);
        if (r < 0)
            return r;
        // Advanced only after the step, so an error names the column of the character itself.
        s.col++;
    }
    switch (s.state) {
        case 9:
            // The last statement needs no terminator; without this call "a == 1" at the end of the
            // text would be lost.
            return expr_check(s);  // an unclosed quote is accepted here
        case 0:
        case 2:
        case 10:
            return 0;
        default:
            // The text ended inside a statement, or in quoted text between statements. "a =="
            // stops in state 7 and gives "1:0 mode=7".
            set_err(err, "%d:0 mode=%d Incomplete expression error", s.line, s.state);
            return -1;
    }
}

int qexpr_check_syntax(const char* text, char* err) noexcept {
    return qexpr_parse(text, nullptr, nullptr, err);
}

int qexpr_check_syntax_file(const char* path, char* err) noexcept {
    char* text = nullptr;
    if (qexpr_read_file(path, &text) != 0) {
        set_err(err, "file open failed");
        return -1;
    }
    // A successful read may still leave text null, which is checked as an empty text and passes.
    const int r = qexpr_check_syntax(text != nullptr ? text : "", err);
    os_free(text);
    return r;
}

namespace {

int format_stmt(void* user, int enabled, const char* name, int op, const char* operand, int expand,
                int kind) {
    auto* out = static_cast<sbuf*>(user);
    // Not expanded here: a value that keeps its $ on re-reading is written in '...'.
    return qexpr_rule_line(out, enabled, name, op, operand, kind, expand == 0, false) < 0 ? -1 : 0;
}

}  // namespace

char* qexpr_format_rules(const char* text, char* err) noexcept {
    sbuf* out = sbuf_new();
    if (out == nullptr) {
        set_err(err, "expr malloc failed");
        return nullptr;
    }
    if (qexpr_parse(text, format_stmt, out, err) < 0) {
        // Lines of the statements before the error are in the buffer already; they are thrown
        // away, so the caller gets a complete text or null.
        sbuf_free(out);
        return nullptr;
    }
    // The text leaves the buffer and belongs to the caller from here on.
    return sbuf_detach_str(out);
}

char* qexpr_format_rules_file(const char* path, char* err) noexcept {
    char* text = nullptr;
    if (qexpr_read_file(path, &text) != 0) {
        set_err(err, "file open failed");
        return nullptr;
    }
    char* r = qexpr_format_rules(text != nullptr ? text : "", err);
    // The formatted text is built in a buffer of its own, so the file's text can go before it is
    // returned.
    os_free(text);
    return r;
}
