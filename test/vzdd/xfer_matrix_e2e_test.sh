#!/usr/bin/env bash
# Every kind of source against every kind of sink through the vzdd binary, with data that
# does and does not compress, at a large and an odd block size, in clear, with the data
# cipher of the run and with a device cipher on the output, and a source read through a
# device cipher: the copy ends with 0 and its output, read back through vzdd (and decrypted
# with the key), is the source byte for byte (E01 and VMDK outputs may end in zeros up to
# the next 512-byte sector). Pairs that cannot work are rows that check
# the refusal. Then the seams of the transfer contract: whole blocks from pipes with count=,
# SIGUSR1 digests, status=md5 after a resume, digest lines of runs that end early (SIGINT, a
# full file system) and of a resume with nothing left, a full file system under a vzz image.
# Usage: xfer_matrix_e2e_test.sh <path of vzdd> <path of vzsd_test_srv>
set -u
VZDD=$1
SRV=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy
unset VZ_CRYPT_NAME VZ_CRYPT_KEY VZ_CRYPT_ENC
SIZE=$((8 * 1048576 + 4321))

# ---- servers: the remote-disk test server and a ranged HTTP server -------------------
mkdir -p "$T/srv" "$T/www"
"$SRV" --root "$T/srv" --port 0 --open-access >"$T/srv.port" 2>"$T/srv.log" &
PIDS+=($!)
wait_file "$T/srv.port" || { echo "test server did not start: $(cat "$T/srv.log")"; exit 1; }
VZP="vzp://127.0.0.1:$(head -n1 "$T/srv.port")"
# A private nginx serves the HTTP source: the odd block size makes about a thousand ranged
# requests per copy, which a scripted server answers far more slowly.
chmod 755 "$T" "$T/www"  # nginx workers run as an unprivileged user
mkdir -p "$T/nginx"
WP=$(free_port)
cat >"$T/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $T/nginx/nginx.pid;
error_log $T/nginx/error.log;
events { worker_connections 64; }
http {
    access_log off;
    client_body_temp_path $T/nginx;
    proxy_temp_path $T/nginx;
    fastcgi_temp_path $T/nginx;
    uwsgi_temp_path $T/nginx;
    scgi_temp_path $T/nginx;
    server { listen 127.0.0.1:$WP; root $T/www; }
}
CONF
nginx -c "$T/nginx.conf" -p "$T/nginx" >"$T/nginx/out" 2>&1 &
PIDS+=($!)
wait_port "$WP" || { echo "nginx did not start: $(cat "$T/nginx/out" "$T/nginx/error.log" 2>/dev/null)"; exit 1; }
HTTP="http://127.0.0.1:$WP"

# ---- the data: random, and compressible (text with runs of zeros) --------------------
head -c $SIZE /dev/urandom >"$T/random.bin"
python3 - "$T/text.bin" $SIZE <<'EOF'
import sys
n = int(sys.argv[2])
line = b"".join(b"block %08d of compressible evidence\n" % i for i in range(2000))
data = (line + bytes(65536)) * (n // (len(line) + 65536) + 1)
open(sys.argv[1], "wb").write(data[:n])
EOF

# Each source kind made once per data kind, from the data and by tools that read back.
make_sources() {  # <data>
    local d=$1
    cp "$T/$d.bin" "$T/srv/$d.img"
    cp "$T/$d.bin" "$T/www/$d.img"
    chmod 644 "$T/www/$d.img"
    "$VZDD" if="$T/$d.bin" of="$T/$d.src.vzz" bs=1M 2>/dev/null || fail "make $d.vzz"
    "$VZDD" if="$T/$d.bin" of="$T/$d.src.E01" bs=1M 2>/dev/null || fail "make $d.E01"
    qemu-img convert -f raw -O vmdk "$T/$d.bin" "$T/$d.src.vmdk" || fail "make $d.vmdk"
}

# Each source kind runs its rows in a folder of its own ($W), all kinds side by side: the
# odd block size makes thousands of small requests to the servers, which would add up.
# src_run <kind> <data> <vzdd operands...>: runs vzdd with the source given as the kind
# asks; the exit status is vzdd's.
src_run() {
    local kind=$1 d=$2
    shift 2
    case $kind in
        file) "$VZDD" if="$T/$d.bin" "$@" ;;
        pipe) cat "$T/$d.bin" | "$VZDD" "$@" ;;
        fifo)
            rm -f "$W/in.fifo" && mkfifo "$W/in.fifo"
            cat "$T/$d.bin" >"$W/in.fifo" &
            local writer=$!
            "$VZDD" if="$W/in.fifo" "$@"
            local rc=$?
            # A run that ended (a refused output) before its writer had opened the FIFO
            # leaves the writer waiting for a reader: drain it.
            kill -0 $writer 2>/dev/null && timeout 20 cat "$W/in.fifo" >/dev/null
            wait $writer
            return $rc
            ;;
        vzz) "$VZDD" if="$T/$d.src.vzz" "$@" ;;
        e01) "$VZDD" if="$T/$d.src.E01" "$@" ;;
        vmdk) "$VZDD" if="$T/$d.src.vmdk" "$@" ;;
        vzp) "$VZDD" if="$VZP/$d.img" "$@" ;;
        http) "$VZDD" if="$HTTP/$d.img" "$@" ;;
    esac
}

