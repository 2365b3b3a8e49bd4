#!/usr/bin/env bash
# End-to-end promises of the ciphers through the vzdd binary, checked with cmp and md5sum:
#   - refusals (no VZ_CRYPT_KEY, ibs/skip/seek off 512-byte units): exit 1, a message,
#     nothing created and nothing written;
#   - round trips with the data cipher of the run and with a device cipher on the input
#     or the output, from a file, a pipe and a vzz image into a file and a vzz image:
#     the output read without the key is never the plaintext, decrypted with the key it is;
#   - the ciphertext does not depend on the block sizes (ibs, obs) nor on a resume;
#   - no compressed transport between images (vzz, and vzp:// of the test server when
#     given) while a cipher is active;
#   - how the keys are read: key= is hex, VZ_CRYPT_KEY is the text as it stands;
#   - what status=md5 digests with each cipher;
#   - warnings at the default console level, once, without the key.
# Usage: cipher_e2e_test.sh <path of vzdd> [<path of vzsd_test_srv>]
#        cipher_e2e_test.sh <path of vzdd> --pipe   (a pipe delivering odd pieces)
set -u
VZDD=$1
SRV=${2:-}
. "$(dirname "$0")/../e2e_lib.sh"
unset VZ_CRYPT_NAME VZ_CRYPT_KEY VZ_CRYPT_ENC VZ_SH_DBG
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy

# The run key is 32 text bytes; DKEY is the same 32 bytes in hex, so both ciphers use one key.
KEY=Run-key-0123456789abcdefghijklmn
DKEY=$(printf '%s' "$KEY" | od -An -tx1 | tr -d ' \n')
[ ${#KEY} -eq 32 ] && [ ${#DKEY} -eq 64 ] || { echo "bad test keys"; exit 1; }

run_enc() { VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY "$VZDD" "$@"; }
run_dec() { VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY VZ_CRYPT_ENC=0 "$VZDD" "$@"; }
# raw <name> <file>: the bytes of a file or vzz image as stored, read without any key.
raw() { "$VZDD" if="$1" of="$2" >/dev/null 2>&1; }
secret_free() {  # secret_free <label> <files>...: no key text in what the runs printed
    local label=$1
    shift
    grep -q -e "$KEY" -e "$DKEY" -e "${KEY:0:16}" "$@" && fail "$label: a key was printed"
}

# 1 MiB and a tail of 4321 bytes (4321 = 8 units + 225, 225 = 14 blocks + 1 byte).
head -c 1048576 /dev/urandom >"$T/in"
head -c 4321 /dev/urandom >>"$T/in"
# A device cipher needs whole 512-byte units: 1 MiB and 8 units.
head -c $((1048576 + 4096)) "$T/in" >"$T/in512"

if [ "$SRV" = "--pipe" ]; then
    # The same data from a pipe whose writes are 1000 bytes and from a file: one ciphertext.
    run_enc if="$T/in" of="$T/ref" bs=64k >/dev/null 2>&1 || fail "reference encryption"
    # The pauses only make short reads likely (a reader that waits for data gets what is
    # there); the verdict does not depend on them.
    python3 -c '
import os, sys, time
d = open(sys.argv[1], "rb").read()
for n, i in enumerate(range(0, len(d), 1000)):
    os.write(1, d[i:i + 1000])
    if n % 16 == 15:
        time.sleep(0.001)' "$T/in" 2>/dev/null | run_enc of="$T/piped" bs=64k >"$T/p.out" 2>"$T/p.err" ||
        fail "pipe encryption exit $?: $(grep -i error "$T/p.err" | tail -2)"
    cmp -s "$T/ref" "$T/piped" || fail "a pipe gave other ciphertext than a file"
    [ $fails -eq 0 ] && echo "all cipher pipe checks passed"
    exit $((fails > 0))
fi

# ---- refusals ----------------------------------------------------------------------------
# env | operands | message: exit 1, the message, no output created, an existing one unchanged.
head -c 8192 /dev/urandom >"$T/keep"
cp "$T/keep" "$T/keep.orig"
while IFS='|' read -r env ops msg; do
    rm -f "$T/never"
    # shellcheck disable=SC2086
    env $env "$VZDD" if="$T/in" of="$T/never" $ops >"$T/r.out" 2>"$T/r.err"
    rc=$?
    [ $rc -eq 1 ] || fail "refusal [$env $ops]: exit $rc, want 1"
    grep -qF -- "$msg" "$T/r.err" || fail "refusal [$env $ops]: no '$msg' in: $(tail -2 "$T/r.err")"
    [ -e "$T/never" ] && fail "refusal [$env $ops]: the output was created"
    # shellcheck disable=SC2086
    env $env "$VZDD" if="$T/in" of="$T/keep" conv=notrunc $ops >/dev/null 2>&1
    cmp -s "$T/keep" "$T/keep.orig" || fail "refusal [$env $ops]: an existing output was written"
    secret_free "refusal [$env $ops]" "$T/r.out" "$T/r.err"
done <<EOF
VZ_CRYPT_NAME=aes|bs=64k|VZ_CRYPT_KEY is not set
VZ_CRYPT_NAME=aes|bs=64k|clear_mode=100
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=|bs=64k|VZ_CRYPT_KEY is empty
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY|bs=1000|ibs=1000 error
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY|bs=1000 skip=3|multiple of 512 bytes
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY|bs=4k skip=100 iflag=skip_bytes|skip=100 error
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY|ibs=4k obs=1000 seek=1|seek=1 error
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY|bs=4k seek=1000 oflag=seek_bytes|seek=1000 error
EOF
# A random-data wipe is still there for what the refusal points to.
head -c 65536 /dev/zero >"$T/wipe"
"$VZDD" of="$T/wipe" clear_mode=100 bs=64k conv=notrunc >/dev/null 2>&1 ||
    fail "clear_mode=100 wipe"
cmp -s "$T/wipe" <(head -c 65536 /dev/zero) && fail "clear_mode=100 left zeros"

# ---- the run cipher: reference, block sizes, keys ---------------------------------------
run_enc if="$T/in" of="$T/ref" bs=64k >"$T/e.out" 2>"$T/e.err" || fail "reference encryption"
cmp -s "$T/in" "$T/ref" && fail "the encrypted output equals the plaintext"
secret_free "reference encryption" "$T/e.out" "$T/e.err"
[ "$(stat -c %s "$T/ref")" -eq "$(stat -c %s "$T/in")" ] || fail "the ciphertext has another length"
# Operands of the encryption, of the decryption (words joined by ","): every pair
# round-trips, and every encryption gives the reference ciphertext.
while read -r eops dops; do
    eops=${eops//,/ } dops=${dops//,/ }
    # shellcheck disable=SC2086
    run_enc if="$T/in" of="$T/c" $eops >/dev/null 2>&1 || { fail "encrypt $eops"; continue; }
    cmp -s "$T/ref" "$T/c" || fail "encrypt $eops: other ciphertext than bs=64k"
    # shellcheck disable=SC2086
    run_dec if="$T/c" of="$T/d" $dops >/dev/null 2>&1 || { fail "decrypt $dops"; continue; }
    cmp -s "$T/in" "$T/d" || fail "encrypt $eops, decrypt $dops: not the plaintext"
done <<EOF
bs=64k bs=1M
bs=1M bs=64k
bs=512 bs=3584
ibs=64k,obs=1000 ibs=4k,obs=192k
ibs=1536,obs=64k bs=2M
EOF

# The key texts: key= is hex, VZ_CRYPT_KEY the bytes as they stand. The same 32 bytes
# given both ways give one ciphertext; 64 hex digits in VZ_CRYPT_KEY are not decoded.
"$VZDD" if="$T/in512" of="$T/dev?alg=aes&key=$DKEY" bs=64k >/dev/null 2>&1 || fail "device write"
run_enc if="$T/in512" of="$T/run512" bs=64k >/dev/null 2>&1 || fail "run cipher of in512"
cmp -s "$T/dev" "$T/run512" || fail "key=<hex of K> and VZ_CRYPT_KEY=K differ"
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$DKEY "$VZDD" if="$T/in512" of="$T/hexrun" >/dev/null 2>"$T/hex.err" ||
    fail "VZ_CRYPT_KEY of 64 hex digits"
cmp -s "$T/hexrun" "$T/run512" && fail "VZ_CRYPT_KEY of 64 hex digits was decoded as hex"
HEAD32=$(printf '%s' "${DKEY:0:32}" | od -An -tx1 | tr -d ' \n')
"$VZDD" if="$T/in512" of="$T/dev2?alg=aes&key=$HEAD32" >/dev/null 2>&1 || fail "device write 2"
cmp -s "$T/hexrun" "$T/dev2" || fail "VZ_CRYPT_KEY of 64 hex digits is not its first 32 characters"

# Resume: an encryption cut inside a unit goes on to the reference ciphertext.
head -c 100000 "$T/ref" >"$T/cut"
run_enc if="$T/in" of="$T/cut" bs=64k conv=resume >/dev/null 2>"$T/resume.err" ||
    fail "resume: $(grep -i error "$T/resume.err" | tail -2)"
cmp -s "$T/ref" "$T/cut" || fail "a resumed encryption differs from the reference"

# ---- round trips: source x sink x cipher -------------------------------------------------
"$VZDD" if="$T/in" of="$T/in.vzz" >/dev/null 2>&1 || fail "plain vzz of in"
"$VZDD" if="$T/in512" of="$T/in512.vzz" >/dev/null 2>&1 || fail "plain vzz of in512"
"$VZDD" if="$T/in512" of="$T/dev.vzz?alg=aes&key=$DKEY" >/dev/null 2>&1 || fail "encrypted vzz"
# src_name <kind> <cipher>: the if= operand of a source.
src_name() {
    case $1/$2 in
        file/run) echo "$T/in" ;;
        vzz/run) echo "$T/in.vzz" ;;
        file/out) echo "$T/in512" ;;
        vzz/out) echo "$T/in512.vzz" ;;
        file/in) echo "$T/dev?alg=aes&key=$DKEY" ;;
        vzz/in) echo "$T/dev.vzz?alg=aes&key=$DKEY" ;;
        pipe/in) echo "/dev/stdin?alg=aes&key=$DKEY" ;;
        pipe/*) echo "/dev/stdin" ;;
    esac
}
# The source's data as a stream, for a pipe.
pipe_data() {
    case $1 in
        run) cat "$T/in" ;;
        out) cat "$T/in512" ;;
        in) cat "$T/dev" ;;
    esac
}
for cipher in run out in; do
    case $cipher in
        run) plain=$T/in ref=$T/ref ;;
        *) plain=$T/in512 ref=$T/dev ;;
    esac
    for s in file pipe vzz; do
        for k in file vzz; do
            label="$cipher cipher, $s -> $k"
            out=$T/o.$k
            rm -f "$out" "$T/o.raw" "$T/o.back"
            oname=$out
            [ $cipher = out ] && oname="$out?alg=aes&key=$DKEY"
            env=()
            [ $cipher = run ] && env=(VZ_CRYPT_NAME=aes "VZ_CRYPT_KEY=$KEY")
            sname=$(src_name $s $cipher)
            if [ $s = pipe ]; then
                pipe_data $cipher | env "${env[@]}" "$VZDD" if="$sname" of="$oname" bs=64k \
                    >"$T/rt.out" 2>"$T/rt.err"
                [ "${PIPESTATUS[1]}" -eq 0 ] || { fail "$label: exit ${PIPESTATUS[1]}"; continue; }
            else
                env "${env[@]}" "$VZDD" if="$sname" of="$oname" bs=64k >"$T/rt.out" 2>"$T/rt.err" ||
                    { fail "$label: exit $?: $(grep -i error "$T/rt.err" | tail -2)"; continue; }
            fi
            secret_free "$label" "$T/rt.out" "$T/rt.err"
            raw "$out" "$T/o.raw" || { fail "$label: output unreadable"; continue; }
            case $cipher in
                in) # decrypted on the way: the output is the plaintext, its source was not
                    cmp -s "$T/o.raw" "$plain" || fail "$label: output is not the plaintext"
                    cmp -s "$ref" "$plain" && fail "$label: the source was plaintext" ;;
                *) cmp -s "$T/o.raw" "$plain" && fail "$label: output is the plaintext"
                   cmp -s "$T/o.raw" "$ref" || fail "$label: output is not the reference ciphertext"
                   if [ $cipher = run ]; then
                       run_dec if="$out" of="$T/o.back" bs=1M >/dev/null 2>&1
                   else
                       "$VZDD" if="$oname" of="$T/o.back" bs=1M >/dev/null 2>&1
                   fi
                   cmp -s "$T/o.back" "$plain" || fail "$label: decrypted output differs" ;;
            esac
        done
    done
done

# ---- no compressed transport under a cipher ------------------------------------------
# vzz to vzz moves stored blocks when it may: with a cipher it must not.
run_enc if="$T/in.vzz" of="$T/pk.vzz" >/dev/null 2>&1 || fail "vzz -> vzz with the run cipher"
raw "$T/pk.vzz" "$T/pk.raw"
cmp -s "$T/pk.raw" "$T/ref" || fail "vzz -> vzz with the run cipher: not the ciphertext"
if [ -n "$SRV" ] && [ -x "$SRV" ]; then
    mkdir -p "$T/root"
    "$SRV" --root "$T/root" --open-access >"$T/srv.port" 2>"$T/srv.log" &
    PIDS+=($!)
    wait_file "$T/srv.port" || { echo "test server did not start"; exit 1; }
    P=$(head -n1 "$T/srv.port")
    R=vzp://127.0.0.1:$P
    "$VZDD" if="$T/in" of="$R/src.img" >/dev/null 2>&1 || fail "upload of the plain source"
    "$VZDD" if="$T/in512" of="$R/src512.img" >/dev/null 2>&1 || fail "upload of in512"
    # source | sink | run or out | stored result (read without a key) | reference
    while IFS='|' read -r sname oname cipher stored ref; do
        rm -f "$stored" "$T/pk.back"
        label="$cipher cipher, $sname -> $oname"
        if [ "$cipher" = run ]; then
            run_enc if="$sname" of="$oname" >"$T/pk.out" 2>"$T/pk.err"
        else
            "$VZDD" if="$sname" of="$oname?alg=aes&key=$DKEY" >"$T/pk.out" 2>"$T/pk.err"
        fi || { fail "$label: exit $?: $(grep -i error "$T/pk.err" | tail -2)"; continue; }
        case $stored in *.vzz) raw "$stored" "$T/pk.raw" ;; *) cp "$stored" "$T/pk.raw" ;; esac
        cmp -s "$T/pk.raw" "$ref" || fail "$label: what is stored is not the ciphertext"
    done <<EOF
$T/in.vzz|$R/a.img|run|$T/root/a.img|$T/ref
$R/src.img|$T/b.vzz|run|$T/b.vzz|$T/ref
$R/src.img|$R/c.img|run|$T/root/c.img|$T/ref
$T/in512.vzz|$R/d.img|out|$T/root/d.img|$T/dev
$R/src512.img|$T/e.vzz|out|$T/e.vzz|$T/dev
$T/in512.vzz|$T/f.vzz|out|$T/f.vzz|$T/dev
EOF
    # and back again with the key
    run_dec if="$R/a.img" of="$T/a.back" >/dev/null 2>&1
    cmp -s "$T/a.back" "$T/in" || fail "vzp:// ciphertext decrypted differs"
else
    skip "vzp:// pairs: no test server given"
fi

# ---- what status=md5 digests -------------------------------------------------------------
md5_of() { grep -hio "md5: *[0-9a-f]\{32\}" "$@" | tail -1 | grep -o "[0-9a-f]\{32\}"; }
run_enc if="$T/in" of="$T/m1" status=md5 >"$T/m.out" 2>"$T/m.err" || fail "run cipher with md5"
[ "$(md5_of "$T/m.out" "$T/m.err")" = "$(md5sum <"$T/m1" | cut -c1-32)" ] ||
    fail "status=md5 with the run cipher is not the digest of the data written"
"$VZDD" if="$T/in512" of="$T/m2?alg=aes&key=$DKEY" status=md5 >"$T/m.out" 2>"$T/m.err" ||
    fail "device cipher with md5"
[ "$(md5_of "$T/m.out" "$T/m.err")" = "$(md5sum <"$T/in512" | cut -c1-32)" ] ||
    fail "status=md5 with a device cipher on the output is not the digest of the plaintext"

"$VZDD" if="$T/dev?alg=aes&key=$DKEY" of="$T/m3" status=md5 >"$T/m.out" 2>"$T/m.err" ||
    fail "device cipher on the input with md5"
[ "$(md5_of "$T/m.out" "$T/m.err")" = "$(md5sum <"$T/in512" | cut -c1-32)" ] ||
    fail "status=md5 with a device cipher on the input is not the digest of the plaintext"

# ---- warnings at the default console level: once each, no key --------------------------
# warn_once <label> <text> <stderr> <stdout>
warn_once() {
    local n
    n=$(cat "$3" "$4" | grep -c -F -- "$2")
    [ "$n" -eq 1 ] || fail "$1: '$2' seen $n times, want 1"
    secret_free "$1" "$3" "$4"
}
SHORT=short-key-20-bytes-x
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$SHORT "$VZDD" if="$T/in512" of="$T/w1" >"$T/w.out" 2>"$T/w.err" ||
    fail "short VZ_CRYPT_KEY run"
warn_once "short VZ_CRYPT_KEY" "VZ_CRYPT_KEY has 20 bytes: padded with zero bytes to 32" "$T/w.err" "$T/w.out"
grep -qF "$SHORT" "$T/w.err" "$T/w.out" && fail "short VZ_CRYPT_KEY: the key was printed"
warn_once "VZ_CRYPT_KEY of hex digits" "VZ_CRYPT_KEY has 64 bytes: cut to its first 32 bytes" \
    "$T/hex.err" /dev/null
grep -qF "hex digits are not decoded" "$T/hex.err" || fail "no word that hex digits are not decoded"
"$VZDD" if="$T/in512" of="$T/w2?alg=aes&key=0a1b2c" >"$T/w.out" 2>"$T/w.err" ||
    fail "short device key run"
warn_once "short device key" "key (key=) has 3 bytes (6 hex digits): padded with zero bytes" "$T/w.err" "$T/w.out"
grep -qF "0a1b2c" "$T/w.err" "$T/w.out" && fail "short device key: the key was printed"
"$VZDD" if="$T/in512" of="$T/w3?alg=aes&key=$DKEY$DKEY" >"$T/w.out" 2>"$T/w.err" ||
    fail "long device key run"
warn_once "long device key" "key (key=) has 64 bytes (128 hex digits): cut to its first 32" "$T/w.err" "$T/w.out"
cmp -s "$T/w3" "$T/dev" || fail "a device key of 64 bytes is not cut to its first 32"
run_enc if="$T/in" of="$T/w4" >"$T/w.out" 2>"$T/w.err" || fail "tail run"
warn_once "clear tail" "the last 1 bytes of the data (from input offset 1052896)" "$T/w.err" "$T/w.out"
run_dec if="$T/w4" of="$T/w5" bs=4k >"$T/w.out" 2>"$T/w.err" || fail "tail decryption"
warn_once "clear tail, decrypting" "the last 1 bytes of the data" "$T/w.err" "$T/w.out"
cmp -s "$T/w5" "$T/in" || fail "tail decryption differs"
run_enc if="$T/in512" of="$T/w6" >"$T/w.out" 2>"$T/w.err" || fail "whole-block run"
grep -qi "warning" "$T/w.err" "$T/w.out" && fail "a warning without cause: $(grep -i warning "$T/w.err")"
# A write-cache project keeps its source's name, key included.
"$VZDD" if="$T/in512?alg=aes&key=$DKEY&wcache=$T/wc.cache" of="$T/w7" >"$T/w.out" 2>"$T/w.err" ||
    fail "write-cache source run"
warn_once "project with a key" "project file [$T/wc.vzi] stores a key or password" "$T/w.err" "$T/w.out"
grep -qF "readable by its owner only" "$T/w.err" || fail "the project warning does not say owner-only"
[ "$(stat -c %a "$T/wc.vzi")" = 600 ] || fail "the project is not owner-only"

[ $fails -eq 0 ] && echo "all cipher checks passed"
exit $((fails > 0))
