// Rule expressions: a small filter language, its rule sets and their evaluation.
//
// A rule text is a list of statements separated by ';' or line feeds:
//   [~][!]name op operand     a condition (! negates it, ~ disables it)
//   [~]@command value         a command: "@ rule_mode and|or", "@ include <file>"
//   # comment                 up to the line end or the next ';'
// Operands may be quoted with "..." (leading blanks kept) or '...' (no $ expansion);
// escape sequences are decoded and $NAME / ${NAME} expanded (expansion dictionary of the
// variable table, then the date keywords today, last_week, last_mon, last_year, then the
// environment). Parse errors name the line and column of the offending character.
//
// A rule set holds an active list of main rules and one of rules from an included file
// (one level of @include only), each swapped in whole under the set's lock when a load
// succeeds; a failed load leaves the rules in force. Statements added one by one wait in
// pending lists until qexpr_commit. qexpr_filter_drop evaluates the active rules against
// one record's variables: 1 drop, 0 keep.
//
// Error texts go to a caller buffer of QEXPR_ERR_SIZE bytes (null: not wanted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/env/os_mutex.h"
#include "libpal/memory/mem_ptr.h"
#include "libpal/value/value2.h"

struct str_map;
struct dict;

inline constexpr size_t QEXPR_ERR_SIZE = 4096;
inline constexpr size_t QEXPR_NAME_MAX = 255;     // characters of a variable name
inline constexpr size_t QEXPR_OP_MAX = 63;        // characters of an operator
inline constexpr size_t QEXPR_OPERAND_MAX = 255;  // characters of an operand

// Operator codes: bit 0 is negation; code + 2 is the case-insensitive form of the
// operators from "==" on (derived by the evaluator, no name of their own).
enum qexpr_op : int32_t {
    QEXPR_OP_FINDHEX = 0,
    QEXPR_OP_NFINDHEX = 1,
    QEXPR_OP_EQ = 2,
    QEXPR_OP_NE = 3,
    QEXPR_OP_LT = 6,
    QEXPR_OP_GT = 7,
    QEXPR_OP_LE = 10,
    QEXPR_OP_GE = 11,
    QEXPR_OP_FIND = 14,
    QEXPR_OP_NFIND = 15,
    QEXPR_OP_GFIND = 18,
    QEXPR_OP_NGFIND = 19,
    QEXPR_OP_STARTSWITH = 22,
    QEXPR_OP_NSTARTSWITH = 23,
    QEXPR_OP_ENDSWITH = 26,
    QEXPR_OP_NENDSWITH = 27,
    QEXPR_OP_GLOB = 30,
    QEXPR_OP_NGLOB = 31,
    QEXPR_OP_MATCH = 34,
    QEXPR_OP_NMATCH = 35,
};

// Statement kinds.
inline constexpr int QEXPR_KIND_COND = 0;     // name op operand
inline constexpr int QEXPR_KIND_NOT = 1;      // !name op operand
inline constexpr int QEXPR_KIND_COMMAND = 2;  // @name value

// Rule modes.
inline constexpr int QEXPR_MODE_OR = 0;
inline constexpr int QEXPR_MODE_AND = 1;

struct qexpr_rule {
    uint8_t enabled;  // 0 when the statement began with ~
    char* name;       // variable name, or the command name
    int32_t op;       // operator code; 0 for a command
    char* value;      // operand after escape decoding and $ expansion
    int32_t kind;     // QEXPR_KIND_*
};

// The caller's variable table (all members optional).
struct qexpr_vars {
    str_map* text;   // name -> text
    str_map* typed;  // name -> value2* (owned by the caller)
    dict* expand;    // name -> text, for $NAME in operands
    int trace;       // nonzero: log every evaluated condition
    int icase;       // nonzero: text operators ignore case
};

struct qexpr {
    qexpr_vars* vars;          // or null
    int rule_mode;             // QEXPR_MODE_*; read and switched under lock
    os_mutex_t* lock;          // guards the active lists and rule_mode
    mem_ptr* main;             // active main rules (qexpr_rule*), or null
    mem_ptr* include;          // active rules of the included file, or null
    mem_ptr* pending_main;     // being built by a load or qexpr_add_rules
    mem_ptr* pending_include;  // being built from an included file
    int include_level;         // 1 while an included file's statements are added
    int pending_mode;          // rule_mode chosen by the commands of the load in progress
};

