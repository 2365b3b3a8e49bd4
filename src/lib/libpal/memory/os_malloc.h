// Allocator hooks and allocation helpers.
//
// Every allocation of the system goes through one process-wide table of three hooks
// (free, realloc, malloc), replaceable once at start-up with pl_malloc_init(). The os_*
// functions allocate through them and return nullptr on failure; the safe_* forms log
// at crit level on failure, which ends the process, so they return only on success.
//
// Sizes are size_t; a request above UINT32_MAX fails like a failed allocation (the hook
// table itself speaks 32-bit sizes).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "liblog/log2_attr.h"

using pl_free_fn = void (*)(void* block);
using pl_realloc_fn = void* (*)(void* block, uint32_t size);
using pl_malloc_fn = void* (*)(uint32_t size);

// The hook table, in this order.
struct pl_malloc_hooks {
    pl_free_fn free;
    pl_realloc_fn realloc;
    pl_malloc_fn malloc;
};

// Replaces the three hooks; a null hook is a fatal assertion. Start-up only.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f) noexcept;
// The hooks in use.
const pl_malloc_hooks* pl_malloc_get_hooks() noexcept;

// The default hooks: the C library's allocator, logging failures.
void* _malloc(uint32_t size) noexcept;
void* _realloc(void* block, uint32_t size) noexcept;
void _free(void* block) noexcept;

void* os_malloc(size_t size) noexcept;
void* os_zalloc(size_t size) noexcept;
void* os_calloc(size_t count, size_t size) noexcept;
void* os_realloc(void* block, size_t size) noexcept;
void* os_realloc0(void* block, size_t size) noexcept;  // does not clear the added part
void os_free(void* block) noexcept;

// Blocks aligned to a power of two; released only with os_aligned_free().
void* os_aligned_alloc(size_t size, size_t align) noexcept;
void* os_aligned_zalloc(size_t size, size_t align) noexcept;
void os_aligned_free(void* block) noexcept;

void* os_memdup(const void* src, size_t size) noexcept;
char* os_strdup(const char* text) noexcept;
size_t os_strnlen(const char* text, size_t max) noexcept;
char* os_strndup(const char* text, size_t max) noexcept;
int os_vsnprintf(char* buf, size_t size, const char* fmt, va_list args) noexcept
    LOG2_PRINTF_FMT(3, 0);

// Formatting into new memory. alloc takes (size) when ctx is null and (ctx, size)
// otherwise; *out receives the text or nullptr. Returns the length or -1.
using os_alloc_fn = void* (*)(size_t size);
using os_alloc_ctx_fn = void* (*)(void* ctx, size_t size);
int os_vasprintf_imp(char** out, const char* fmt, va_list args, os_alloc_fn alloc) noexcept
    LOG2_PRINTF_FMT(2, 0);
int os_vasprintf_imp(char** out, const char* fmt, va_list args, os_alloc_ctx_fn alloc,
                     void* ctx) noexcept LOG2_PRINTF_FMT(2, 0);
int os_vasprintf(char** out, const char* fmt, va_list args) noexcept LOG2_PRINTF_FMT(2, 0);
int os_asprintf(char** out, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);

// Return only on success; a failure is logged at crit level and ends the process.
void* safe_malloc(size_t size) noexcept;
void* safe_calloc(size_t count, size_t size) noexcept;
void* safe_realloc(void* block, size_t size) noexcept;
char* safe_strdup(const char* text) noexcept;
int safe_vasprintf(char** out, const char* fmt, va_list args) noexcept LOG2_PRINTF_FMT(2, 0);
int safe_asprintf(char** out, const char* fmt, ...) noexcept LOG2_PRINTF_FMT(2, 3);
