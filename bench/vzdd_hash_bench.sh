#!/usr/bin/env bash
# The vzdd binary's hash mode side by side with its peers in one run, over one page-cached
# file (best of three wall-clock times each; ratio = vzdd's speed / the peer's speed):
#   hash_mode=md5,sha1,sha256  vs  dc3dd hash=md5 hash=sha1 hash=sha256
#                              vs  dcfldd hash=md5,sha1,sha256
#                              vs  md5sum (MD5 alone)
#   hash_mode=psha256          vs  cat (reading alone)
#   bcount_mode=u8             vs  cat
# Not a test: run it by hand. Usage: vzdd_hash_bench.sh <vzdd> [size_mib]
set -eu
VZDD=$1
MIB=${2:-1024}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
F=$T/data
head -c $((MIB << 20)) /dev/urandom >"$F"
cat "$F" >/dev/null  # into the page cache

. "$(dirname "$0")/bench_lib.sh"

row() {  # label ours peer_label peer
    printf '%-28s %8.0f MB/s   %-38s %8.0f MB/s   ratio %.2f\n' "$1" \
        "$(echo "$MIB * 1.048576 / $2" | bc -l)" "$3" "$(echo "$MIB * 1.048576 / $4" | bc -l)" \
        "$(echo "$4 / $2" | bc -l)"
}

three=$(secs "'$VZDD' if='$F' hash_mode=md5,sha1,sha256")
psha=$(secs "'$VZDD' if='$F' hash_mode=psha256")
bcount=$(secs "'$VZDD' if='$F' bcount_mode=u8")
dc3dd=$(secs "dc3dd if='$F' hash=md5 hash=sha1 hash=sha256 of=/dev/null")
dcfldd=$(secs "dcfldd if='$F' hash=md5,sha1,sha256 of=/dev/null")
md5=$(secs "md5sum '$F'")
cat=$(secs "cat '$F'")

echo "file of $MIB MiB, page-cached, $(nproc) processors"
row "vzdd md5,sha1,sha256" "$three" "dc3dd hash=md5 hash=sha1 hash=sha256" "$dc3dd"
row "vzdd md5,sha1,sha256" "$three" "dcfldd hash=md5,sha1,sha256" "$dcfldd"
row "vzdd md5,sha1,sha256" "$three" "md5sum (MD5 alone)" "$md5"
row "vzdd psha256" "$psha" "cat" "$cat"
row "vzdd bcount_mode=u8" "$bcount" "cat" "$cat"
