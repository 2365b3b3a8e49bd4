// A library with a call it cannot bind, for the tests of loading on first use: its entry
// calls a function that no library provides, as a library whose own dependency lacks a
// call does. Bound lazily it loads, and the process ends in the loader at the first call.
extern "C" int vz_test_absent_call(int v);

extern "C" int vz_unbound_entry(int v) {
    return vz_test_absent_call(v) + 1;
}
