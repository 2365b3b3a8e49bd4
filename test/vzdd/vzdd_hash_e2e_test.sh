#!/usr/bin/env bash
# End-to-end checks of vzdd's hash and byte-count modes against independent tools:
# md5sum, sha1sum, sha256sum, sha512sum, openssl's SM3 and xxhsum -H2 for the plain
# digests; pdigest.py (python3) for the per-block digests and the byte distribution.
# Sources: files, /dev/stdin from a pipe (also ones that deliver their data in slow or
# odd-sized pieces), a FIFO and, as root, a loop device. Usage: vzdd_hash_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
HERE=$(cd "$(dirname "$0")" && pwd)
PD="python3 $HERE/pdigest.py"
. "$(dirname "$0")/../e2e_lib.sh"

# 3 MiB + 12345 bytes: no block size of the table divides it.
head -c 3145728 /dev/urandom >"$T/in"
head -c 12345 /dev/urandom >>"$T/in"
: >"$T/empty"

# The expected line of one plain mode for a file.
expect() {
    local f=$2
    case $1 in
    md5) echo "MD5: $(md5sum <"$f" | cut -d' ' -f1)" ;;
    sha1) echo "SHA1: $(sha1sum <"$f" | cut -d' ' -f1)" ;;
    sha256)
        local h
        h=$(sha256sum <"$f" | cut -d' ' -f1)
        echo "SHA256: $h"
        echo "https://www.virustotal.com/gui/file/$h/detection"
        ;;
    sha512) echo "SHA512: $(sha512sum <"$f" | cut -d' ' -f1)" ;;
    sm3) echo "SM3: $(openssl dgst -sm3 <"$f" | sed 's/^.*= //')" ;;
    xxh3) echo "XXH3: $(xxhsum -H2 <"$f" | cut -d' ' -f1)" ;;
    esac
}

# Expected output of a mode list in the printed order (MD5 PMD5 XXH3 PXXH3 SHA1 PSHA1
# SHA256 PSHA256 SM3 PSM3 SHA512 PSHA512, then the link line of SHA-256), P digests over
# blocks of bs bytes.
expect_all() {
    local list=$1 f=$2 bs=$3 m
    for m in md5 pmd5 xxh3 pxxh3 sha1 psha1 sha256 psha256 sm3 psm3 sha512 psha512; do
        case ",$list," in *",$m,"*) ;; *) continue ;; esac
        case $m in
        p*) $PD p "$f" "$bs" "$m" ;;
        *) expect "$m" "$f" | head -1 ;;
        esac
    done
    case ",$list," in *,sha256,*) expect sha256 "$f" | tail -1 ;; esac
}

# ---- every mode and combination on a file, in blocks of several sizes ------------------------
while IFS='|' read -r list ops; do
    [ -z "$list" ] && continue
    bs=$(echo "$ops" | sed -n 's/.*bs=\([0-9]*\).*/\1/p')
    bs=${bs:-2097152}
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in" hash_mode="$list" $ops >"$T/out" 2>"$T/err"
    rc=$?
    [ $rc -eq 0 ] || fail "[$list $ops] exit $rc: $(tail -3 "$T/err")"
    expect_all "$list" "$T/in" "$bs" >"$T/want"
    cmp -s "$T/out" "$T/want" || fail "[$list $ops] digests: $(diff "$T/out" "$T/want" | tr '\n' ' ')"
    grep -q "^hash_mode=\[" "$T/err" || fail "[$list $ops] no plan line"
    grep -Eq "^3158073 bytes \(3\.0M\) hash, \[" "$T/err" || fail "[$list $ops] closing line: $(tail -1 "$T/err")"
done <<'TABLE'
md5|
sha1|bs=512 bs_count=1
sha256|bs=4096 bs_count=3
sha512|bs=1048576 bs_count=1
sm3|bs=65536
xxh3|bs=1000 bs_count=7
md5,sha256|bs=65536 bs_count=5
sha1,pmd5|bs=65536
md5,sha1,sha256|bs=131072 bs_count=2
pmd5,psha1,psha256,psha512,psm3,pxxh3|bs=65536 bs_count=3
pmd5,psha256|bs=65536 conv=cal_one_task
md5,sha1,pmd5|bs=4096 bs_count=100 conv=cal_one_task
md5,sha256,psha256|bs=1048576 conv=cal_force_local
md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3|bs=65536 bs_count=2
md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3|bs=1048576 bs_count=1
TABLE

