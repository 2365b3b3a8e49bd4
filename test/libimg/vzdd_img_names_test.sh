#!/usr/bin/env bash
# Images as files that other tools name, copy and rename, through the vzdd binary:
#  - VMDK inputs from qemu-img (monolithicSparse, streamOptimized, monolithicFlat) and
#    from vzdd, as made, renamed, and copied beside the original with other data: each
#    reads as qemu-img extracts the same file; a descriptor that names its own file as an
#    extent is refused, naming why;
#  - an EWF output named .s01, .ex01 or .e01 is written as .E01 and never replaces a
#    .E01 that was not named;
#  - an input that ends inside a sector, into E01 and VMDK: the warning with the padding,
#    the digests (ewfinfo, ewfverify) and what reading the image gives back;
#  - count=0 into a VMDK: refused with why, an older file kept.
# Usage: vzdd_img_names_test.sh <path of vzdd>
set -u
VZDD=$1
. "$(dirname "$0")/../e2e_lib.sh"
for tool in qemu-img ewfinfo ewfverify; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
done

head -c 2097152 /dev/urandom >"$T/d1"
head -c 65536 /dev/zero >>"$T/d1"
head -c 1048576 /dev/urandom >>"$T/d1"
head -c 3211264 /dev/urandom >"$T/d2"

# make <kind> <data> <image>: the image of the data, as the kind's tool writes it.
make() {
    case $1 in
    own) "$VZDD" if="$2" of="$3" 2>/dev/null ;;
    flat) qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat "$2" "$3" ;;
    *) qemu-img convert -f raw -O vmdk -o subformat="$1" "$2" "$3" ;;
    esac
}
# reads_as_qemu <row> <image>: vzdd reads the image as qemu-img extracts it.
reads_as_qemu() {
    qemu-img convert -f vmdk -O raw "$2" "$T/q.raw" 2>"$T/q.err" ||
        { fail "$1: qemu-img cannot read it: $(tail -1 "$T/q.err")"; return; }
    "$VZDD" if="$2" of="$T/o.raw" 2>"$T/o.err" ||
        { fail "$1: vzdd: $(grep -a error "$T/o.err" | tail -1)"; return; }
    cmp -s "$T/o.raw" "$T/q.raw" || fail "$1: vzdd reads other data than qemu-img"
}

for kind in monolithicSparse streamOptimized flat own; do
    D=$T/$kind
    mkdir -p "$D/other"
    make $kind "$T/d1" "$D/a.vmdk" || { fail "$kind: fixture"; continue; }
    reads_as_qemu "$kind as made" "$D/a.vmdk"
    cmp -s "$T/o.raw" "$T/d1" || fail "$kind as made: not the source"
    # Renamed: a single file keeps the old name in its descriptor; a descriptor file is
    # moved alone and still finds its extent beside it.
    mv "$D/a.vmdk" "$D/w.vmdk"
    reads_as_qemu "$kind renamed" "$D/w.vmdk"
    mv "$D/w.vmdk" "$D/a.vmdk"
    # Copied beside the original and changed: another image made under the same name,
    # copied in as b.vmdk, holds other data than a.vmdk (a descriptor file keeps naming
    # its extent, the original's data).
    make $kind "$T/d2" "$D/other/a.vmdk" || { fail "$kind: second fixture"; continue; }
    cp "$D/other/a.vmdk" "$D/b.vmdk"
    reads_as_qemu "$kind copied and changed" "$D/b.vmdk"
    if [ $kind = flat ]; then
        cmp -s "$T/o.raw" "$T/d1" || fail "$kind copied: not the extent it names"
    else
        cmp -s "$T/o.raw" "$T/d2" || fail "$kind copied and changed: not the copy's data"
    fi
done
# A descriptor whose extent is the descriptor file itself under another name.
D=$T/flat
rm -f "$D/a-flat.vmdk"
ln "$D/a.vmdk" "$D/a-flat.vmdk"
"$VZDD" if="$D/a.vmdk" of="$T/o.raw" 2>"$T/o.err" && fail "a descriptor read as its own extent"
grep -q 'extent 1 of the descriptor, "a-flat.vmdk", is the descriptor file itself' "$T/o.err" ||
    fail "self extent message: $(grep -a error "$T/o.err" | tail -1)"

