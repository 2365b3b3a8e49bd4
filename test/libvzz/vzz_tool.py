#!/usr/bin/env python3
"""vzz images outside the library, for its tests.

  make SRC OUT [--order be|le] [--block-len N] [--off-blksize N] [--pack none|lz4]
               [--table] [--side] [--guid HEX32]
      Builds an image of SRC's bytes with fields in the given byte order ("VZZ0"
      big-endian, "VZZ1" little-endian). LZ4 blocks come from the small encoder below
      (literal runs and greedy matches). --table appends the trailing offset table,
      --side writes OUT_off with the stride entries of an unfinished image.

  frame IMAGE OUT
      Checks an image of either order record by record (both length words, zero
      padding, the number of records file_len asks for, the trailing table against the
      record offsets, nothing else behind) and writes its stored blocks as one LZ4 frame,
      so that `lz4 -d OUT` restores the image's bytes with a decoder of its own. Prints
      "order=be|le records=N file_len=N table=N".
"""
import argparse
import struct
import sys

HEAD = 64
TABLE_BIT = 0x80000000


def fmt(order):
    return '>' if order == 'be' else '<'


# ---- LZ4 block encoder ---------------------------------------------------------------

def _length_bytes(n):
    out = bytearray()
    while n >= 255:
        out.append(255)
        n -= 255
    out.append(n)
    return out


def lz4_block(data):
    """One LZ4 block: greedy matches of 4 bytes or more found through a table of the last
    position of each 4-byte sequence; the last 5 bytes stay literals and no match starts
    in the last 12 bytes, as the format requires."""
    n = len(data)
    out = bytearray()
    last = {}
    anchor = 0
    i = 0
    limit = n - 12
    while i < limit:
        key = data[i:i + 4]
        cand = last.get(key)
        last[key] = i
        if cand is None or i - cand > 0xFFFF:
            i += 1
            continue
        m = 4
        while i + m < n - 5 and data[cand + m] == data[i + m]:
            m += 1
        lit = i - anchor
        token = (min(lit, 15) << 4) | min(m - 4, 15)
        out.append(token)
        if lit >= 15:
            out += _length_bytes(lit - 15)
        out += data[anchor:i]
        out += struct.pack('<H', i - cand)
        if m - 4 >= 15:
            out += _length_bytes(m - 4 - 15)
        i += m
        anchor = i
    lit = n - anchor
    out.append(min(lit, 15) << 4)
    if lit >= 15:
        out += _length_bytes(lit - 15)
    out += data[anchor:]
    return bytes(out)


# ---- XXH32, for the frame header's checksum byte ---------------------------------------

P1, P2, P3, P4, P5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
M32 = 0xFFFFFFFF


def _rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M32


def xxh32(data, seed=0):
    # Inputs below 16 bytes only: the frame descriptor is two bytes.
    assert len(data) < 16
    h = (seed + P5 + len(data)) & M32
    i = 0
    while i + 4 <= len(data):
        h = (h + struct.unpack_from('<I', data, i)[0] * P3) & M32
        h = (_rotl(h, 17) * P4) & M32
        i += 4
    while i < len(data):
        h = (h + data[i] * P5) & M32
        h = (_rotl(h, 11) * P1) & M32
        i += 1
    h ^= h >> 15
    h = (h * P2) & M32
    h ^= h >> 13
    h = (h * P3) & M32
    h ^= h >> 16
    return h


# ---- make ----------------------------------------------------------------------------

def make(args):
    src = open(args.src, 'rb').read()
    o = fmt(args.order)
    bl = args.block_len
    pack = 0 if args.pack == 'none' else 1
    guid = bytes.fromhex(args.guid)
    stride = args.off_blksize // bl * bl
    records = bytearray()
    entries = []
    for pos in range(0, len(src), bl):
        if stride and pos and pos % stride == 0:
            entries.append(HEAD + len(records))
        block = src[pos:pos + bl]
        z = block if pack == 0 else lz4_block(block)
        pad = (-len(z)) % 4
        records += struct.pack(o + 'I', len(z)) + z + b'\0' * pad + struct.pack(o + 'I', len(z))
    off_cache = HEAD + len(records) if args.table and entries else 0
    magic = b'VZZ0' if args.order == 'be' else b'VZZ1'
    head = magic + struct.pack(o + 'HHIIIIqIIq', 1, 0, pack, bl, 512, 0, len(src),
                               args.off_blksize, 0, off_cache) + guid
    assert len(head) == HEAD
    with open(args.out, 'wb') as f:
        f.write(head)
        f.write(records)
        if off_cache:
            table = b''.join(struct.pack(o + 'Q', e) for e in entries)
            word = struct.pack(o + 'I', len(table) | TABLE_BIT)
            f.write(word + table + word)
    if args.side:
        with open(args.out + '_off', 'wb') as f:
            f.write(guid + b''.join(struct.pack(o + 'Q', e) for e in entries))


