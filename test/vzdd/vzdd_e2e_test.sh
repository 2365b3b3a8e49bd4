#!/usr/bin/env bash
# End-to-end checks of the vzdd binary against its peers: GNU dd on the same operands
# (output bytes with cmp, "records in/out" lines), md5sum and sha1sum for status=md5/sha1,
# the quiet statuses, usage exits, SIGINT, SIGPIPE, SIGUSR1 from the start, skip= past the
# end of the input, conv=resume, and clear mode on a file and on a loop device.
# Usage: vzdd_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"
records() { grep -E '^[0-9]+\+[0-9]+ records (in|out)$' "$1"; }

head -c 3145728 /dev/urandom >"$T/in"
head -c 12345 /dev/urandom >>"$T/in"
head -c 4000000 /dev/urandom >"$T/old"

# ---- the copy table against GNU dd ---------------------------------------------------------
while IFS= read -r ops; do
    [ -z "$ops" ] && continue
    cp "$T/old" "$T/ours"
    cp "$T/old" "$T/gnu"
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in" of="$T/ours" $ops 2>"$T/ours.err"
    rc=$?
    # shellcheck disable=SC2086
    dd if="$T/in" of="$T/gnu" $ops 2>"$T/gnu.err"
    [ $rc -eq 0 ] || fail "[$ops] exit $rc: $(tail -3 "$T/ours.err")"
    cmp -s "$T/ours" "$T/gnu" || fail "[$ops] output differs from dd's"
    [ "$(records "$T/ours.err")" = "$(records "$T/gnu.err")" ] ||
        fail "[$ops] records: $(records "$T/ours.err" | tr '\n' ' ') vs dd $(records "$T/gnu.err" | tr '\n' ' ')"
done <<'OPS'
bs=2M
bs=512
ibs=1000 obs=4096
ibs=1M obs=512K
ibs=65536 obs=100000
ibs=4096 obs=512 count=100
bs=1M count=2
count=0
ibs=4096 obs=512 skip=3 seek=2
bs=1M skip=1 seek=1
bs=4096 skip=10000 seek=5000 iflag=skip_bytes oflag=seek_bytes
ibs=1000 obs=512 conv=sync
ibs=3000 obs=4096 conv=sync
bs=4096 seek=5 conv=notrunc
bs=65536 seek=3
bs=512 count=7 skip=11 seek=13 conv=notrunc
bs=1M conv=fsync
OPS

# Standard input to standard output.
"$VZDD" bs=65536 <"$T/in" >"$T/piped" 2>"$T/pipe.err" || fail "stdin to stdout: $(tail -2 "$T/pipe.err")"
cmp -s "$T/in" "$T/piped" || fail "stdin to stdout differs"

# ---- character devices as outputs, GNU dd as the oracle --------------------------------------
# /dev/null and /dev/zero take every byte: exit 0 and dd's records. /dev/full refuses the
# first write: the write error with the system's reason (exit 4, as for every write error),
# never a truncation failure; and no check text of the program ever reaches the user.
for ops in "bs=65536" "bs=1M count=2" "ibs=1000 obs=4096" "bs=4096 seek=3"; do
    for dev in /dev/null /dev/zero /dev/full; do
        [ -w $dev ] || { skip "$dev not writable"; continue; }
        # shellcheck disable=SC2086
        "$VZDD" if="$T/in" of=$dev $ops >"$T/chr.out" 2>"$T/chr.err"
        rc=$?
        # shellcheck disable=SC2086
        dd if="$T/in" of=$dev $ops 2>"$T/chr.gnu"
        grc=$?
        grep -qE 'assert|expr\[' "$T/chr.err" && fail "of=$dev [$ops]: a check text: $(grep -E 'assert|expr' "$T/chr.err" | head -1)"
        if [ $grc -eq 0 ]; then
            [ $rc -eq 0 ] || fail "of=$dev [$ops]: exit $rc where dd ends with 0: $(grep -i error "$T/chr.err" | tail -2)"
            [ "$(records "$T/chr.err")" = "$(records "$T/chr.gnu")" ] ||
                fail "of=$dev [$ops]: records $(records "$T/chr.err" | tr '\n' ' ') vs dd $(records "$T/chr.gnu" | tr '\n' ' ')"
        else
            [ $rc -eq 4 ] || fail "of=$dev [$ops]: exit $rc, not 4 (a write error)"
            grep -q 'No space left on device' "$T/chr.gnu" || fail "of=$dev [$ops]: dd did not fail with ENOSPC"
            grep -qi 'pwrite.*No space left on device\|write.*No space left on device' "$T/chr.err" ||
                fail "of=$dev [$ops]: no write error with its reason: $(grep -i error "$T/chr.err" | tail -2)"
            grep -qi 'truncate' "$T/chr.err" && fail "of=$dev [$ops]: a device was truncated: $(grep -i truncate "$T/chr.err")"
        fi
    done