# ---- EWF outputs under another extension ----------------------------------------------------
head -c 1048576 /dev/urandom >"$T/small"
for ext in s01 ex01 e01; do
    rm -f "$T"/disk.*
    "$VZDD" if="$T/d1" of="$T/disk.E01" 2>/dev/null || fail "$ext: fixture"
    before=$(md5sum <"$T/disk.E01")
    "$VZDD" if="$T/small" of="$T/disk.$ext" 2>"$T/e.err" && fail "$ext: disk.E01 replaced"
    grep -q "disk.$ext is written as $T/disk.E01, which exists and was not named" "$T/e.err" ||
        fail "$ext: message: $(grep -a error "$T/e.err" | tail -1)"
    [ "$(md5sum <"$T/disk.E01")" = "$before" ] || fail "$ext: disk.E01 changed"
    [ -e "$T/disk.$ext" ] && fail "$ext: disk.$ext made"
    # Without a .E01 beside it the name is written as .E01, as the README says.
    rm -f "$T/disk.E01"
    "$VZDD" if="$T/small" of="$T/disk.$ext" 2>"$T/e.err" ||
        fail "$ext: write: $(grep -a error "$T/e.err" | tail -1)"
    ewfverify -q "$T/disk.E01" >/dev/null 2>&1 || fail "$ext: ewfverify"
done

# ---- an input that ends inside a sector ------------------------------------------------------
head -c 1000777 /dev/urandom >"$T/odd"
cp "$T/odd" "$T/padded"
head -c 183 /dev/zero >>"$T/padded"
in_md5=$(md5sum <"$T/odd" | cut -c1-32)
img_md5=$(md5sum <"$T/padded" | cut -c1-32)
img_sha1=$(sha1sum <"$T/padded" | cut -c1-40)
"$VZDD" if="$T/odd" of="$T/odd.E01" status=md5 >"$T/p.out" 2>"$T/p.err" || fail "odd E01 write"
grep -q "^MD5: $in_md5" "$T/p.out" "$T/p.err" || fail "odd E01: the input's MD5 line"
grep -q "warning: $T/odd.E01: the input ends inside a 512-byte sector, so the image holds 183 bytes of zeros after its 1000777 bytes (1000960 in all); the MD5 $img_md5 and SHA-1 $img_sha1 the image stores" "$T/p.err" ||
    fail "odd E01: warning: $(grep -a warning "$T/p.err")"
info=$(ewfinfo "$T/odd.E01" 2>/dev/null)
grep -qF "$img_md5" <<<"$info" || fail "odd E01: ewfinfo lacks the stored MD5"
grep -qF "$img_sha1" <<<"$info" || fail "odd E01: ewfinfo lacks the stored SHA-1"
ewfverify -q "$T/odd.E01" >/dev/null 2>&1 || fail "odd E01: ewfverify"
"$VZDD" if="$T/odd.E01" of="$T/back" 2>/dev/null || fail "odd E01: read"
cmp -s "$T/back" "$T/padded" || fail "odd E01: read back is not the input and 183 zeros"

"$VZDD" if="$T/odd" of="$T/odd.vmdk" status=md5 >"$T/p.out" 2>"$T/p.err" || fail "odd VMDK write"
grep -q "^MD5: $in_md5" "$T/p.out" "$T/p.err" || fail "odd VMDK: the input's MD5 line"
grep -q "warning: $T/odd.vmdk: the input ends inside a 512-byte sector, so the image's disk holds 183 bytes of zeros after its 1000777 bytes (1000960 in all)" "$T/p.err" ||
    fail "odd VMDK: warning: $(grep -a warning "$T/p.err")"
qemu-img convert -f vmdk -O raw "$T/odd.vmdk" "$T/q.raw" && cmp -s "$T/q.raw" "$T/padded" ||
    fail "odd VMDK: qemu-img reads other than the input and 183 zeros"
"$VZDD" if="$T/odd.vmdk" of="$T/back" 2>/dev/null && cmp -s "$T/back" "$T/padded" ||
    fail "odd VMDK: read back is not the input and 183 zeros"
# Whole sectors: no padding, no warning.
for ext in E01 vmdk; do
    "$VZDD" if="$T/small" of="$T/whole.$ext" 2>"$T/p.err" || fail "whole $ext write"
    grep -q "warning" "$T/p.err" && fail "whole $ext: a warning: $(grep -a warning "$T/p.err")"
done

# ---- count=0 into a VMDK ---------------------------------------------------------------------
cp "$T/odd.vmdk" "$T/keep.vmdk"
"$VZDD" if="$T/odd" of="$T/odd.vmdk" count=0 2>"$T/z.err" && fail "count=0 into a VMDK accepted"
grep -q "no VMDK image is made: the format fixes the disk size before the first byte, and the size to copy is 0" "$T/z.err" ||
    fail "count=0 message: $(grep -a error "$T/z.err" | tail -1)"
cmp -s "$T/odd.vmdk" "$T/keep.vmdk" || fail "count=0 changed the older VMDK"

[ $fails -eq 0 ] || exit 1
echo "all image name cases pass"
