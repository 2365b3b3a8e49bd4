// Record channels, their readers and the log reader (see bsv_channel.h).
//
// Map: the table and registration; opening and closing readers; the reader operations;
// writing a record to a channel (filters); the log reader and its text lines; dropping all.
#include "libbsv/bsv_channel.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <utility>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_value.h"
#include "liblog/log2.h"
#include "libpal/memory/os_malloc.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url_query.h"

namespace {

#define BSV_LOG(level, ...) LOG2_AT("bsv", level, __VA_ARGS__)

// The last group names six string fields under one type, so the fields number 0 to 10. log_field
// must keep this order, as bsv_read_log fetches fields by index.
constexpr const char* kLogSchema =
    "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str";
constexpr int kLogMaxRecord = 1472;
constexpr int kLogSlots = 8;

// Field indexes of a log record.
enum log_field : int {
    F_SEC = 0,
    F_USEC = 1,
    F_PID = 2,
    F_TID = 3,
    F_LEVEL = 4,
    F_TAG = 5,
    F_TNAME = 6,
    F_FILE = 7,
    F_LINE = 8,
    F_FUNC = 9,
    F_MSG = 10,
};

// Guards the table and each registered channel's reader array and count, plus a reader's channel,
// active flag and filter pointer. It is not recursive, so code that may log has to run outside it.
std::mutex g_table_mutex;
bsv_channel* g_table[BSV_CHANNEL_MAX];
// Static, so its address is valid before registration and after bsv_drop_all. The two null
// pointers leave the reader array and the layout for bsv_reg to make.
bsv_channel g_log_channel{"log", kLogSchema, 2, 1, kLogMaxRecord, kLogSlots, 0, nullptr, nullptr};

// The name need not end at len: for "log?bsv_rbuf_size=65536" the caller passes 3. Comparing
// lengths first keeps a channel "log2" from matching "log". The caller holds the table's mutex.
bsv_channel* find_locked(const char* name, size_t len) {
    for (bsv_channel* ch : g_table) {
        if (ch != nullptr && strlen(ch->name) == len && strncmp(ch->name, name, len) == 0)
            return ch;
    }
    return nullptr;
}

// The reader must be detached, or never attached, before this: bsv_channel_write uses the ring and
// the filter of attached readers.
void free_reader(bsv_reader* r) {
    rbuf_exit(r->ring);
    qexpr_free(r->filter);
    delete r;
}

// Detaches a reader from its channel; under the table's mutex.
void detach_locked(bsv_reader* r) {
    // Null once bsv_drop_all has detached the reader. The later bsv_close then stops here and
    // lowers neither the channel's count nor the consumer total a second time.
    bsv_channel* ch = r->channel;
    if (ch == nullptr)
        return;
    for (int i = 0; i < ch->slots; i++) {
        if (ch->readers[i] == r) {
            ch->readers[i] = nullptr;
            ch->count--;
            bsv_consumers_add(-1);
        }
    }
    r->channel = nullptr;
}

// Variable lookup of a filter: a record field by name.
struct filter_rec {
    // Borrowed pointers, good for the one filter call in bsv_channel_write that they are built
    // for.
    bsv_value* layout;
    const uint8_t* rec;
    int len;
};

// Called back by the rule set for a name used in a rule. The type and the union member have to
// agree, so each width is stored in its own member; -1 means the record has no usable value for
// the name.
int filter_var(const char* name, value2* v, void* user) {
    const auto* f = static_cast<const filter_rec*>(user);
    bsv_value_result r{};
    if (bsv_value_get_by_name(f->layout, f->rec, f->len, name, &r) != 0)
        return -1;
    v->type = r.type;
    switch (r.type) {
        case VALUE_TYPE_STRING:
            if (r.str == nullptr)
                return -1;  // the record is too short for the field
            v->value.str = r.str;
            break;
        case VALUE_TYPE_U8:
            v->value.u8 = static_cast<uint8_t>(r.num);
            break;
        case VALUE_TYPE_U16:
            v->value.u16 = static_cast<uint16_t>(r.num);
            break;
        case VALUE_TYPE_U32:
            v->value.u32 = static_cast<uint32_t>(r.num);
            break;
        default:
            // Any other type is handed on as a 64-bit number, so the type is rewritten to match
            // the member filled.
            v->type = VALUE_TYPE_U64;
            v->value.u64 = r.num;
            break;
    }
    return 0;
}

}  // namespace