done

# ---- status digests and quiet statuses -----------------------------------------------------
"$VZDD" if="$T/in" of="$T/out" bs=65536 status=md5 >"$T/md5.out" 2>/dev/null
[ "$(cat "$T/md5.out")" = "MD5: $(md5sum <"$T/in" | cut -c1-32)" ] || fail "status=md5: $(cat "$T/md5.out")"
"$VZDD" if="$T/in" of="$T/out" ibs=4096 obs=10000 status=sha1 >"$T/sha1.out" 2>/dev/null
[ "$(cat "$T/sha1.out")" = "SHA1: $(sha1sum <"$T/in" | cut -c1-40)" ] || fail "status=sha1: $(cat "$T/sha1.out")"
"$VZDD" if="$T/in" of="$T/out" status=none 2>"$T/none.err" >"$T/none.out"
[ -s "$T/none.err" ] && grep -q records "$T/none.err" && fail "status=none printed a summary"
"$VZDD" if="$T/in" of="$T/out" status=noxfer 2>"$T/noxfer.err"
grep -q '^1+1 records out$' "$T/noxfer.err" || fail "status=noxfer lost the summary"
grep -q $'\r' "$T/noxfer.err" && fail "status=noxfer printed a progress line"

# ---- usage exits -------------------------------------------------------------------------------
[ "$("$VZDD" -v)" = "1.7.5.0" ] || fail "-v"
"$VZDD" -v if=x >/dev/null 2>"$T/usage.err"
[ $? -eq 1 ] && grep -q '^usage: vzdd' "$T/usage.err" || fail "-v with an operand: no usage exit"
"$VZDD" nokey=1 2>/dev/null
[ $? -eq 1 ] || fail "unknown key"
"$VZDD" if="$T/in" of="$T/out" conv=notrunc, 2>"$T/word.err"
[ $? -eq 1 ] && grep -q 'error: invalid arg \[\] in \[conv\]' "$T/word.err" || fail "empty comma word"
"$VZDD" if="$T/nothing" of="$T/out" 2>/dev/null
[ $? -eq 1 ] || fail "missing input: exit 1"

# ---- SIGINT and conv=resume ----------------------------------------------------------------------
"$VZDD" if=/dev/zero of=/dev/null bs=65536 2>"$T/int.err" &
pid=$!
sleep 0.5
kill -INT $pid
wait $pid
rc=$?
[ $rc -eq 8 ] || fail "SIGINT: exit $rc"

# SIGPIPE: the reader of the output pipe goes away. The run stops as with SIGINT (status
# 8), with its summary once blocks were written.
"$VZDD" if="$T/in" bs=4096 2>"$T/pipe1.err" | head -c 10 >/dev/null
rc=${PIPESTATUS[0]}
[ $rc -eq 8 ] || fail "SIGPIPE: exit $rc: $(tail -n 2 "$T/pipe1.err")"
"$VZDD" if="$T/in" bs=4096 status=md5 2>"$T/pipe2.err" | head -c 1000000 >/dev/null
rc=${PIPESTATUS[0]}
[ $rc -eq 8 ] || fail "SIGPIPE after 1 MB: exit $rc: $(tail -n 2 "$T/pipe2.err")"
grep -qE '^[0-9]+\+0 records out$' "$T/pipe2.err" || fail "SIGPIPE after 1 MB: no summary"

