#!/usr/bin/env bash
# Rescue of a disk with unreadable sectors, side by side, with the same block size (2 MiB):
# vzdd conv=bad_read, GNU ddrescue and dd conv=noerror,sync, each reading a FUSE disk
# (test/support/bad_disk_fs) whose chosen sectors fail with EIO. Prints the time of each
# and the sectors lost (output sectors that differ from the image; the bad ones are the
# least any tool can lose). Not a test: run it by hand.
# Usage: bad_sector_bench.sh <bad_disk_fs> <vzdd> [size_mib [bad_sectors]]
set -eu
FS=$1
VZDD=$2
MIB=${3:-256}
NBAD=${4:-64}
T=$(mktemp -d)
MNT=$T/mnt
cleanup() {
    fusermount3 -u "$MNT" 2>/dev/null || true
    rm -rf "$T"
}
trap cleanup EXIT
mkdir "$MNT"
head -c $((MIB << 20)) /dev/urandom >"$T/image"
sectors=$((MIB << 11))
bad=$(python3 -c "import random; random.seed(7); print(','.join(str(s) for s in sorted(random.sample(range($sectors), $NBAD))))")
"$FS" "$T/image" "$MNT" "$bad" &
for _ in $(seq 100); do [ -e "$MNT/disk" ] && break; sleep 0.05; done

lost() {
    python3 - "$T/image" "$1" <<'PY'
import sys
a = open(sys.argv[1], 'rb').read()
b = open(sys.argv[2], 'rb').read()
b = b.ljust(len(a), b'\0')
print(sum(1 for i in range(0, len(a), 512) if a[i:i + 512] != b[i:i + 512]))
PY
}
run() {
    local name=$1
    shift
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    printf "%-28s %8.2f s   sectors lost %6d\n" "$name" "$(echo "$t1 - $t0" | bc)" "$(lost "$T/out")"
    rm -f "$T/out" "$T/map"
}
echo "disk ${MIB} MiB, ${NBAD} unreadable sectors, bs=2M"
run "vzdd conv=bad_read" "$VZDD" if="$MNT/disk" of="$T/out" bs=2M conv=bad_read status=none
run "ddrescue -b512 -c4096" ddrescue -b 512 -c 4096 -q "$MNT/disk" "$T/out" "$T/map"
run "dd conv=noerror,sync" dd if="$MNT/disk" of="$T/out" bs=2M conv=noerror,sync status=none
