#!/usr/bin/env bash
# Copies through unreadable sectors read the way Linux reads them (a preloaded pread returns
# the bytes up to a bad sector and fails with EIO when a read starts inside one), through the
# vzdd binary. The printed MD5 and SHA-1 are those of the bytes written, run after run, into
# the null device and into a file with conv=bad_read: the block read before the failure sits
# in a buffer of the block ring that a lagging digest thread may still be reading. Two bad
# sectors in one block with conv=bad_read leave every readable byte at its offset and count
# the two sectors, and without conv=bad_read the block is zeroed from the first failure on.
# Usage: bad_sector_e2e_test.sh <path of vzdd> <path of the pread shim>
set -u
VZDD=$1
SHIM=$2
. "$(dirname "$0")/../e2e_lib.sh"

# bad_run <sectors> <vzdd operands...>: vzdd over the input $T/in with those sectors bad;
# its status in $rc, what it printed (both streams) in $T/run.txt, its digests in $md5, $sha1.
bad_run() {
    local sectors=$1
    shift
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        LD_PRELOAD="$SHIM" VZ_TEST_BAD_FILE="$T/in" VZ_TEST_BAD_SECTORS="$sectors" \
        "$VZDD" if="$T/in" "$@" >"$T/run.txt" 2>&1
    rc=$?
    md5=$(sed -n 's/^MD5: \([0-9a-f]*\).*/\1/p' "$T/run.txt" | head -1)
    sha1=$(sed -n 's/^SHA1: \([0-9a-f]*\).*/\1/p' "$T/run.txt" | head -1)
}
bad_bytes() { sed -n 's/.*bad_bytes: \([0-9]*\).*/\1/p' "$T/run.txt" | head -1; }

# expect <out> <from> <to> ...: the file $T/want, the input with the ranges [from, to) zeroed
# and cut (or padded) to the length out.
expect() {
    python3 - "$T/in" "$T/want" "$@" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
out = int(sys.argv[3])
r = [int(v) for v in sys.argv[4:]]
for a, b in zip(r[0::2], r[1::2]):
    data[a:b] = bytes(b - a)
open(sys.argv[2], "wb").write(bytes(data[:out]).ljust(out, b"\0"))
PY
}

MiB=1048576
head -c $((8 * MiB)) /dev/urandom >"$T/in"
BAD=$((6 * MiB + 102400))  # in the seventh block of 1 MiB, after 200 sectors of it
SECTOR=$((BAD / 512))

# Into the null device: the block from the failure on is zeroed (exit 9). MD5 in every run
# (the sanitizers' builds hash slowly), SHA-1 too in the last.
expect $((8 * MiB)) $BAD $((7 * MiB))
want_md5=$(md5sum <"$T/want" | cut -c1-32)
want_sha1=$(sha1sum <"$T/want" | cut -c1-40)
for i in 1 2 3 4 5 6; do
    digests=(status=md5)
    [ $i -eq 6 ] && digests+=(status=sha1)
    bad_run $SECTOR of=/dev/null bs=1M "${digests[@]}"
    [ $rc -eq 9 ] || fail "null device, run $i: exit $rc: $(tail -3 "$T/run.txt")"
    [ "$(bad_bytes)" = $((7 * MiB - BAD)) ] || fail "null device, run $i: bad_bytes $(bad_bytes)"
    [ "$md5" = "$want_md5" ] || fail "null device, run $i: MD5 $md5, the data's is $want_md5"
    [ $i -lt 6 ] || [ "$sha1" = "$want_sha1" ] ||
        fail "null device, run $i: SHA1 $sha1, the data's is $want_sha1"
done

# Into a file with conv=bad_read: only the bad sector is filled; the digests are the file's.
expect $((8 * MiB)) $BAD $((BAD + 512))
for i in 1 2 3 4 5 6; do
    digests=(status=md5)
    [ $i -eq 6 ] && digests+=(status=sha1)
    bad_run $SECTOR of="$T/out" bs=128K conv=bad_read "${digests[@]}"
    [ $rc -eq 0 ] || fail "bad_read, run $i: exit $rc: $(tail -3 "$T/run.txt")"
    cmp -s "$T/out" "$T/want" || fail "bad_read, run $i: the output is not the input with the sector filled"
    [ "$md5" = "$(md5sum <"$T/out" | cut -c1-32)" ] || fail "bad_read, run $i: MD5 $md5 is not the output's"
    [ $i -lt 6 ] || [ "$sha1" = "$(sha1sum <"$T/out" | cut -c1-40)" ] ||
        fail "bad_read, run $i: SHA1 $sha1 is not the output's"
done

# Two bad sectors in one block of 1 MiB (the second in a later chunk of the walk, where a read
# of the chunk stops short before it): every readable byte stays.
head -c $MiB /dev/urandom >"$T/in"
bad_run 391,527 of="$T/out" bs=1M conv=bad_read
expect $MiB 200192 200704 269824 270336
[ $rc -eq 0 ] || fail "two sectors: exit $rc: $(tail -3 "$T/run.txt")"
cmp -s "$T/out" "$T/want" || fail "two sectors: $(cmp "$T/out" "$T/want" | head -1)"
[ "$(bad_bytes)" = 1024 ] || fail "two sectors: bad_bytes $(bad_bytes), want 1024"
# Without conv=bad_read the block is zeroed from the first failure on (exit 9).
bad_run 391,527 of="$T/out" bs=1M
expect $MiB 200192 $MiB
[ $rc -eq 9 ] || fail "two sectors zeroed: exit $rc: $(tail -3 "$T/run.txt")"
cmp -s "$T/out" "$T/want" || fail "two sectors zeroed: $(cmp "$T/out" "$T/want" | head -1)"
[ "$(bad_bytes)" = $((MiB - 200192)) ] || fail "two sectors zeroed: bad_bytes $(bad_bytes)"

[ $fails -eq 0 ] && echo "bad sector e2e: all passed"
exit $((fails > 0))
