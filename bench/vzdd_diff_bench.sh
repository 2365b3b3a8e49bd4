#!/usr/bin/env bash
# The vzdd binary's diff and sync of two page-cached files of random bytes (1 GiB by
# default), equal and with one byte changed at the end, locally and with the remote-disk
# test server on a free loopback port (remote source to local target, local source to
# remote target), side by side in one run with the peers a user would run instead:
#   cmp a b                 (local; the same answer, every byte read on both sides)
#   vzdd if=a of=b bs=2M    (a plain copy of the same data: what a sync saves)
# Default geometry: diff_mode=byte and sync_mode=auto hash 64 MiB steps of 64 KiB blocks
# (pxxh3, on the server for a remote side); diff_mode=bin reads both sides in 2 MiB steps.
# Best of three wall-clock times each. The files live in a folder of /tmp (or the one
# given as $BENCH_DIR) and are deleted at the end.
# Not a test: run it by hand.
# Usage: vzdd_diff_bench.sh <vzdd> <vzsd_test_srv> [size_mib]
set -eu
VZDD=$1
SRV=$2
MIB=${3:-1024}
. "$(dirname "$0")/bench_lib.sh"
bench_scratch "${BENCH_DIR:-/tmp}"

SIZE=$((MIB << 20))
LAST=$((SIZE - 1))
mkdir -p "$T/root"
head -c "$SIZE" /dev/urandom >"$T/root/a"
cp "$T/root/a" "$T/root/same"
cp "$T/root/a" "$T/root/changed"
cp "$T/root/a" "$T/root/copy"
# The local names are hard links of the served ones: one page-cached copy of each.
for f in a same changed copy; do ln "$T/root/$f" "$T/$f"; done
# change: flips the last byte of "changed" back to a difference (a sync repairs it).
OCT=$(printf '%03o' $(($(od -An -tu1 -j "$LAST" -N1 "$T/a" | tr -d ' ') ^ 0x5a)))
printf '%s\n' "printf '\\$OCT' | dd of='$T/changed' bs=1 seek=$LAST conv=notrunc status=none" \
    >"$T/change.sh"
bash "$T/change.sh"
cat "$T/root"/* >/dev/null  # into the page cache

"$SRV" --root "$T/root" --open-access >"$T/port" 2>"$T/srv.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$T/port" ] && break; sleep 0.1; done
R="vzp://127.0.0.1:$(head -n1 "$T/port")"

# vz <status wanted> <args>: a vzdd command line that fails unless vzdd exits with it.
vz() {
    local want=$1
    shift
    echo "'$VZDD' $* status=none; [ \$? = $want ]"
}

CMP_SAME=$(secs "cmp '$T/a' '$T/same'")
CMP_CHANGED=$(secs "cmp '$T/a' '$T/changed'; [ \$? = 1 ]")
COPY_LOCAL=$(secs "$(vz 0 "if='$T/a' of='$T/copy' bs=2M")")
COPY_FROM=$(secs "$(vz 0 "if='$R/a' of='$T/copy' bs=2M")")
COPY_TO=$(secs "$(vz 0 "if='$T/a' of='$R/copy' bs=2M")")

printf '%s MiB of random bytes; best of three; ratio = vzdd time / peer time\n\n' "$MIB"
printf '| job | sides | vzdd s | cmp s | copy s | / cmp | / copy |\n|---|---|---|---|---|---|---|\n'
row() {  # row <job> <sides> <vzdd s> <cmp s> <copy s>
    printf '| %s | %s | %.2f | %.2f | %.2f | %.2f | %.2f |\n' "$1" "$2" "$3" "$4" "$5" \
        "$(echo "$3 / $4" | bc -l)" "$(echo "$3 / $5" | bc -l)"
}
# sides: name|input prefix|output prefix|the copy time of the same data
for sides in "local|$T|$T|$COPY_LOCAL" "remote -> local|$R|$T|$COPY_FROM" \
    "local -> remote|$T|$R|$COPY_TO"; do
    IFS='|' read -r name in out copy <<<"$sides"
    bash "$T/change.sh"  # the sync of the sides before repaired it
    for mode in byte bin; do
        t=$(secs "$(vz 0 "if='$in/a' of='$out/same' diff_mode=$mode")")
        row "diff_mode=$mode, equal" "$name" "$t" "$CMP_SAME" "$copy"
        t=$(secs "$(vz 5 "if='$in/a' of='$out/changed' diff_mode=$mode")")
        row "diff_mode=$mode, last byte changed" "$name" "$t" "$CMP_CHANGED" "$copy"
    done
    t=$(secs "$(vz 0 "if='$in/a' of='$out/same' sync_mode=auto")")
    row "sync_mode=auto, equal" "$name" "$t" "$CMP_SAME" "$copy"
    # Each run first changes the last byte again (one dd of one byte in the time).
    t=$(secs "bash '$T/change.sh' && $(vz 0 "if='$in/a' of='$out/changed' sync_mode=auto")")
    row "sync_mode=auto, last byte changed" "$name" "$t" "$CMP_CHANGED" "$copy"
done
cmp "$T/a" "$T/changed" || { echo "the synced file differs" >&2; exit 1; }