// ---- registration ----

int bsv_reg(bsv_channel* ch) noexcept {
    // Made before the table's lock is taken: nothing that may log runs under it (a log
    // call holds its context and then takes this lock).
    bsv_value* layout =
        ch->layout == nullptr ? bsv_value_init(ch->schema, ch->big_endian) : nullptr;
    // The trailing parentheses zero the array; bsv_open takes a null entry as a free slot.
    auto* readers = ch->readers == nullptr ? new (std::nothrow)
                                                 bsv_reader*[static_cast<size_t>(ch->slots)]()
                                           : nullptr;
    int rc = -1;
    {
        const std::lock_guard<std::mutex> hold(g_table_mutex);
        // A name already in the table counts as success, but ch itself is not entered. The first
        // channel stays, and what was made above is freed below.
        if (find_locked(ch->name, strlen(ch->name)) != nullptr) {
            rc = 0;
        } else {
            for (bsv_channel*& slot : g_table) {
                // Passes over taken slots. Without a reader array every slot is passed over, so rc
                // stays -1, as it does when the table is full.
                if (slot != nullptr || (ch->readers == nullptr && readers == nullptr))
                    continue;
                // Each swap leaves null in the local variable, so the cleanup after the lock frees
                // only what the channel did not take.
                if (ch->readers == nullptr)
                    std::swap(ch->readers, readers);
                if (ch->layout == nullptr)
                    std::swap(ch->layout, layout);
                ch->count = 0;
                slot = ch;
                rc = 0;
                break;
            }
        }
    }
    // Runs after the mutex is released, like the making of these objects.
    delete[] readers;
    if (layout != nullptr)
        bsv_value_exit(layout);
    return rc;
}

int bsv_reg_log() noexcept {
    return bsv_reg(&g_log_channel);
}

// Registers the channel if needed, so a caller can ask for the type without an earlier
// bsv_reg_log.
int bsv_reg_log_type() noexcept {
    return bsv_reg_log() == 0 ? g_log_channel.type : -1;
}

bsv_channel* bsv_log_channel() noexcept {
    return &g_log_channel;
}

// ---- readers ----

bsv_reader* bsv_open(const char* name, char* err) noexcept {
    // err may be null; otherwise it must hold BSV_ERR_SIZE bytes, and it is an empty string after
    // success.
    if (err != nullptr)
        err[0] = '\0';
    auto fail = [err](const char* text) -> bsv_reader* {
        if (err != nullptr)
            str_safecopy_trunc(err, BSV_ERR_SIZE, text);
        return nullptr;
    };
    if (name == nullptr)
        return fail("name does not exist");
    // Only the part before '?' names the channel; the rest may set the ring size.
    // "log?bsv_rbuf_size=65536" opens "log" with a ring of 65536 bytes.
    const char* q = strchr(name, '?');
    const size_t nlen = q != nullptr ? static_cast<size_t>(q - name) : strlen(name);
    uint64_t size =
        q != nullptr ? url_get_query_size(q, "bsv_rbuf_size", BSV_RBUF_DEFAULT) : BSV_RBUF_DEFAULT;
    // rbuf_init takes 32 bits, so a larger size would be cut by the cast; it falls back to the
    // default, as zero does.
    if (size == 0 || size > UINT32_MAX)
        size = BSV_RBUF_DEFAULT;
    // Copied while the lock is held, since the channel may be dropped once it is released.
    int max_record = 0;
    {
        const std::lock_guard<std::mutex> hold(g_table_mutex);
        const bsv_channel* ch = find_locked(name, nlen);
        if (ch == nullptr)
            return fail("name does not exist");
        max_record = ch->max_record;
    }
    // The ring is made outside the table's lock (an allocation failure logs).
    auto* r = new (std::nothrow) bsv_reader{};
    rbuf* ring = r != nullptr
                     ? rbuf_init(static_cast<uint32_t>(size), static_cast<uint32_t>(max_record))
                     : nullptr;
    if (ring == nullptr) {
        delete r;
        return fail("memory allocation failed");
    }
    r->ring = ring;
    r->active = 1;
    const char* refused = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_table_mutex);
        // Looked up again because the table may have changed while the ring was being made. The
        // earlier pointer is not reused.
        bsv_channel* ch = find_locked(name, nlen);
        int free_slot = -1;
        for (int i = 0; ch != nullptr && i < ch->slots && free_slot < 0; i++) {
            if (ch->readers[i] == nullptr)
                free_slot = i;
        }
        if (ch == nullptr) {
            refused = "name does not exist";
        } else if (free_slot < 0) {
            refused = "no free reader slot";
        } else {
            r->channel = ch;
            ch->readers[free_slot] = r;
            ch->count++;
            bsv_consumers_add(1);
        }
    }
    // The reader was never attached here, so it can be freed without detaching.
    if (refused != nullptr) {
        free_reader(r);
        return fail(refused);
    }
    return r;
}

