#!/usr/bin/env bash
# Sets up the dependencies, builds every preset and runs the whole test suite on each:
#   release   -O2 -g, warnings as errors
#   asan      AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan      ThreadSanitizer, concurrency tests only
#   fuzz      clang 14 libFuzzer targets, each run from its seed corpus for 30 seconds,
#             all side by side (scripts/fuzz.sh runs them for longer)
# Before the builds: scripts/check_layers.py (no include goes up the layer order of
# scripts/layers.txt) and scripts/format.sh --check (.clang-format over the tree).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
python3 scripts/check_layers.py
scripts/format.sh --check
jobs=$(nproc)
for preset in release asan tsan fuzz; do
    echo "=== $preset ===" >&2
    cmake --preset "$preset" -DVZ_WERROR=ON >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    if [ "$preset" = fuzz ]; then
        ctest --preset fuzz  # timed runs: the preset starts them all at once
    else
        ctest --preset "$preset" -j "$jobs"
    fi
done
