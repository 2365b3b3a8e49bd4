#!/usr/bin/env bash
# Disk images through the vzdd binary: an E01 written from a file (ewfverify, ewfinfo,
# ewfexport back to raw), read back, its older segments removed, resume and seek onto it
# refused, VMDK and QCOW2 inputs from qemu-img read to what qemu-img extracts, and an
# AFF4 input through the stand-in reader library on the loader's search path; then the
# table of damaged images (img_damage.py): each damage the image can show fails the run.
# Usage: vzdd_img_e2e_test.sh <path of vzdd> <directory of the stand-in AFF4 library>
set -u
VZDD=$1
AFF4_DIR=$2
. "$(dirname "$0")/../e2e_lib.sh"
for tool in ewfverify ewfinfo ewfexport ewfacquire qemu-img; do
    command -v $tool >/dev/null || { echo "SKIP: $tool missing"; exit 0; }
done

head -c 5242880 /dev/urandom >"$T/src"
head -c 1048576 /dev/zero >>"$T/src"
head -c 4096 /dev/urandom >>"$T/src"

# ---- writing an E01 ---------------------------------------------------------------------
"$VZDD" if="$T/src" "of=$T/case.E01?case_number=C-42&examiner=Ann%20Lee&pack_level=2" 2>"$T/w.err" ||
    fail "E01 write: $(tail -2 "$T/w.err")"
grep -q 'dtype=\[smif\]' "$T/w.err" || fail "E01 output not through smif"
ewfverify -q "$T/case.E01" >/dev/null 2>&1 || fail "ewfverify"
info=$(ewfinfo "$T/case.E01" 2>/dev/null)
for s in "C-42" "Ann Lee" "vzdd 1.7.5.0" "$(md5sum <"$T/src" | cut -c1-32)" \
    "$(sha1sum <"$T/src" | cut -c1-40)" "Bytes per sector:	512"; do
    grep -qF "$s" <<<"$info" || fail "ewfinfo lacks [$s]"
done
ewfexport -q -u -t "$T/x" -f raw "$T/case.E01" >/dev/null 2>&1 && cmp -s "$T/x.raw" "$T/src" ||
    fail "ewfexport differs from the source"

# From a pipe (size unknown) in blocks below the library's chunk size.
"$VZDD" if=/dev/stdin of="$T/pipe.E01" bs=4k <"$T/src" 2>"$T/p.err" || fail "E01 from a pipe: $(tail -2 "$T/p.err")"
ewfverify -q "$T/pipe.E01" >/dev/null 2>&1 || fail "ewfverify of the E01 written from a pipe"
ewfexport -q -u -t "$T/px" -f raw "$T/pipe.E01" >/dev/null 2>&1 && cmp -s "$T/px.raw" "$T/src" ||
    fail "the E01 written from a pipe differs from the source"

# ---- reading it back ----------------------------------------------------------------------
"$VZDD" if="$T/case.E01" of="$T/back" 2>"$T/r.err" || fail "E01 read: $(tail -2 "$T/r.err")"
cmp -s "$T/back" "$T/src" || fail "E01 read back differs"

# ---- resume and seek refused, the image kept ------------------------------------------------
before=$(md5sum <"$T/case.E01")
"$VZDD" if="$T/src" of="$T/case.E01" conv=resume 2>"$T/c.err" && fail "resume onto an E01 accepted"
grep -q "This format does not support resume" "$T/c.err" || fail "resume message: $(tail -1 "$T/c.err")"
"$VZDD" if="$T/src" of="$T/case.E01" seek=1 2>"$T/s.err" && fail "seek onto an E01 accepted"
[ "$(md5sum <"$T/case.E01")" = "$before" ] || fail "a refused open changed the image"

# ---- older segments of the same name removed --------------------------------------------------
(cd "$T" && cp src src.raw && ewfacquire -q -u -t old -c none -S 1MiB src.raw >/dev/null 2>&1)
[ -f "$T/old.E04" ] || fail "fixture old.E04 missing"
head -c 1048576 /dev/urandom >"$T/small"
"$VZDD" if="$T/small" of="$T/old.E01" 2>/dev/null || fail "E01 over an older image"
for n in 2 3 4 5 6; do [ -e "$T/old.E0$n" ] && fail "stale old.E0$n left"; done
ewfverify -q "$T/old.E01" >/dev/null 2>&1 || fail "ewfverify after replacing"

# ---- qemu-img images ----------------------------------------------------------------------
for f in "vmdk:a.vmdk" "qcow2:a.qcow2" "vhdx:a.vhdx"; do
    fmt=${f%%:*}
    img=$T/${f#*:}
    qemu-img convert -f raw -O "$fmt" "$T/src" "$img"
    qemu-img convert -f "$fmt" -O raw "$img" "$T/q.raw"
    "$VZDD" if="$img" of="$T/o.raw" 2>"$T/q.err" || fail "$fmt read: $(tail -1 "$T/q.err")"
    cmp -s "$T/o.raw" "$T/q.raw" || fail "$fmt read differs from qemu-img's"
done
"$VZDD" if="$T/src" of="$T/w.vhd" 2>"$T/v.err" && fail "VHD write accepted"
grep -q "Only read-only operations are supported" "$T/v.err" || fail "VHD write message"

# ---- AFF4 through the stand-in library, and without it ---------------------------------------
cp "$T/src" "$T/disk.aff4"
LD_LIBRARY_PATH=$AFF4_DIR "$VZDD" if="$T/disk.aff4" of="$T/a.raw" 2>"$T/a.err" ||
    fail "AFF4 read: $(tail -1 "$T/a.err")"
cmp -s "$T/a.raw" "$T/src" || fail "AFF4 read differs"
(cd "$AFF4_DIR" && env -u LD_LIBRARY_PATH "$VZDD" if="$T/disk.aff4" of="$T/n.raw" 2>"$T/n.err") &&
    fail "AFF4 read without the library accepted (the working directory must not be searched)"
grep -q "libaff4 init failed" "$T/n.err" || fail "AFF4 message: $(tail -1 "$T/n.err")"

# ---- damaged images -----------------------------------------------------------------------
python3 "$(dirname "$0")/img_damage.py" "$VZDD" "$T/damage" >"$T/damage.log" 2>&1 ||
    fail "damaged images: $(grep -A3 '^FAIL' "$T/damage.log" | head -40; tail -3 "$T/damage.log")"
tail -1 "$T/damage.log"

[ $fails -eq 0 ] && echo "all image checks passed"
exit $((fails > 0))