void bsv_close(bsv_reader* r) noexcept {
    if (r == nullptr)
        return;
    {
        // Detaching under the mutex waits for a write in progress and keeps later writes from
        // finding the reader. Only then can its ring be freed outside the lock.
        const std::lock_guard<std::mutex> hold(g_table_mutex);
        detach_locked(r);
    }
    free_reader(r);
}

int bsv_reader_info(bsv_reader* r, bsv_reader_info_rec* out) noexcept {
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    *out = bsv_reader_info_rec{};
    // A reader detached by bsv_drop_all gives -1 and a cleared record.
    const bsv_channel* ch = r->channel;
    if (ch == nullptr)
        return -1;
    str_safecopy_trunc(out->name, sizeof out->name, ch->name);
    out->type = ch->type;
    out->big_endian = ch->big_endian;
    out->max_record = ch->max_record;
    return 0;
}

int bsv_reader_set_filter(bsv_reader* r, const char* rules_file) noexcept {
    if (r == nullptr || rules_file == nullptr)
        return -1;
    // Made before the lock is taken and installed only if the reader has no rule set yet.
    // Otherwise made still holds the spare, which is freed after the lock; an existing rule set is
    // reused, not replaced.
    qexpr* made = qexpr_new(nullptr, nullptr);
    qexpr* q = nullptr;
    {
        const std::lock_guard<std::mutex> hold(g_table_mutex);
        if (r->filter == nullptr)
            std::swap(r->filter, made);
        q = r->filter;
    }
    qexpr_free(made);
    // Reached with null only if the reader had no rule set and making one failed.
    if (q == nullptr)
        return -1;
    // Loaded without the table's lock (loading logs): the rule set swaps its rules in
    // whole under its own lock, so the writer sees the old rules or the new ones.
    char err[QEXPR_ERR_SIZE] = "";
    const int rc = qexpr_add_rules_file(q, rules_file, err);
    if (rc < 0)
        BSV_LOG(LOG2_ERR, "rules [%s] error: %s\n", rules_file, err);
    return rc;
}

int bsv_reader_pause(bsv_reader* r) noexcept {
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    // A paused reader keeps its slot and its place in the count. Records written meanwhile are not
    // stored for it, so resuming does not bring them back.
    r->active = 0;
    return 0;
}

int bsv_reader_resume(bsv_reader* r) noexcept {
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    r->active = 1;
    return 0;
}

int bsv_reader_read(bsv_reader* r, void* buf, int size) noexcept {
    // The table's mutex is not needed, as the ring belongs to the reader until bsv_close. Records
    // already stored can therefore still be read after bsv_drop_all has detached it.
    if (r == nullptr || buf == nullptr || size <= 0)
        return -1;
    // Batch mode: each block with its length prefix, so that the caller can split them.
    return rbuf_read_imp(r->ring, buf, static_cast<size_t>(size), RBUF_READ_BATCH, 0);
}

