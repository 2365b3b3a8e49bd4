#!/usr/bin/env bash
# The vzdd binary copying to and from the remote-disk test server on a free loopback port,
# side by side in one run with socat streaming the same file over TCP and with a local
# vzdd copy (best of three wall-clock times each; page-cached fixtures of random bytes and
# of compressible text; the server writes below a tmpfs-backed directory when /dev/shm is
# there):
#   vzdd of=vzp://... bs=1M (pack lz4 and pack none) and back with if=vzp://...
#   socat: file -> TCP -> file through a socat listener on the same host
#   vzdd if=file of=file bs=1M
# Not a test: run it by hand. Usage: vzdd_vzsd_bench.sh <vzdd> <vzsd_test_srv> [size_mib]
set -eu
VZDD=$1
SRV=$2
MIB=${3:-1024}
BASE=/tmp
[ -d /dev/shm ] && BASE=/dev/shm
. "$(dirname "$0")/bench_lib.sh"
bench_scratch "$BASE"
mkdir -p "$T/root"
head -c $((MIB << 20)) /dev/urandom >"$T/random"
# Compressible: text lines with a counter (LZ4 packs them to a fraction).
python3 - "$T/text" "$MIB" <<'PY'
import sys
path, mib = sys.argv[1], int(sys.argv[2])
line = b"%012d the quick brown fox jumps over the lazy dog; remote disk benchmark\n"
with open(path, "wb") as f:
    left, n = mib << 20, 0
    while left > 0:
        chunk = b"".join(line % (n + i) for i in range(8192))[:left]
        f.write(chunk)
        left -= len(chunk)
        n += 8192
PY
cat "$T/random" "$T/text" >/dev/null  # into the page cache
"$SRV" --root "$T/root" --open-access >"$T/port" 2>"$T/srv.log" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$T/port" ] && break; sleep 0.1; done
P=$(head -n1 "$T/port")

rate() { echo "$MIB / $1" | bc -l; }
row() { printf '| %s | %s | %.3f | %.0f |\n' "$1" "$2" "$3" "$(rate "$3")"; }

SP=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
socat -u "TCP-LISTEN:$SP,bind=127.0.0.1,reuseaddr,fork" "SYSTEM:cat > $T/socat.out" &
PIDS+=($!)
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$SP),1)" 2>/dev/null && break
    sleep 0.1
done

printf '| copy | data | time s | MiB/s |\n|---|---|---|---|\n'
for data in random text; do
    for pack in lz4 none; do
        U="vzp://127.0.0.1:$P/$data.img?pack=$pack"
        row "vzdd to vzp:// (pack $pack)" "$data" "$(secs "'$VZDD' if='$T/$data' of='$U' bs=1M")"
        row "vzdd from vzp:// (pack $pack)" "$data" \
            "$(secs "'$VZDD' if='$U' of='$T/back' bs=1M; rm -f '$T/back'")"
    done
    row "socat over TCP" "$data" "$(secs "socat -u 'FILE:$T/$data' 'TCP:127.0.0.1:$SP'")"
    row "vzdd local copy" "$data" "$(secs "'$VZDD' if='$T/$data' of='$T/local' bs=1M; rm -f '$T/local'")"
done
