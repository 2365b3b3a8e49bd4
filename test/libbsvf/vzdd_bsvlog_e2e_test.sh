#!/usr/bin/env bash
# End-to-end checks of the log outputs of records through the vzdd binary, with a vzdd.ini
# of its own next to a copy of the binary: "file=" ending in ".pcap" makes a capture of the
# run's log records (read by the python3 decoder and by tcpdump), "bsvlog=" with a
# collector that does not resolve or with "udps" and no key leaves the copy unharmed.
# Usage: vzdd_bsvlog_e2e_test.sh <path of vzdd> <path of bsv_decode.py>
set -u
VZDD=$1
DECODE=$2
. "$(dirname "$0")/../e2e_lib.sh"
cp "$VZDD" "$T/vzdd"
head -c 65536 /dev/urandom > "$T/in"

# A capture of the run's records.
printf '[log]\nlevel=dbg\nfile=%s/run.pcap\n' "$T" > "$T/vzdd.ini"
"$T/vzdd" if="$T/in" of="$T/out" bs=4k status=none || fail "copy with a pcap log"
cmp -s "$T/in" "$T/out" || fail "copy with a pcap log differs"
out=$(python3 "$DECODE" pcap "$T/run.pcap") || fail "decoder refused the capture: $out"
echo "$out" | head -1 | grep -q '"linktype": 148' || fail "link type: $out"
[ "$(echo "$out" | grep -c '"pid": ')" -ge 2 ] || fail "no records in the capture: $out"
echo "$out" | grep -q '"msg": "<== ret=0\\n"' || fail "no closing record: $out"
if command -v tcpdump > /dev/null; then
    td=$(tcpdump -nn -r "$T/run.pcap" 2>&1) || fail "tcpdump: $td"
    [ "$(echo "$td" | grep -c UNSUPPORTED)" -eq "$(echo "$out" | grep -c '"pid": ')" ] ||
        fail "tcpdump counts other packets: $td"
fi

# Network logs that cannot work never stop the copy.
for url in "udp://no-such-host.invalid:9" "udps://127.0.0.1:9"; do
    printf '[log]\nbsvlog=%s\n' "$url" > "$T/vzdd.ini"
    rm -f "$T/out"
    err=$("$T/vzdd" if="$T/in" of="$T/out" bs=4k status=none 2>&1) || fail "copy with bsvlog=$url: $err"
    cmp -s "$T/in" "$T/out" || fail "copy with bsvlog=$url differs"
done
printf '[log]\nbsvlog=udps://127.0.0.1:9\n' > "$T/vzdd.ini"
err=$(VZ_SH_DBG=1 "$T/vzdd" if="$T/in" of=/dev/null status=none 2>&1)
echo "$err" | grep -q "udps needs the frame key" || fail "udps without a key is not refused loudly: $err"

if [ "$fails" -ne 0 ]; then
    echo "$fails failure(s)"
    exit 1
fi
echo "all passed"