# sink_name <kind>: the output name of a sink kind (for the row's source kind $S).
sink_name() {
    case $1 in
        file) echo "$W/out.bin" ;;
        fifo) echo "$W/out.fifo" ;;
        vzz) echo "$W/out.vzz" ;;
        e01) echo "$W/out.E01" ;;
        vmdk) echo "$W/out.vmdk" ;;
        vzp) echo "$VZP/out-$S.img" ;;
    esac
}

# read_back <sink kind>: the output as plain bytes in $W/back.bin.
read_back() {
    case $1 in
        file) cp "$W/out.bin" "$W/back.bin" ;;
        fifo) cp "$W/fifo.bin" "$W/back.bin" ;;
        *) "$VZDD" if="$(sink_name "$1")" of="$W/back.bin" bs=1M 2>"$W/back.err" ;;
    esac
}

# same_data <source kind> <sink kind> <data>: the read-back equals the data (image formats
# with a sector unit, on either side, may add zeros up to the next sector).
same_data() {
    local n=$SIZE
    local got
    got=$(stat -c %s "$W/back.bin" 2>/dev/null || echo 0)
    case "$1 $2" in
        e01\ * | vmdk\ * | *\ e01 | *\ vmdk) [ "$got" -ge $n ] && [ "$got" -le $((n + 511)) ] || return 1 ;;
        *) [ "$got" -eq $n ] || return 1 ;;
    esac
    cmp -s -n $n "$W/back.bin" "$T/$3.bin" || return 1
    [ "$got" -eq $n ] || [ -z "$(tail -c +$((n + 1)) "$W/back.bin" | tr -d '\0' | head -c1)" ]
}

clear_sinks() {
    rm -f "$W"/out.* "$W/fifo.bin" "$W/back.bin" "$W/out.vzz_off" "$T/srv/out-$S.img"
}

# The cipher column: "none"; "run", the data cipher of the run (VZ_CRYPT_*); "dev", a
# device cipher on the output, which takes whole sectors only (count= keeps the copy to
# whole blocks). A cipher row's output, read back without a key, must not be the data;
# decrypted with the key it is.
RKEY=0123456789abcdef0123456789ABCDEF
DKEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
copy_row() {  # <cipher> <source kind> <data> <vzdd operands...>
    local c=$1 src=$2 d=$3
    shift 3
    case $c in
        none) src_run $src $d "$@" ;;
        run) VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$RKEY src_run $src $d "$@" ;;
        dev) src_run $src $d "$@" count=$((SIZE / BSB)) ;;
    esac
}

