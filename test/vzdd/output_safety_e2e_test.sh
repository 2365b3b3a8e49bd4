#!/usr/bin/env bash
# An existing output is changed only by a run that passes its checks, and no operand
# reaches arithmetic past 2^63. Through the vzdd binary:
#   - operand table: skip, seek, count and offset at and around 2^63, and products of them
#     with the block size just below and above it, each with its exit status; a refused
#     run leaves the output byte-identical, and no run prints a sanitizer report;
#   - output-safety table: the same file as input and output (by name, ./name, a hard
#     link, a symbolic link), a start past the input's end, a directory, a damaged vzz
#     image and a missing input each leave the existing output byte-identical (cmp
#     against a saved copy) with a non-zero exit; conv=notrunc, diff and sync of the same
#     file and a loop device rewritten in place are allowed; seek= still cuts the output
#     of a run that succeeds, and a plain copy still cuts a longer output;
#   - resume: a reopen that fails (a directory, a damaged partial vzz image) stops with
#     the reason and leaves the file; a finished plain output ends with 7, byte-identical.
#   - image outputs (vzz, E01, VMDK, vzi) x {an input that fails at its open, a vzz input
#     whose first record is damaged, a library the run needs that cannot be found}: every
#     file of the existing image stays byte-identical (digests before and after), no side
#     file is left; a run that writes no block into an image made anew still makes it.
# Usage: output_safety_e2e_test.sh <path of vzdd> <path of the dlopen-refusing shim>
set -u
VZDD=$(realpath "$1")
SHIM=$2
. "$(dirname "$0")/../e2e_lib.sh"

# The data and the existing output every row starts from.
head -c 100000 /dev/urandom >"$T/in"
head -c 300000 /dev/urandom >"$T/old"
IN_SIZE=100000

# run <expected exit> <operand>...: runs vzdd and checks the exit status and that nothing
# printed a sanitizer report; the exit is in $rc and the messages in $T/err.
run() {
    local want=$1
    shift
    "$VZDD" "$@" 2>"$T/err" >"$T/stdout"
    rc=$?
    [ "$rc" = "$want" ] || fail "[$*] exit $rc, expected $want: $(grep -v '^\(in\|out\)_file=' "$T/err" | head -3 | tr '\n' '|')"
    if grep -q "runtime error\|AddressSanitizer\|UndefinedBehavior" "$T/err"; then
        fail "[$*] sanitizer report: $(grep -m1 "runtime error\|Sanitizer" "$T/err")"
    fi
}
# unchanged <file> <saved copy> <what>: the file is byte-identical to the saved copy.
unchanged() {
    cmp -s "$1" "$2" || fail "$3: the existing output was changed ($(stat -c %s "$1") bytes)"
}

# ---- operand table -----------------------------------------------------------------------
# expected exit | operands (if= and of= are added). 1 is the usage exit (a value refused
# when parsed) or a refused offset or byte count; 7 a start past the input's end; 0 a run
# that copies the input.
while IFS='|' read -r want ops; do
    [ -z "$want" ] && continue
    cp "$T/old" "$T/out"
    # shellcheck disable=SC2086
    run "$want" if="$T/in" of="$T/out" $ops
    if [ "$want" != 0 ]; then
        unchanged "$T/out" "$T/old" "[$ops]"
    else
        cmp -s "$T/out" "$T/in" || fail "[$ops] the copy differs from the input"
    fi
done <<'OPS'
1|skip=9223372036854775808 iflag=skip_bytes
7|skip=9223372036854775807 iflag=skip_bytes
1|skip=4611686018427387904 bs=2
7|skip=4611686018427387903 bs=2
1|skip=18014398509481984 bs=512
7|skip=18014398509481983 bs=512
1|count=9223372036854775808 bs=1
0|count=9223372036854775807 bs=1
1|count=4611686018427387904 bs=4
0|count=2305843009213693951 bs=4
1|count=4611686018427387904 bs=2
0|count=4611686018427387903 bs=2
1|seek=9223372036854775808 oflag=seek_bytes
1|seek=9223372036854775807 oflag=seek_bytes
1|seek=18014398509481984 bs=512
1|seek=18014398509481983 bs=512
1|offset=9223372036854775808
7|offset=9223372036854775807
1|offset=4611686018427387904 conv=off_blocks bs=2
7|offset=4611686018427387903 conv=off_blocks bs=2
1|seek=4611686018427387904 ibs=1 obs=2
1|skip=4611686018427387904 ibs=2 obs=1
7|skip=4611686018427387904 ibs=1 obs=2
1|bs=2147483648
0|conv=bad_read bad_skip_sectors=2147483647 bs=4096
1|count=8192P
OPS

