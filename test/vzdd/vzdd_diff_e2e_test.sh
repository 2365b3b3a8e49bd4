#!/usr/bin/env bash
# End-to-end checks of vzdd's diff and sync modes through the binary: the difference lists
# of diff_mode=bin and diff_mode=byte against `cmp -l` (1-based decimal offsets, octal
# bytes), the block list of diff_mode=bs, the exit statuses (0 equal, 5 different, 6
# unequal length), and sync onto outputs with a changed block, shorter and longer ones,
# checked with cmp afterwards. Small geometry: mbs=4k bs_count=8 (32 KiB steps).
# With the FUSE bad-sector disk of the engine tests, diffs of an input with an unreadable
# sector. Usage: vzdd_diff_e2e_test.sh <path of vzdd> [<path of bad_disk_fs>]
set -u
VZDD=$1
BADFS=${2:-}
. "$(dirname "$0")/../e2e_lib.sh"

# Writes byte value $3 (decimal) at offset $2 of file $1.
poke() {
    printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# A byte value that differs from the one at offset $2 of $1.
other() {
    local b
    b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    echo $(((b + 1) % 256))
}
# cmp -l turned into vzdd's offset lines: "0x<hex>:\t <in hex> <out hex>".
cmp_lines() {
    cmp -l "$1" "$2" 2>/dev/null | head -n "$3" | while read -r pos a b; do
        printf '0x%x:\t %02x %02x\n' $((pos - 1)) $((8#$a)) $((8#$b))
    done
}
cmp_count() {
    cmp -l "$1" "$2" 2>/dev/null | wc -l
}
run() {
    "$VZDD" "$@" >"$T/out" 2>"$T/err"
    echo $?
}

head -c 1048576 /dev/urandom >"$T/a"
STEP=32768

# name | offsets changed (space separated)
cases=(
    "equal|"
    "start|0"
    "middle|500000"
    "end|1048575"
    "across step|$((STEP - 1)) $STEP"
    "two blocks|256 8192"
    "three|10 70000 900000"
)
for c in "${cases[@]}"; do
    name=${c%%|*}
    offs=${c#*|}
    cp "$T/a" "$T/b"
    for o in $offs; do poke "$T/b" "$o" "$(other "$T/a" "$o")"; done
    n=$(cmp_count "$T/a" "$T/b")
    want_rc=0
    [ "$n" -gt 0 ] && want_rc=5
    for mode in bin byte; do
        for max in 8 1; do
            rc=$(run if="$T/a" of="$T/b" diff_mode=$mode mbs=4k bs_count=8 diff_max_count=$max)
            [ "$rc" = "$want_rc" ] || fail "$name $mode max=$max: exit $rc, want $want_rc"
            got=$(grep '^0x' "$T/out")
            want=$(cmp_lines "$T/a" "$T/b" "$max")
            [ "$got" = "$want" ] || fail "$name $mode max=$max: offsets [$got] want [$want]"
            if [ "$n" -eq 0 ]; then
                grep -qx 'diff_same=\[YES\]' "$T/out" || fail "$name $mode: no YES line"
                grep -q '^Offsets:' "$T/out" && fail "$name $mode: offsets of equal files"
            else
                grep -qx 'diff_same=\[NO not same!!!\]' "$T/out" || fail "$name $mode: no NO line"
                shown=$((n < max ? n : max))
                pct=$(awk -v n="$n" 'BEGIN { printf "%0.3f", n * 100 / 1048576 }')
                grep -q "^$shown Show, $n (.*) difference(s) found, $pct%\$" "$T/out" ||
                    fail "$name $mode max=$max: count line $(grep Show "$T/out")"
            fi
        done
    done
    # Block unit: the 4 KiB blocks holding a difference.
    rc=$(run if="$T/a" of="$T/b" diff_mode=bs mbs=4k bs_count=8 diff_max_count=100)
    [ "$rc" = "$want_rc" ] || fail "$name bs: exit $rc, want $want_rc"
    want=$(cmp -l "$T/a" "$T/b" | while read -r pos _ _; do printf '0x%x\n' $(((pos - 1) / 4096 * 4096)); done | uniq)
    got=$(grep '^0x' "$T/out")
    [ "$got" = "$want" ] || fail "$name bs: blocks [$got] want [$want]"
done

# 10 MiB against 12 MiB: the first 10 MiB are compared, unequal length, exit 6.
head -c 12582912 /dev/urandom >"$T/big"
head -c 10485760 "$T/big" >"$T/small"
for mode in bin byte; do
    rc=$(run if="$T/small" of="$T/big" diff_mode=$mode mbs=64k bs_count=16)
    [ "$rc" = 6 ] || fail "unequal $mode: exit $rc, want 6"
    grep -qx 'diff_same=\[Unequal length\]' "$T/out" || fail "unequal $mode: no line"
    grep -q '^10485760 bytes' "$T/err" || fail "unequal $mode: compared $(tail -1 "$T/err")"
done

# Sync: one changed 64 KiB block is the only one written.
head -c 4194304 /dev/urandom >"$T/src"
cp "$T/src" "$T/dst"
head -c 65536 /dev/urandom | dd of="$T/dst" bs=65536 seek=21 conv=notrunc status=none
rc=$(run if="$T/src" of="$T/dst" sync_mode=auto)
[ "$rc" = 0 ] || fail "sync block: exit $rc"
grep -q '^Check 4194304 (.*) Sync 65536 (.*) Bytes' "$T/err" || fail "sync block: $(grep Check "$T/err")"
cmp -s "$T/src" "$T/dst" || fail "sync block: files differ"
rc=$(run if="$T/src" of="$T/dst" sync_mode=auto mbs=4k bs_count=8)
grep -q '^Check 4194304 (.*) Sync 0 ' "$T/err" || fail "sync again: $(grep Check "$T/err")"

# Sync with small geometry: scattered bytes, a shorter and a longer output.
for shape in scattered shorter longer empty; do
    case $shape in
    scattered)
        cp "$T/src" "$T/dst"
        for o in 1 40000 40001 4194303; do poke "$T/dst" "$o" "$(other "$T/src" "$o")"; done
        ;;
    shorter) head -c 3000000 "$T/src" >"$T/dst" && poke "$T/dst" 5 "$(other "$T/src" 5)" ;;
    longer) cp "$T/src" "$T/dst" && head -c 123457 /dev/urandom >>"$T/dst" ;;
    empty) : >"$T/dst" ;;
    esac
    rc=$(run if="$T/src" of="$T/dst" sync_mode=auto mbs=4k bs_count=8)
    [ "$rc" = 0 ] || fail "sync $shape: exit $rc"
    cmp "$T/src" "$T/dst" || fail "sync $shape: files differ"
    rc=$(run if="$T/src" of="$T/dst" diff_mode=byte mbs=4k bs_count=8)
    [ "$rc" = 0 ] || fail "sync $shape: diff afterwards exits $rc"
