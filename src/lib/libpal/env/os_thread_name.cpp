// The thread-name table: an AVL tree from thread id to stored name, behind one lock in
// static storage, with its creation and release.
#include "libpal/env/os_thread_name.h"

#include <cstring>

#include "libpal/basic/avl.h"
#include "libpal/comm/pal_log.h"
#include "libpal/env/os_mutex.h"
#include "libpal/env/os_sched.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem_endian.h"
#include "libpal/string/str_safe.h"

namespace {

enum table_state : int {
    kNone = 0,    // not made (or released)
    kFailed = 1,  // making it failed: not retried until released
    kReady = 2,
};

// Statically initialised, never destroyed: a call racing with os_thread_name_exit, or
// coming after it, still has a valid lock to take. Both fields below are read and
// written only under it.
os_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_state = kNone;
avl* g_tree = nullptr;

// Set while this thread holds the lock: an allocation failure inside the tree logs, and
// that log line asks for this thread's name again.
thread_local bool t_holding = false;

class table_lock {
public:
    table_lock() noexcept {
        os_mutex_lock(&g_lock);
        t_holding = true;
    }
    ~table_lock() {
        t_holding = false;
        os_mutex_unlock(&g_lock);
    }
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;
};

// Thread ids are the tree's integer keys.
const void* tid_key(uint64_t tid) noexcept {
    return reinterpret_cast<const void*>(static_cast<uintptr_t>(tid));
}

uint64_t current_tid() noexcept {
    return static_cast<uint32_t>(os_gettid());
}

int table_state_now() noexcept {
    table_lock l;
    return g_state;
}

}  // namespace

int os_thread_name_init() noexcept {
    if (table_state_now() != kNone)
        return 0;
    // Made outside the lock: a failing allocation logs, and the log call may be waiting
    // for this lock while it holds its own.
    avl_cfg cfg{};
    cfg.flags = AVL_F_VAL_STR;
    avl* tree = avl_new(&cfg);
    bool installed = false;
    {
        table_lock l;
        if (g_state == kNone) {
            g_tree = tree;
            g_state = tree != nullptr ? kReady : kFailed;
            installed = true;
        }
    }
    if (!installed) {
        // Another thread made the table first.
        if (tree != nullptr)
            avl_exit(tree);
        return 0;
    }
    if (tree == nullptr) {
        PAL_ERR("avl_new filed\n");
        return -1;
    }
    return 0;
}

uint16_t os_thread_name_stamp(const os_timespec* t) noexcept {
    uint8_t rec[16] = {};
    store_be64(rec, static_cast<uint64_t>(t->sec));
    store_be32(rec + 8, static_cast<uint32_t>(t->nsec));
    return hash_crc16(rec, sizeof rec, 0);
}

int os_thread_name_set(const char* name) noexcept {
    if (!PAL_CHECK(name != nullptr, "name"))
        return -1;
    const uint64_t tid = current_tid();
    os_thread_name_init();
    os_timespec now;
    os_time_now(&now);
    // Formatted before locking: an overlong name is logged by the formatter.
    char text[OS_THREAD_NAME_MAX];
    str_sprintf_s(text, sizeof text, "%s_%04x", name, os_thread_name_stamp(&now));
    table_lock l;
    if (g_state != kReady)
        return -1;
    avl_insert(g_tree, tid_key(tid), text);
    return 0;
}

char* os_thread_name_get(char* buf, size_t size) noexcept {
    if (!PAL_CHECK(buf != nullptr && size > 0, "buf && size > 0"))
        return buf;
    const uint64_t tid = current_tid();
    char name[OS_THREAD_NAME_MAX];
    bool found = false;
    if (!t_holding) {  // a log line from inside the table shows the bare id
        os_thread_name_init();
        // The stored text is copied under the lock: another thread may release the
        // table as soon as the lock is let go.
        table_lock l;
        if (g_state == kReady) {
            if (const auto* v = static_cast<const char*>(avl_get(g_tree, tid_key(tid)))) {
                str_safecopy_trunc(name, sizeof name, v);
                found = true;
            }
        }
    }
    const auto id = static_cast<unsigned long long>(tid);
    if (found)
        str_sprintf_s(buf, size, "%s_%llu", name, id);
    else
        str_sprintf_s(buf, size, "%llu", id);
    return buf;
}

int os_thread_name_del() noexcept {
    const uint64_t tid = current_tid();
    table_lock l;
    if (g_state == kReady)
        avl_del(g_tree, tid_key(tid));
    return 0;
}

void os_thread_name_exit() noexcept {
    avl* tree;
    {
        table_lock l;
        tree = g_tree;
        g_tree = nullptr;
        g_state = kNone;
    }
    // Freed after unlocking: no call can reach it any more.
    if (tree != nullptr)
        avl_exit(tree);
}