# The printed order, not the asked one: PMD5 before SHA1, the link line after SHA256.
"$VZDD" if="$T/in" hash_mode=sha1,pmd5 >"$T/out" 2>/dev/null
[ "$(cut -d: -f1 "$T/out" | tr '\n' ' ')" = "PMD5 SHA1 " ] || fail "order of sha1,pmd5: $(cat "$T/out")"
"$VZDD" if="$T/in" hash_mode=sha256,md5 >"$T/out" 2>/dev/null
[ "$(sed 's/:.*//; s/^https.*/link/' "$T/out" | tr '\n' ' ')" = "MD5 SHA256 link " ] ||
    fail "order of sha256,md5: $(cat "$T/out")"

# ---- count=, skip= and the empty file -----------------------------------------------------------
"$VZDD" if="$T/in" hash_mode=md5 bs=4096 bs_count=4 count=3 >"$T/out" 2>"$T/err"
[ "$(cat "$T/out")" = "MD5: $(head -c 49152 "$T/in" | md5sum | cut -d' ' -f1)" ] ||
    fail "count=3 of 16 KiB steps: $(cat "$T/out")"
"$VZDD" if="$T/in" hash_mode=sha1 bs=4096 bs_count=2 skip=5 >"$T/out" 2>"$T/err"
[ "$(cat "$T/out")" = "SHA1: $(tail -c +40961 "$T/in" | sha1sum | cut -d' ' -f1)" ] ||
    fail "skip=5 of 8 KiB steps: $(cat "$T/out")"
"$VZDD" if="$T/empty" hash_mode=md5,sha256 >"$T/out" 2>"$T/err"
rc=$?
[ $rc -eq 0 ] && [ "$(head -1 "$T/out")" = "$(expect md5 "$T/empty")" ] ||
    fail "empty file: exit $rc $(cat "$T/out") $(tail -2 "$T/err")"

# ---- standard input from a pipe ----------------------------------------------------------------------
for ops in "bs=65536" "bs=512 bs_count=3" "" "bs=1000 bs_count=1 conv=cal_one_task"; do
    # shellcheck disable=SC2086
    cat "$T/in" | "$VZDD" hash_mode=md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha256 $ops >"$T/out" 2>"$T/err"
    rc=$?
    bs=$(echo "$ops" | sed -n 's/.*bs=\([0-9]*\).*/\1/p')
    expect_all md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha256 "$T/in" "${bs:-2097152}" >"$T/want"
    [ $rc -eq 0 ] || fail "pipe [$ops] exit $rc: $(tail -3 "$T/err")"
    cmp -s "$T/out" "$T/want" || fail "pipe [$ops] digests differ: $(diff "$T/out" "$T/want" | tr '\n' ' ')"
    grep -Eq "^3158073 bytes .* hash, " "$T/err" || fail "pipe [$ops] byte count: $(tail -1 "$T/err")"
done
# A pipe that delivers its data in small pieces with pauses: a short read is not the end.
python3 -c '
import sys, time
d = open(sys.argv[1], "rb").read()
for at in range(0, len(d), 70000):
    sys.stdout.buffer.write(d[at:at + 70000]); sys.stdout.buffer.flush(); time.sleep(0.01)
' "$T/in" | "$VZDD" hash_mode=md5,pxxh3 bs=1M >"$T/out" 2>"$T/err"
expect_all md5,pxxh3 "$T/in" 1048576 >"$T/want"
cmp -s "$T/out" "$T/want" || fail "slow pipe: $(cat "$T/out") $(tail -2 "$T/err")"
# Pipes and FIFOs that deliver the data in pieces of odd sizes (a network pipe): a read
# for the end of one block brings bytes of the next, which a stream cannot give again.
mkfifo "$T/fifo"
while IFS='|' read -r piece src ops; do
    [ -z "$piece" ] && continue
    if [ "$src" = fifo ]; then
        # The writer holds the FIFO open before vzdd opens it: vzdd's open does not wait
        # for a writer, and a read before one came would see the end of the data.
        exec 4<>"$T/fifo"
        pieces "$piece" "$T/in" >&4 &
        writer=$!
        exec 4>&-
        # shellcheck disable=SC2086
        "$VZDD" if="$T/fifo" $ops >"$T/out" 2>"$T/err"
        rc=$?
        wait $writer
    else
        # shellcheck disable=SC2086
        pieces "$piece" "$T/in" | "$VZDD" $ops >"$T/out" 2>"$T/err"
        rc=$?
    fi
    [ $rc -eq 0 ] || fail "pieces of $piece, $src [$ops] exit $rc: $(tail -2 "$T/err")"
    case $ops in
    bcount_mode=*)
        $PD report "$T/err" >"$T/counts.got"
        $PD count "$T/in" | cmp -s - "$T/counts.got" || fail "pieces of $piece, $src [$ops] counts differ"
        ;;
    *)
        list=$(echo "$ops" | sed -n 's/.*hash_mode=\([^ ]*\).*/\1/p')
        expect_all "$list" "$T/in" 2097152 >"$T/want"
        cmp -s "$T/out" "$T/want" ||
            fail "pieces of $piece, $src [$ops]: $(diff "$T/out" "$T/want" | tr '\n' ' ')"
        ;;
    esac
    grep -Eq "^3158073 bytes " "$T/err" || fail "pieces of $piece, $src [$ops] byte count: $(tail -1 "$T/err")"