int bsv_reader_is_open(bsv_reader* r) noexcept {
    // Gives 0 for an attached reader and -1 otherwise, so the result must not be tested as a
    // boolean.
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    return r != nullptr && r->channel != nullptr ? 0 : -1;
}

char* bsv_reader_stat_text(bsv_reader* r) noexcept {
    rbuf_stat st{};
    rbuf_get_stat(r->ring, &st);
    // Six counters of at most 20 digits and 71 characters of labels and line ends make 191, well
    // within 512. The caller owns the returned text.
    constexpr size_t kSize = 512;
    auto* text = static_cast<char*>(os_malloc(kSize));
    if (text == nullptr)
        return nullptr;
    snprintf(text, kSize,
             "write_byte=%" PRIu64 "\nread_byte=%" PRIu64 "\ndrop_byte=%" PRIu64
             "\nwrite_count=%" PRIu64 "\nread_count=%" PRIu64 "\ndrop_count=%" PRIu64 "\n",
             st.write_byte, st.read_byte, st.drop_byte, st.write_count, st.read_count,
             st.drop_count);
    return text;
}

// ---- writing ----

void bsv_channel_write(bsv_channel* ch, const uint8_t* rec, int len) noexcept {
    // An empty record or one above the channel's limit is dropped without a message. The rings
    // were made for records up to max_record.
    if (ch == nullptr || len <= 0 || len > ch->max_record)
        return;
    // Held through the whole delivery, so no reader can be detached and freed while its filter or
    // ring is in use.
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    if (ch->count == 0 || ch->readers == nullptr)
        return;
    int seen = 0;
    // Stops once every attached reader has been met: with readers in slots 0 and 3, count is 2 and
    // the loop ends after slot 3. Paused readers count too.
    for (int i = 0; i < ch->slots && seen < ch->count; i++) {
        bsv_reader* r = ch->readers[i];
        if (r == nullptr)
            continue;
        seen++;
        if (r->active == 0)
            continue;
        // Field names can only be resolved through the layout, so without one the record is
        // delivered unfiltered.
        if (r->filter != nullptr && ch->layout != nullptr) {
            filter_rec f{ch->layout, rec, len};
            // Only a result of 1 drops the record, and only for this reader; the others judge it
            // by their own rules.
            if (qexpr_filter_drop(r->filter, filter_var, &f, nullptr) == 1)
                continue;
        }
        rbuf_write(r->ring, rec, static_cast<size_t>(len));
    }
}

// ---- the log reader ----

bsv_log_reader* bsv_open_log() noexcept {
    // The result is not needed: if registration fails, bsv_open finds no "log" channel and reports
    // that.
    bsv_reg_log();
    char err[BSV_ERR_SIZE];
    bsv_reader* r = bsv_open("log", err);
    if (r == nullptr) {
        BSV_LOG(LOG2_ERR, "bsv_open(log), error: %s\n", err);
        return nullptr;
    }
    auto* h = new (std::nothrow) bsv_log_reader{};
    // The log reader has its own layout because bsv_drop_all frees the channel's, while this
    // handle may still have records to decode.
    bsv_value* layout = bsv_value_init(kLogSchema, 1);
    // One of the two may have been made, so each is released if present, and the reader is closed
    // to give back its slot.
    if (h == nullptr || layout == nullptr) {
        BSV_LOG(LOG2_ERR, "bsv_value_init(log) [%s], failed\n", kLogSchema);
        delete h;
        if (layout != nullptr)
            bsv_value_exit(layout);
        bsv_close(r);
        return nullptr;
    }
    h->reader = r;
    h->layout = layout;
    // Zero bytes leave the cursor with nothing to give, so the first bsv_read_raw_log fetches from
    // the ring.
    rbuf_cursor_init(&h->cur, r->ring, h->buf, 0);
    return h;
}