# skip= at or past the end of the input: status 7, and the line names the input (whose
# size it gives), never the output. (A stream is skipped by reading, as GNU dd does: its
# rows are in dd_conventions_e2e_test.sh.)
IN_SIZE=$(stat -c %s "$T/in")
mkfifo "$T/skip.fifo"
while IFS='|' read -r input ops line; do
    [ "$input" = skip.fifo ] && { timeout 10 sh -c "head -c 1000 '$T/in' >'$T/skip.fifo'" & }
    # shellcheck disable=SC2086
    "$VZDD" if="$T/$input" of="$T/skip.out" $ops 2>"$T/skip.err"
    rc=$?
    [ "$input" = skip.fifo ] && wait
    [ $rc -eq 7 ] || fail "[$input $ops]: exit $rc"
    line=${line//IN_SIZE/$IN_SIZE}
    grep -qF "file [$T/$input] $line" "$T/skip.err" || fail "[$input $ops]: $(grep skip= "$T/skip.err")"
    grep -qF "[$T/skip.out] skip=" "$T/skip.err" && fail "[$input $ops]: the output named"
done <<EOF_SKIP
in|bs=1M skip=100|skip=100 size=IN_SIZE error: offset is larger than file size
in|skip=$IN_SIZE iflag=skip_bytes|skip=IN_SIZE size=IN_SIZE error: no data to copy
EOF_SKIP
rm -f "$T/skip.fifo" "$T/skip.out"

# SIGUSR1 from the start of the program on: a summary request never ends it (138 is the
# signal's default action). The input is a fifo this script holds open, so the run lasts
# until the signals were sent. They start as soon as main catches its first signal: the
# child has become vzdd, exec has cleared the shell's handlers (the loader's time before
# main is not the program's) and a handler is set again (not counting the fault signals
# SEGV, BUS and FPE, which a sanitizer's runtime catches before main). Before exec the
# shell's own handler below takes any stray one. They go on until a summary was printed.
trap ':' USR1
own=$(cat /proc/$$/comm)
caught() {  # caught <pid>: $cgt, the signals the process catches (its status); 1 when gone
    local k v
    cgt=""
    while read -r k v; do
        [ "$k" = SigCgt: ] && { cgt=$v; return 0; }
    done <"/proc/$1/status"
    [ -n "$cgt" ]
}
exe=$(readlink -f "$VZDD")
mkfifo "$T/sig.fifo"
for round in 1 2 3 4 5; do
    exec 3<>"$T/sig.fifo"
    "$VZDD" if=/dev/stdin of="$T/sig.out" <"$T/sig.fifo" 3>&- 2>"$T/sig.err" >/dev/null &
    pid=$!
    comm=$own
    while [ "$comm" = "$own" ] && read -r comm <"/proc/$pid/comm"; do :; done 2>/dev/null
    cleared=0
    for ((poll = 0; poll < 200000; poll++)); do  # a missed clear only means a late start
        # A look may fail while exec replaces the process: only its end ends the wait.
        caught $pid 2>/dev/null || { [ -e /proc/$pid ] && continue; break; }
        own_cgt=$((0x$cgt & ~0x4c0))
        [ $own_cgt -eq 0 ] && cleared=1
        # The loader may be done before a look sees the clear: once vzdd is mapped, exec
        # has cleared the shell's handlers, and the next look shows vzdd's own.
        if [ $cleared -eq 0 ] && grep -qF "$exe" "/proc/$pid/maps" 2>/dev/null; then
            cleared=1
            continue
        fi
        [ $cleared -eq 1 ] && [ $own_cgt -ne 0 ] && break
    done
    sent=0
    while [ ! -s "$T/sig.err" ] && [ $sent -lt 200000 ] && kill -USR1 $pid 2>/dev/null; do
        sent=$((sent + 1))
    done
    printf 'abc' >&3
    exec 3>&-
    wait $pid
    rc=$?
    [ $rc -eq 0 ] || fail "SIGUSR1 from the start (round $round, $sent sent): exit $rc"
    grep -q 'records in' "$T/sig.err" || fail "SIGUSR1 from the start (round $round): no summary"
done
trap - USR1
rm -f "$T/sig.fifo" "$T/sig.out"

# A copy stopped by SIGINT part of the way, then continued with conv=resume.
head -c 268435456 /dev/urandom >"$T/big"
"$VZDD" if="$T/big" of="$T/big.out" bs=512 2>"$T/big.err" &
pid=$!
sleep 0.3
kill -INT $pid
wait $pid
rc=$?
if [ $rc -eq 8 ]; then
    "$VZDD" if="$T/big" of="$T/big.out" bs=512 conv=resume 2>"$T/big2.err" || fail "resume after SIGINT: $(tail -2 "$T/big2.err")"
    cmp -s "$T/big" "$T/big.out" || fail "resume after SIGINT differs"
elif [ $rc -ne 0 ]; then
    fail "SIGINT of a file copy: exit $rc"
fi
rm -f "$T/big" "$T/big.out"

head -c 1000000 "$T/in" >"$T/resumed"
"$VZDD" if="$T/in" of="$T/resumed" bs=65536 conv=resume 2>"$T/resume.err" || fail "resume: $(tail -2 "$T/resume.err")"
cmp -s "$T/in" "$T/resumed" || fail "resume differs"
"$VZDD" if="$T/in" of="$T/resumed" conv=resume 2>/dev/null
[ $? -eq 7 ] || fail "resume of a complete output: not 7"

# ---- clear mode ---------------------------------------------------------------------------------
head -c 1000000 /dev/urandom >"$T/wipe"
"$VZDD" of="$T/wipe" clear_mode=AB bs=65536 2>/dev/null || fail "clear_mode=AB"
[ "$(stat -c %s "$T/wipe")" = 1000000 ] || fail "clear changed the size"
[ "$(tr -d '\253' <"$T/wipe" | wc -c)" = 0 ] || fail "clear_mode=AB left other bytes"
"$VZDD" of="$T/wipe" clear_mode=100 2>/dev/null || fail "clear_mode=100"
[ "$(tr -d '\253' <"$T/wipe" | wc -c)" -gt 900000 ] || fail "random clear left the fill"

if head -c 4194304 /dev/zero >"$T/loop.img" && LOOP=$(losetup -f --show "$T/loop.img" 2>/dev/null); then
    "$VZDD" of="$LOOP" clear_mode=5A bs=1M 2>"$T/loop.err" || fail "clear of $LOOP: $(tail -2 "$T/loop.err")"
    sync
    [ "$(tr -d 'Z' <"$LOOP" | wc -c)" = 0 ] || fail "loop device not cleared"
    # A 3 MiB file onto the 4 MiB device: copied, then reported short (exit 1).
    head -c 3145728 "$T/in" >"$T/in3"
    "$VZDD" if="$T/in3" of="$LOOP" bs=1M 2>"$T/loop2.err"
    rc=$?
    [ $rc -eq 1 ] && grep -q 'need_bytes=1048576 error: Unread completed' "$T/loop2.err" ||
        fail "file onto a larger device: exit $rc"
    cmp -s -n 3145728 "$T/in3" "$LOOP" || fail "loop device copy differs"
else
    echo "note: no loop device here; its checks were skipped"
fi

[ $fails -eq 0 ] && echo "vzdd end-to-end: all checks passed"
exit $((fails > 0))
