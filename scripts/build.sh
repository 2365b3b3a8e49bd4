#!/usr/bin/env bash
# Sets up the dependencies, builds the release tree (build/release) and runs vzdd on a real
# job: a 64 MiB file of random data is copied with its MD5 computed while reading, and the
# copy and the digest are checked against cmp and md5sum.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release

vzdd=build/release/src/opt/vzdd/vzdd
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom > "$work/source.img"
echo "vzdd if=source.img of=copy.img bs=1M status=md5" >&2
"$vzdd" if="$work/source.img" of="$work/copy.img" bs=1M status=md5 | tee "$work/digest.txt"
cmp "$work/source.img" "$work/copy.img"
want=$(md5sum < "$work/source.img" | cut -d' ' -f1)
grep -qi "$want" "$work/digest.txt"
echo "copy identical (cmp), MD5 $want matches md5sum" >&2
