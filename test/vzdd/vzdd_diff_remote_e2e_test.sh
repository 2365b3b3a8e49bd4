#!/usr/bin/env bash
# Diff and sync with remote disks, through the vzdd binary against two test servers
# (vzsd_test_srv on free loopback ports), checked with cmp:
#   - the table: direction (remote -> local, local -> remote, remote -> remote) x mode
#     (diff_mode=byte, bs, bin, sync_mode=auto) x change (none, one byte in the first, a
#     middle and the last block of the shorter side) x sizes (equal and a multiple of the
#     hash block, equal and not a multiple, lengths differing by one byte and by more than
#     a block, either side longer); diff exits 0, 5 or 6 and names the changed byte or
#     block, sync exits 0 and leaves the target equal to the source (cmp), writing only
#     the changed block when the lengths are equal. The servers refuse any hash range past
#     the end of a file, so a run that asks for one fails its row;
#   - the reported case with the default geometry: 8 MiB + 4321 bytes from a remote disk;
#   - a server too old for per-block digest lists (1.6.7) and one too old for the XXH3
#     modes (1.6.2, md5 chosen): the differing steps are compared byte by byte or copied;
#   - sync onto an output that does not exist: exit 2, a line naming it, nothing created;
#   - SIGINT while a diff and a sync wait for their source (an HTTP server that holds the
#     reads from 2 MiB on): exit 8, the target holds whole synced blocks only, and a
#     second sync completes it.
# Usage: vzdd_diff_remote_e2e_test.sh <path of vzdd> <path of vzsd_test_srv>
set -u
VZDD=$1
SRV=$2
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../e2e_lib.sh"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy VZ_PROXY_FILE

# start_srv <name> [options]: a test server serving $T/<name>; its port in $T/<name>.port.
start_srv() {
    mkdir -p "$T/$1"
    "$SRV" --root "$T/$1" "${@:2}" >"$T/$1.port" 2>"$T/$1.log" &
    PIDS+=($!)
    wait_file "$T/$1.port" || { echo "server $1 did not start: $(cat "$T/$1.log")"; exit 1; }
}
url() { echo "vzp://vzuser:vzpass@127.0.0.1:$(head -n1 "$T/$1.port")/$2"; }
start_srv s1
start_srv s2

