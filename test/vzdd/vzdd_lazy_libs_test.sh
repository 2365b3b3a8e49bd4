#!/usr/bin/env bash
# Which shared libraries vzdd loads: a plain copy loads neither libcurl nor the image
# libraries (their drivers load them on first use), and a run that needs one loads it and
# works: images made by qemu-img and ewfacquire read back as the raw data they hold, and
# an http:// source reaches libcurl (a refused connection is an ordinary failure, not a
# missing library). vzz images, XXH3 digests and the run cipher (liblz4, libxxhash, mbed
# TLS, linked at start-up) load none of them. A library that cannot be found (a
# preloaded dlopen refuses it) fails the open that needed it with a message naming the
# library, and leaves an existing output byte-identical. The loader reports what it maps
# through LD_DEBUG=files.
# Usage: vzdd_lazy_libs_test.sh <path of vzdd> <path of the dlopen-refusing shim>
set -u
VZDD=$1
SHIM=$2
. "$(dirname "$0")/../e2e_lib.sh"
LAZY="libcurl.so.4 libewf.so.2 libvmdk.so.1 libvhdi.so.1 libqcow.so.1 libsmraw.so.1"

# loaded <tag> <vzdd operands...>: runs vzdd; $rc its status, $libs the lazy libraries
# the loader mapped in that run (one line each), $T/<tag>.err its standard error.
loaded() {
    local tag=$1
    shift
    rm -f "$T/ld.$tag".*
    LD_DEBUG=files LD_DEBUG_OUTPUT="$T/ld.$tag" "$VZDD" "$@" 2>"$T/$tag.err" >/dev/null
    rc=$?
    libs=""
    local lib
    for lib in $LAZY; do
        cat "$T/ld.$tag".* 2>/dev/null | grep -q "file=$lib \[" && libs+="$lib"$'\n'
    done
    libs=${libs%$'\n'}
}

head -c 1048576 /dev/urandom >"$T/raw"

loaded plain if="$T/raw" of="$T/plain.out" bs=1M
[ $rc -eq 0 ] && cmp -s "$T/raw" "$T/plain.out" || fail "plain copy: exit $rc: $(tail -2 "$T/plain.err")"
[ -z "$libs" ] || fail "a plain copy loaded $(echo $libs)"
loaded null if="$T/raw" of=/dev/null bs=1M count=1
[ $rc -eq 0 ] && [ -z "$libs" ] || fail "a copy to /dev/null: exit $rc, loaded $(echo $libs)"
# The loader really reports through LD_DEBUG here (else the checks above prove nothing).
cat "$T/ld.null".* 2>/dev/null | grep -q 'file=libc.so.6 \[' || fail "LD_DEBUG=files reported nothing"

# has <library>: whether the last run loaded it.
has() { grep -qx "$1" <<<"$libs"; }

# Images: <name> <the library it needs> <how to make it from $T/raw>. Nothing else loads
# libcurl.
while read -r name lib make; do
    [ -z "$name" ] && continue
    if ! eval "$make" >/dev/null 2>&1 || [ ! -s "$T/$name" ]; then
        skip "$name: could not be made ($make)"
        continue
    fi
    loaded "$name" if="$T/$name" of="$T/$name.out" bs=65536
    [ $rc -eq 0 ] || fail "$name: exit $rc: $(tail -2 "$T/$name.err")"
    cmp -s -n 1048576 "$T/raw" "$T/$name.out" || fail "$name: read back differs from the raw data"
    has "$lib" && ! has libcurl.so.4 || fail "$name: loaded [$(echo $libs)], not [$lib]"
    grep -q 'cannot load' "$T/$name.err" && fail "$name: $(grep 'cannot load' "$T/$name.err")"
done <<'IMAGES'
img.qcow2 libqcow.so.1 qemu-img convert -f raw -O qcow2 "$T/raw" "$T/img.qcow2"
img.vmdk libvmdk.so.1 qemu-img convert -f raw -O vmdk "$T/raw" "$T/img.vmdk"
img.vhdx libvhdi.so.1 qemu-img convert -f raw -O vhdx "$T/raw" "$T/img.vhdx"
img.vhd libvhdi.so.1 qemu-img convert -f raw -O vpc "$T/raw" "$T/img.vhd"
img.001 libsmraw.so.1 cp "$T/raw" "$T/img.001"
img.E01 libewf.so.2 ewfacquire -q -t "$T/img" -u -c none -S 0 "$T/raw" </dev/null
IMAGES

