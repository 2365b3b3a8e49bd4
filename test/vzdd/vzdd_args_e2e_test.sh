#!/usr/bin/env bash
# The operands through the vzdd binary: a key that is not an operand (some of them named
# by the usage text), a value the key does not take (a size GNU dd would read otherwise, a
# negative retry count, a mode word not the key's) is the usage exit with the usage text;
# a word that is not in the key's list, or an on/off key's value other than 1 or 0, is the
# "invalid arg" line; operands that contradict each other are the usage text and the
# reason; all end with status 1 before the output is made. Every word of the lists is taken, and every size suffix reads as GNU dd reads it.
# Usage: vzdd_args_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"

head -c 8192 /dev/urandom >"$T/in"
"$VZDD" foo 2>"$T/usage.txt"
[ $? -eq 1 ] || fail "an argument without '=': status 1"
head -n 1 "$T/usage.txt" | grep -qx 'vzdd v1.7.5.0 (2024-5-13) \[big\] - convert and copy a file \[staic\]' ||
    fail "usage text: first line"
grep -qx $'\tconv=CONVS  \\[notrunc,noerror,sync,fsync,swab,resume,\\]' "$T/usage.txt" ||
    fail "usage text: the conv list"
grep -qx 'iflag=\[skip_bytes|direct|file\] oflag=\[seek_bytes|direct|file\]' "$T/usage.txt" ||
    fail "usage text: the flag lists"

for key in nokey=1 retry=3 proxy_name=x BS=1k "bs =1k" iflags=direct =1 \
    bs=1kk bs=1e3 bs=1.5M bs=1xk bs=2x3 count=1m skip=1kb seek=1B ibs=1KiB \
    sync_mode=xyz sync_mode= bcount_mode=1 bad_retry_count=-1 retry_open=-1 \
    retry_delay_seconds=-1 retry_timeout_minutes=-1 bad_skip_sectors=-1; do
    rm -f "$T/out"
    "$VZDD" if="$T/in" of="$T/out" "$key" 2>"$T/key.err"
    st=$?
    [ $st -eq 1 ] || fail "$key: status $st, not 1"
    cmp -s "$T/key.err" "$T/usage.txt" || fail "$key: not the usage text"
    [ -e "$T/out" ] && fail "$key: the output was made"
done

# operand | the word and key of the message
while IFS='|' read -r op word key; do
    rm -f "$T/out"
    "$VZDD" if="$T/in" of="$T/out" "$op" 2>"$T/word.err"
    st=$?
    [ $st -eq 1 ] || fail "$op: status $st, not 1"
    grep -qF "error: invalid arg [$word] in [$key]" "$T/word.err" || fail "$op: no invalid arg line"
    [ -e "$T/out" ] && fail "$op: the output was made"
done <<'EOF_WORDS'
conv=nosuch|nosuch|conv
conv=notrunc,NOERROR|NOERROR|conv
iflag=seek_bytes|seek_bytes|iflag
oflag=skip_bytes|skip_bytes|oflag
oflag=direct,vss|vss|oflag
status=sha256|sha256|status
status=md5,,sha1||status
disable_os_hibernate=2|2|disable_os_hibernate
disable_os_hibernate=-1|-1|disable_os_hibernate
disable_pack_transport=255|255|disable_pack_transport
EOF_WORDS

# Operands that contradict each other: the usage text, then the reason; no output.
# operands | the reason line
while IFS='|' read -r ops reason; do
    rm -f "$T/out"
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in" of="$T/out" $ops 2>"$T/conflict.err"
    st=$?
    [ $st -eq 1 ] || fail "$ops: status $st, not 1"
    head -n "$(wc -l <"$T/usage.txt")" "$T/conflict.err" | cmp -s - "$T/usage.txt" ||
        fail "$ops: not the usage text"
    tail -n 1 "$T/conflict.err" | grep -qF "error: $reason" || fail "$ops: no reason: $(tail -n 1 "$T/conflict.err")"
    [ -e "$T/out" ] && fail "$ops: the output was made"
done <<'EOF_CONFLICTS'
diff_mode=byte sync_mode=auto|[diff_mode] and [sync_mode] are two modes; a run has one
sync_mode=auto diff_mode=bin|[sync_mode] and [diff_mode] are two modes; a run has one
diff_mode=bs hash_mode=md5|[diff_mode] and [hash_mode] are two modes; a run has one
hash_mode=md5 bcount_mode=u8|[hash_mode] and [bcount_mode] are two modes; a run has one
clear_mode=0 diff_mode=byte|[clear_mode] and [diff_mode] are two modes; a run has one
status=none,md5|[status=none] would drop what [status=md5] prints; status=noxfer drops the progress lines and keeps it
status=sha1 status=none|[status=none] would drop what [status=sha1] prints
status=none hash_mode=sha256|[status=none] would drop what [hash_mode] prints
EOF_CONFLICTS

# Every size suffix is read as GNU dd reads it: the output is cut at seek= bytes.
for size in 7 1c 3w 1b 1k 1K 1kB 1KB 1kD 1KD 1M 1MB 1MD 1G 1GB 1GD 1T 1TB 010k; do
    rm -f "$T/sparse" "$T/sparse.dd"
    "$VZDD" if=/dev/null of="$T/sparse" bs=1 seek="$size" count=0 2>"$T/size.err" ||
        fail "seek=$size: status $?: $(tail -n 1 "$T/size.err")"
    dd if=/dev/null of="$T/sparse.dd" bs=1 seek="$size" count=0 status=none
    [ "$(stat -c %s "$T/sparse" 2>/dev/null)" = "$(stat -c %s "$T/sparse.dd")" ] ||
        fail "seek=$size: $(stat -c %s "$T/sparse" 2>/dev/null) bytes, dd $(stat -c %s "$T/sparse.dd")"
done
rm -f "$T/sparse" "$T/sparse.dd"

# Every word is taken: the copy runs (the words that change what a copy does are left to
# the tests of those features; swab makes it GNU dd's conv=swab copy). status=none goes
# without the digests it would hide.
dd if="$T/in" of="$T/swabbed" bs=4096 conv=swab 2>/dev/null
for status in noxfer,md5,sha1 none,noxfer; do
    rm -f "$T/out"
    "$VZDD" if="$T/in" of="$T/out" bs=4096 conv=notrunc,noerror,sync,fsync,swab,off_blocks,cal_one_task,cal_force_local \
        iflag=skip_bytes,direct,file,vss oflag=seek_bytes,file status=$status 2>"$T/all.err" >"$T/all.out"
    st=$?
    [ $st -eq 0 ] || { fail "all words, status=$status: status $st"; cat "$T/all.err"; }
    cmp -s "$T/swabbed" "$T/out" || fail "all words, status=$status: the copy differs from dd conv=swab"
    case $status in
    *md5*) grep -qx "MD5: $(md5sum <"$T/swabbed" | cut -c1-32)" "$T/all.out" || fail "status=$status: no MD5 line" ;;
    *) [ -s "$T/all.out" ] && fail "status=$status: printed $(head -c 80 "$T/all.out")" ;;
    esac
done

[ $fails -eq 0 ] && echo "vzdd args e2e: all passed"
exit $((fails > 0))