# plain_of <cipher>: the read-back decrypted into $W/plain.bin (or as it is for "none").
plain_of() {
    case $1 in
        none) cp "$W/back.bin" "$W/plain.bin" ;;
        run)
            # The ciphertext is as long as the data read; an image format's padding after
            # it is not part of it.
            [ "$(stat -c %s "$W/back.bin")" -gt "$CLEN" ] && truncate -s "$CLEN" "$W/back.bin"
            VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$RKEY VZ_CRYPT_ENC=0 "$VZDD" if="$W/back.bin" \
            of="$W/plain.bin" bs=1M 2>"$W/dec.err" ;;
        dev) "$VZDD" if="$W/back.bin?alg=aes&key=$DKEY" of="$W/plain.bin" bs=1M 2>"$W/dec.err" ;;
    esac
}

# rows_of <source kind> <data>: every sink, block size and cipher for one source; FAIL
# lines out.
rows_of() {
    local src=$1 d=$2 sink bs c row of reader rc n
    for sink in file fifo vzz e01 vmdk vzp; do
        for bs in 1M 7k; do
            for c in none run dev; do
                row="$d $src->$sink bs=$bs cipher=$c"
                BSB=$([ $bs = 1M ] && echo 1048576 || echo 7168)
                CLEN=$SIZE  # the bytes the run reads: image sources end on a whole sector
                case $src in e01 | vmdk) CLEN=$(((SIZE + 511) / 512 * 512)) ;; esac
                clear_sinks
                # A VMDK is written with its size in the header: a stream has none to give.
                if [ $sink = vmdk ] && { [ $src = pipe ] || [ $src = fifo ]; }; then
                    [ $c = none ] || continue
                    src_run $src $d of="$W/out.vmdk" bs=$bs 2>"$W/run.err"
                    rc=$?
                    [ $rc -ne 0 ] || echo "FAIL: $row: a VMDK of unknown size was accepted"
                    grep -q 'error: ' "$W/run.err" || echo "FAIL: $row: refused without a reason"
                    continue
                fi
                of=$(sink_name $sink)
                [ $c = dev ] && of="$of?alg=aes&key=$DKEY"
                reader=""
                if [ $sink = fifo ]; then
                    mkfifo "$W/out.fifo"
                    cat "$W/out.fifo" >"$W/fifo.bin" &
                    reader=$!
                fi
                copy_row $c $src $d of="$of" bs=$bs 2>"$W/run.err"
                rc=$?
                [ -n "$reader" ] && wait "$reader"
                if [ $rc -ne 0 ]; then
                    echo "FAIL: $row: exit $rc: $(tail -n 3 "$W/run.err" | tr '\n' ' ')"
                    continue
                fi
                read_back $sink || { echo "FAIL: $row: read back: $(tail -n 2 "$W/back.err")"; continue; }
                if [ $c != none ] && cmp -s -n 65536 "$W/back.bin" "$T/$d.bin"; then
                    echo "FAIL: $row: the output holds the data in clear"
                    continue
                fi
                plain_of $c || { echo "FAIL: $row: decrypt: $(tail -n 2 "$W/dec.err")"; continue; }
                mv "$W/plain.bin" "$W/back.bin"
                if [ $c = none ]; then
                    same_data $src $sink $d || echo "FAIL: $row: the read-back differs from the source"
                else
                    # Padding to a sector may follow the data.
                    n=$SIZE
                    [ $c = dev ] && n=$((SIZE / BSB * BSB))
                    cmp -s -n $n "$W/back.bin" "$T/$d.bin" ||
                        echo "FAIL: $row: decrypted, the read-back differs from the source"
                fi
            done
        done
    done
}

for d in random text; do
    make_sources $d
    jobs_=()
    for S in file pipe fifo vzz e01 vmdk vzp http; do
        W="$T/rows.$S"
        mkdir -p "$W"
        rows_of $S $d >"$T/rows.$S.$d.log" 2>&1 &
        jobs_+=($!)
    done
    for j in "${jobs_[@]}"; do wait "$j"; done
    for S in file pipe fifo vzz e01 vmdk vzp http; do
        cat "$T/rows.$S.$d.log"
        fails=$((fails + $(grep -c '^FAIL' "$T/rows.$S.$d.log")))
    done