# An input of unknown size (a pipe): the start plus one block must stay an offset.
cp "$T/old" "$T/out"
run 1 of="$T/out" skip=9223372036854775807 iflag=skip_bytes bs=1 <"$T/in"
unchanged "$T/out" "$T/old" "pipe input, skip=2^63-1 bytes"
cp "$T/old" "$T/out"
run 1 of="$T/out" skip=4611686018427387904 bs=2 <"$T/in"
unchanged "$T/out" "$T/old" "pipe input, skip=2^62 bs=2"

# A message names the refused product.
cp "$T/old" "$T/out"
run 1 if="$T/in" of="$T/out" count=4611686018427387904 bs=4
grep -q "count=4611686018427387904" "$T/err" || fail "no message names count= of a product past 2^63: $(cat "$T/err")"

# ---- output-safety table -----------------------------------------------------------------
mkdir "$T/dir"
"$VZDD" if="$T/in" of="$T/img.vzz" bs=64k 2>"$T/err" || fail "making the vzz image: $(tail -2 "$T/err")"
cp "$T/img.vzz" "$T/bad.vzz"
printf 'XX' | dd of="$T/bad.vzz" bs=1 seek=1 conv=notrunc 2>/dev/null # the magic
cmp -s "$T/img.vzz" "$T/bad.vzz" && fail "the vzz image was not damaged"

cd "$T" || exit 1
# name | expected exit (any non-zero: -) | operands; each row starts with F = old.
while IFS='|' read -r what want ops; do
    [ -z "$what" ] && continue
    cp "$T/old" "$T/F"
    rm -f "$T/L" "$T/S"
    ln "$T/F" "$T/L"
    ln -s F "$T/S"
    # shellcheck disable=SC2086
    "$VZDD" $ops 2>"$T/err" >"$T/stdout"
    rc=$?
    if [ "$want" = - ]; then
        [ $rc -ne 0 ] || fail "$what [$ops]: exit 0"
    else
        [ "$rc" = "$want" ] || fail "$what [$ops]: exit $rc, expected $want: $(head -3 "$T/err" | tr '\n' '|')"
    fi
    grep -q "runtime error" "$T/err" && fail "$what: sanitizer report"
    unchanged "$T/F" "$T/old" "$what [$ops]"
done <<'ROWS'
same name|1|if=F of=F
same name, bs and seek|1|if=F of=F bs=4096 seek=2
./ name|1|if=F of=./F
hard link|1|if=L of=F
symbolic link|1|if=S of=F
output through a link|1|if=F of=S
skip past the end|7|if=in of=F skip=100 bs=1M
skip at the end|7|if=in of=F skip=100000 iflag=skip_bytes
skip past the end with seek|7|if=in of=F skip=100 seek=3 bs=1M
directory|-|if=dir of=F
damaged vzz image|-|if=bad.vzz of=F
missing input|-|if=missing of=F
missing input with seek|-|if=missing of=F seek=1 bs=4096
same file, conv=notrunc|0|if=F of=F conv=notrunc
same file, conv=notrunc bs=7000|0|if=F of=F conv=notrunc bs=7000
same file, diff|0|if=F of=F diff_mode=byte
same file, sync|0|if=F of=L sync_mode=auto
ROWS
cd - >/dev/null || exit 1

# The same file by full path and through "/./".
cp "$T/old" "$T/F"
run 1 if="$T/F" of="$T/F"
unchanged "$T/F" "$T/old" "same file by full path"
grep -q "same file" "$T/err" || fail "same file: no message: $(cat "$T/err")"
cp "$T/old" "$T/F"
run 1 if="$T/./F" of="$T/F"
unchanged "$T/F" "$T/old" "same file through /./"

