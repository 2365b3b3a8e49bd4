#!/usr/bin/env bash
# Formats the C++ sources with .clang-format (clang-format 14); --check only reports the
# files that differ and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.h' 'test/*.cpp' 'test/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
[ ${#files[@]} -eq 0 ] && exit 0
if [ "${1:-}" = "--check" ]; then
    if ! clang-format-14 --dry-run --Werror "${files[@]}" 2>/tmp/format.$$; then
        grep -o '^[^:]*:' /tmp/format.$$ | sort -u | sed 's/:$/: not formatted (scripts\/format.sh)/'
        rm -f /tmp/format.$$
        exit 1
    fi
    rm -f /tmp/format.$$
    echo "format: every source file matches .clang-format"
else
    clang-format-14 -i "${files[@]}"
fi
