// Remote-disk client, directory batches: unpacking and the walk over the entry lines.
#include "libvzsd/sd_dirbatch.h"

#include <cstring>

#include "libpal/memory/os_malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"

#define SD_LOG(flags, ...) LOG2_AT("sdcli", (flags), __VA_ARGS__)

namespace {

constexpr int kNewerFields = 19;
constexpr int kOlderFields = 10;

// The two texts the scanner copies out of a line.
struct owned_texts {
    char* name = nullptr;
    char* text = nullptr;
    ~owned_texts() {
        os_free(name);
        os_free(text);
    }
};

// The eight fields both line forms begin with.
struct head_fields {
    int type = 0, mode = 0, uid = 0, gid = 0;
    uint64_t ta = 0, tw = 0, tc = 0, len = 0;
    void store(vzsd_cli_stat* st) const noexcept {
        st->type = type;
        st->attrib_mode = mode;
        st->uid = uid;
        st->gid = gid;
        st->time_access = ta;
        st->time_write = tw;
        st->time_create = tc;
        st->len = len;
    }
};

int parse_newer(const char* line, vzsd_cli_stat* st, owned_texts* t) noexcept {
    head_fields h;
    int ans = 0, wns = 0, cns = 0;
    uint64_t nlink = 0, dev = 0, rdev = 0, ino = 0, blksize = 0, blocks = 0;
    const int n = str_scanf_sep_val_esc(
        line, "\t", 0,
        "int|int|int|int|u64|u64|u64|u64|int|int|int|u64|u64|u64|u64|u64|u64|str|str", &h.type,
        &h.mode, &h.uid, &h.gid, &h.ta, &h.tw, &h.tc, &h.len, &ans, &wns, &cns, &nlink, &dev, &rdev,
        &ino, &blksize, &blocks, &t->name, &t->text);
    if (n != kNewerFields)
        return -1;
    h.store(st);
    st->time_access_ns = ans;
    st->time_write_ns = wns;
    st->time_create_ns = cns;
    st->st_nlink = nlink;
    st->st_dev = dev;
    st->st_rdev = rdev;
    st->st_ino = ino;
    st->st_blksize = blksize;
    st->st_blocks = blocks;
    return 0;
}

int parse_older(const char* line, vzsd_cli_stat* st, owned_texts* t) noexcept {
    head_fields h;
    const int n = str_scanf_sep_val_esc(line, "\t", 0, "int|int|int|int|u64|u64|u64|u64|str|str",
                                        &h.type, &h.mode, &h.uid, &h.gid, &h.ta, &h.tw, &h.tc,
                                        &h.len, &t->name, &t->text);
    if (n != kOlderFields)
        return -1;
    h.store(st);
    return 0;
}

// Counts the fields of a line as the scanner will see them (tabs outside quotes).
int field_count(const char* line) noexcept {
    int n = 1;
    bool quoted = false;
    for (const char* p = line; *p != '\0'; p++) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == '\t' && !quoted)
            n++;
    }
    return n;
}

}  // namespace

int vzsd_dir_batch_unpack(zcomp_t* z, const void* packed, int32_t plen, char* buf, int32_t cap,
                          int32_t* len) noexcept {
    const int32_t r = plen >= 0 && cap > 0 ? zcomp_decompress(z, packed, plen, buf, cap) : -1;
    if (r < 0 || r > cap) {
        SD_LOG(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", plen, cap, r);
        return VZSD_UNPACK_ERROR;
    }
    *len = r;
    return VZSD_OK;
}

int vzsd_dir_batch_step(char* batch, int32_t len, int32_t* cursor, bool newer, vzsd_cli_stat* st,
                        char* name, size_t name_size, char* text, size_t text_size) noexcept {
    const int32_t at = *cursor;
    if (at < 0 || at >= len) {
        SD_LOG(LOG2_ERR, "error: info=[]\n");
        return VZSD_NET_DATA_ERROR;
    }
    char* line = batch + at;
    const size_t rest = static_cast<size_t>(len - at);
    auto* nl = static_cast<char*>(memchr(line, '\n', rest));
    if (nl == nullptr) {
        SD_LOG(LOG2_ERR, "error: info=[%.*s]\n", static_cast<int>(rest), line);
        return VZSD_NET_DATA_ERROR;
    }
    if (nl == line)
        return 0;  // the empty line: the listing has ended, the cursor rests here
    *nl = '\0';
    // A line with a field too many or too few is not an entry: with the fields shifted,
    // numbers would land in the wrong members and the name would be wrong.
    const int want = newer ? kNewerFields : kOlderFields;
    owned_texts t;
    if (field_count(line) != want ||
        (newer ? parse_newer(line, st, &t) : parse_older(line, st, &t)) != 0) {
        SD_LOG(LOG2_ERR, "error: entry=[%s]\n", line);
        return VZSD_NET_DATA_ERROR;
    }
    if (name != nullptr && name_size > 0)
        str_safecopy(name, name_size, t.name != nullptr ? t.name : "");
    if (text != nullptr && text_size > 0)
        str_safecopy(text, text_size, t.text != nullptr ? t.text : "");
    const int32_t next = static_cast<int32_t>(nl - batch) + 1;
    *cursor = next >= len || batch[next] == '\0' ? -1 : next;
    return 1;
}
