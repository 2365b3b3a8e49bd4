// Variable expansion: the $ and % state machines, the lookups and the buffer forms.
//
// Literal text goes to the output as it is read (nothing else reaches the output in
// between, so the order is that of a pending-literal buffer), and the name being read
// grows in a string buffer of its own: neither a long literal run nor a long name can
// overflow a fixed work area.
#include "libpal/string/str_vars.h"

#include <cstring>

#include "libpal/comm/pal_log.h"
#include "libpal/env/os_env.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/string/sbuf.h"
#include "libpal/string/str_safe.h"

namespace {

// Both buffers of one expansion, released together.
class expansion {
public:
    expansion() noexcept : out_(sbuf_new()), name_(sbuf_new()) {}
    ~expansion() {
        sbuf_free(out_);
        sbuf_free(name_);
    }
    expansion(const expansion&) = delete;
    expansion& operator=(const expansion&) = delete;

    bool ok() const noexcept {
        return out_ != nullptr && name_ != nullptr && !failed_;
    }
    void put(char ch) noexcept {
        failed_ |= sbuf_append_len(out_, &ch, 1) != 0;
    }
    void put(const char* text) noexcept {
        failed_ |= sbuf_append(out_, text) != 0;
    }
    void name_add(char ch) noexcept {
        failed_ |= sbuf_append_len(name_, &ch, 1) != 0;
    }
    bool name_empty() const noexcept {
        return name_->len == 0;
    }
    const char* name() const noexcept {
        return name_->data != nullptr ? name_->data : "";
    }
    void name_clear() noexcept {
        sbuf_clear(name_);
    }
    // Expands the gathered name, when there is one, and clears it.
    void expand(const char* text, str_var_lookup_fn lookup, void* user) noexcept {
        if (!name_empty())
            failed_ |= str_var_get(text, out_, lookup, name(), user) != 0;
        name_clear();
    }
    sbuf* out() noexcept {
        return out_;
    }
    // The result: the output text, or a new empty text; NULL when memory ran out.
    char* take() noexcept {
        if (!ok())
            return nullptr;
        char* s = sbuf_detach(out_);
        out_ = nullptr;
        return s != nullptr ? s : os_strdup("");
    }

private:
    sbuf* out_;
    sbuf* name_;
    bool failed_ = false;
};

bool ends_bare_name(char ch) noexcept {
    return ch == '\\' || ch == '-' || ch == '/' || ch == ':' || ch == '=';
}

enum class vstate { plain, name, braced };

using expand_fn = char* (*)(const char* text, str_var_lookup_fn lookup, void* user);

char* expand_into(expand_fn fn, const char* text, str_var_lookup_fn lookup, char* buf,
                  size_t size) noexcept {
    char* s = fn(text, lookup, nullptr);
    str_safecopy(buf, size, s != nullptr ? s : "");
    os_free(s);
    return buf;
}

}  // namespace

int str_var_get(const char* text, sbuf* out, str_var_lookup_fn lookup, const char* name,
                void* user) noexcept {
    char* value = lookup(name, user);
    if (value == nullptr) {
        PAL_ERR("[%s] var=[%s] get_failed", text, name);
        return sbuf_printf(out, "${%s}", name) < 0 ? -1 : 0;
    }
    const int r = sbuf_append(out, value);
    os_free(value);
    return r != 0 ? -1 : 0;
}

char* str_var_env_get(const char* name, void*) noexcept {
    const char* v = os_getenv(name);
    return v != nullptr ? os_strdup(v) : nullptr;
}

char* str_var_mask_get(const char*, void*) noexcept {
    return os_strdup("?*");
}

char* str_expand_vars_imp(const char* text, str_var_lookup_fn lookup, void* user) noexcept {
    if (!PAL_CHECK(text != nullptr && lookup != nullptr, "text && lookup"))
        return nullptr;
    expansion x;
    if (!x.ok())
        return nullptr;
    vstate st = vstate::plain;
    for (const char* p = text; *p != '\0'; ++p) {
        const char ch = *p;
        if (st == vstate::plain) {
            if (ch == '$')
                st = vstate::name;
            else
                x.put(ch);
        } else if (st == vstate::name) {
            if (ch == '{') {
                st = vstate::braced;
            } else if (ch == '$') {
                x.expand(text, lookup, user);  // "$$" with an empty name stays here
            } else if (ends_bare_name(ch)) {
                x.expand(text, lookup, user);
                x.put(ch);
                st = vstate::plain;
            } else {
                x.name_add(ch);
            }
        } else if (ch == '}') {
            x.expand(text, lookup, user);
            st = vstate::plain;
        } else {
            x.name_add(ch);
        }
    }
    if (st == vstate::name) {
        x.expand(text, lookup, user);
    } else if (st == vstate::braced) {
        PAL_ERR("[%s] syntax error", text);
        x.put("${");
        x.put(x.name());
    }
    return x.take();
}

char* str_expand_pct_imp(const char* text, str_var_lookup_fn lookup, void* user) noexcept {
    if (!PAL_CHECK(text != nullptr && lookup != nullptr, "text && lookup"))
        return nullptr;
    expansion x;
    if (!x.ok())
        return nullptr;
    bool in_name = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char ch = *p;
        if (!in_name) {
            if (ch == '%')
                in_name = true;
            else
                x.put(ch);
        } else if (ch != '%') {
            x.name_add(ch);
        } else {
            if (!x.name_empty()) {
                char* value = lookup(x.name(), user);
                if (value != nullptr) {
                    x.put(value);
                    os_free(value);
                } else {
                    x.put('%');
                    x.put(x.name());
                    x.put('%');
                }
            }
            x.name_clear();
            in_name = false;
        }
    }
    if (in_name) {
        x.put('%');
        x.put(x.name());
    }
    return x.take();
}

char* str_expand_env(const char* text) noexcept {
    return str_expand_vars_imp(text, str_var_env_get, nullptr);
}

char* str_expand_vars_mask(const char* text) noexcept {
    return str_expand_vars_imp(text, str_var_mask_get, nullptr);
}

char* str_expand_env_pct(const char* text) noexcept {
    return str_expand_pct_imp(text, str_var_env_get, nullptr);
}

char* str_expand_env_buf(const char* text, char* buf, size_t size) noexcept {
    return expand_into(str_expand_vars_imp, text, str_var_env_get, buf, size);
}

char* str_expand_vars_mask_buf(const char* text, char* buf, size_t size) noexcept {
    return expand_into(str_expand_vars_imp, text, str_var_mask_get, buf, size);
}

char* str_expand_env_pct_buf(const char* text, char* buf, size_t size) noexcept {
    return expand_into(str_expand_pct_imp, text, str_var_env_get, buf, size);
}
