#!/usr/bin/env bash
# E01 images with vzdd against libewf's own tools, in one run on the same fixture:
# reading a 1 GiB E01 to /dev/null (vzdd, ewfexport to standard output) and writing an
# E01 with fast compression from the same source (vzdd pack_level=1, ewfacquirestream).
# Wall clock seconds. Usage: img_bench.sh <path of vzdd> [MiB, default 1024]
set -eu
VZDD=$1
MB=${2:-1024}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$T"
# 1 MiB runs of random bytes and zeros in turn.
python3 - "$MB" <<'P'
import os, sys
with open('src.raw', 'wb') as f:
    for i in range(int(sys.argv[1])):
        f.write(os.urandom(1 << 20) if i % 2 == 0 else bytes(1 << 20))
P
cat src.raw >/dev/null
ewfacquire -q -u -t fix -c deflate:fast -S 4GiB src.raw >/dev/null 2>&1
t() {
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    echo "$e - $s" | bc
}
echo "read  vzdd bs=1M to /dev/null:      $(t "$VZDD" if=fix.E01 of=/dev/null bs=1M)"
echo "read  ewfexport to stdout:          $(t ewfexport -q -u -t - -f raw fix.E01)"
echo "write vzdd pack_level=1:            $(t "$VZDD" if=src.raw 'of=o.E01?pack_level=1' bs=1M)"
echo "write ewfacquirestream deflate:fast: $(t sh -c 'ewfacquirestream -q -c deflate:fast -S 4GiB -t p <src.raw')"