# An image output (vzz) is opened only after the input's checks: a failing run leaves it.
cp "$T/img.vzz" "$T/keep.vzz"
run 7 if="$T/in" of="$T/keep.vzz" skip=100 bs=1M
unchanged "$T/keep.vzz" "$T/img.vzz" "vzz output, skip past the end"
run 1 if="$T/in" of="$T/keep.vzz" count=4611686018427387904 bs=4
unchanged "$T/keep.vzz" "$T/img.vzz" "vzz output, count x bs past 2^63"
run 2 if="$T/dir" of="$T/keep.vzz"
unchanged "$T/keep.vzz" "$T/img.vzz" "vzz output, a directory as input"
run 1 if="$T/keep.vzz" of="$T/keep.vzz"
unchanged "$T/keep.vzz" "$T/img.vzz" "the same vzz image as input and output"

# A refused run does not create a missing output either.
rm -f "$T/new"
run 2 if="$T/dir" of="$T/new"
[ -e "$T/new" ] && fail "a run refused for its input created the output"

# Runs that pass their checks still cut the output, as dd does.
cp "$T/old" "$T/F"
run 0 if="$T/in" of="$T/F" bs=64k
cmp -s "$T/F" "$T/in" || fail "a copy onto a longer file did not cut it to the input's size"
head -c 5242880 /dev/urandom >"$T/long"
cp "$T/long" "$T/F"
run 0 if="$T/in" of="$T/F" seek=3 bs=1M
[ "$(stat -c %s "$T/F")" = $((3145728 + IN_SIZE)) ] || fail "seek=3 bs=1M: size $(stat -c %s "$T/F")"
cmp -s -n 3145728 "$T/F" "$T/long" || fail "seek=3 bs=1M: the first 3 MiB changed"
cmp -s -i 3145728:0 "$T/F" "$T/in" || fail "seek=3 bs=1M: the copy differs"
cp "$T/long" "$T/F"
run 0 if="$T/in" of="$T/F" seek=3 bs=1M conv=notrunc
cmp -s "$T/F" <(head -c 3145728 "$T/long"; cat "$T/in"; tail -c +$((3145728 + IN_SIZE + 1)) "$T/long") ||
    fail "seek=3 bs=1M conv=notrunc: not the old file with the input at 3 MiB"
dd if="$T/in" of="$T/dd_ref" bs=4096 count=0 2>/dev/null
cp "$T/old" "$T/F"
run 0 if="$T/in" of="$T/F" count=0
cmp -s "$T/F" "$T/dd_ref" || fail "count=0 does not leave an empty output as dd does"

# A block device rewritten in place is a dd idiom: not refused.
if head -c 1048576 /dev/urandom >"$T/loop.img" && LOOP=$(losetup -f --show "$T/loop.img" 2>/dev/null); then
    head -c 1048576 "$LOOP" >"$T/loop.before"
    run 0 if="$LOOP" of="$LOOP" bs=64k
    cmp -s "$LOOP" "$T/loop.before" || fail "loop device rewritten in place changed"
else
    skip "no loop device here: the block device rewritten in place was not tried"
fi

# ---- resume ------------------------------------------------------------------------------
# A reopen that fails for another reason than the format stops and leaves the file.
run 1 if="$T/in" of="$T/dir" conv=resume
grep -q "without conv=resume" "$T/err" || fail "resume into a directory: no hint: $(cat "$T/err")"
[ -d "$T/dir" ] || fail "resume into a directory removed it"
cp "$T/bad.vzz" "$T/part.vzz"
cp "$T/bad.vzz" "$T/part.saved"
run 1 if="$T/in" of="$T/part.vzz" conv=resume
unchanged "$T/part.vzz" "$T/part.saved" "resume of a damaged partial vzz image"
grep -q "without conv=resume" "$T/err" || fail "resume of a damaged image: no hint: $(cat "$T/err")"
grep -q "part.vzz" "$T/err" || fail "resume of a damaged image: the message does not name it"
# A finished plain output: nothing to copy, exit 7, not a byte changed.
cp "$T/in" "$T/done"
run 7 if="$T/in" of="$T/done" conv=resume bs=64k
unchanged "$T/done" "$T/in" "resume of a finished plain file"
# A partial plain output still continues (the check above is not a refusal of resume).
head -c 40000 "$T/in" >"$T/half"
run 0 if="$T/in" of="$T/half" conv=resume bs=4096
cmp -s "$T/half" "$T/in" || fail "resume of a partial plain file did not finish it"