done

# Sizes that are no multiple of the step; an empty pair; conv checks of the geometry.
head -c 100003 /dev/urandom >"$T/odd"
cp "$T/odd" "$T/odd2"
poke "$T/odd2" 100002 "$(other "$T/odd" 100002)"
for mode in bin byte; do
    rc=$(run if="$T/odd" of="$T/odd2" diff_mode=$mode mbs=4k bs_count=8)
    [ "$rc" = 5 ] || fail "odd $mode: exit $rc"
    [ "$(grep '^0x' "$T/out")" = "$(cmp_lines "$T/odd" "$T/odd2" 8)" ] || fail "odd $mode offsets"
done
: >"$T/e1"
: >"$T/e2"
rc=$(run if="$T/e1" of="$T/e2" diff_mode=byte mbs=4k bs_count=8)
[ "$rc" = 0 ] || fail "empty pair: exit $rc"
rc=$(run if="$T/a" of="$T/a" diff_mode=byte bs=6k mbs=4k)
[ "$rc" = 1 ] || fail "bs not a multiple of mbs: exit $rc"
grep -q 'Must be a multiple' "$T/err" || fail "bs not a multiple of mbs: message"

# An input of unknown size (a pipe) is compared up to its end.
cat "$T/odd" "$T/odd" >"$T/odd_twice"
for n in 100003 65536 200000; do
    want=0
    [ "$n" != 100003 ] && want=6
    rc=$(head -c "$n" "$T/odd_twice" | "$VZDD" of="$T/odd" diff_mode=bin bs=64k 2>/dev/null >"$T/out"; echo $?)
    [ "$rc" = "$want" ] || fail "pipe of $n bytes: exit $rc, want $want"