# Writes a byte that differs from the one at offset $2 of file $1.
poke() {
    local b
    b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "$(printf '\\%03o' $(((b + 1) % 256)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# run <args...>: vzdd's exit status; its output in $O.out and $O.err ($O: the job's prefix).
O=$T/main
run() {
    "$VZDD" "$@" >"$O.out" 2>"$O.err"
    echo $?
}
why() { grep -hiE 'error|same|Check' "$O.err" "$O.out" | tail -3 | tr '\n' ' '; }

HBS=4096
GEO=(mbs=4k bs_count=8) # 32 KiB steps of eight 4 KiB hash blocks
MULT=196608              # 48 hash blocks, 6 steps
ODD=$((MULT + 1234))     # a partial last block
head -c $((MULT + 65536)) /dev/urandom >"$T/master"

# size rows: name|source length|target length
sizes=(
    "multiple|$MULT|$MULT"
    "odd|$ODD|$ODD"
    "source +1|$((MULT + 1))|$MULT"
    "target +1|$ODD|$((ODD + 1))"
    "source +blocks|$((ODD + 10000))|$ODD"
    "target +steps|$MULT|$((MULT + 40000))"
)
# direction rows: name|where the source lives|where the target lives (local or a server)
dirs=("remote to local|s1|local" "local to remote|local|s1" "remote to remote|s1|s2")
changes=(none first middle last)

# place <where> <name>: the path of a file there and, in $U, the name vzdd opens.
place() {
    if [ "$1" = local ]; then
        P="$T/$2"
        U="$T/$2"
    else
        P="$T/$1/$2"
        U=$(url "$1" "$2")
    fi
}

# table_dir <k> <direction row>: the rows of one direction; its files carry the suffix k
# and its failures go to standard output.
table_dir() {
    local k=$1 dname swhere twhere zname slen tlen common c row off want mode rc line n b ran=0
    O=$T/job$k
    IFS='|' read -r dname swhere twhere <<<"$2"
    place "$swhere" "src$k.img"
    SP=$P
    SU=$U
    place "$twhere" "tgt$k.img"
    TP=$P
    TU=$U
    for z in "${sizes[@]}"; do
        IFS='|' read -r zname slen tlen <<<"$z"
        common=$((slen < tlen ? slen : tlen))
        head -c "$slen" "$T/master" >"$SP"
        for c in "${changes[@]}"; do
            row="$dname, $zname, change $c"
            head -c "$tlen" "$T/master" >"$TP"
            case $c in
            none) off=-1 ;;
            first) off=0 ;;
            middle) off=$((common / 2 + 7)) ;;
            last) off=$((common - 1)) ;;
            esac
            [ "$off" -ge 0 ] && poke "$TP" "$off"
            want=0
            [ "$off" -ge 0 ] && want=5
            [ "$slen" != "$tlen" ] && want=6
            for mode in byte bs bin; do
                rc=$(run if="$SU" of="$TU" diff_mode=$mode "${GEO[@]}" diff_max_count=16)
                ran=$((ran + 1))
                [ "$rc" = "$want" ] || { fail "$row, diff $mode: exit $rc, want $want: $(why)"; continue; }
                if [ "$off" -ge 0 ]; then
                    if [ $mode = bs ]; then
                        line=$(printf '0x%x' $((off / HBS * HBS)))
                    else
                        line=$(printf '0x%x:\t %02x %02x' "$off" \
                            "$(od -An -tu1 -j "$off" -N1 "$SP" | tr -d ' ')" \
                            "$(od -An -tu1 -j "$off" -N1 "$TP" | tr -d ' ')")
                    fi
                    [ "$(grep '^0x' "$O.out")" = "$line" ] ||
                        fail "$row, diff $mode: offsets [$(grep '^0x' "$O.out" | tr '\n' ' ')] want [$line]"
                else
                    grep -q '^0x' "$O.out" && fail "$row, diff $mode: offsets of equal data"
                fi
            done
            rc=$(run if="$SU" of="$TU" sync_mode=auto "${GEO[@]}")
            ran=$((ran + 1))
            [ "$rc" = 0 ] || fail "$row, sync: exit $rc: $(why)"
            cmp -s "$SP" "$TP" || fail "$row, sync: the target differs from the source"
            if [ "$slen" = "$tlen" ]; then
                # Only the changed block is written; the last one is as long as it is.
                n=0
                if [ "$off" -ge 0 ]; then
                    b=$((off / HBS * HBS))
                    n=$((slen - b < HBS ? slen - b : HBS))
                fi
                grep -q "^Check $slen (.*) Sync $n " "$O.err" ||
                    fail "$row, sync: [$(grep '^Check' "$O.err")], want Sync $n"
            fi
        done
    done
    echo "ROWS $ran"
}
k=0
jobs_=()
for d in "${dirs[@]}"; do
    k=$((k + 1))
    table_dir $k "$d" >"$T/table$k.txt" 2>&1 &
    jobs_+=($!)