done <<'TABLE'
1|pipe|hash_mode=md5
1448|pipe|hash_mode=md5
1448|fifo|hash_mode=md5
1448|pipe|hash_mode=md5 conv=cal_one_task
4095|fifo|hash_mode=md5,sha256 conv=cal_one_task
65537|pipe|hash_mode=md5,pmd5
1448|pipe|bcount_mode=u8
65537|fifo|bcount_mode=u8 conv=cal_one_task
TABLE
# An empty pipe: the digests of no data.
: | "$VZDD" hash_mode=sha1 >"$T/out" 2>"$T/err"
rc=$?
[ $rc -eq 0 ] && [ "$(cat "$T/out")" = "$(expect sha1 "$T/empty")" ] ||
    fail "empty pipe: exit $rc $(cat "$T/out") $(tail -2 "$T/err")"
# Redirected output holds plain lines, no colour escapes.
grep -q $'\033' "$T/out" && fail "colour codes in redirected digest lines"

# ---- byte distribution --------------------------------------------------------------------------------
$PD count "$T/in" >"$T/counts.want"
for ops in "" "bs=4096 bs_count=3" "bs=1M conv=cal_one_task" "bs=512"; do
    # shellcheck disable=SC2086
    "$VZDD" if="$T/in" bcount_mode=u8 $ops >"$T/out" 2>"$T/err"
    rc=$?
    [ $rc -eq 0 ] || fail "bcount [$ops] exit $rc: $(tail -3 "$T/err")"
    [ "$(grep -c '^Hex' "$T/err")" = 1 ] || fail "bcount [$ops] report count"
    $PD report "$T/err" >"$T/counts.got"
    cmp -s "$T/counts.got" "$T/counts.want" || fail "bcount [$ops] distribution differs"
    [ -s "$T/out" ] && fail "bcount [$ops] wrote to standard output"
done
cat "$T/in" | "$VZDD" bcount_mode=u8 bs=65536 2>"$T/err" >/dev/null
$PD report "$T/err" >"$T/counts.got"
cmp -s "$T/counts.got" "$T/counts.want" || fail "bcount from a pipe differs"

# ---- failures and stops ----------------------------------------------------------------------------------
"$VZDD" if="$T/missing" hash_mode=md5 >"$T/out" 2>"$T/err"
rc=$?
[ $rc -eq 1 ] && [ ! -s "$T/out" ] || fail "missing input: exit $rc"
"$VZDD" if=/dev/zero hash_mode=md5,sha256 bs=1M bs_count=1 >"$T/out" 2>"$T/err" &
pid=$!
sleep 1
kill -INT $pid
wait $pid
rc=$?
[ $rc -eq 8 ] || fail "SIGINT: exit $rc"
[ -s "$T/out" ] && fail "SIGINT: digest lines printed: $(cat "$T/out")"
grep -Eq '^[0-9]+ bytes \(.*\) hash, ' "$T/err" || fail "SIGINT: no closing line: $(tail -2 "$T/err")"

# ---- a loop device (root only) ------------------------------------------------------------------------------
if [ "$(id -u)" -eq 0 ] && command -v losetup >/dev/null; then
    head -c 4194304 /dev/urandom >"$T/disk"
    if LOOP=$(losetup -f --show "$T/disk" 2>/dev/null); then
        "$VZDD" if="$LOOP" hash_mode=md5,sha256,psha1 bs=65536 bs_count=3 >"$T/out" 2>"$T/err"
        expect_all md5,sha256,psha1 "$T/disk" 65536 >"$T/want"
        cmp -s "$T/out" "$T/want" || fail "loop device: $(diff "$T/out" "$T/want" | tr '\n' ' ') $(tail -2 "$T/err")"
        "$VZDD" if="$LOOP" bcount_mode=u8 bs=65536 2>"$T/err" >/dev/null
        $PD report "$T/err" >"$T/counts.got"
        $PD count "$T/disk" >"$T/counts.want"
        cmp -s "$T/counts.got" "$T/counts.want" || fail "loop device: distribution differs"
    fi
fi

[ $fails -eq 0 ] && echo "all hash checks passed"
exit $((fails > 0))