done
# A pipe that delivers its data in pieces.
rc=$( (head -c 50000 "$T/odd"; sleep 0.3; tail -c +50001 "$T/odd") | "$VZDD" of="$T/odd" diff_mode=bin bs=64k 2>/dev/null >"$T/out"; echo $?)
[ "$rc" = 0 ] || fail "pipe in pieces: exit $rc"
head -c 200000 /dev/zero >"$T/z"
rc=$(head -c 100003 "$T/odd" | "$VZDD" of="$T/z" diff_mode=bin bs=64k 2>/dev/null >"$T/out"; echo $?)
[ "$rc" = 6 ] || fail "pipe against a longer different file: exit $rc"
grep -q "^0 Show\|Offsets" "$T/out" || fail "pipe against a longer different file: report"

# Unreadable sectors: the input is a FUSE disk whose reads of sector 1001 (inside the fifth
# 4 KiB block of the fourth 32 KiB step) fail with EIO. Every mode leaves those 512 bytes out
# and compares the rest of the block at its own offsets: against an exact copy no difference
# and no verdict of sameness (exit 9); against a copy with one changed byte elsewhere, that
# byte alone (exit 5).
if [ -z "$BADFS" ] || [ ! -w /dev/fuse ] || ! command -v fusermount3 >/dev/null; then
    skip "unreadable sectors: no FUSE disk here"
else
    mkdir "$T/mnt"
    "$BADFS" "$T/a" "$T/mnt" 1001 2>"$T/fuse.err" &
    PIDS+=($!)
    for _ in $(seq 300); do # up to 30 s: a busy machine mounts slowly
        [ -e "$T/mnt/disk" ] && break
        sleep 0.1
    done
    if [ ! -e "$T/mnt/disk" ]; then
        skip "unreadable sectors: the FUSE disk did not mount: $(cat "$T/fuse.err")"
    else
        for changed in "" 700000; do
            cp "$T/a" "$T/b"
            [ -n "$changed" ] && poke "$T/b" "$changed" "$(other "$T/a" "$changed")"
            for mode in bin byte bs; do
                what="unreadable sector, $mode${changed:+, byte $changed changed}"
                rc=$(run if="$T/mnt/disk" of="$T/b" diff_mode=$mode mbs=4k bs_count=8 diff_max_count=100)
                got=$(grep '^0x' "$T/out")
                if [ -z "$changed" ]; then
                    [ "$rc" = 9 ] || fail "$what: exit $rc, want 9"
                    [ -z "$got" ] || fail "$what: reported [$got]"
                    grep -qx 'diff_same=\[UNKNOWN: 512 unreadable bytes not compared\]' "$T/out" ||
                        fail "$what: verdict $(grep diff_same "$T/out")"
                else
                    [ "$rc" = 5 ] || fail "$what: exit $rc, want 5"
                    want=$(cmp_lines "$T/a" "$T/b" 100)
                    [ "$mode" = bs ] && want=$(printf '0x%x' $((changed / 4096 * 4096)))
                    [ "$got" = "$want" ] || fail "$what: reported [$got] want [$want]"
                fi
                grep -q 'bad_bytes: 512 (512)' "$T/err" || fail "$what: bad_bytes $(grep -a bad_bytes "$T/err" | tr '\r' '\n' | tail -1)"
            done
        done
        fusermount3 -u "$T/mnt"
    fi
fi

[ "$fails" -eq 0 ] && echo "all diff and sync checks passed"
exit $((fails > 0))
