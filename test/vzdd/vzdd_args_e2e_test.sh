#!/usr/bin/env bash
# The operands through the vzdd binary: a key that is not an operand (some of them named
# by the usage text) is the usage exit with the usage text; a word that is not in the
# key's list is the "invalid arg" line; both end with status 1 before the output is made.
# Every word of the lists is taken. Usage: vzdd_args_e2e_test.sh <path of vzdd>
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

for key in nokey=1 retry=3 proxy_name=x BS=1k "bs =1k" iflags=direct =1; do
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
EOF_WORDS

# Every word is taken: the copy runs (the words that change what a copy does are left to
# the tests of those features; swab makes it GNU dd's conv=swab copy).
"$VZDD" if="$T/in" of="$T/out" bs=4096 conv=notrunc,noerror,sync,fsync,swab,off_blocks,cal_one_task,cal_force_local \
    iflag=skip_bytes,direct,file,vss oflag=seek_bytes,file status=none,noxfer,md5,sha1 2>"$T/all.err"
st=$?
[ $st -eq 0 ] || { fail "all words: status $st"; cat "$T/all.err"; }
dd if="$T/in" of="$T/swabbed" bs=4096 conv=swab 2>/dev/null
cmp -s "$T/swabbed" "$T/out" || fail "all words: the copy differs from dd conv=swab"

[ $fails -eq 0 ] && echo "vzdd args e2e: all passed"
exit $((fails > 0))
