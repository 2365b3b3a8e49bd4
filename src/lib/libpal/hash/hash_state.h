// Comma-separated state texts: a running state (a digest context, a set of column sums,
// counters) saved as runs of fixed-width unsigned fields, each written as lower-case hex
// without leading zeros and followed by a comma, the last comma cut ("67452301,0,...").
// Reading is strict: exactly the expected number of fields, each 1 to 2 x width hex
// digits (either case, nothing else), and nothing is stored unless every field is good,
// because these texts come back from files and from a remote server.
//
// A state describes itself once as a list of runs (hash_state_field below) and the same
// list serves both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A run of count fields of width bytes (1, 4 or 8) stored one after the other at ptr.
// The fields are values in the machine's own order, not wire bytes.
struct hash_state_run {
    void* ptr;
    uint32_t width;
    uint32_t count;
};
// The same for reading the fields out.
struct hash_state_crun {
    const void* ptr;
    uint32_t width;
    uint32_t count;
};

// The number of fields of the runs.
size_t hash_state_field_count(const hash_state_run* runs, size_t nruns) noexcept;
size_t hash_state_field_count(const hash_state_crun* runs, size_t nruns) noexcept;

// Writes the fields as "%x," each, the last comma cut. 0; -1 with buf empty and an err
// line when the text needs more than size bytes (its NUL included).
int hash_state_print(const hash_state_crun* runs, size_t nruns, char* buf, size_t size) noexcept;
// Reads a text of exactly the runs' number of fields into them. 0; -1 with nothing
// stored when the count differs, a field is not hex of its width, or memory runs out.
int hash_state_parse(const char* text, const hash_state_run* runs, size_t nruns) noexcept;

// A run over count unsigned fields at p; the width comes from the field type, and a
// pointer to const fields gives a run for reading out.
template <typename T>
constexpr hash_state_run hash_state_field(T* p, size_t count) noexcept {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    return {p, sizeof(T), static_cast<uint32_t>(count)};
}
template <typename T>
constexpr hash_state_crun hash_state_field(const T* p, size_t count) noexcept {
    static_assert(std::is_unsigned_v<T> && (sizeof(T) == 1 || sizeof(T) == 4 || sizeof(T) == 8));
    return {p, sizeof(T), static_cast<uint32_t>(count)};
}
