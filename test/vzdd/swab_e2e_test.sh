#!/usr/bin/env bash
# conv=swab through the vzdd binary, with GNU dd as the oracle: every pair of bytes swapped,
# pairs counted from the start of the data and across block boundaries, an odd last byte
# kept. Rows: files and pipes that deliver odd-sized pieces, even and odd block sizes,
# ibs != obs, conv=sync; each checks the output bytes, the "records" lines for files, and
# status=md5/sha1 against the digest of the output written. Then conv=resume from an output
# that ends inside a pair, and a device cipher on the output (swab before the cipher).
# Usage: swab_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"
records() { grep -E '^[0-9]+\+[0-9]+ records (in|out)$' "$1"; }

# The smallest case, as the option's own description gives it.
printf 'ABCDEFGH' >"$T/abc"
"$VZDD" if="$T/abc" of="$T/abc.out" conv=swab 2>"$T/err" || fail "ABCDEFGH: $(tail -2 "$T/err")"
[ "$(cat "$T/abc.out")" = BADCFEHG ] || fail "ABCDEFGH gave $(cat "$T/abc.out")"

# An odd length: the last byte has no partner.
head -c 300001 /dev/urandom >"$T/in"
head -c 11 /dev/urandom >"$T/small"

# <source>|<input>|<operands>: source file (if=) or pipe<N> (standard input written in pieces
# of N bytes). GNU dd reads a pipe with iflag=fullblock, as vzdd reads whole blocks.
while IFS='|' read -r src in ops; do
    [ -z "$src" ] && continue
    label="$src $in [$ops]"
    digest=md5
    case $ops in *sha1*) digest=sha1 ;; esac
    ops=${ops/ status=sha1/}
    if [ "$src" = file ]; then
        # shellcheck disable=SC2086
        "$VZDD" if="$T/$in" of="$T/ours" conv=swab $ops status=$digest >"$T/sum" 2>"$T/ours.err"
        rc=$?
        # shellcheck disable=SC2086
        dd if="$T/$in" of="$T/gnu" conv=swab $ops 2>"$T/gnu.err"
        [ "$(records "$T/ours.err")" = "$(records "$T/gnu.err")" ] ||
            fail "$label records: $(records "$T/ours.err" | tr '\n' ' ') vs dd $(records "$T/gnu.err" | tr '\n' ' ')"
    else
        # shellcheck disable=SC2086
        pieces "${src#pipe}" "$T/$in" | "$VZDD" of="$T/ours" conv=swab $ops status=$digest >"$T/sum" 2>"$T/ours.err"
        rc=$?
        # shellcheck disable=SC2086
        pieces "${src#pipe}" "$T/$in" | dd of="$T/gnu" conv=swab iflag=fullblock $ops 2>"$T/gnu.err"
    fi
    [ $rc -eq 0 ] || fail "$label exit $rc: $(tail -2 "$T/ours.err")"
    cmp -s "$T/ours" "$T/gnu" || fail "$label output differs from dd's: $(cmp "$T/ours" "$T/gnu" 2>&1)"
    want="${digest^^}: $(${digest}sum <"$T/gnu" | cut -d' ' -f1)"
    [ "$(cat "$T/sum")" = "$want" ] || fail "$label status=$digest: $(cat "$T/sum") (output: $want)"
done <<'TABLE'
file|small|bs=1
file|small|bs=2
file|small|bs=3
file|small|ibs=3 obs=5
file|small|bs=3 conv=sync
file|small|ibs=5 obs=2 conv=sync status=sha1
file|in|bs=4096
file|in|bs=4097
file|in|bs=65536
file|in|bs=65537 conv=sync
file|in|bs=2M status=sha1
file|in|ibs=1000 obs=4097
file|in|ibs=4097 obs=512 conv=sync
pipe1|small|bs=3
pipe1447|in|bs=4096
pipe1447|in|bs=65537
pipe1447|in|ibs=1000 obs=777 status=sha1
pipe4095|in|bs=4097 conv=sync
pipe65537|in|ibs=65536 obs=4096 conv=sync
TABLE

# conv=resume from an output that ends inside a pair (an odd length): the pair is done
# again, and the digest covers the whole output, the part copied before read again.
for ops in "bs=4097" "bs=4096" "ibs=1000 obs=777"; do
    # shellcheck disable=SC2086
    dd if="$T/in" of="$T/gnu" conv=swab $ops 2>/dev/null
    head -c 123457 "$T/gnu" >"$T/ours"
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in" of="$T/ours" conv=swab,resume $ops status=md5 >"$T/sum" 2>"$T/ours.err" ||
        fail "resume [$ops]: $(tail -2 "$T/ours.err")"
    cmp -s "$T/ours" "$T/gnu" || fail "resume [$ops] differs: $(cmp "$T/ours" "$T/gnu" 2>&1)"
    [ "$(cat "$T/sum")" = "MD5: $(md5sum <"$T/gnu" | cut -d' ' -f1)" ] || fail "resume [$ops] status=md5: $(cat "$T/sum")"
done

# A device cipher on the output enciphers the swapped bytes: read back with the key, the
# output is GNU dd's; the status digest is of the data handed to the device.
KEY=$(printf 'swab-test-key-0123456789abcdefgh' | od -An -tx1 | tr -d ' \n')
head -c 262144 "$T/in" >"$T/in512"
dd if="$T/in512" of="$T/gnu" conv=swab bs=64k 2>/dev/null
"$VZDD" if="$T/in512" of="$T/dev?alg=aes&key=$KEY" conv=swab bs=64k status=md5 >"$T/sum" 2>"$T/ours.err" ||
    fail "device cipher: $(tail -2 "$T/ours.err")"
cmp -s "$T/dev" "$T/gnu" && fail "device cipher: the output is not enciphered"
"$VZDD" if="$T/dev?alg=aes&key=$KEY" of="$T/back" bs=64k 2>/dev/null || fail "device cipher: read back"
cmp -s "$T/back" "$T/gnu" || fail "device cipher: deciphered output differs from dd's"
[ "$(cat "$T/sum")" = "MD5: $(md5sum <"$T/gnu" | cut -d' ' -f1)" ] || fail "device cipher: status=md5 $(cat "$T/sum")"

[ $fails -eq 0 ] && echo "swab: all checks passed"
exit $((fails > 0))
