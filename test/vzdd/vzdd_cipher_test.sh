#!/usr/bin/env bash
# End-to-end checks of the ciphers through the vzdd binary: the data cipher of a run
# (VZ_CRYPT_NAME, VZ_CRYPT_KEY, VZ_CRYPT_ENC) and an encrypted device (?alg=aes&key=...).
# The transform itself is checked against OpenSSL in the cipher's unit tests; here the
# round trips, the block-size independence, key handling and the refusals.
# Usage: vzdd_cipher_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"

head -c $((3 << 20)) /dev/urandom >"$T/in"
KEY=0123456789abcdef0123456789abcdefTHE-REST-IS-IGNORED

# Data cipher: encrypt with one block size, decrypt with another.
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$KEY "$VZDD" if="$T/in" of="$T/enc" bs=1M 2>"$T/enc.err" ||
    fail "encrypting run: $(tail -2 "$T/enc.err")"
cmp -s "$T/in" "$T/enc" && fail "the encrypted output equals the input"
grep -q "VZ_CRYPT_NAME=aes" "$T/enc.err" || fail "no VZ_CRYPT_NAME line"
grep -q "0123456789abcdef0123456789abcdef" "$T/enc.err" && fail "the key text was printed"
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=0123456789abcdef0123456789abcdefOTHER VZ_CRYPT_ENC=0 \
    "$VZDD" if="$T/enc" of="$T/dec" bs=64k 2>"$T/dec.err" || fail "decrypting run"
cmp -s "$T/in" "$T/dec" || fail "decrypted output differs (keys agree in their first 32 bytes)"
grep -q "VZ_CRYPT_ENC=0" "$T/dec.err" || fail "no VZ_CRYPT_ENC line"

# Without VZ_CRYPT_NAME the data pass unchanged and nothing is said.
"$VZDD" if="$T/in" of="$T/plain" 2>"$T/plain.err" || fail "plain run"
cmp -s "$T/in" "$T/plain" || fail "plain copy differs"
grep -q VZ_CRYPT "$T/plain.err" && fail "VZ_CRYPT lines without VZ_CRYPT_NAME"

# An unknown cipher ends the run with status 1 before anything is written.
VZ_CRYPT_NAME=des "$VZDD" if="$T/in" of="$T/never" 2>/dev/null
rc=$?
[ $rc -eq 1 ] || fail "unknown cipher: exit $rc, want 1"
[ -e "$T/never" ] && fail "unknown cipher: the output was created"

# A run without VZ_CRYPT_KEY is refused (cipher_e2e_test.sh checks how).

# Encrypted device: written and read back through the same key, whatever the block size;
# the device's bytes are not the input's.
DKEY=$(printf '%064x' 12345)
"$VZDD" if="$T/in" of="$T/dev?alg=aes&key=$DKEY" bs=1M 2>"$T/dev.err" || fail "encrypted device write"
grep -q "$DKEY" "$T/dev.err" && fail "the device key was printed"
cmp -s "$T/in" "$T/dev" && fail "the device holds plain data"
"$VZDD" if="$T/dev?alg=aes&key=$DKEY" of="$T/back" bs=4k 2>/dev/null || fail "encrypted device read"
cmp -s "$T/in" "$T/back" || fail "encrypted device read back differs"
"$VZDD" if="$T/dev?alg=aes&key=$(printf '%064x' 54321)" of="$T/wrong" 2>/dev/null
cmp -s "$T/in" "$T/wrong" && fail "a wrong key read the plain data"

[ $fails -eq 0 ] && echo "all cipher checks passed"
exit $((fails > 0))