# Runs that need liblz4, libxxhash and mbed TLS (linked at start-up), and no image
# library nor libcurl.
while read -r tag; do
    [ -z "$tag" ] && continue
    case $tag in
    vzz) loaded vzz if="$T/raw" of="$T/raw.vzz" ;;
    xxh3) loaded xxh3 if="$T/raw" hash_mode=xxh3 ;;
    cipher) VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=0123456789abcdef0123456789abcdef \
        VZ_CRYPT_PORTABLE=1 loaded cipher if="$T/raw" of="$T/raw.enc" ;;
    esac
    [ $rc -eq 0 ] || fail "$tag: exit $rc: $(tail -2 "$T/$tag.err")"
    [ -z "$libs" ] || fail "$tag: loaded [$(echo $libs)]"
done <<'RUNS'
vzz
xxh3
cipher
RUNS
loaded vzzback if="$T/raw.vzz" of="$T/vzz.back"
cmp -s "$T/raw" "$T/vzz.back" || fail "the vzz image reads back differently"
VZ_CRYPT_NAME=aes VZ_CRYPT_KEY=0123456789abcdef0123456789abcdef VZ_CRYPT_ENC=0 \
    "$VZDD" if="$T/raw.enc" of="$T/raw.dec" 2>/dev/null
cmp -s "$T/raw" "$T/raw.dec" || fail "the portable cipher's round trip differs"

# A URL source: libcurl is loaded and reports the refused connection.
port=$(free_port)
loaded url if="http://127.0.0.1:$port/none" of="$T/url.out"
[ $rc -ne 0 ] || fail "http:// to a closed port: exit 0"
has libcurl.so.4 && ! has libewf.so.2 || fail "http:// source: loaded [$(echo $libs)], not [libcurl.so.4]"
grep -q 'cannot load' "$T/url.err" && fail "http:// source: $(grep 'cannot load' "$T/url.err")"

# A library that cannot be found: <image as input> <library refused>. The open fails
# with the library's name, the exit status of an open error, and an existing output
# stays as it was; the same input without the refusal still reads.
no_lib() {
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
        LD_PRELOAD="$SHIM" VZ_TEST_NO_LIB="$1" "$VZDD" "${@:2}" 2>"$T/nolib.err" >/dev/null
}
head -c 70000 /dev/urandom >"$T/old.out"
cp "$T/old.out" "$T/keep.out"
while read -r name lib; do
    [ -z "$name" ] && continue
    [ -s "$T/$name" ] || continue # skipped above
    no_lib "$lib" if="$T/$name" of="$T/keep.out" bs=65536
    rc=$?
    [ $rc -ne 0 ] || fail "$name without $lib: exit 0"
    grep -q "cannot load $lib" "$T/nolib.err" || fail "$name without $lib: no message naming it: $(tail -2 "$T/nolib.err")"
    cmp -s "$T/keep.out" "$T/old.out" || fail "$name without $lib: the existing output changed"
done <<'NOLIB'
img.qcow2 libqcow.so.1
img.vmdk libvmdk.so.1
img.vhdx libvhdi.so.1
img.001 libsmraw.so.1
img.E01 libewf.so.2
NOLIB
no_lib libcurl.so.4 if="http://127.0.0.1:$port/none" of="$T/keep.out"
rc=$?
[ $rc -ne 0 ] || fail "http:// without libcurl: exit 0"
grep -q "cannot load libcurl.so.4" "$T/nolib.err" || fail "http:// without libcurl: $(tail -2 "$T/nolib.err")"
cmp -s "$T/keep.out" "$T/old.out" || fail "http:// without libcurl: the existing output changed"
# The shim refuses only what it is told: with another name listed, images still read.
no_lib libnone.so.9 if="$T/img.qcow2" of="$T/shim.out" bs=65536
cmp -s -n 1048576 "$T/raw" "$T/shim.out" || fail "with the shim preloaded, a qcow2 image no longer reads: $(tail -2 "$T/nolib.err")"

[ $fails -eq 0 ] && echo "vzdd libraries: all checks passed"
exit $((fails > 0))