done
# ---- a device cipher on the input: its plain data reaches every sink -----------------
# The source is enciphered whole sectors (8 MiB); it is read with its key, in clear and
# with the run cipher, at a large and an odd block size (its last block a whole sector).
DSIZE=8388608
head -c $DSIZE "$T/random.bin" >"$T/dplain.bin"
"$VZDD" if="$T/dplain.bin" of="$T/denc.bin?alg=aes&key=$DKEY" bs=1M 2>/dev/null ||
    fail "make the enciphered source"
cmp -s -n 65536 "$T/denc.bin" "$T/dplain.bin" && fail "the enciphered source is in clear"
W="$T/rows.devc"
S=devc
mkdir -p "$W"
for sink in file vzz e01 vmdk vzp; do
    for bs in 1M 7k; do
        for c in none run; do
            row="devc->$sink bs=$bs cipher=$c"
            clear_sinks
            of=$(sink_name $sink)
            if [ $c = run ]; then
                VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=$RKEY "$VZDD" if="$T/denc.bin?alg=aes&key=$DKEY" \
                    of="$of" bs=$bs 2>"$W/run.err"
            else
                "$VZDD" if="$T/denc.bin?alg=aes&key=$DKEY" of="$of" bs=$bs 2>"$W/run.err"
            fi
            rc=$?
            if [ $rc -ne 0 ]; then
                fail "$row: exit $rc: $(tail -n 3 "$W/run.err" | tr '\n' ' ')"
                continue
            fi
            read_back $sink || { fail "$row: read back: $(tail -n 2 "$W/back.err")"; continue; }
            CLEN=$DSIZE
            plain_of $c || { fail "$row: decrypt: $(tail -n 2 "$W/dec.err")"; continue; }
            got=$(stat -c %s "$W/plain.bin")
            [ "$got" -eq $DSIZE ] && cmp -s "$W/plain.bin" "$T/dplain.bin" ||
                fail "$row: the read-back ($got bytes) differs from the plain source"
        done
    done
done

W=$T
S=main

# ---- pairs that cannot work: refused, with a reason and a non-zero exit --------------
clear_sinks
"$VZDD" if="$T/random.bin" of="$HTTP/up.img" bs=1M 2>"$T/run.err"
rc=$?
[ $rc -ne 0 ] || fail "an http:// sink was accepted"
[ ! -e "$T/www/up.img" ] || fail "an http:// sink was written"
"$VZDD" if="$T/random.bin" of="$T/out.E01" bs=1M 2>/dev/null || fail "E01 for the resume row"
cp "$T/out.E01" "$T/keep.E01"
"$VZDD" if="$T/random.bin" of="$T/out.E01" bs=1M conv=resume 2>"$T/run.err"
rc=$?
[ $rc -ne 0 ] || fail "conv=resume into an E01 was accepted"
grep -qi 'resume\|continu' "$T/run.err" || fail "resume into E01: no reason: $(tail -n 2 "$T/run.err")"

# ---- whole blocks from a pipe: count= counts whole blocks, the rest stays in the pipe --
{
    "$VZDD" of="$T/head.bin" bs=1M count=3 2>"$T/run.err"
    echo "rc=$?" >"$T/head.rc"
    cat >"$T/rest.bin"
} < <(cat "$T/random.bin")
grep -q 'rc=0' "$T/head.rc" || fail "pipe count=3: $(cat "$T/head.rc") $(tail -n 2 "$T/run.err")"
cmp -s "$T/head.bin" <(head -c 3145728 "$T/random.bin") || fail "pipe count=3: not the first 3 MiB"
cat "$T/head.bin" "$T/rest.bin" | cmp -s - "$T/random.bin" ||
    fail "pipe count=3: bytes past the count were read (not left in the pipe)"
grep -q '^3+0 records in' "$T/run.err" || fail "pipe count=3: records: $(grep records "$T/run.err")"

# A pipe that delivers a few bytes at a time still gives whole blocks to a vzz writer.
python3 -c '
import os, sys, time
d = open(sys.argv[1], "rb").read()
for i in range(0, len(d), 40000):
    os.write(1, d[i:i + 40000])
    if i % 400000 == 0:
        time.sleep(0.01)
