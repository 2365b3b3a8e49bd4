#!/usr/bin/env bash
# vzz images through the vzdd binary: file -> vzz -> file (cmp) at several block sizes,
# every stored record decoded by the lz4 command (vzz_tool.py frame), a pipe -> vzz
# completed at the end of its data, vzz -> vzz with stored blocks moved unchanged (a
# hand-made big-endian source whose blocks liblz4 would never produce, so identical blocks
# prove pack transport), and a copy killed with SIGKILL part-way, then continued with
# conv=resume and read back (cmp).
# Usage: vzdd_vzz_e2e_test.sh <path of vzdd> <path of vzz_tool.py>
set -u
VZDD=$1
TOOL=$2
. "$(dirname "$0")/../e2e_lib.sh"
# Restores the image's records with lz4 -d and compares them with the source.
lz4_check() {
    python3 "$TOOL" frame "$1" "$T/check.lz4" >"$T/check.info" || {
        fail "$1: $(cat "$T/check.info")"
        return
    }
    lz4 -d -q -c "$T/check.lz4" | cmp -s - "$2" || fail "$1: lz4 -d does not give the source"
    rm -f "$T/check.lz4"
}

# A third each of zeros, random bytes and text, and a tail that is not a whole block.
head -c 1048576 /dev/zero >"$T/src"
head -c 1048576 /dev/urandom >>"$T/src"
yes "convert and copy a file, block by block" | head -c 1048576 >>"$T/src"
head -c 12345 /dev/urandom >>"$T/src"

# ---- file -> vzz -> file -----------------------------------------------------------------
for bs in 64k 1M 4096; do
    rm -f "$T/img.vzz" "$T/back"
    "$VZDD" if="$T/src" of="$T/img.vzz" bs=$bs 2>"$T/err" || fail "bs=$bs write: $(tail -2 "$T/err")"
    [ -e "$T/img.vzz_off" ] && fail "bs=$bs: side file left behind"
    "$VZDD" if="$T/img.vzz" of="$T/back" bs=$bs 2>"$T/err" || fail "bs=$bs read: $(tail -2 "$T/err")"
    cmp -s "$T/src" "$T/back" || fail "bs=$bs: read back differs"
    lz4_check "$T/img.vzz" "$T/src"
done
# An image of whole blocks only stays open for more.
head -c 2097152 "$T/src" >"$T/whole"
rm -f "$T/w.vzz"
"$VZDD" if="$T/whole" of="$T/w.vzz" bs=1M 2>"$T/err" || fail "whole blocks: $(tail -2 "$T/err")"
"$VZDD" if="$T/w.vzz" of="$T/w.back" bs=1M 2>/dev/null && cmp -s "$T/whole" "$T/w.back" ||
    fail "whole blocks: read back differs"

# ---- a pipe -> vzz: an input that ends is copied whole, and the image is completed --------
# (no side file left), whether its last block is whole or not.
for n in 2097152 2100000; do
    rm -f "$T/p.vzz" "$T/p.vzz_off" "$T/p.back"
    head -c $n "$T/src" | "$VZDD" of="$T/p.vzz" bs=1M 2>"$T/err" ||
        fail "pipe of $n bytes: $(tail -2 "$T/err")"
    [ -e "$T/p.vzz_off" ] && fail "pipe of $n bytes: side file left behind"
    "$VZDD" if="$T/p.vzz" of="$T/p.back" bs=1M 2>"$T/err" || fail "pipe of $n bytes: read: $(tail -2 "$T/err")"
    head -c $n "$T/src" | cmp -s - "$T/p.back" || fail "pipe of $n bytes: read back differs"
done

# ---- vzz -> vzz: stored blocks unchanged -------------------------------------------------
python3 "$TOOL" make "$T/src" "$T/be.vzz" --order be --block-len 65536 ||
    fail "vzz_tool make"
rm -f "$T/copy.vzz"
"$VZDD" if="$T/be.vzz" of="$T/copy.vzz" bs=1M 2>"$T/err" || fail "vzz -> vzz: $(tail -2 "$T/err")"
python3 "$TOOL" frame "$T/be.vzz" "$T/be.lz4" >/dev/null &&
    python3 "$TOOL" frame "$T/copy.vzz" "$T/copy.lz4" >/dev/null &&
    cmp -s "$T/be.lz4" "$T/copy.lz4" || fail "vzz -> vzz: stored blocks changed"
"$VZDD" if="$T/copy.vzz" of="$T/copy.back" 2>/dev/null && cmp -s "$T/src" "$T/copy.back" ||
    fail "vzz -> vzz: read back differs"
# A status digest needs the data: the copy recompresses, and still reads the same.
rm -f "$T/md5.vzz"
"$VZDD" if="$T/be.vzz" of="$T/md5.vzz" status=md5 >"$T/md5.out" 2>"$T/err" ||
    fail "status=md5: $(tail -2 "$T/err")"
grep -q "$(md5sum <"$T/src" | cut -c1-32)" "$T/md5.out" || fail "status=md5: digest differs"
lz4_check "$T/md5.vzz" "$T/src"

# ---- killed part-way, then conv=resume -----------------------------------------------------
# Random data, so that the image grows as fast as the copy: the copy is killed past
# 280 MiB, after the file_len stored at the 256 MiB boundary. Nothing the size of the
# source is written beside the two files (the read-back is compared through a pipe).
head -c $((384 << 20)) /dev/urandom >"$T/big"
killed=0
for attempt in 1 2 3; do
    rm -f "$T/big.vzz" "$T/big.vzz_off"
    "$VZDD" if="$T/big" of="$T/big.vzz" bs=1M 2>/dev/null &
    pid=$!
    while kill -0 $pid 2>/dev/null; do
        size=$(stat -c %s "$T/big.vzz" 2>/dev/null || echo 0)
        if [ "$size" -gt $((280 << 20)) ]; then
            kill -KILL $pid 2>/dev/null && killed=1
            break
        fi
        sleep 0.005
    done
    wait $pid 2>/dev/null
    [ $killed -eq 1 ] && break
done
if [ $killed -eq 1 ]; then
    "$VZDD" if="$T/big" of="$T/big.vzz" bs=1M conv=resume 2>"$T/err" ||
        fail "resume: $(tail -2 "$T/err")"
    "$VZDD" if="$T/big.vzz" of=/dev/stdout bs=1M 2>"$T/err" | cmp - "$T/big"
    st=("${PIPESTATUS[@]}")
    [ "${st[0]}" -eq 0 ] || fail "resume read: $(tail -2 "$T/err")"
    [ "${st[1]}" -eq 0 ] || fail "resumed image differs"
    lz4_check "$T/big.vzz" "$T/big"
    grep -q "table=[1-9]" "$T/check.info" || fail "resumed image without its offset table"
else
    fail "the copy ended before it could be killed"
fi

[ $fails -eq 0 ] && echo "vzdd vzz end to end: all passed"
exit $((fails != 0))