# ---- image outputs -----------------------------------------------------------------------
# An existing image is touched only when its first block is written: a run that fails
# before that leaves every file of it as it was.
mkdir "$T/img"
cd "$T/img" || exit 1
head -c 1048576 /dev/urandom >src
"$VZDD" if=src of=src.vzz bs=64k status=none 2>"$T/err" || fail "making src.vzz: $(tail -2 "$T/err")"
"$VZDD" if=src of=src.E01 status=none 2>"$T/err" || fail "making src.E01: $(tail -2 "$T/err")"
# The first record of a vzz image damaged: its stored bytes no longer decode.
python3 - <<'PY'
d = bytearray(open("src.vzz", "rb").read())
for i in range(100, 300):
    d[i] ^= 0xFF
open("first_bad.vzz", "wb").write(d)
PY
"$VZDD" if=first_bad.vzz of=/dev/null status=none 2>/dev/null && fail "first_bad.vzz reads without an error"
head -c 1048576 /dev/zero >base.raw
"$VZDD" if=src of="base.raw?wcache=$T/img/base.cache" bs=64k status=none 2>"$T/err" ||
    fail "making the vzi project: $(tail -2 "$T/err")"
# kind | output operand | files of the image
IMAGES="vzz|out.vzz|out.vzz
E01|out.E01|out.E01
VMDK|out.vmdk|out.vmdk
vzi|base.vzi|base.vzi base.cache base.raw"
while IFS='|' read -r kind of files; do
    case $kind in
    vzz | E01 | VMDK) "$VZDD" if=src of="$of" bs=64k status=none 2>"$T/err" || fail "making $of: $(tail -2 "$T/err")" ;;
    esac
    # shellcheck disable=SC2086
    md5sum $files >"$T/img.md5"
    # failure | refused library | input
    while IFS='|' read -r what nolib input; do
        [ -z "$what" ] && continue
        [ "$kind" = E01 ] && [ "$what" = "missing library" ] && input=src
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
            LD_PRELOAD=${nolib:+$SHIM} VZ_TEST_NO_LIB=$nolib \
            "$VZDD" if="$input" of="$of" bs=64k 2>"$T/err" >/dev/null
        rc=$?
        [ $rc -ne 0 ] || fail "$kind output, $what: exit 0"
        grep -q "runtime error\|Sanitizer" "$T/err" && fail "$kind output, $what: sanitizer report"
        md5sum --quiet -c "$T/img.md5" >/dev/null 2>&1 ||
            fail "$kind output, $what: the existing image changed ($(md5sum --quiet -c "$T/img.md5" 2>&1 | head -1))"
        [ -e "${of}_off" ] && fail "$kind output, $what: a side file ${of}_off was left"
        if [ -n "$nolib" ]; then
            grep -q "cannot load $nolib" "$T/err" || fail "$kind output, $what: no message naming $nolib: $(tail -2 "$T/err")"
        fi
    done <<'FAILURES'
failure at open||missing
failure at the first read||first_bad.vzz
missing library|libewf.so.2|src.E01
FAILURES
    # A good run still writes the image, and it reads back as the source.
    "$VZDD" if=src of="$of" bs=64k status=none 2>"$T/err" || fail "$kind output: the copy failed: $(tail -2 "$T/err")"
    "$VZDD" if="$of" of=back status=none 2>"$T/err"
    cmp -s back src || fail "$kind output: the image written reads back differently"
done <<<"$IMAGES"
# A run that copies nothing still makes its image anew, as it did when the image was
# started at the open.
for of in out.vzz out.E01; do
    "$VZDD" if=src of="$of" count=0 status=none 2>"$T/err" || fail "$of count=0: $(tail -2 "$T/err")"
    "$VZDD" if="$of" of=back status=none 2>"$T/err" || fail "$of count=0 reads: $(tail -2 "$T/err")"
    [ -e back ] && [ ! -s back ] || fail "$of count=0: not an empty image ($(stat -c %s back 2>/dev/null) bytes)"
done
cd - >/dev/null || exit 1

[ $fails -eq 0 ] && echo "output safety end-to-end: all checks passed"
exit $((fails > 0))