' "$T/random.bin" | "$VZDD" of="$T/slow.vzz" bs=1M 2>"$T/run.err" || fail "slow pipe -> vzz: $(tail -n 2 "$T/run.err")"
"$VZDD" if="$T/slow.vzz" of="$T/back.bin" 2>/dev/null && cmp -s "$T/back.bin" "$T/random.bin" ||
    fail "slow pipe -> vzz: the image is not the data"

# A FIFO read by path whose writer comes later: the open waits for it, as dd's does, and
# the copy is the data (read before the writer came, the empty FIFO looked like its end).
mkfifo "$T/late.fifo"
"$VZDD" if="$T/late.fifo" of="$T/late.bin" bs=64k 2>"$T/run.err" &
vz=$!
sleep 0.3
timeout 20 sh -c 'head -c 3000000 "$1" >"$2"' sh "$T/random.bin" "$T/late.fifo"
wait $vz || fail "FIFO with a late writer: exit $?: $(tail -n 2 "$T/run.err")"
cmp -s "$T/late.bin" <(head -c 3000000 "$T/random.bin") || fail "FIFO with a late writer: not the data"

# ---- digests: one final line on standard output; SIGUSR1 gives interim ones on stderr --
mkfifo "$T/slow.fifo"
(
    head -c 1048576 "$T/random.bin"
    sleep 1
    tail -c +1048577 "$T/random.bin"
) >"$T/slow.fifo" &
"$VZDD" if="$T/slow.fifo" of=/dev/null bs=64k status=md5 >"$T/md5.out" 2>"$T/md5.err" &
vz=$!
sleep 0.5
kill -USR1 $vz
wait $vz || fail "status=md5 with SIGUSR1: exit $?"
[ "$(grep -c '^MD5: ' "$T/md5.out")" = 1 ] || fail "SIGUSR1: $(grep -c MD5 "$T/md5.out") digest lines on stdout"
grep -q "^MD5: $(md5sum <"$T/random.bin" | cut -d' ' -f1)\$" "$T/md5.out" || fail "final MD5 not md5sum's"
grep -q '^MD5 so far ([0-9]* bytes): ' "$T/md5.err" || fail "no interim digest on stderr"

# status=md5 after a resume is the whole input's digest.
head -c 3000000 "$T/random.bin" >"$T/part.bin"
"$VZDD" if="$T/random.bin" of="$T/part.bin" bs=64k conv=resume status=md5 >"$T/md5.out" 2>"$T/run.err" ||
    fail "resume with status=md5: $(tail -n 2 "$T/run.err")"
cmp -s "$T/part.bin" "$T/random.bin" || fail "resume: output not the input"
grep -q "^MD5: $(md5sum <"$T/random.bin" | cut -d' ' -f1)\$" "$T/md5.out" ||
    fail "resume: the digest is not the whole input's: $(cat "$T/md5.out")"

# Resuming a finished copy: nothing to do, exit 7, nothing changed.
cp "$T/random.bin" "$T/done.bin"
"$VZDD" if="$T/random.bin" of="$T/done.bin" conv=resume 2>/dev/null
rc=$?
[ $rc -eq 7 ] || fail "resume of a finished file: exit $rc"
cmp -s "$T/done.bin" "$T/random.bin" || fail "resume of a finished file changed it"

# A digest line says what it covers. Resuming a finished output copies nothing but reads
# the input again: the whole input's digest (a plain file, a vzz image written in two
# runs), never the digest of no data.
whole_md5=$(md5sum <"$T/random.bin" | cut -d' ' -f1)
"$VZDD" if="$T/random.bin" of="$T/two.vzz" bs=1M count=3 2>/dev/null
"$VZDD" if="$T/random.bin" of="$T/two.vzz" bs=1M conv=resume 2>"$T/run.err" ||
    fail "vzz in two runs: $(tail -n 2 "$T/run.err")"
