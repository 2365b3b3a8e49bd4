#!/usr/bin/env python3
"""Damaged disk images through the vzdd binary.

Valid images are made here from one small source by independent tools (ewfacquire,
qemu-img) and by vzdd itself; each is then damaged as a table says (cut at several
points, cut to 16 bytes, bytes flipped, a segment removed, killed while written) and
read with vzdd. Every damage the image can show must end the run within 10 seconds with
a non-zero exit and a message naming the image; damage that no check can see (bytes
flipped in data that carries no checksum) may read, but no run that exits 0 may hand out
zeros where the image holds data, and no run may crash or trip a sanitizer. A header
field changed (one that contradicts the others or the file, or that the format's checksum
covers) must be refused at open with a message naming the field.

Usage: img_damage.py <path of vzdd> <scratch directory>
Prints one line per case and "N passed, N failed"; exits 1 when a case failed.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import time

VZDD = os.path.abspath(sys.argv[1])
WORK = sys.argv[2]
SECTOR = 512
LIMIT = 10  # seconds a run may take

results = []


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          check=True, **kw)


def make_source(path):
    # 2 MiB of fixed pseudo-random bytes, 1 MiB of zeros, 1 MiB more random bytes: the
    # same images every run, and zeros the sparse formats leave out.
    rnd = random.Random(20140813)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(2 << 20))
        f.write(bytes(1 << 20))
        f.write(rnd.randbytes(1 << 20))


# ---- the valid images ---------------------------------------------------------------
# name: (file name, command run in its directory with the source as src.raw, qemu format
# whose extraction is the reference, or None when the source itself is)
BASES = {
    "e01": ("ev.E01", ["ewfacquire", "-q", "-u", "-t", "ev", "-f", "encase6", "-c",
                       "deflate:fast", "src.raw"], None),
    "e01_segments": ("sg.E01", ["ewfacquire", "-q", "-u", "-t", "sg", "-c", "none", "-S",
                                "1MiB", "src.raw"], None),
    "e01_vzdd": ("vz.E01", [VZDD, "if=src.raw", "of=vz.E01?pack_level=1", "status=none"],
                 None),
    "vmdk_sparse": ("a.vmdk", ["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                               "subformat=monolithicSparse", "src.raw", "a.vmdk"], "vmdk"),
    "vmdk_stream": ("s.vmdk", ["qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                               "subformat=streamOptimized", "src.raw", "s.vmdk"], "vmdk"),
    "qcow2": ("a.qcow2", ["qemu-img", "convert", "-f", "raw", "-O", "qcow2", "src.raw",
                          "a.qcow2"], "qcow2"),
    "vhd": ("a.vhd", ["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
                      "subformat=dynamic", "src.raw", "a.vhd"], "vpc"),
    "vhdx": ("a.vhdx", ["qemu-img", "convert", "-f", "raw", "-O", "vhdx", "src.raw",
                        "a.vhdx"], "vhdx"),
    # The other kinds these writers make: each must still open.
    "vmdk_vzdd": ("w.vmdk", [VZDD, "if=src.raw", "of=w.vmdk", "status=none"], "vmdk"),
    "qcow2_v2": ("v2.qcow2", ["qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-o",
                              "compat=0.10", "src.raw", "v2.qcow2"], "qcow2"),
    # Words compress, so that the clusters are stored compressed.
    "qcow2_compressed": ("c.qcow2", ["sh", "-c", "tr -c 'a-z\\n' 'a-z' < src.raw | "
                                     "fold -w 80 > t.raw && qemu-img convert -c -f raw -O "
                                     "qcow2 t.raw c.qcow2 && rm t.raw"], "qcow2"),
    "vhd_fixed": ("f.vhd", ["qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o",
                            "subformat=fixed", "src.raw", "f.vhd"], "vpc"),
}


def build_bases(src):
    images = {}
    for name, (fname, cmd, qfmt) in BASES.items():
        d = os.path.join(WORK, "base_" + name)
        os.makedirs(d)
        shutil.copy(src, os.path.join(d, "src.raw"))
        run(cmd, cwd=d)
        os.unlink(os.path.join(d, "src.raw"))
        if qfmt is not None:
            ref = os.path.join(d, "ref.raw")
            run(["qemu-img", "convert", "-f", qfmt, "-O", "raw", os.path.join(d, fname), ref])
            with open(ref, "rb") as f:
                want = f.read()
            os.unlink(ref)
        else:
            with open(src, "rb") as f:
                want = f.read()
        images[name] = (d, fname, want)
    return images


# ---- damages: each takes the image's bytes and gives the damaged bytes ----------------
def cut(pct):
    return lambda b: b[:len(b) * pct // 100]


def cut_to(n):
    return lambda b: b[:n]


def flip(pct):
    def f(b):
        d = bytearray(b)
        at = len(d) * pct // 100
        for i in (0, 7, 14):
            d[at + i] ^= 0xFF
        return bytes(d)
    return f


def le(b, off, width):
    return int.from_bytes(b[off:off + width], "little")


def be(b, off, width):
    return int.from_bytes(b[off:off + width], "big")


def put(b, off, value, width, order):
    d = bytearray(b)
    d[off:off + width] = value.to_bytes(width, order)
    return bytes(d)


def vmdk_gde(value):
    # The first grain directory entry of a hosted sparse extent.
    return lambda b: put(b, le(b, 56, 8) * 512, value, 4, "little")


def vmdk_gte(value):
    # The first grain table entry of the first grain table.
    return lambda b: put(b, le(b, le(b, 56, 8) * 512, 4) * 512, value, 4, "little")


def vhd_bat(value):
    # The first block allocation table entry (dynamic header named by the footer).
    def f(b):
        dyn = be(b, len(b) - 512 + 16, 8)
        return put(b, be(b, dyn + 16, 8), value, 4, "big")
    return f


def qcow_l1(value):
    return lambda b: put(b, be(b, 40, 8), value, 8, "big")


def qcow_l2(value):
    # The first L2 entry; value None names the L1 table's own cluster.
    def f(b):
        l2 = be(b, be(b, 40, 8), 8) & 0x00FFFFFFFFFFFE00
        v = value if value is not None else (be(b, 40, 8) | (1 << 63))
        return put(b, l2, v, 8, "big")
    return f


def field(off, width, order, value):
    # The header field of width bytes at off (from the end when negative) set to value, or
    # to value(old) when value is a function.
    def f(b):
        at = off if off >= 0 else len(b) + off
        old = int.from_bytes(b[at:at + width], order)
        return put(b, at, value(old) if callable(value) else value, width, order)
    return f


def vhd_sum(at, length, field_at):
    # The structure of length bytes at at (from the end when negative) with its checksum
    # made right again: the one's complement of the byte sum, the checksum left out.
    def f(b):
        s = at if at >= 0 else len(b) + at
        d = bytearray(b)
        d[s + field_at:s + field_at + 4] = bytes(4)
        total = (~sum(d[s:s + length])) & 0xFFFFFFFF
        return put(bytes(d), s + field_at, total, 4, "big")
    return f


def both(*fns):
    def f(b):
        for fn in fns:
            b = fn(b)
        return b
    return f


def vmdk_rgte_last(b):
    # The redundant copy of the last grain entry of the first table set back to no grain:
    # a writer killed between storing the entry in the table and in its copy.
    gt = le(b, le(b, 56, 8) * 512, 4) * 512
    rgt = le(b, le(b, 48, 8) * 512, 4) * 512
    last = max(j for j in range(512) if le(b, gt + 4 * j, 4) > 1)
    return put(b, rgt + 4 * last, 0, 4, "little")


FOOT = -512  # a VHD footer is the file's last 512 bytes


# (base, what, damage of the first file, or None to remove a file; whether it must fail
# (READS: it must read back whole, exit 0); for a header field, part of the message that
# names it)
MUST, ANY, READS = True, False, "reads"
CASES = [
    ("e01", "cut 12%", cut(12), MUST),
    ("e01", "cut 50%", cut(50), MUST),
    ("e01", "cut 90%", cut(90), MUST),
    ("e01", "cut 99%", cut(99), MUST),
    ("e01", "cut to 16 bytes", cut_to(16), MUST),
    ("e01", "flipped at 30%", flip(30), MUST),
    ("e01", "flipped at 50%", flip(50), MUST),
    ("e01", "flipped at 70%", flip(70), MUST),
    ("e01_vzdd", "cut 50%", cut(50), MUST),
    ("e01_vzdd", "flipped at 50%", flip(50), MUST),
    ("e01_segments", "second segment cut 50%", ("sg.E02", cut(50)), MUST),
    ("e01_segments", "third segment missing", ("sg.E03", None), MUST),
    ("e01_segments", "last segment missing", ("sg.E04", None), MUST),
    ("vmdk_sparse", "cut 12%", cut(12), MUST),
    ("vmdk_sparse", "cut 50%", cut(50), MUST),
    ("vmdk_sparse", "cut 90%", cut(90), MUST),
    ("vmdk_sparse", "cut to 16 bytes", cut_to(16), MUST),
    ("vmdk_sparse", "grain directory entry past the end", vmdk_gde(0x7FFFFFFF), MUST),
    ("vmdk_sparse", "grain table entry past the end", vmdk_gte(0x7FFFFFFF), MUST),
    ("vmdk_sparse", "grain table entry into the metadata", vmdk_gte(2), MUST),
    ("vmdk_sparse", "flipped at 30%", flip(30), ANY),
    ("vmdk_sparse", "flipped at 70%", flip(70), ANY),
    ("vmdk_stream", "cut 50%", cut(50), MUST),
    ("vmdk_stream", "cut 90%", cut(90), MUST),
    ("vmdk_stream", "flipped at 30%", flip(30), MUST),
    ("vmdk_stream", "flipped at 50%", flip(50), MUST),
    ("qcow2", "cut 12%", cut(12), MUST),
    ("qcow2", "cut 50%", cut(50), MUST),
    ("qcow2", "cut 90%", cut(90), MUST),
    ("qcow2", "cut 99%", cut(99), MUST),
    ("qcow2", "cut to 16 bytes", cut_to(16), MUST),
    ("qcow2", "L1 entry past the end", qcow_l1((1 << 40) | (1 << 63)), MUST),
    ("qcow2", "L2 entry past the end", qcow_l2((1 << 40) | (1 << 63)), MUST),
    ("qcow2", "L2 entry onto the L1 table", qcow_l2(None), MUST),
    ("qcow2", "flipped at 50%", flip(50), ANY),
    ("vhd", "cut 50%", cut(50), MUST),
    ("vhd", "cut to 16 bytes", cut_to(16), MUST),
    ("vhd", "table entry past the end", vhd_bat(0x00FFFFF0), MUST),
    ("vhd", "table entry into the metadata", vhd_bat(1), MUST),
    ("vhd", "flipped at 50%", flip(50), ANY),
    ("vhdx", "cut 12%", cut(12), MUST),
    ("vhdx", "cut 20%", cut(20), MUST),
    ("vhdx", "cut to 16 bytes", cut_to(16), MUST),
    ("vhdx", "flipped at 20%", flip(20), ANY),
    # Header fields that contradict themselves or the file.
    ("qcow2", "crypt_method 1 (byte 35)", field(35, 1, "big", 1), MUST, r"crypt_method 1"),
    ("qcow2", "crypt_method 2", field(32, 4, "big", 2), MUST, r"crypt_method 2"),
    ("qcow2", "size halved", field(24, 8, "big", lambda v: v // 2), MUST, r"size \d+"),
    ("qcow2", "size one byte more", field(24, 8, "big", lambda v: v + 1), MUST,
     r"size \d+ is not a whole"),
    ("qcow2", "size a thousand times", field(24, 8, "big", lambda v: v * 1000), MUST,
     r"size \d+ needs \d+ L1 entries"),
    ("qcow2", "cluster_bits 17", field(20, 4, "big", 17), MUST, r"cluster_bits 17"),
    ("qcow2", "cluster_bits 8", field(20, 4, "big", 8), MUST, r"cluster_bits 8"),
    ("qcow2", "l1_size 0", field(36, 4, "big", 0), MUST, r"l1_size is 0"),
    ("qcow2", "l1_table_offset plus 512", field(40, 8, "big", lambda v: v + 512), MUST,
     r"l1_table_offset"),
    ("qcow2", "refcount_table_clusters 0", field(56, 4, "big", 0), MUST,
     r"refcount_table_clusters 0"),
    ("qcow2", "refcount_table_offset past the end", field(48, 8, "big", 1 << 40), MUST,
     r"refcount_table_offset"),
    ("qcow2", "nb_snapshots 1 at offset 0", field(60, 4, "big", 1), MUST, r"nb_snapshots 1"),
    ("qcow2", "marked corrupt", field(72, 8, "big", 2), MUST, r"incompatible_features"),
    ("qcow2", "unknown incompatible feature", field(72, 8, "big", 1 << 40), MUST,
     r"incompatible_features"),
    ("qcow2", "header_length 96", field(100, 4, "big", 96), MUST, r"header_length 96"),
    ("qcow2", "backing file named", both(field(8, 8, "big", 1024), field(16, 4, "big", 8)),
     MUST, r"backing_file_offset 1024"),
    ("qcow2", "version 4", field(4, 4, "big", 4), MUST, r"version 4"),
    ("qcow2_v2", "crypt_method 1", field(32, 4, "big", 1), MUST, r"crypt_method 1"),
    ("qcow2_v2", "size halved", field(24, 8, "big", lambda v: v // 2), MUST, r"size \d+"),
    ("qcow2_compressed", "size halved", field(24, 8, "big", lambda v: v // 2), MUST,
     r"size \d+"),
    ("qcow2_compressed", "crypt_method 1", field(32, 4, "big", 1), MUST, r"crypt_method 1"),
    ("vmdk_sparse", "grainSize 64", field(20, 8, "little", 64), MUST, r"grainSize 64"),
    ("vmdk_sparse", "grainSize 256", field(20, 8, "little", 256), MUST, r"grainSize 256"),
    ("vmdk_sparse", "grainSize 100", field(20, 8, "little", 100), MUST, r"grainSize 100"),
    ("vmdk_sparse", "gdOffset plus 1", field(56, 8, "little", lambda v: v + 1), MUST,
     r"gdOffset"),
    ("vmdk_sparse", "gdOffset minus 1", field(56, 8, "little", lambda v: v - 1), MUST,
     r"gdOffset"),
    ("vmdk_sparse", "rgdOffset plus 1", field(48, 8, "little", lambda v: v + 1), MUST,
     r"rgdOffset"),
    ("vmdk_sparse", "capacity halved", field(12, 8, "little", lambda v: v // 2), MUST,
     r"capacity \d+"),
    ("vmdk_sparse", "overHead doubled", field(64, 8, "little", lambda v: v * 2), MUST,
     r"overHead"),
    ("vmdk_sparse", "numGTEsPerGT 256", field(44, 4, "little", 256), MUST,
     r"numGTEsPerGT 256"),
    ("vmdk_sparse", "flags 0", field(8, 4, "little", 0), MUST, r"rgdOffset \d+ does not agree"),
    ("vmdk_sparse", "compressAlgorithm 1", field(77, 2, "little", 1), MUST,
     r"compressAlgorithm 1"),
    ("vmdk_sparse", "newline bytes as text", field(75, 1, "little", 10), MUST, r"newline"),
    ("vmdk_sparse", "grain table differs from its copy", vmdk_gte(200), MUST,
     r"redundant copy"),
    ("vmdk_sparse", "redundant table one entry behind", vmdk_rgte_last, READS),
    ("vmdk_stream", "flags 0", field(8, 4, "little", 0), MUST,
     r"flags 0x0 do not agree with compressAlgorithm"),
    ("vmdk_stream", "grainSize 64", field(20, 8, "little", 64), MUST, r"grainSize 64"),
    ("vmdk_stream", "gdOffset plus 1", field(56, 8, "little", lambda v: v + 1), MUST,
     r"gdOffset"),
    ("vmdk_stream", "gdOffset minus 1", field(56, 8, "little", lambda v: v - 1), MUST,
     r"gdOffset"),
    ("vmdk_vzdd", "flags 0", field(8, 4, "little", 0), MUST, r"compressAlgorithm"),
    ("vmdk_vzdd", "grainSize 64", field(20, 8, "little", 64), MUST, r"grainSize 64"),
    ("vmdk_vzdd", "gdOffset plus 1", field(56, 8, "little", lambda v: v + 1), MUST,
     r"gdOffset"),
    ("vhd", "footer current size halved", field(FOOT + 48, 8, "big", lambda v: v // 2), MUST,
     r"footer at \d+: checksum"),
    ("vhd", "footer original size halved", field(FOOT + 40, 8, "big", lambda v: v // 2),
     MUST, r"footer at \d+: checksum"),
    ("vhd", "footer disk type fixed", field(FOOT + 60, 4, "big", 2), MUST,
     r"footer at \d+: checksum"),
    ("vhd", "footer data offset plus 512", field(FOOT + 16, 8, "big", lambda v: v + 512),
     MUST, r"footer at \d+: checksum"),
    ("vhd", "footer copy current size halved", field(48, 8, "big", lambda v: v // 2), MUST,
     r"footer at 0: checksum"),
    ("vhd", "dynamic header block size halved", field(512 + 32, 4, "big", lambda v: v // 2),
     MUST, r"dynamic header at 512: checksum"),
    ("vhd", "dynamic header max table entries 1", field(512 + 28, 4, "big", 1), MUST,
     r"dynamic header at 512: checksum"),
    ("vhd", "dynamic header table offset plus 512",
     field(512 + 16, 8, "big", lambda v: v + 512), MUST, r"dynamic header at 512: checksum"),
    ("vhd", "max table entries 1, checksum made right",
     both(field(512 + 28, 4, "big", 1), vhd_sum(512, 1024, 36)), MUST,
     r"max table entries 1 of block size \d+ cover less"),
    ("vhd", "current size doubled, checksums made right",
     both(field(FOOT + 48, 8, "big", lambda v: v * 2), vhd_sum(FOOT, 512, 64),
          field(48, 8, "big", lambda v: v * 2), vhd_sum(0, 512, 64)), MUST,
     r"cover less than the current size"),
    ("vhd_fixed", "footer current size halved", field(FOOT + 48, 8, "big", lambda v: v // 2),
     MUST, r"footer at \d+: checksum"),
    ("vhd_fixed", "current size halved, checksum made right",
     both(field(FOOT + 48, 8, "big", lambda v: v // 2), vhd_sum(FOOT, 512, 64)), MUST,
     r"current size \d+ of a fixed disk"),
]


def zeros_in_place_of_data(out, want):
    for i in range(0, len(out), SECTOR):
        piece = out[i:i + SECTOR]
        if piece == bytes(len(piece)) and want[i:i + len(piece)] != piece:
            return i
    return -1


def read_and_judge(label, img, want, must_fail, says=None):
    out = os.path.join(WORK, "out.raw")
    if os.path.exists(out):
        os.unlink(out)
    start = time.monotonic()
    try:
        p = subprocess.run([VZDD, "if=" + img, "of=" + out, "status=noxfer"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        results.append((label, "took more than %d seconds" % LIMIT))
        return
    took = time.monotonic() - start
    err = p.stderr.decode(errors="replace")
    problem = None
    if "Sanitizer" in err or "runtime error:" in err:
        problem = "sanitizer report:\n" + err[-2000:]
    elif p.returncode < 0 or p.returncode >= 128:
        problem = "crashed (exit %d)" % p.returncode
    elif must_fail == READS:
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        if p.returncode != 0 or data != want:
            problem = "exit %d, same=%s: %s" % (p.returncode, data == want, err[-300:])
    elif p.returncode == 0:
        data = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                data = f.read()
        z = zeros_in_place_of_data(data, want)
        if z >= 0:
            problem = "exit 0 with zeros in place of data at offset %d" % z
        elif must_fail:
            problem = "exit 0 (%d bytes out)" % len(data)
    elif "error" not in err or os.path.basename(img) not in err:
        problem = "exit %d without a message naming the image:\n%s" % (p.returncode, err[-600:])
    elif says is not None and (p.returncode != 2 or not re.search(says, err)):
        problem = "exit %d, not a format error at open naming /%s/:\n%s" % (
            p.returncode, says, err[-600:])
    last = [l for l in err.splitlines() if "error" in l]
    note = "exit %d in %.1fs%s" % (p.returncode, took, (": " + last[-1][:150]) if last else "")
    results.append((label, problem, note))


def damage_cases(images):
    for base, what, damage, must_fail, *says in CASES:
        d, fname, want = images[base]
        case_dir = os.path.join(WORK, "case")
        shutil.rmtree(case_dir, ignore_errors=True)
        shutil.copytree(d, case_dir)
        target, fn = (damage if isinstance(damage, tuple) else (fname, damage))
        path = os.path.join(case_dir, target)
        if fn is None:
            os.unlink(path)
        else:
            with open(path, "rb") as f:
                b = f.read()
            with open(path, "wb") as f:
                f.write(fn(b))
        read_and_judge("%s %s" % (base, what), os.path.join(case_dir, fname), want, must_fail,
                       *says)


def killed_writes(src):
    # vzdd writes an E01 from a pipe that a slow writer feeds, and is killed part way; the
    # image is then read back.
    with open(src, "rb") as f:
        data = f.read()
    for at in (1, 600 << 10, 2 << 20):
        d = os.path.join(WORK, "killed")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        img = os.path.join(d, "k.E01")
        p = subprocess.Popen([VZDD, "if=/dev/stdin", "of=" + img, "bs=64k", "status=none"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        fed = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if fed < len(data):
                try:
                    p.stdin.write(data[fed:fed + 65536])
                    p.stdin.flush()
                except BrokenPipeError:
                    break  # vzdd ended early: its image is judged all the same
                fed += 65536
            time.sleep(0.02)
            if os.path.exists(img) and os.path.getsize(img) >= at and fed >= min(at, len(data)):
                break
        p.kill()
        p.wait()
        try:
            p.stdin.close()
        except BrokenPipeError:
            pass
        if not os.path.exists(img):
            results.append(("E01 killed after %d bytes" % at, "no image was written", ""))
            continue
        read_and_judge("E01 killed while written (%d of %d bytes fed)" % (fed, len(data)), img,
                       data, MUST)


def main():
    os.makedirs(WORK, exist_ok=True)
    src = os.path.join(WORK, "src.raw")
    make_source(src)
    images = build_bases(src)
    # The intact images read back as their tools extract them.
    for name, (d, fname, want) in images.items():
        out = os.path.join(WORK, "out.raw")
        p = subprocess.run([VZDD, "if=" + os.path.join(d, fname), "of=" + out, "status=none"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        with open(out, "rb") as f:
            same = f.read() == want
        results.append(("%s intact" % name,
                        None if p.returncode == 0 and same else
                        "exit %d, same=%s: %s" % (p.returncode, same, p.stderr.decode()[-300:]),
                        ""))
    damage_cases(images)
    killed_writes(src)
    failed = 0
    for r in results:
        label, problem = r[0], r[1]
        note = r[2] if len(r) > 2 else ""
        if problem is None:
            print("ok    %s  %s" % (label, note))
        else:
            failed += 1
            print("FAIL  %s: %s" % (label, problem))
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
