#!/usr/bin/env python3
"""Independent per-block ("P") digests and byte counts of a file, for the hash-mode checks.

  pdigest.py p <file> <block size> <mode>...   one "<MODE>: <hex>" line per P mode
  pdigest.py count <file>                      256 decimal counts, one per line
  pdigest.py report <stderr capture>           the counts read back from vzdd's report

A P digest cuts the data into blocks of the block size from its start (the last block may
be short), digests every block with the plain algorithm, adds the digests byte by byte
into one 32-bit column sum per digest byte, and ends with byte i = CRC-8 (polynomial 0x07,
MSB first, initial 0, no final XOR) of column sum i taken most significant byte first.
XXH3 blocks go through xxhsum -H2 (the 128-bit digest in its canonical byte order).
"""
import hashlib
import re
import subprocess
import sys

PLAIN = {
    "pmd5": "md5",
    "psha1": "sha1",
    "psha256": "sha256",
    "psha512": "sha512",
    "psm3": "sm3",
    "pxxh3": "xxh3",
}


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def block_digest(alg, block):
    if alg == "xxh3":
        out = subprocess.run(["xxhsum", "-H2", "-"], input=block, capture_output=True, check=True)
        return bytes.fromhex(out.stdout.split()[0].decode())
    return hashlib.new(alg, block).digest()


def p_digest(data, bs, alg):
    sums = None
    for at in range(0, max(len(data), 1), bs):
        d = block_digest(alg, data[at:at + bs])
        if sums is None:
            sums = [0] * len(d)
        for i, b in enumerate(d):
            sums[i] = (sums[i] + b) & 0xFFFFFFFF
        if not data:
            break
    return bytes(crc8(s.to_bytes(4, "big")) for s in sums).hex()


def main():
    cmd = sys.argv[1]
    if cmd == "p":
        data = open(sys.argv[2], "rb").read()
        bs = int(sys.argv[3])
        for mode in sys.argv[4:]:
            print(f"{mode.upper()}: {p_digest(data, bs, PLAIN[mode])}")
    elif cmd == "count":
        counts = [0] * 256
        data = open(sys.argv[2], "rb").read()
        for v in range(256):
            counts[v] = data.count(bytes([v]))
        print("\n".join(str(c) for c in counts))
    elif cmd == "report":
        counts = {}
        for line in open(sys.argv[2], encoding="latin-1"):
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 5 and re.fullmatch(r"[0-9A-F]{2}", parts[0]):
                counts[int(parts[0], 16)] = int(parts[3])
        print("\n".join(str(counts.get(v, "missing")) for v in range(256)))


main()
