#!/usr/bin/env bash
# The data on standard output is the data alone: when vzdd writes its copy to standard
# output (no of=, of=/dev/stdout or another name of descriptor 1, an output that is the
# same file as standard output, standard input as the source, a pipe into gzip or cat),
# every report line (status digests, a digest that covers part of the input) goes to
# standard error, and the data there is byte for byte the input's (cmp, md5sum, sha1sum).
# Runs whose data does not go to standard output keep their report there.
# Usage: vzdd_stdout_report_e2e_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"

# 3,000,000 bytes: no block size below divides it, so the last block is partial.
head -c 3000000 /dev/urandom >"$T/in"
MD5="MD5: $(md5sum <"$T/in" | cut -c1-32)"
SHA1="SHA1: $(sha1sum <"$T/in" | cut -c1-40)"

# The expected report lines of a status word list.
want_lines() {
    case $1 in
    md5) echo "$MD5" ;;
    sha1) echo "$SHA1" ;;
    md5,sha1) printf '%s\n%s\n' "$MD5" "$SHA1" ;;
    esac
}

# sink: how the data reaches standard output; $1 the status words, $2 the operands.
# Each writes the data to $T/data and standard error to $T/err; returns vzdd's status.
run_sink() {
    local sink=$1 st=$2 ops=$3 rc
    case $sink in
    no-of) "$VZDD" if="$T/in" status="$st" $ops >"$T/data" 2>"$T/err" ;;
    of-stdout) "$VZDD" if="$T/in" of=/dev/stdout status="$st" $ops >"$T/data" 2>"$T/err" ;;
    of-fd1) "$VZDD" if="$T/in" of=/dev/fd/1 status="$st" $ops >"$T/data" 2>"$T/err" ;;
    of-proc) "$VZDD" if="$T/in" of=/proc/self/fd/1 status="$st" $ops >"$T/data" 2>"$T/err" ;;
    # The output named by its own path while standard output is the same file.
    of-same) "$VZDD" if="$T/in" of="$T/data" status="$st" $ops >"$T/data" 2>"$T/err" ;;
    stdin) "$VZDD" status="$st" $ops <"$T/in" >"$T/data" 2>"$T/err" ;;
    stdin-pipe) cat "$T/in" | "$VZDD" status="$st" $ops >"$T/data" 2>"$T/err" ;;
    gzip)
        "$VZDD" if="$T/in" status="$st" $ops 2>"$T/err" | gzip -1 >"$T/data.gz"
        rc=${PIPESTATUS[0]}
        gzip -dc "$T/data.gz" >"$T/data"
        return "$rc"
        ;;
    cat)
        "$VZDD" if="$T/in" of=/dev/stdout status="$st" $ops 2>"$T/err" | cat >"$T/data"
        return "${PIPESTATUS[0]}"
        ;;
    esac
}

# ---- every sink x every digest: the data intact, the digests on standard error ---------------
for sink in no-of of-stdout of-fd1 of-proc of-same stdin stdin-pipe gzip cat; do
    for st in md5 sha1 md5,sha1; do
        for ops in "" "bs=64k"; do
            what="[$sink status=$st $ops]"
            rm -f "$T/data"
            run_sink "$sink" "$st" "$ops"
            rc=$?
            [ $rc -eq 0 ] || fail "$what exit $rc: $(tail -2 "$T/err")"
            cmp -s "$T/in" "$T/data" ||
                fail "$what the data on standard output is not the input: $(cmp "$T/in" "$T/data" 2>&1 | head -1)"
            want_lines "$st" >"$T/want"
            grep -a -E '^(MD5|SHA1)' "$T/err" >"$T/got"
            cmp -s "$T/want" "$T/got" || fail "$what report on standard error: $(cat "$T/got")"
        done
    done
done

# ---- a run stopped part-way: the digest of what it wrote, with its range, on standard error -
# The reader of the pipe leaves after the first MiB: the run stops (SIGPIPE, status 8) and
# prints the digest of the bytes it wrote, which may be more than the reader took.
"$VZDD" if="$T/in" bs=64k status=md5 2>"$T/err" | head -c 1048576 >"$T/data"
rc=${PIPESTATUS[0]}
[ $rc -eq 8 ] || fail "[stopped] exit $rc (want 8): $(tail -2 "$T/err")"
head -c 1048576 "$T/in" | cmp -s - "$T/data" || fail "[stopped] the data on standard output is not the first MiB"
line=$(grep -a '^MD5: ' "$T/err")
last=$(echo "$line" | sed -n 's/^MD5: [0-9a-f]* (covers input bytes 0 to \([0-9]*\) only)$/\1/p')
if [ -z "$last" ]; then
    fail "[stopped] no ranged digest on standard error: '$line'"
else
    want="MD5: $(head -c $((last + 1)) "$T/in" | md5sum | cut -c1-32) (covers input bytes 0 to $last only)"
    [ "$line" = "$want" ] || fail "[stopped] '$line', want '$want'"
fi

# ---- runs whose data goes elsewhere keep their report on standard output ---------------------
"$VZDD" if="$T/in" of="$T/copy" status=md5,sha1 >"$T/out" 2>"$T/err" || fail "[of=file] exit $?"
want_lines md5,sha1 | cmp -s - "$T/out" || fail "[of=file] report on standard output: $(cat "$T/out")"
"$VZDD" if="$T/in" hash_mode=md5,sha1 >"$T/out" 2>"$T/err" || fail "[hash_mode] exit $?"
want_lines md5,sha1 | cmp -s - "$T/out" || fail "[hash_mode] report on standard output: $(cat "$T/out")"
"$VZDD" if="$T/in" of="$T/copy" diff_mode=bin >"$T/out" 2>"$T/err" || fail "[diff_mode=bin] exit $?"
grep -qxF "diff_same=[YES]" "$T/out" || fail "[diff_mode=bin] verdict on standard output: $(cat "$T/out")"

[ $fails -eq 0 ] || exit 1
echo "all stdout report checks passed"
