// Per-address lockout of the server's logins and the audit file of login outcomes.
//
// One table (address text -> ipcheck_entry) under one lock. An address is locked from
// the failure that reaches the limit until the lock time has passed; the first check
// after that resets its count. A full table evicts before adding: the entries with the
// oldest last failure go, taken from the unlocked entries while there are any, so that
// a flood of new addresses cannot lift a lock.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>

#include "liblog/file/flog.h"
#include "libpal/env/os_clock.h"
#include "libpwd/libpwd.h"
#include "libpwd/pwd_log.h"

namespace {

struct lockout {
    std::mutex mu;
    bool tracking = false;  // false: lockout off (limit 0) or not started
    int limit = 0;          // failures that lock
    uint64_t lock_ms = 0;   // lock time
    size_t max_ips = 0;     // table bound
    std::unordered_map<std::string, ipcheck_entry> table;
    flog* audit = nullptr;  // own lock inside
};

lockout& the_lockout() {
    static lockout l;
    return l;
}

std::atomic<uint64_t (*)()> clock_hook{nullptr};

uint64_t now_ms() {
    uint64_t (*f)() = clock_hook.load(std::memory_order_acquire);
    return f != nullptr ? f() : os_time_ms();
}

bool is_locked(const ipcheck_entry& e, int limit, uint64_t now) {
    return e.count >= limit && now < e.unlock;
}

// Removes the entries of the oldest last failure (never failed counts as oldest: such an
// entry holds nothing worth keeping), among the unlocked ones when there are any.
void evict(lockout& l, uint64_t now) {
    bool any_unlocked = false;
    for (const auto& [ip, e] : l.table)
        any_unlocked |= !is_locked(e, l.limit, now);
    bool have = false;
    uint64_t m = 0;
    for (const auto& [ip, e] : l.table) {
        if (any_unlocked && is_locked(e, l.limit, now))
            continue;
        if (!have || e.last_fail < m)
            m = e.last_fail;
        have = true;
    }
    for (auto it = l.table.begin(); it != l.table.end();) {
        const bool candidate = !(any_unlocked && is_locked(it->second, l.limit, now));
        if (candidate && it->second.last_fail == m)
            it = l.table.erase(it);
        else
            ++it;
    }
}

// One line of the audit file: level, user, and the outcome with the address.
void audit_login(const lockout& l, const char* level, const char* user, const char* outcome,
                 const char* addr) {
    if (l.audit != nullptr)
        flog_printf(l.audit, "\t%s\t%s\tlogin\t%s %s\n", level, user != nullptr ? user : "",
                    outcome, addr);
}

}  // namespace

int ipcheck_init(const libpwd_conf* conf) noexcept {
    if (conf == nullptr)
        return -1;
    ipcheck_exit();
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    if (conf->audit != nullptr && conf->audit[0] != '\0') {
        const flog_opts opts{conf->audit_size, FLOG_F_TIME};
        l.audit = flog_open(conf->audit, &opts);
    }
    l.limit = conf->fail_count;
    if (conf->fail_count <= 0) {
        PWD_LOG(LOG2_WARN, "vzsd_login_fail_count==0 stop ipcheck\n");
        l.tracking = false;
        return 0;
    }
    l.lock_ms = static_cast<uint64_t>(conf->lock_minutes > 0 ? conf->lock_minutes : 60) * 60000u;
    l.max_ips = static_cast<size_t>(conf->max_ips > 0 ? conf->max_ips : 10000);
    l.tracking = true;
    return 0;
}

int ipcheck_exit() noexcept {
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    l.table.clear();
    l.tracking = false;
    if (l.audit != nullptr) {
        flog_close(l.audit);
        l.audit = nullptr;
    }
    return 0;
}

int ipcheck_check(const char* ip, char* err) noexcept {
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    if (!l.tracking)
        return 0;
    const uint64_t now = now_ms();
    const std::string key(ip != nullptr ? ip : "");
    try {
        auto it = l.table.find(key);
        if (it == l.table.end()) {
            if (l.table.size() >= l.max_ips)
                evict(l, now);
            l.table.emplace(key, ipcheck_entry{now, 0, 0, 0});
            return 0;
        }
        ipcheck_entry& e = it->second;
        if (e.count < l.limit)
            return 0;
        if (now < e.unlock) {
            if (err != nullptr)
                snprintf(err, LIBPWD_ERR_SIZE,
                         "Login failed %d times, Please try again in %0.2f minutes", e.count,
                         static_cast<double>(e.unlock - now) / 60000.0);
            return 2;
        }
        e.count = 0;
        return 0;
    } catch (...) {
        // Out of memory: the address is not tracked this time; a lock already in place
        // was found above before any allocation could fail.
        return 0;
    }
}

int ipcheck_login_ok(const char* ip, const char* user) noexcept {
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    const char* a = ip != nullptr ? ip : "";
    audit_login(l, "info", user, "login from", a);
    if (l.tracking) {
        try {
            l.table.erase(std::string(a));
        } catch (...) {
        }
    }
    return 0;
}

int ipcheck_login_fail(const char* ip, const char* user) noexcept {
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    const char* a = ip != nullptr ? ip : "";
    audit_login(l, "warn", user, "login failed form", a);
    if (!l.tracking)
        return 0;
    try {
        auto it = l.table.find(std::string(a));
        if (it == l.table.end())
            return 0;  // never checked: not counted
        const uint64_t now = now_ms();
        ipcheck_entry& e = it->second;
        e.last_fail = now;
        e.count += 1;
        if (e.count >= l.limit)
            e.unlock = now + l.lock_ms;
    } catch (...) {
    }
    return 0;
}

bool ipcheck_get_entry(const char* ip, ipcheck_entry* out) noexcept {
    lockout& l = the_lockout();
    std::lock_guard lk(l.mu);
    try {
        auto it = l.table.find(std::string(ip != nullptr ? ip : ""));
        if (it == l.table.end())
            return false;
        if (out != nullptr)
            *out = it->second;
        return true;
    } catch (...) {
        return false;
    }
}

void ipcheck_set_clock(uint64_t (*f)()) noexcept {
    clock_hook.store(f, std::memory_order_release);
}
