#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer target (or the ones named) for a while:
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
# Each target starts from its committed seeds (fuzz/corpus/<target>/) and keeps what it
# learns in build/fuzz/corpus/<target>/, which later runs reuse; crashes are written to
# build/fuzz/artifacts/<target>/. The exit status is non-zero when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
case "$seconds" in
    ''|*[!0-9]*) echo "usage: $0 [seconds] [target ...]" >&2; exit 2 ;;
esac
scripts/deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for src in fuzz/*_fuzz.cpp; do
        targets+=("$(basename "$src" .cpp)")
    done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for t in "${targets[@]}"; do
    bin=build/fuzz/fuzz/$t
    [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; failed+=("$t"); continue; }
    work=build/fuzz/corpus/$t
    artifacts=build/fuzz/artifacts/$t
    mkdir -p "$work" "$artifacts"
    echo "=== $t: ${seconds}s ===" >&2
    # A target that drives a library with known leaks of its own has a suppression file.
    supp=""
    [ -f "fuzz/$t.supp" ] && supp="suppressions=$PWD/fuzz/$t.supp"
    if ! LSAN_OPTIONS="$supp" "$bin" -max_total_time="$seconds" -max_len=9000 -print_final_stats=1 \
            -artifact_prefix="$artifacts/" "$work" "fuzz/corpus/$t"; then
        failed+=("$t")
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]} (inputs in build/fuzz/artifacts/)" >&2
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s without a failure" >&2