done
wait "${jobs_[@]}"
rows=0
for t in "$T"/table*.txt; do
    while read -r line; do
        case $line in
        "ROWS "*) rows=$((rows + ${line#ROWS })) ;;
        FAIL:*) echo "$line" && fails=$((fails + 1)) ;;
        *) echo "$line" ;;
        esac
    done <"$t"
done
[ "$rows" = $((${#dirs[@]} * ${#sizes[@]} * ${#changes[@]} * 4)) ] || fail "table: $rows rows ran"
echo "table: $rows rows"

# ---- the reported case: 8 MiB + 4321 bytes, default geometry -----------------------------
head -c $((8388608 + 4321)) /dev/urandom >"$T/s1/r.img"
cp "$T/s1/r.img" "$T/loc.img"
cp "$T/s1/r.img" "$T/s2/r.img"
R=$(url s1 r.img)
for mode in bs byte bin; do
    rc=$(run if="$R" of="$T/loc.img" diff_mode=$mode)
    [ "$rc" = 0 ] || fail "8 MiB + 4321, diff $mode of equal data: exit $rc: $(why)"
    rc=$(run if="$R" of="$(url s2 r.img)" diff_mode=$mode)
    [ "$rc" = 0 ] || fail "8 MiB + 4321, remote pair, diff $mode of equal data: exit $rc: $(why)"
done
poke "$T/loc.img" $((8388608 + 4000))
poke "$T/s2/r.img" 100
for mode in bs byte bin; do
    rc=$(run if="$R" of="$T/loc.img" diff_mode=$mode)
    [ "$rc" = 5 ] || fail "8 MiB + 4321, diff $mode after a change in the last block: exit $rc: $(why)"
    rc=$(run if="$R" of="$(url s2 r.img)" diff_mode=$mode)
    [ "$rc" = 5 ] || fail "8 MiB + 4321, remote pair, diff $mode after a change: exit $rc: $(why)"
done
rc=$(run if="$R" of="$T/loc.img" sync_mode=auto)
[ "$rc" = 0 ] && cmp -s "$T/s1/r.img" "$T/loc.img" || fail "8 MiB + 4321, sync: exit $rc: $(why)"
grep -q '^Check 8392929 (.*) Sync 4321 ' "$O.err" || fail "8 MiB + 4321, sync wrote: $(grep '^Check' "$O.err")"
rc=$(run if="$R" of="$(url s2 r.img)" sync_mode=auto)
[ "$rc" = 0 ] && cmp -s "$T/s1/r.img" "$T/s2/r.img" || fail "8 MiB + 4321, remote pair, sync: exit $rc: $(why)"

# ---- servers without per-block digest lists --------------------------------------------
# 1.6.7 offers pxxh3 but no lists (command 10113 came with 1.6.8); 1.6.2 offers no XXH3
# mode at all, so md5 is chosen, which has no per-block digests anywhere.
start_srv old167 --version 1.6.7
start_srv old162 --version 1.6.2
for old in old167 old162; do
    head -c "$ODD" "$T/master" >"$T/$old/f.img"
    for dir in in out; do
        head -c "$ODD" "$T/master" >"$T/fl.img"
        if [ $dir = in ]; then
            SU=$(url $old f.img) TU=$T/fl.img SP=$T/$old/f.img TP=$T/fl.img
        else
            SU=$T/fl.img TU=$(url $old f.img) SP=$T/fl.img TP=$T/$old/f.img
        fi
        row="server $old, remote $dir"
        rc=$(run if="$SU" of="$TU" diff_mode=byte "${GEO[@]}")
        [ "$rc" = 0 ] || fail "$row, equal: exit $rc: $(why)"
        poke "$TP" 77777
        poke "$TP" $((ODD - 1))
        want=$(cmp -l "$SP" "$TP" | while read -r p a b; do printf '0x%x:\t %02x %02x\n' $((p - 1)) $((8#$a)) $((8#$b)); done)
        for mode in byte bin; do
            rc=$(run if="$SU" of="$TU" diff_mode=$mode "${GEO[@]}")
            [ "$rc" = 5 ] || fail "$row, diff $mode: exit $rc: $(why)"
            [ "$(grep '^0x' "$O.out")" = "$want" ] || fail "$row, diff $mode: offsets [$(grep '^0x' "$O.out" | tr '\n' ' ')]"
        done
        rc=$(run if="$SU" of="$TU" diff_mode=bs "${GEO[@]}")
        [ "$rc" = 5 ] || fail "$row, diff bs: exit $rc: $(why)"
        [ "$(grep '^0x' "$O.out" | tr '\n' ' ')" = "$(printf '0x%x 0x%x ' $((77777 / HBS * HBS)) $(((ODD - 1) / HBS * HBS)))" ] ||
            fail "$row, diff bs: blocks [$(grep '^0x' "$O.out" | tr '\n' ' ')]"
        rc=$(run if="$SU" of="$TU" sync_mode=auto "${GEO[@]}")
        [ "$rc" = 0 ] && cmp -s "$SP" "$TP" || fail "$row, sync: exit $rc: $(why)"
        [ $old = old162 ] && ! grep -q 'real_hash_mode=md5' "$O.err" && fail "$row: md5 not chosen"
    done
done

# ---- sync never creates its output -----------------------------------------------------
head -c 5000 "$T/master" >"$T/small.img"
for target in "$T/missing.img" "$T/nodir/missing.img" "$(url s1 missing.img)"; do
    rc=$(run if="$T/small.img" of="$target" sync_mode=auto)
    [ "$rc" = 2 ] || fail "sync to a missing output $target: exit $rc, want 2: $(why)"
    shown=${target/vzuser:vzpass@/vzuser@}
    grep -qF "sync [$shown] error: the output does not exist" "$O.err" ||
        fail "sync to a missing output: no line naming it: $(why)"
done
[ -e "$T/missing.img" ] || [ -e "$T/s1/missing.img" ] && fail "sync created its missing output"

# ---- a stop while the source holds a read ----------------------------------------------
mkdir -p "$T/www"
head -c 3145728 /dev/urandom >"$T/www/src.img"
python3 "$HERE/gated_http.py" "$T/www" "$T/http.port" "$T/http.log" 2097152 "$T/gate" \
    >"$T/http.out" 2>&1 &
PIDS+=($!)
wait_file "$T/http.port" || { echo "HTTP server did not start: $(cat "$T/http.out")"; exit 1; }
H="http://127.0.0.1:$(cat "$T/http.port")/src.img"
# stop_at_hold <args...>: runs vzdd, sends SIGINT once the source holds a read, opens the
# gate; vzdd's exit status.
stop_at_hold() {
    rm -f "$T/gate" "$T/http.log"
    "$VZDD" "$@" >"$O.out" 2>"$O.err" &
    local pid=$!
    for _ in $(seq 600); do
        grep -q '^held' "$T/http.log" 2>/dev/null && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.05
    done
    grep -q '^held' "$T/http.log" 2>/dev/null || echo "no hold: $(why)" >&2
    kill -INT $pid 2>/dev/null
    touch "$T/gate"
    wait $pid
    echo $?
}
head -c 3145728 /dev/urandom >"$T/tgt.img"
cp "$T/tgt.img" "$T/old.img"
rc=$(stop_at_hold if="$H" of="$T/tgt.img" diff_mode=byte "${GEO[@]}")
[ "$rc" = 8 ] || fail "SIGINT during a diff: exit $rc, want 8: $(why)"
rc=$(stop_at_hold if="$H" of="$T/tgt.img" sync_mode=auto "${GEO[@]}")
[ "$rc" = 8 ] || fail "SIGINT during a sync: exit $rc, want 8: $(why)"
# Every hash block of the target is either the old one or the source's, never a mix; all
# those before the held read were synced.
python3 - "$T/www/src.img" "$T/tgt.img" "$T/old.img" 4096 2097152 <<'EOF' || fail "SIGINT during a sync: torn target"
import sys
src, tgt, old = (open(p, "rb").read() for p in sys.argv[1:4])
bs, synced = int(sys.argv[4]), int(sys.argv[5])
assert len(tgt) == len(old), "target length changed to %d" % len(tgt)
for at in range(0, len(tgt), bs):
    t = tgt[at:at + bs]
    if at < synced:
        assert t == src[at:at + bs], "block at %d not synced" % at
    else:
        assert t in (src[at:at + bs], old[at:at + bs]), "block at %d torn" % at
EOF
rc=$(run if="$H" of="$T/tgt.img" sync_mode=auto "${GEO[@]}")
[ "$rc" = 0 ] && cmp -s "$T/www/src.img" "$T/tgt.img" || fail "sync after the stop: exit $rc: $(why)"

[ "$fails" -eq 0 ] && echo "all remote diff and sync checks passed"
exit $((fails > 0))