# ---- frame ---------------------------------------------------------------------------

def fail(msg):
    sys.exit('vzz_tool: ' + msg)


def frame(args):
    img = open(args.image, 'rb').read()
    if len(img) < HEAD:
        fail('short file')
    if img[:4] == b'VZZ0':
        order = 'be'
    elif img[:4] == b'VZZ1':
        order = 'le'
    else:
        fail('bad magic')
    o = fmt(order)
    (major, minor, pack, bl, _sector, _r1, file_len, off_blksize, _r2,
     off_cache) = struct.unpack_from(o + 'HHIIIIqIIq', img, 4)
    if major != 1 or pack not in (0, 1) or not 0 < bl <= 0x40000000 or file_len < 0:
        fail('bad header')
    stride = off_blksize // bl * bl if off_blksize else 0
    count = (file_len + bl - 1) // bl
    out = bytearray(b'\x04\x22\x4d\x18')
    desc = bytes([0x60, 0x70])  # independent blocks, no checksums; blocks up to 4 MiB
    out += desc + bytes([(xxh32(desc) >> 8) & 0xFF])
    foff = HEAD
    expect = []
    for k in range(count):
        pos = k * bl
        if stride and pos and pos % stride == 0:
            expect.append(foff)
        if foff + 4 > len(img):
            fail('record %d missing' % k)
        (z,) = struct.unpack_from(o + 'I', img, foff)
        if z == 0 or z & TABLE_BIT or z > 2 * bl:
            fail('record %d: length %#x' % (k, z))
        pad = (-z) % 4
        end = foff + 4 + z + pad
        if end + 4 > len(img):
            fail('record %d cut off' % k)
        if img[foff + 4 + z:end] != b'\0' * pad:
            fail('record %d: padding' % k)
        if struct.unpack_from(o + 'I', img, end)[0] != z:
            fail('record %d: second length word' % k)
        data = img[foff + 4:foff + 4 + z]
        out += struct.pack('<I', z | (TABLE_BIT if pack == 0 else 0)) + data
        foff = end + 4
    out += b'\0\0\0\0'
    tentries = 0
    if off_cache:
        if off_cache != foff:
            fail('table at %d, records end at %d' % (off_cache, foff))
        (w,) = struct.unpack_from(o + 'I', img, foff)
        tlen = w & ~TABLE_BIT
        if not w & TABLE_BIT or foff + 8 + tlen != len(img):
            fail('table length')
        if struct.unpack_from(o + 'I', img, len(img) - 4)[0] != w:
            fail('table second word')
        table = [struct.unpack_from(o + 'Q', img, foff + 4 + 8 * i)[0] for i in range(tlen // 8)]
        if table != expect:
            fail('table entries %s, records %s' % (table, expect))
        tentries = len(table)
    elif foff != len(img):
        fail('%d bytes behind the last record' % (len(img) - foff))
    with open(args.out, 'wb') as f:
        f.write(out)
    print('order=%s records=%d file_len=%d table=%d' % (order, count, file_len, tentries))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest='cmd', required=True)
    m = sub.add_parser('make')
    m.add_argument('src')
    m.add_argument('out')
    m.add_argument('--order', choices=('be', 'le'), default='be')
    m.add_argument('--block-len', type=int, default=65536)
    m.add_argument('--off-blksize', type=int, default=0x8000000)
    m.add_argument('--pack', choices=('none', 'lz4'), default='lz4')
    m.add_argument('--table', action='store_true')
    m.add_argument('--side', action='store_true')
    m.add_argument('--guid', default='00112233445566778899aabbccddeeff')
    f = sub.add_parser('frame')
    f.add_argument('image')
    f.add_argument('out')
    args = p.parse_args()
    make(args) if args.cmd == 'make' else frame(args)


if __name__ == '__main__':
    main()