// Statement callback of qexpr_parse: 0 or more to go on, -2 for an unknown variable,
// another negative value when memory is short.
using qexpr_stmt_fn = int (*)(void* user, int enabled, const char* name, int op,
                              const char* operand, int expand, int kind);
// Callback of qexpr_walk_rules.
using qexpr_walk_fn = int (*)(int enabled, int is_command, const char* name, int op,
                              const char* value, int kind, void* user);
// Variable callback of qexpr_filter_drop: fills type and value (a text stays valid until
// the next call or the end of the evaluation); 0 or more, negative when not available.
using qexpr_var_fn = int (*)(const char* name, value2* v, void* user);

// --- Rule sets
qexpr* qexpr_new(qexpr_vars* vars, void* unused) noexcept;  // null when memory is short
int qexpr_free(qexpr* q) noexcept;                          // 0; null ignored
// Parses the text and on success replaces the active lists; -1 with the error text.
int qexpr_load_rules_str(qexpr* q, const char* text, char* err) noexcept;
// Loads a file: an empty file gives 0 and changes nothing; a file that cannot be read
// gives -1 with "file open failed" and the rules in force stay.
int qexpr_load_rules_file(qexpr* q, const char* path, char* err) noexcept;
int qexpr_add_rules_file(qexpr* q, const char* path, char* err) noexcept;  // the same
// Adds one statement to the pending list: kind 2 a command (value unchanged), else a
// condition with the operator by name and $ expansion of the value. 0 or more, -1 for an
// unknown operator or short memory, -2 for a name the variable table does not know.
int qexpr_add_rules(qexpr* q, int enabled, const char* name, const char* op_name, const char* value,
                    int kind) noexcept;
// Runs the pending main list's commands and makes the pending lists active; 0 or -1.
int qexpr_commit(qexpr* q, char* err) noexcept;
int qexpr_reset_pending(qexpr* q) noexcept;  // both pending lists dropped; 0
// Deep copies of src's active lists and mode replace dst's; -1 when memory is short.
int qexpr_copy_rules(qexpr* dst, qexpr* src) noexcept;
int qexpr_set_mode(qexpr* q, int mode) noexcept;  // 0
int qexpr_has_rules(qexpr* q) noexcept;           // 1 when an enabled condition is active
int8_t qexpr_main_count(const qexpr* q) noexcept;
int qexpr_walk_rules(qexpr* q, qexpr_walk_fn fn, void* user) noexcept;  // 0

// --- Texts of rules (new texts: os_free)
char* qexpr_dump_main_rules(qexpr* q) noexcept;
char* qexpr_dump_rules_str(qexpr* q) noexcept;  // with the include section
uint64_t qexpr_rules_crc(qexpr* q) noexcept;    // CRC-64 of the full dump, 0 without one
int qexpr_check_syntax(const char* text, char* err) noexcept;
int qexpr_check_syntax_file(const char* path, char* err) noexcept;
char* qexpr_format_rules(const char* text, char* err) noexcept;
char* qexpr_format_rules_file(const char* path, char* err) noexcept;
int32_t qexpr_op_from_name(const char* name) noexcept;  // -1 when unknown
const char* qexpr_op_name(int32_t op) noexcept;         // "unkown(%d)" when unnamed

// --- Parser
// Calls fn (may be null) for each complete statement through expr_check; 0 or more on
// success, negative with the error text.
int qexpr_parse(const char* text, qexpr_stmt_fn fn, void* user, char* err) noexcept;

// --- Evaluation
int qexpr_filter_drop(qexpr* q, qexpr_var_fn fn, void* user, void* unused) noexcept;
// 1 when the condition holds for the variable and the operand (VALUE_TYPE_STRING with
// aux.num its number), else 0.
int expr_operate(const value2* var, const value2* operand, int op) noexcept;
int expr_operate_str(const char* text, const char* operand, int op, int icase, int trace) noexcept;
