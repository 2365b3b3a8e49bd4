#!/usr/bin/env bash
# The vzdd binary reading over HTTP side by side with curl and wget in one run, against
# one private nginx instance on a free loopback port serving one page-cached file (best
# of three wall-clock times each; ratio = vzdd's speed / the peer's speed):
#   vzdd if=http://... of=/dev/null bs=2M  vs  curl -o /dev/null  vs  wget -O /dev/null
# Not a test: run it by hand. Usage: vzdd_curl_bench.sh <vzdd> [size_mib]
set -eu
VZDD=$1
MIB=${2:-1024}
T=$(mktemp -d)
cleanup() {
    [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
    rm -rf "$T"
}
trap cleanup EXIT
mkdir -p "$T/root"
chmod 755 "$T" "$T/root"  # nginx workers run as an unprivileged user
head -c $((MIB << 20)) /dev/urandom >"$T/root/data"
chmod 644 "$T/root/data"
cat "$T/root/data" >/dev/null  # into the page cache
. "$(dirname "$0")/bench_lib.sh"
bench_nginx "$T" "$T/root"
URL="http://127.0.0.1:$NGINX_PORT/data"
curl -sf -o /dev/null -r 0-0 "$URL" || { echo "nginx does not serve $URL" >&2; exit 1; }

ours=$(secs "'$VZDD' if='$URL' of=/dev/null bs=2M")
curl_s=$(secs "curl -s -o /dev/null '$URL'")
wget_s=$(secs "wget -q -O /dev/null '$URL'")
printf '| tool | time s | vzdd speed / its speed |\n|---|---|---|\n'
printf '| vzdd bs=2M | %.3f | |\n' "$ours"
printf '| curl | %.3f | %.2f |\n' "$curl_s" "$(echo "$curl_s / $ours" | bc -l)"
printf '| wget | %.3f | %.2f |\n' "$wget_s" "$(echo "$wget_s / $ours" | bc -l)"
