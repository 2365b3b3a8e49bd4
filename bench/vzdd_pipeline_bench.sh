#!/usr/bin/env bash
# The vzdd binary beside its peers on the tasks where reading, per-block work and writing
# could overlap, each row with both sides interleaved in one run (N rounds, median
# wall-clock time of each side; ratio = vzdd's time / the peer's time), with the goal:
#   copy with status=md5           vs  vzdd hash_mode=md5 (<= 1.05), dc3dd hash=md5 (<= 1.0),
#                                      md5sum (shown)
#   encrypted copy (run cipher and device cipher)  vs  plain vzdd copy (<= 1.1)
#   encrypted read to /dev/null (both ciphers)     vs  plain vzdd read of the same file (<= 1.2)
#   http:// source to a file       vs  curl -o (<= 1.0), from a private nginx
#   hash_mode=psha256, bcount_mode=u8  vs  cat F > /dev/null (<= 1.25)
#   loop device -> loop device, iflag=direct oflag=direct  vs  dd (<= 0.75; root only)
#   file -> /dev/null bs=1M        vs  dd (<= 1.05)
#   file -> file bs=4k             vs  dd (<= 1.0): the per-block cost of small blocks
#   start-up: exec to exit of a one-block copy, vzdd vs dd (<= +5 ms)
#   peak resident memory of a plain copy at bs=1M, 2M (the default) and 8M (<= 4 x bs + 32 MiB)
#   E01 write, pack_level=0 and 1  vs  ewfacquire with the same settings (<= 1.0): EnCase 6,
#                                      no / fast deflate, one segment, MD5 and SHA-1
# The processor's model and the instruction-set features that decide the cipher and digest
# code (AES, VAES, SHA, AVX-512) head the output: a figure holds for that kind of processor.
# Rows whose speed needs several processors working in step (ciphers, the digest threads)
# print the load average of the moment beside them.
# The data live in tmpfs (/dev/shm) and are removed at exit. Not a test: run it by hand.
# Usage: vzdd_pipeline_bench.sh <vzdd> [size_mib (1024)] [rounds (5)]
# BENCH_ONLY=e01 runs the E01 rows alone.
set -eu
. "$(dirname "$0")/bench_lib.sh"
VZDD=$(realpath "$1")
MIB=${2:-1024}
ROUNDS=${3:-5}
for tool in dd dc3dd md5sum curl nginx python3 cat bc /usr/bin/time ewfacquire ewfverify ewfinfo; do
    command -v "$tool" >/dev/null || { echo "missing peer: $tool (scripts/deps.sh installs it)" >&2; exit 1; }
