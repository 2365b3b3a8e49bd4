// Rule evaluation: the operators over texts and numeric variables, and the walk of a
// rule set's active lists that decides whether one record is dropped.
//
// One evaluation allocates nothing: the variable record, the operand and the decimal
// text of a numeric variable live on the stack.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/comm/pal_log.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_hex.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_wtool.h"
#include "libpal/value/num_literal.h"

namespace {

constexpr size_t kNumText = 128;  // decimal text of a numeric variable

// Gate in front of numeric_value and numeric_operate, which take whatever is not U8, U16 or U32
// for a 64-bit value. A type that is neither one of these four nor a string makes expr_operate
// answer 0.
bool is_numeric(int type) {
    return type == VALUE_TYPE_U8 || type == VALUE_TYPE_U16 || type == VALUE_TYPE_U32 ||
           type == VALUE_TYPE_U64;
}

// The positive (even) text operators from findhex and find on.
bool text_positive(const char* text, const char* operand, int code) {
    // Expects bit 0 already cleared by the caller. A case-sensitive code has its caseless twin two
    // higher, so find is 14 and 16, and match is 34 and 36. Findhex at 0 has no twin, because 2 is
    // already ==.
    switch (code) {
        case 0:
            return mem_find_hex(text, strlen(text), operand) != nullptr;
        case 14:
            return strstr(text, operand) != nullptr;
        case 16:
            return str_istr(text, operand) != nullptr;
        case 18:
            return str_find_word(text, operand) != nullptr;
        case 20:
            return str_ifind_word(text, operand) != nullptr;
        case 22:
            return str_starts_with(text, operand) != 0;
        case 24:
            return str_istarts_with(text, operand) != 0;
        case 26:
            return str_ends_with(text, operand) != 0;
        case 28:
            return str_iends_with(text, operand) != 0;
        case 30:
            return str_glob_list_match(text, operand) != 0;
        case 32:
            return str_glob_list_match2(text, operand) != 0;
        case 34:
            return regmatch(text, operand) != 0;
        case 36:
            return regmatch_icase(text, operand) != 0;
        default:
            return false;
    }
}

int text_operate(const char* text, const char* operand, int code) {
    // A null text counts as an empty one, since strcmp and strstr need real strings.
    if (text == nullptr)
        text = "";
    if (operand == nullptr)
        operand = "";
    // These codes run in blocks of four, an exact pair and then a caseless pair. Code 8 gives (8 -
    // 2) / 2 = 3, which is odd, so it is < without case; code 6 gives 2 and stays exact. The order
    // is by characters, so the text 10 sorts before 9.
    if (code >= 2 && code <= 13) {
        const bool icase = ((code - 2) / 2) % 2 == 1;  // 4, 5, 8, 9, 12, 13
        const int c = icase ? strcasecmp(text, operand) : strcmp(text, operand);
        switch (code) {
            case 2:
            case 4:
                return c == 0;
            case 3:
            case 5:
                return c != 0;
            case 6:
            case 8:
                return c < 0;
            case 7:
            case 9:
                return c > 0;
            case 10:
            case 12:
                return c <= 0;
            default:  // 11, 13
                return c >= 0;
        }
    }
    // Unknown codes must fail before the inversion below: 39 would be looked up as 38, miss, and
    // come out as a hit.
    if (code < 0 || code >= 38)
        return 0;
    const bool hit = text_positive(text, operand, code & ~1);
    return (code & 1) != 0 ? !hit : hit;
}

// The value of a numeric variable, its width in bytes.
uint64_t numeric_value(const value2* v, int* width) {
    switch (v->type) {
        case VALUE_TYPE_U8:
            *width = 1;
            return v->value.u8;
        case VALUE_TYPE_U16:
            *width = 2;
            return v->value.u16;
        case VALUE_TYPE_U32:
            *width = 4;
            return v->value.u32;
        default:
            *width = 8;
            return v->value.u64;
    }
}

void numeric_text(const value2* v, char* buf, size_t size) {
    int width = 0;
    const uint64_t n = numeric_value(v, &width);
    // The largest value, 18446744073709551615, has 20 digits, so it fits kNumText with room to
    // spare.
    snprintf(buf, size, "%" PRIu64, n);
}

int numeric_operate(const value2* var, const value2* operand, int code) {
    int width = 0;
    const uint64_t n = numeric_value(var, &width);
    // Only as many bytes as the type is wide are searched: a U16 of 258 is the two bytes 01 02,
    // without the leading zeros a U64 would have.
    if (code == 0 || code == 1) {
        // The value's bytes most significant first, whatever the host's order.
        unsigned char bytes[8];
        switch (width) {
            case 1:
                bytes[0] = static_cast<unsigned char>(n);
                break;
            case 2:
                store_be16(bytes, static_cast<uint16_t>(n));
                break;
            case 4:
                store_be32(bytes, static_cast<uint32_t>(n));
                break;
            default:
                store_be64(bytes, n);
                break;
        }
        const char* pattern = operand->value.str != nullptr ? operand->value.str : "";
        const bool hit = mem_find_hex(bytes, static_cast<size_t>(width), pattern) != nullptr;
        return code == 0 ? hit : !hit;
    }
    uint64_t want = operand->aux.num;
    // An operand of 300 against a U8 becomes 300 & 255 = 44. Eight-byte values skip the mask,
    // because shifting a 64-bit number by 64 is undefined.
    if (width < 8)
        want &= (uint64_t{1} << (8 * width)) - 1;  // the operand cut to the value's width
    // These compare by number, so 10 > 9 holds here although it fails between texts. Codes not
    // listed go on to the decimal text below.
    switch (code) {
        case 2:
            return n == want;
        case 3:
            return n != want;
        case 6:
            return n < want;
        case 7:
            return n > want;
        case 10:
            return n <= want;
        case 11:
            return n >= want;
        default:
            break;
    }
    if (code >= 38)
        return 0;
    char local[kNumText];
    // qexpr_filter_drop has already left the decimal text here. Another caller of expr_operate
    // must set this to null or to a valid text; null gets it rendered into the local buffer.
    const char* text = var->aux.text;
    if (text == nullptr) {
        numeric_text(var, local, sizeof local);
        text = local;
    }
    return text_operate(text, operand->value.str, code);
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

// Reads the rule's variable into v; false to skip the rule. *leave: no way to read any
// variable, go on with the next list.
bool get_var(const qexpr* q, const qexpr_rule* r, qexpr_var_fn fn, void* user, value2* v,
             bool* leave) {
    // A callback replaces both tables: when it fails, the rule is skipped and the tables are not
    // tried.
    if (fn != nullptr) {
        if (fn(r->name, v, user) < 0) {
            PAL_ERR("var_proc get_arg1 [%s] failed\n", r->name);
            return false;
        }
        return true;
    }
    if (q->vars == nullptr) {
        *leave = true;
        return false;
    }
    // A name present in both tables is taken from the typed one.
    if (q->vars->typed != nullptr) {
        const auto* typed = static_cast<const value2*>(str_map_get(q->vars->typed, r->name));
        if (typed != nullptr) {
            *v = *typed;
            return true;
        }
    }
    if (q->vars->text != nullptr) {
        const auto* text = static_cast<const char*>(str_map_get(q->vars->text, r->name));
        if (text != nullptr) {
            v->type = VALUE_TYPE_STRING;
            v->value.str = text;
            return true;
        }
    }
    return false;
}

}  // namespace

int expr_operate(const value2* var, const value2* operand, int op) noexcept {
    if (var->type == VALUE_TYPE_STRING)
        return text_operate(var->value.str, operand->value.str, op);
    if (is_numeric(var->type))
        return numeric_operate(var, operand, op);
    return 0;
}

int expr_operate_str(const char* text, const char* operand, int op, int icase, int trace) noexcept {
    // Findhex and !findhex stay as they are; raising 0 by 2 would turn a byte search into ==.
    if (icase != 0 && op > 1)
        op += 2;
    if (trace != 0)
        PAL_DBG("%s [%s] [%s]\n", qexpr_op_name(op), text, operand);
    return text_operate(text, operand, op);
}

int qexpr_filter_drop(qexpr* q, qexpr_var_fn fn, void* user, void*) noexcept {
    if (!PAL_CHECK(q != nullptr, "h!=NULL"))
        return 0;
    // Without a variable table, text comparisons ignore case.
    const int icase = q->vars != nullptr ? q->vars->icase : 1;
    const int trace = q->vars != nullptr ? q->vars->trace : 0;
    // lk is declared before the guard because the guard keeps a reference to it. The lock is
    // released on every return below, and the variable callback runs while it is held.
    set_lock lk{q};
    std::lock_guard guard(lk);
    const bool and_mode = q->rule_mode == QEXPR_MODE_AND;
    int result = 0;
    int counted = 0;
    for (const mem_ptr* l : {q->main, q->include}) {
        for (uint32_t i = 0; l != nullptr && i < l->count; i++) {
            const auto* r = static_cast<const qexpr_rule*>(l->items[i]);
            if (r->enabled == 0 || r->kind == QEXPR_KIND_COMMAND)
                continue;
            // Counted before the variable is read. If no rule's variable can be read, counted is
            // above 0 and result is still 0, so the record is kept in either mode.
            counted++;
            value2 v{};
            bool leave = false;
            if (!get_var(q, r, fn, user, &v, &leave)) {
                if (leave)
                    break;
                continue;
            }
            const bool text = v.type == VALUE_TYPE_STRING;
            char num[kNumText] = "";
            if (is_numeric(v.type)) {
                numeric_text(&v, num, sizeof num);
                // The number's text lives in this iteration's buffer, and v, the only holder of
                // the pointer, ends with it.
                v.aux.text = num;
            }
            value2 operand{};
            operand.type = VALUE_TYPE_STRING;
            operand.value.str = r->value;
            // The operand carries both its text and its number, as the variable's type decides
            // which one is compared.
            operand.aux.num = str_num_u64(r->value);
            int op = r->op;
            // For numbers, codes 2 to 11 must not move: == raised from 2 to 4 would leave the
            // numeric comparison and compare decimal texts.
            if (icase != 0 && ((text && op >= 2) || (!text && op >= 14)))
                op += 2;
            const int c = expr_operate(&v, &operand, op);
            if (trace != 0)
                PAL_DBG("%s%s %s[%s] [%s] = %d\n", r->kind == QEXPR_KIND_NOT ? "!" : "",
                        qexpr_op_name(r->op), r->name,
                        text ? (v.value.str != nullptr ? v.value.str : "") : num, r->value, c);
            const bool plain = r->kind == QEXPR_KIND_COND;
            // In or mode the first hit decides. With "a == 1; !b == 2", a hit on a keeps the
            // record and a hit on b drops it. If neither hits, the last rule evaluated sets the
            // result, here keep because it is a ! rule.
            if (!and_mode) {
                if (c == 1)
                    return plain ? 0 : 1;
                result = plain ? 1 : 0;
            } else {
                // In and mode the first miss decides: a plain rule drops the record, a ! rule
                // keeps it. If all evaluated rules hit, the last one sets the result, keep for a
                // plain rule and drop for a ! rule.
                if (c == 0)
                    return plain ? 1 : 0;
                result = plain ? 0 : 1;
            }
        }
    }
    // With no enabled condition in either list, or mode drops the record and and mode keeps it.
    if (counted == 0)
        return and_mode ? 0 : 1;
    return result;
}