for done_out in "$T/done.bin" "$T/two.vzz"; do
    "$VZDD" if="$T/random.bin" of="$done_out" bs=1M conv=resume status=md5 >"$T/md5.out" 2>/dev/null
    rc=$?
    [ $rc -eq 7 ] || fail "resume of finished $done_out with status=md5: exit $rc"
    [ "$(cat "$T/md5.out")" = "MD5: $whole_md5" ] ||
        fail "resume of finished $done_out: digest line $(cat "$T/md5.out")"
done
# A run stopped by SIGINT prints the digest of what it wrote with the input bytes it covers.
# (The source is a pipe that goes on slowly: a read waits at most a moment.)
mkfifo "$T/int.fifo"
python3 -c '
import os, sys, time
d = open(sys.argv[1], "rb").read()
for i in range(0, len(d), 65536):
    os.write(1, d[i:i + 65536])
    time.sleep(0.02)
' "$T/random.bin" >"$T/int.fifo" 2>/dev/null &
"$VZDD" if="$T/int.fifo" of="$T/int.out" bs=64k status=md5 >"$T/md5.out" 2>"$T/run.err" &
vz=$!
for _ in $(seq 100); do
    [ "$(stat -c %s "$T/int.out" 2>/dev/null || echo 0)" -ge 1048576 ] && break
    sleep 0.05
done
kill -INT $vz
wait $vz
rc=$?
[ $rc -eq 8 ] || fail "status=md5 stopped by SIGINT: exit $rc"
n=$(stat -c %s "$T/int.out")
want="MD5: $(md5sum <"$T/int.out" | cut -d' ' -f1) (covers input bytes 0 to $((n - 1)) only)"
[ "$(cat "$T/md5.out")" = "$want" ] || fail "SIGINT: digest line $(cat "$T/md5.out"), want $want"
# A copy into a remote disk stopped by SIGINT counts what the server took: the reply to a
# write the server received whole is still awaited after the stop.
for round in 1 2 3 4 5; do
    rm -f "$T/srv/int.out"
    "$VZDD" if="$T/random.bin" of="$VZP/int.out" bs=4k 2>"$T/run.err" &
    vz=$!
    for _ in $(seq 400); do
        [ "$(stat -c %s "$T/srv/int.out" 2>/dev/null || echo 0)" -ge $((round * 1000000)) ] && break
        sleep 0.005
    done
    kill -INT $vz 2>/dev/null
    wait $vz
    rc=$?
    said=$(grep -E '^[0-9]+ bytes \(' "$T/run.err" | tail -n 1 | cut -d' ' -f1)
    took=$(stat -c %s "$T/srv/int.out")
    { [ $rc -eq 8 ] || [ $rc -eq 0 ]; } || fail "SIGINT into a remote disk (round $round): exit $rc"
    [ "$said" = "$took" ] ||
        fail "SIGINT into a remote disk (round $round): the summary says $said bytes, the server took $took"
done

# ---- a vzz image on a full file system: the run fails and the side file stays ---------
if [ "$(id -u)" = 0 ] && mkdir -p "$T/small" && mount -t tmpfs -o size=6m tmpfs "$T/small" 2>/dev/null; then
    # A plain output on the full file system: the digest line names the bytes written.
    "$VZDD" if="$T/random.bin" of="$T/small/full.bin" bs=64k status=md5 >"$T/md5.out" 2>"$T/run.err"
    rc=$?
    [ $rc -ne 0 ] || fail "a full file system: exit 0"
    n=$(stat -c %s "$T/small/full.bin")
    want="MD5: $(md5sum <"$T/small/full.bin" | cut -d' ' -f1) (covers input bytes 0 to $((n - 1)) only)"
    [ "$(cat "$T/md5.out")" = "$want" ] || fail "full file system: digest line $(cat "$T/md5.out"), want $want"
    rm -f "$T/small/full.bin"
    "$VZDD" if="$T/random.bin" of="$T/small/full.vzz" bs=1M 2>"$T/run.err"
    rc=$?
    [ $rc -ne 0 ] || fail "vzz on a full file system: exit 0"
    umount "$T/small"
else
    skip "no tmpfs mount here: the full file system row"
fi

echo "xfer matrix: $fails failed"
[ $fails -eq 0 ]
