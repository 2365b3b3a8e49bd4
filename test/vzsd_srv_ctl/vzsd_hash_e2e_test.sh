#!/usr/bin/env bash
# End-to-end checks of the work a remote disk does next to its data, through the vzdd
# binary against the test server program (started here on a free loopback port):
#   - hash_mode=... on a vzp:// device gives the digests of conv=cal_force_local and of
#     the local file, for every mode and a mixed set; the plain ones equal coreutils';
#   - bcount_mode on a vzp:// device gives the local counts;
#   - diff_mode between a local file and a remote one finds no difference, then finds
#     one; sync_mode makes the remote file equal to the local one.
# Usage: vzsd_hash_e2e_test.sh <path of vzdd> <path of vzsd_test_srv>
set -u
VZDD=$1
SRV=$2
. "$(dirname "$0")/../e2e_lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy VZ_PROXY_FILE

mkdir -p "$T/root"
head -c 6000000 /dev/urandom >"$T/root/disk.img"
head -c 12345 /dev/zero >>"$T/root/disk.img"
cp "$T/root/disk.img" "$T/local.img"
"$SRV" --root "$T/root" >"$T/port" 2>"$T/srv.log" &
PIDS+=($!)
wait_file "$T/port"
PORT=$(head -n1 "$T/port")
[ -n "$PORT" ] || { echo "server did not start: $(cat "$T/srv.log")"; exit 1; }
URL="vzp://vzuser:vzpass@127.0.0.1:$PORT/disk.img"

# digests <args...>: the digest lines of a vzdd run, sorted
digests() {
    "$VZDD" "$@" 2>&1 | grep -E '^[A-Z0-9]+: [0-9a-f]+$' | sort
}

for mode in md5 sha1 pmd5 psha1 sha256 psha256 sha512 psha512 sm3 psm3 xxh3 pxxh3 \
    md5,sha1,sha256,pxxh3,psm3; do
    remote=$(digests if="$URL" hash_mode=$mode)
    forced=$(digests if="$URL" hash_mode=$mode conv=cal_force_local)
    local_=$(digests if="$T/local.img" hash_mode=$mode)
    [ -n "$remote" ] || fail "$mode: no digest from the remote run"
    [ "$remote" = "$forced" ] || fail "$mode: remote [$remote] != forced local [$forced]"
    [ "$remote" = "$local_" ] || fail "$mode: remote [$remote] != local file [$local_]"
done
for tool in md5 sha1 sha256 sha512; do
    want=$(${tool}sum <"$T/local.img" | cut -d' ' -f1)
    got=$(digests if="$URL" hash_mode=$tool | cut -d' ' -f2)
    [ "$got" = "$want" ] || fail "$tool: remote $got, ${tool}sum $want"
done
# counts <args...>: the report of a byte-count run without its names and timings
counts() {
    "$VZDD" "$@" 2>&1 | grep -vE 'second|file=|dtype|MB/S|vzp://|/local.img| type=\['
}
rc=$(counts if="$URL" bcount_mode=u8)
lc=$(counts if="$T/local.img" bcount_mode=u8)
[ -n "$lc" ] || fail "bcount: no report"
[ "$rc" = "$lc" ] || fail "bcount: remote and local reports differ"

"$VZDD" if="$T/local.img" of="$URL" diff_mode=bs >"$T/diff1.out" 2>&1
rc1=$?
[ $rc1 -eq 0 ] || fail "diff of equal files: exit $rc1: $(tail -3 "$T/diff1.out")"
printf 'XYZ' | dd of="$T/local.img" bs=1 seek=4000000 conv=notrunc status=none
"$VZDD" if="$T/local.img" of="$URL" diff_mode=bs >"$T/diff2.out" 2>&1
rc2=$?
"$VZDD" if="$T/local.img" of="$T/root/disk.img" diff_mode=bs >"$T/diff3.out" 2>&1
rc3=$?
[ $rc2 -ne 0 ] && [ $rc2 -eq $rc3 ] ||
    fail "diff after a change: exit $rc2, local diff $rc3: $(tail -3 "$T/diff2.out")"
grep -q "difference(s) found" "$T/diff2.out" || fail "diff after a change: no difference found"
"$VZDD" if="$T/local.img" of="$URL" sync_mode=auto >"$T/sync.out" 2>&1 ||
    fail "sync: exit $?: $(tail -3 "$T/sync.out")"
cmp -s "$T/local.img" "$T/root/disk.img" || fail "sync: the remote file differs"

[ $fails -eq 0 ] && echo "all remote hashing checks passed"
exit $((fails > 0))
