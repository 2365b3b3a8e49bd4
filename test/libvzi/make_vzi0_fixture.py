#!/usr/bin/env python3
"""Writes a big-endian ("VZI0") write-cache fixture into the directory given:
src.img (a 3 MiB + 1024-byte source), be.cache (4 KiB blocks, blocks 1 and 5 cached with
changed bytes) and expected.raw (what the cached device reads as)."""
import os
import struct
import sys

out = sys.argv[1]
size = 3 * 1048576 + 1024
src = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(size))
block = 4096
count = (size + block - 1) // block
table = [0] * count
first = 24 + 8 * count
copies = b""
expected = bytearray(src)
for n, blk in enumerate((5, 1)):
    data = bytearray(src[blk * block:(blk + 1) * block])
    data[100:612] = bytes([0xA0 + n]) * 512
    table[blk] = first + n * block
    copies += bytes(data)
    expected[blk * block:(blk + 1) * block] = data
head = b"VZI0" + struct.pack(">HHIIQ", 1, 0, 512, block, size)
with open(os.path.join(out, "src.img"), "wb") as f:
    f.write(src)
with open(os.path.join(out, "be.cache"), "wb") as f:
    f.write(head + b"".join(struct.pack(">Q", e) for e in table) + copies)
with open(os.path.join(out, "expected.raw"), "wb") as f:
    f.write(expected)
