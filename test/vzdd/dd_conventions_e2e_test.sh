#!/usr/bin/env bash
# dd's conventions at a file's tail and on streams, GNU dd on the same operands as the
# oracle (output bytes with cmp, "records in/out" lines, exit status):
#   - iflag=direct and oflag=direct over files whose tail is not a whole block (less than a
#     sector, 1000 bytes, several sectors), on the scratch file system when it takes
#     O_DIRECT and, as root, on an ext4 of 4096-byte sectors (where a tail of whole 512-byte
#     sectors is refused by the kernel too);
#   - skip= on a pipe and on a FIFO, in blocks and with iflag=skip_bytes, up to and past
#     the stream's end, and the digest of status=md5 against md5sum of the bytes after it;
#   - an output on a read-only file system (as root, a tmpfs mounted read-only): exit 4,
#     the write error of the exit table, for a plain file and the image writers.
# Usage: dd_conventions_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"
records() { grep -E '^[0-9]+\+[0-9]+ records (in|out)$' "$1"; }
MNT=""
cleanup_mounts() {
    [ -n "$MNT" ] && umount "$MNT" 2>/dev/null
    e2e_cleanup
}
trap cleanup_mounts EXIT

# ---- direct transfers over a partial tail ------------------------------------------------
# direct_rows <dir>: every size and operand row in <dir>, vzdd and GNU dd alike.
direct_rows() {
    local dir=$1 tail ops rc grc
    for tail in 0 100 1000 2560 4000; do
        head -c $((3145728 + tail)) /dev/urandom >"$dir/src"
        for ops in "bs=4k iflag=direct" "bs=1M iflag=direct" "bs=4k oflag=direct" \
            "bs=1M oflag=direct" "bs=1M iflag=direct oflag=direct"; do
            rm -f "$dir/ours" "$dir/gnu"
            # shellcheck disable=SC2086
            "$VZDD" if="$dir/src" of="$dir/ours" $ops 2>"$T/ours.err"
            rc=$?
            # shellcheck disable=SC2086
            dd if="$dir/src" of="$dir/gnu" $ops 2>"$T/gnu.err"
            grc=$?
            local what="[$ops] tail $tail in $dir"
            [ $grc -eq 0 ] || { fail "$what: GNU dd exit $grc: $(tail -1 "$T/gnu.err")"; continue; }
            [ $rc -eq 0 ] || fail "$what: exit $rc: $(grep -i error "$T/ours.err" | tail -1)"
            cmp -s "$dir/ours" "$dir/gnu" || fail "$what: output differs from dd's"
            cmp -s "$dir/ours" "$dir/src" || fail "$what: output differs from the input"
            [ "$(records "$T/ours.err")" = "$(records "$T/gnu.err")" ] ||
                fail "$what: records $(records "$T/ours.err" | tr '\n' ' ') vs dd $(records "$T/gnu.err" | tr '\n' ' ')"
        done
    done
    rm -f "$dir/src" "$dir/ours" "$dir/gnu"
}

if dd if=/dev/zero of="$T/probe" bs=4k count=1 oflag=direct 2>/dev/null &&
    dd if="$T/probe" of=/dev/null bs=4k iflag=direct 2>/dev/null; then
    direct_rows "$T"
else
    skip "the scratch file system ($(df -T "$T" | awk 'NR==2 {print $2}')) refuses O_DIRECT: its direct rows"
fi
if [ "$(id -u)" = 0 ] && truncate -s 64M "$T/fs4k.img" &&
    LOOP=$(losetup -f --show -b 4096 "$T/fs4k.img" 2>/dev/null); then
    if mkfs.ext4 -q -F "$LOOP" 2>/dev/null && mkdir -p "$T/fs4k" && mount "$LOOP" "$T/fs4k" 2>/dev/null; then
        MNT="$T/fs4k"
        direct_rows "$T/fs4k"
        umount "$T/fs4k" && MNT=""
    else
        skip "no ext4 on a loop device of 4096-byte sectors: its direct rows"
    fi
else
    skip "not root or no loop device: the direct rows on 4096-byte sectors"
fi

