// The OS option table: named program variables set from "key=value" texts. A pending
// value is taken by os_opt_kv_get, stored by os_opt_kv_apply and freed by os_opt_kv_free.
#pragma once

#include <cstdint>

// One row; a row whose key is null ends the table.
struct os_opt_kv {
    const char* key;  // matched without regard to case
    void* var;        // the variable: int32_t for VALUE_TYPE_INT, else char*
    uint32_t type;    // value-type code (22 = VALUE_TYPE_INT)
    char* pending;    // pending value or null
};

// "list" prints the keys and ends the process with status 0; otherwise "key=value"
// makes value the pending value of key. 0, or -1 (logged).
int os_opt_kv_get(os_opt_kv* table, const char* text) noexcept;
// Stores value into key's variable at once. 0, or -1 when no row has the key.
int os_opt_kv_set2(os_opt_kv* table, const char* key, const char* value) noexcept;
void os_opt_kv_apply(os_opt_kv* table) noexcept;
void os_opt_kv_free(os_opt_kv* table) noexcept;