done
base=/dev/shm
[ "$(stat -f -c %T "$base" 2>/dev/null)" = tmpfs ] || base=/tmp
[ "$(stat -f -c %T "$base")" = tmpfs ] || echo "note: $base is not tmpfs; figures include the disk" >&2
T=$(mktemp -d -p "$base")
LOOPS=()
cleanup() {
    [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null
    for l in "${LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT

F=$T/data
O=$T/out
head -c $((MIB << 20)) /dev/urandom >"$F"
cat "$F" >/dev/null
KEY=0123456789abcdef0123456789abcdef        # the run cipher's key: 32 bytes as they stand
DKEY=$(printf '%064x' 20260101)             # a device cipher's key: 64 hex digits
export VZ_CRYPT_KEY=$KEY

# The runner: each round runs every command of a row once, in turn; a command runs
# without a shell (its words split as a shell would), output to /dev/null. A file named
# by the environment's UNTIMED_RM is removed before each command, outside the timing, so
# that a copy is not charged with emptying the previous run's output (several files:
# separated by blanks). Prints one line per command: its median seconds.
cat >"$T/run.py" <<'PY'
import os, shlex, statistics, subprocess, sys, time
rounds = int(sys.argv[1])
cmds = [shlex.split(c) for c in sys.argv[2:]]
times = [[] for _ in cmds]
untimed_rm = os.environ.get("UNTIMED_RM", "").split()
for _ in range(rounds):
    for i, c in enumerate(cmds):
        for f in untimed_rm:
            if os.path.exists(f):
                os.remove(f)
        t0 = time.perf_counter()
        p = subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = p.stderr.read()
        _, status = os.waitpid(p.pid, 0)
        t1 = time.perf_counter()
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.stderr.write("failed (%d): %s\n%s\n" % (p.returncode, " ".join(c), err.decode(errors="replace")[-600:]))
            sys.exit(1)
        times[i].append(t1 - t0)
for i in range(len(cmds)):
    print("%.6f" % statistics.median(times[i]))
PY
run() {  # run <rounds> <command>...: sets TIMES, one median per command
    local out
    out=$(python3 "$T/run.py" "$@") || exit 1
    mapfile -t TIMES <<<"$out"
}

met() {  # met <value> <op> <goal>: "yes" or "NO"
    if [ "$(echo "$1 $2 $3" | bc -l)" = 1 ]; then echo yes; else echo NO; fi
}
has_flag() {  # has_flag <cpuinfo flag>: "yes" or "no"
    grep -m1 '^flags' /proc/cpuinfo | grep -qw "$1" && echo yes || echo no
}
printf 'processor: %s; AES-NI %s, VAES %s, SHA %s, AVX-512 %s\n' \
    "$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" \
    "$(has_flag aes)" "$(has_flag vaes)" "$(has_flag sha_ni)" "$(has_flag avx512f)"
printf '%s MiB in %s, %s rounds (median), %s processors, load %s\n' "$MIB" "$base" "$ROUNDS" \
    "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %9s  %-34s %9s  %6s  %-8s %s\n' "vzdd" "s" "peer" "s" "ratio" "goal" "met"
row() {  # row <label> <vzdd s> <peer label> <peer s> <goal ratio> [load]
    local r
    r=$(echo "$2 / $4" | bc -l)
    printf '%-44s %9.3f  %-34s %9.3f  %6.2f  %-8s %-3s%s\n' "$1" "$2" "$3" "$4" "$r" \
        "${5:+<= $5}" "$([ -n "$5" ] && met "$r" "<=" "$5")" \
        "${6:+  load $(cut -d' ' -f1 /proc/loadavg)}"
}

# ---- E01 write ----------------------------------------------------------------------------
# ewfacquire with vzdd's settings: EnCase 6, the same deflate level, 512-byte sectors,
# 64-sector chunks, SHA-1 beside the MD5, and one segment (vzdd sets no segment limit; 4 GiB
# holds the data). Both outputs are removed before each run, outside the timing. The
# digest threads make these rows load-dependent: the load is printed beside them.
for lv in 0 1; do
    comp=$([ "$lv" = 0 ] && echo deflate:none || echo deflate:fast)
    UNTIMED_RM="$T/v.E01 $T/a.E01" run "$ROUNDS" "$VZDD if=$F of=$T/v.E01?pack_level=$lv" \
        "ewfacquire -u -q -f encase6 -c $comp -b 64 -P 512 -S 4GiB -d sha1 -t $T/a $F"
    row "E01 write, pack_level=$lv" "${TIMES[0]}" "ewfacquire -c $comp" "${TIMES[1]}" 1.0 load
    # One more image, untimed (the runner removes each output before the next command):
    # its stored digests against its data, and its MD5 against the source's.
    "$VZDD" if="$F" of="$T/v.E01?pack_level=$lv" >/dev/null 2>&1 &&
        ewfverify -q "$T/v.E01" >/dev/null || { echo "ewfverify failed on vzdd's image" >&2; exit 1; }
    [ "$(ewfinfo "$T/v.E01" | awk '/MD5:/ {print $2}')" = "$(md5sum <"$F" | cut -d' ' -f1)" ] ||
        { echo "vzdd's image stores another MD5 than the data's" >&2; exit 1; }
    rm -f "$T/v.E01" "$T/a.E01"
done
[ "${BENCH_ONLY:-}" = e01 ] && exit 0

# ---- digests while copying --------------------------------------------------------------
UNTIMED_RM=$O run "$ROUNDS" "$VZDD if=$F of=$O status=md5" "$VZDD if=$F hash_mode=md5" \
    "dc3dd if=$F of=$O hash=md5" "md5sum $F"
row "copy status=md5" "${TIMES[0]}" "vzdd hash_mode=md5 (no copy)" "${TIMES[1]}" 1.05 load
row "copy status=md5" "${TIMES[0]}" "dc3dd hash=md5" "${TIMES[2]}" 1.0 load
row "copy status=md5" "${TIMES[0]}" "md5sum" "${TIMES[3]}" ""

# ---- ciphers ------------------------------------------------------------------------------
run "$ROUNDS" "$VZDD if=$F of=$O" "env VZ_CRYPT_NAME=aes $VZDD if=$F of=$O" \
    "$VZDD if=$F of=$O?alg=aes&key=$DKEY"
row "copy, run cipher (VZ_CRYPT_NAME=aes)" "${TIMES[1]}" "vzdd plain copy" "${TIMES[0]}" 1.1 load
row "copy, device cipher (of=...?alg=aes)" "${TIMES[2]}" "vzdd plain copy" "${TIMES[0]}" 1.1 load
E=$O  # the device-encrypted copy just written
# The three reads take the same file: a file written by a copy reads about 20 % faster from
# tmpfs than the data file, which head wrote slowly from /dev/urandom, so a plain read of
# the data file would flatter whichever cipher row read the other one. (The run cipher
# decrypts the device's ciphertext into other bytes; its speed does not depend on them.)
run "$ROUNDS" "$VZDD if=$E of=/dev/null" "$VZDD if=$E?alg=aes&key=$DKEY of=/dev/null" \
    "env VZ_CRYPT_NAME=aes VZ_CRYPT_ENC=0 $VZDD if=$E of=/dev/null"
row "read, device cipher (if=...?alg=aes)" "${TIMES[1]}" "vzdd plain read, same file" "${TIMES[0]}" 1.2 load
row "read, run cipher (VZ_CRYPT_ENC=0)" "${TIMES[2]}" "vzdd plain read, same file" "${TIMES[0]}" 1.2 load
rm -f "$O"

# ---- http:// source -----------------------------------------------------------------------
mkdir -p "$T/www"
chmod 755 "$T" "$T/www"  # nginx workers run as an unprivileged user
ln "$F" "$T/www/data" 2>/dev/null || cp "$F" "$T/www/data"
chmod 644 "$T/www/data"
URL=""
if bench_nginx "$T" "$T/www" 2>"$T/nginx.err" && sleep 0.2 &&
    URL="http://127.0.0.1:$NGINX_PORT/data" && curl -sf -o /dev/null -r 0-0 "$URL"; then
    run "$ROUNDS" "$VZDD if=$URL of=$O" "curl -s -o $O $URL"
    row "http:// -> file" "${TIMES[0]}" "curl -o" "${TIMES[1]}" 1.0
    kill "$(cat "$T/nginx.pid")" 2>/dev/null || true
    rm -f "$T/nginx.pid" "$O"
else
    echo "http:// row skipped: nginx did not serve $URL ($(tail -1 "$T/nginx.err"))"
fi
rm -f "$T/www/data"

# ---- hash-only and count-only modes -------------------------------------------------------
run "$ROUNDS" "cat $F" "$VZDD if=$F hash_mode=psha256" "$VZDD if=$F bcount_mode=u8"
row "hash_mode=psha256" "${TIMES[1]}" "cat F > /dev/null" "${TIMES[0]}" 1.25 load
row "bcount_mode=u8" "${TIMES[2]}" "cat F > /dev/null" "${TIMES[0]}" 1.25

# ---- loop device to loop device with direct I/O -------------------------------------------
L1="" L2=""
if [ "$(id -u)" = 0 ] && head -c $((MIB << 20)) /dev/zero >"$O" &&
    L1=$(losetup -f --show -r "$F" 2>/dev/null) && LOOPS+=("$L1") &&
    L2=$(losetup -f --show "$O" 2>/dev/null) && LOOPS+=("$L2"); then
    run "$ROUNDS" "$VZDD if=$L1 of=$L2 bs=1M iflag=direct oflag=direct" \
        "dd if=$L1 of=$L2 bs=1M iflag=direct oflag=direct"
    row "loop -> loop, bs=1M iflag=direct oflag=direct" "${TIMES[0]}" "dd, same operands" "${TIMES[1]}" 0.75
else
    echo "loop -> loop row skipped: $([ "$(id -u)" = 0 ] && echo "losetup failed" || echo "not root")"
fi
for l in "${LOOPS[@]}"; do losetup -d "$l" 2>/dev/null; done
LOOPS=()
rm -f "$O"

# ---- plain read and start-up --------------------------------------------------------------
run "$ROUNDS" "$VZDD if=$F of=/dev/null bs=1M" "dd if=$F of=/dev/null bs=1M"
row "file -> /dev/null, bs=1M" "${TIMES[0]}" "dd bs=1M" "${TIMES[1]}" 1.05
UNTIMED_RM=$O run "$ROUNDS" "$VZDD if=$F of=$O bs=4k" "dd if=$F of=$O bs=4k"
row "file -> file, bs=4k" "${TIMES[0]}" "dd bs=4k" "${TIMES[1]}" 1.0
rm -f "$O"
SU_ROUNDS=$((ROUNDS * 40))
run "$SU_ROUNDS" "$VZDD if=$F of=/dev/null bs=1M count=1" "dd if=$F of=/dev/null bs=1M count=1"
ours_ms=$(echo "${TIMES[0]} * 1000" | bc -l)
dd_ms=$(echo "${TIMES[1]} * 1000" | bc -l)
more=$(echo "$ours_ms - $dd_ms" | bc -l)
printf '%-44s %7.2fms  %-34s %7.2fms  %+5.2fms <= +5 ms %s\n' \
    "start-up: exec to exit, bs=1M count=1" "$ours_ms" "dd, $SU_ROUNDS rounds" "$dd_ms" "$more" \
    "$(met "$more" "<=" 5)"

# ---- peak resident memory of a plain copy -------------------------------------------------
# Measured by /usr/bin/time (a small parent: a child's peak counts the memory of the
# process it was forked from, which for the runner above would be python's).
for bs in 1M 2M 8M; do
    b=${bs%M}
    op="bs=$bs"
    [ "$bs" = 2M ] && op=""  # the default block size
    kib=0
    for _ in $(seq "$ROUNDS"); do
        # shellcheck disable=SC2086
        /usr/bin/time -f %M -o "$T/rss" "$VZDD" if="$F" of="$O" $op >/dev/null 2>&1 ||
            { echo "failed: $VZDD if=$F of=$O $op" >&2; exit 1; }
        k=$(tail -1 "$T/rss")
        [ "$k" -gt "$kib" ] && kib=$k
    done
    goal=$((4 * b + 32))
    printf '%-44s %7.1f MiB peak resident, goal <= %d MiB (4 x bs + 32 MiB) %s\n' \
        "plain copy ${op:-(default bs=2M)}" "$(echo "$kib / 1024" | bc -l)" "$goal" \
        "$(met "$kib" "<=" $((goal * 1024)))"
    rm -f "$O"
done