# ---- skip= on a pipe and on a FIFO -------------------------------------------------------
# Rows: operands|how the input comes (pipe or fifo). The output starts as an older file,
# which both cut as dd does. GNU dd skips a stream by read calls, each of which may come
# back short, unless iflag=fullblock; vzdd gathers whole blocks, so GNU dd is run with it.
head -c 100000 /dev/urandom >"$T/s.in"
mkfifo "$T/s.fifo"
head -c 5000 /dev/urandom >"$T/s.old"
while IFS='|' read -r ops how; do
    [ -z "$ops" ] && continue
    what="[$ops] over a $how"
    case "$ops" in
    *iflag=*) gops=${ops/iflag=/iflag=fullblock,} ;;
    *) gops="$ops iflag=fullblock" ;;
    esac
    cp "$T/s.old" "$T/ours"
    cp "$T/s.old" "$T/gnu"
    if [ "$how" = pipe ]; then
        # shellcheck disable=SC2086
        cat "$T/s.in" | "$VZDD" of="$T/ours" $ops status=md5 2>"$T/ours.err" >"$T/ours.out"
        rc=${PIPESTATUS[1]}
        # shellcheck disable=SC2086
        cat "$T/s.in" | dd of="$T/gnu" $gops 2>"$T/gnu.err"
        grc=${PIPESTATUS[1]}
        name="'/dev/stdin'"
        gname="'standard input'"
    else
        timeout 20 sh -c "cat '$T/s.in' >'$T/s.fifo'" &
        # shellcheck disable=SC2086
        "$VZDD" if="$T/s.fifo" of="$T/ours" $ops status=md5 2>"$T/ours.err" >"$T/ours.out"
        rc=$?
        wait
        timeout 20 sh -c "cat '$T/s.in' >'$T/s.fifo'" &
        # shellcheck disable=SC2086
        dd if="$T/s.fifo" of="$T/gnu" $gops 2>"$T/gnu.err"
        grc=$?
        wait
        name="'$T/s.fifo'"
        gname="$T/s.fifo"
    fi
    [ $rc -eq $grc ] || fail "$what: exit $rc, dd $grc: $(grep -i error "$T/ours.err" | tail -1)"
    cmp -s "$T/ours" "$T/gnu" || fail "$what: output differs from dd's"
    [ "$(records "$T/ours.err")" = "$(records "$T/gnu.err")" ] ||
        fail "$what: records $(records "$T/ours.err" | tr '\n' ' ') vs dd $(records "$T/gnu.err" | tr '\n' ' ')"
    if grep -q "cannot skip to specified offset" "$T/gnu.err"; then
        grep -qF "$gname: cannot skip to specified offset" "$T/gnu.err" || fail "$what: dd names $(cat "$T/gnu.err")"
        grep -qxF "$name: cannot skip to specified offset" "$T/ours.err" ||
            fail "$what: no \"$name: cannot skip to specified offset\": $(grep -iE 'skip|error' "$T/ours.err")"
    else
        grep -q "cannot skip" "$T/ours.err" && fail "$what: a skip refused that dd made"
    fi
    want=$(md5sum <"$T/gnu" | cut -d' ' -f1)
    grep -qx "MD5: $want" "$T/ours.out" || fail "$what: $(grep MD5 "$T/ours.out"), md5sum $want"
done <<'ROWS'
bs=4k skip=3|pipe
bs=4k skip=3|fifo
bs=1000 skip=7 count=20|pipe
ibs=512 obs=4096 skip=100|fifo
bs=512 skip=12345 iflag=skip_bytes|pipe
bs=4k skip=12345 iflag=skip_bytes|fifo
bs=4k skip=24|pipe
bs=4k skip=100000 iflag=skip_bytes|pipe
bs=4k skip=25|pipe
bs=4k skip=25|fifo
bs=512 skip=100001 iflag=skip_bytes|fifo
bs=1M skip=1|pipe
ROWS
rm -f "$T/s.fifo"

# ---- an output on a read-only file system ---------------------------------------------------
# Rows: the output's name|further operands. The sync's output exists (sync never creates
# one): the file system holds it from before it was made read-only.
if [ "$(id -u)" = 0 ] && mkdir -p "$T/ro" && mount -t tmpfs -o size=1m tmpfs "$T/ro" 2>/dev/null; then
    MNT="$T/ro"
    head -c 1000 /dev/urandom >"$T/ro/old"
    if mount -o remount,ro "$T/ro" 2>/dev/null; then
        while IFS='|' read -r out ops; do
            # shellcheck disable=SC2086
            "$VZDD" if="$T/s.in" of="$T/ro/$out" bs=4k $ops 2>"$T/ro.err"
            rc=$?
            [ $rc -eq 4 ] || fail "of=$out $ops on a read-only file system: exit $rc, not 4: $(grep -i error "$T/ro.err" | tail -1)"
            grep -q "Read-only file system" "$T/ro.err" || fail "of=$out $ops: no reason: $(grep -i error "$T/ro.err" | tail -1)"
        done <<'ROWS'
x.raw|
old|
old|conv=notrunc
old|bs=64k sync_mode=auto
x.vzz|
x.E01|
x.vmdk|
ROWS
    else
        skip "no read-only remount here: the read-only file system rows"
    fi
    umount "$T/ro" && MNT=""
else
    skip "not root or no tmpfs mount here: the read-only file system rows"
fi

[ $fails -eq 0 ] && echo "dd conventions: all checks passed"
exit $((fails > 0))