int bsv_read_raw_log(bsv_log_reader* h, const uint8_t** out) noexcept {
    if (h == nullptr) {
        BSV_LOG(LOG2_ERR, "expr[%s]: assert failed\n", "h != NULL");
        return -1;
    }
    uint32_t vlen = 0;
    // Records left from the last batch are handed out first; the ring is read again only when the
    // batch is used up.
    const void* p = rbuf_block_next(&h->cur, &vlen);
    if (p == nullptr) {
        // This overwrites h->buf, so a record returned by an earlier call must be finished with
        // before the next one. A failed read is treated as an empty batch and ends in 0, the same
        // as no record waiting.
        const int n = bsv_reader_read(h->reader, h->buf, sizeof h->buf);
        rbuf_cursor_init(&h->cur, h->reader->ring, h->buf, n > 0 ? static_cast<size_t>(n) : 0);
        p = rbuf_block_next(&h->cur, &vlen);
        if (p == nullptr)
            return 0;
    }
    if (vlen == 0) {
        BSV_LOG(LOG2_ERR, "expr[%s]: assert failed\n", "vlen != 0");
        return -1;
    }
    *out = static_cast<const uint8_t*>(p);
    return static_cast<int>(vlen);
}

int bsv_read_log(bsv_log_reader* h, int* level, char* text, int size) noexcept {
    const uint8_t* rec = nullptr;
    const int len = bsv_read_raw_log(h, &rec);
    // The record is already taken from the batch here, so a call with size 0 skips it. On a result
    // of 0 or -1 from this line, level and text are left untouched.
    if (len <= 0 || size <= 0)
        return len < 0 ? -1 : 0;
    bsv_value* v = h->layout;
    const auto sec = static_cast<time_t>(bsv_value_get_u64(v, rec, len, F_SEC));
    const uint32_t usec = bsv_value_get_u32(v, rec, len, F_USEC);
    const int lv = bsv_value_get_u8(v, rec, len, F_LEVEL);
    if (level != nullptr)
        *level = lv;
    // A missing string becomes an empty one, as passing null to %s is undefined.
    auto s = [&](int idx) {
        const char* t = bsv_value_get_str(v, rec, len, idx);
        return t != nullptr ? t : "";
    };
    tm t{};
    // Local time, in the caller's own tm, so concurrent readers do not share a static result.
    localtime_r(&sec, &t);
    // Microseconds are cut to milliseconds, not rounded: 123999 prints as .123.
    const int n = snprintf(text, static_cast<size_t>(size),
                           "%04d-%02d-%02d %02d:%02d:%02d.%03d %-5s %d --- [%s] %s %s(): %s",
                           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                           static_cast<int>(usec / 1000), log2_prefix_name(lv),
                           static_cast<int>(bsv_value_get_u32(v, rec, len, F_PID)), s(F_TNAME),
                           s(F_TAG), s(F_FUNC), s(F_MSG));
    if (n < 0)
        return 0;
    // snprintf returns the length the full line would have had. With size 100 and a line of 250
    // characters, 99 are stored and 99 is returned.
    return n < size ? n : size - 1;
}

void bsv_log_free(bsv_log_reader* h) noexcept {
    if (h == nullptr)
        return;
    // Also works after bsv_drop_all, when the reader is already detached and only its memory is
    // left to free.
    bsv_close(h->reader);
    bsv_value_exit(h->layout);
    delete h;
}

// ---- dropping all ----

void bsv_drop_all() noexcept {
    const std::lock_guard<std::mutex> hold(g_table_mutex);
    for (bsv_channel*& ch : g_table) {
        if (ch == nullptr)
            continue;
        // Detaching comes before the array is deleted, because detach_locked walks that array to
        // clear the reader's slot.
        for (int i = 0; ch->readers != nullptr && i < ch->slots; i++) {
            if (bsv_reader* r = ch->readers[i])
                detach_locked(r);  // its holder frees it with bsv_close
        }
        delete[] ch->readers;
        ch->readers = nullptr;
        ch->count = 0;
        if (ch->layout != nullptr)
            bsv_value_exit(ch->layout);
        // The channel object itself is not freed. With the array and layout null again, bsv_reg
        // can make new ones and enter the same channel once more.
        ch->layout = nullptr;
        ch = nullptr;
    }
}
