#!/usr/bin/env python3
"""Damaged images made from valid ones: a table of damages per format (vzz, VDI and the
vzi write cache), each a function of the valid image's bytes, with the part of the error
text a reader must give for it.

As a command it writes every damaged variant of one valid image into a folder and prints
one line per file: name, damage and the expected text.

    damage.py vzz|vdi|vzi VALID OUTDIR
"""
import os
import struct
import sys

# ---- vzz -------------------------------------------------------------------------------


def vzz_order(img):
    """'<' for a "VZZ1" image, '>' for "VZZ0"."""
    return '>' if img[:4] == b'VZZ0' else '<'


def vzz_records(img):
    """(file offset, stored length) of every record, following the length words."""
    o = vzz_order(img)
    out = []
    p = 64
    while p + 4 <= len(img):
        z = struct.unpack_from(o + 'I', img, p)[0]
        if z == 0 or z & 0x80000000:
            break
        out.append((p, z))
        p += ((z + 3) & ~3) + 8
    return out


def lz4_sequences(block):
    """(token offset, match offset's offset or None for the last literals) of every
    sequence of an LZ4 block."""
    seqs = []
    i = 0
    while i < len(block):
        tok = i
        t = block[i]
        i += 1
        lit = t >> 4
        if lit == 15:
            while i < len(block):
                b = block[i]
                i += 1
                lit += b
                if b != 255:
                    break
        i += lit
        if i >= len(block):
            seqs.append((tok, None))
            break
        seqs.append((tok, i))
        i += 2  # match offset
        if t & 15 == 15:
            while i < len(block) and block[i] == 255:
                i += 1
            i += 1
    return seqs


def _put(img, fmt, at, value):
    b = bytearray(img)
    struct.pack_into(vzz_order(img) + fmt, b, at, value)
    return bytes(b)


def _flip3(img, rec):
    """Changes three bytes of record rec so that no LZ4 decoder can take it for a block:
    the first match's offset becomes 0xFFFF, further back than anything decoded so far,
    and a byte in the middle changes too; a block of one literal run (nothing matched) gets
    its literal length changed instead, so that the run no longer ends with the record.
    A changed literal byte alone would still decode, to a block of the right length: a
    format without checksums cannot see that."""
    foff, z = vzz_records(img)[rec]
    data = img[foff + 4:foff + 4 + z]
    b = bytearray(img)
    at = foff + 4
    match = next((m for _, m in lz4_sequences(data) if m is not None), None)
    if match is not None:
        b[at + match] = b[at + match + 1] = 0xFF
    else:
        b[at] ^= 0x80
        b[at + 1] ^= 0x55
    b[at + z // 2] ^= 0x55
    return bytes(b)


def _file_len(img):
    return struct.unpack_from(vzz_order(img) + 'q', img, 24)[0]


def _block_len(img):
    return struct.unpack_from(vzz_order(img) + 'I', img, 12)[0]


def _cut(img, n):
    return img[:n]


def _rec(img, k):
    return vzz_records(img)[k]


# (name, damage, part of the expected message). Every damage is one a reader can see
# (see _flip3 for the changed bytes inside a record).
VZZ_CASES = [
    ('flip3-rec0', lambda b: _flip3(b, 0), r'record at file offset 64 '),
    ('flip3-rec1', lambda b: _flip3(b, 1), r'record at file offset \d+'),
    ('flip3-last-record', lambda b: _flip3(b, -1), r'record at file offset \d+'),
    ('flip-length-word-rec1', lambda b: _put(b, 'I', _rec(b, 1)[0], _rec(b, 1)[1] ^ 0x40),
     r'record at file offset \d+'),
    ('length-word-zero-rec2', lambda b: _put(b, 'I', _rec(b, 2)[0], 0), r'empty record'),
    ('length-word-huge-rec2', lambda b: _put(b, 'I', _rec(b, 2)[0], 3 * _block_len(b)),
     r'stored length \d+ above'),
    ('closing-word-rec1',
     lambda b: _put(b, 'I', _rec(b, 1)[0] + 4 + ((_rec(b, 1)[1] + 3) & ~3), _rec(b, 1)[1] + 8),
     r'length words \d+ and \d+ differ'),
    ('cut-inside-rec1', lambda b: _cut(b, _rec(b, 1)[0] + 4 + _rec(b, 1)[1] // 2),
     r'cut off'),
    ('emptied', lambda b: b'', r'file of 0 bytes, no header'),
    ('cut-at-16', lambda b: _cut(b, 16), r'file of 16 bytes'),
    ('cut-at-63', lambda b: _cut(b, 63), r'file of 63 bytes'),
    ('cut-header-only', lambda b: _cut(b, 64), r'cannot be held'),
    ('cut-at-30pct', lambda b: _cut(b, len(b) * 3 // 10), r'cut off|records end|cannot be held'),
    ('cut-at-60pct', lambda b: _cut(b, len(b) * 6 // 10), r'cut off|records end|cannot be held'),
    ('cut-last-3-bytes', lambda b: _cut(b, len(b) - 3), r'cut off'),
    ('major-version-0', lambda b: _put(b, 'H', 4, 0), r'major version 0 '),
    ('major-version-2', lambda b: _put(b, 'H', 4, 2), r'major version 2 '),
    ('major-version-ffff', lambda b: _put(b, 'H', 4, 0xFFFF), r'major version 65535'),
    ('codec-9', lambda b: _put(b, 'I', 8, 9), r'unknown codec id 9'),
    ('sector-size-1', lambda b: _put(b, 'I', 16, 1), r'sector_size 1 '),
    ('block-len-0', lambda b: _put(b, 'I', 12, 0), r'block_len 0 '),
    ('block-len-halved', lambda b: _put(b, 'I', 12, _block_len(b) // 2),
     r'record at file offset 64 '),
    ('block-len-1g-claims-64m',
     lambda b: _put(_put(b, 'I', 12, 1 << 30), 'q', 24, 64 << 20),
     r'cannot be held|records go on|record at file offset 64 '),
    ('block-len-1g-claims-1t',
     lambda b: _put(_put(b, 'I', 12, 1 << 30), 'q', 24, 1 << 40), r'cannot be held'),
    ('file-len-huge', lambda b: _put(b, 'q', 24, (1 << 63) - 1), r'cannot be held'),
    ('file-len-negative', lambda b: _put(b, 'q', 24, -5), r'file_len -5'),
    ('file-len-doubled', lambda b: _put(b, 'q', 24, 2 * _file_len(b)),
     r'decodes to|records end'),
    ('file-len-one-block-short', lambda b: _put(b, 'q', 24, _file_len(b) - _block_len(b)),
     r'records go on|decodes to'),
    ('file-len-whole-blocks-short',
     lambda b: _put(b, 'q', 24, (_file_len(b) // _block_len(b) - 1) * _block_len(b)),
     r'records go on'),
    ('bad-magic', lambda b: b'VZX1' + b[4:], r'[Mm]agic'),
]

# ---- VDI (qemu-img's dynamic layout) -----------------------------------------------------


def _vdi_u32(img, at):
    return struct.unpack_from('<I', img, at)[0]


def _vdi_put(img, fmt, at, value):
    b = bytearray(img)
    struct.pack_into('<' + fmt, b, at, value)
    return bytes(b)


def _vdi_map_slot(img, nth):
    """Map offset of the nth allocated block's entry."""
    map_off = _vdi_u32(img, 0x154)
    blocks = _vdi_u32(img, 0x180)
    alloc = [i for i in range(blocks) if _vdi_u32(img, map_off + 4 * i) < 0xFFFFFFFE]
    return map_off + 4 * alloc[nth]


def _vdi_data_of(img, nth):
    """File offset of the nth allocated block's data."""
    e = _vdi_u32(img, _vdi_map_slot(img, nth))
    return _vdi_u32(img, 0x158) + e * _vdi_u32(img, 0x178)


def _vdi_add(at, fmt, delta):
    """The header field at at with delta added."""
    return lambda b: _vdi_put(b, fmt, at, struct.unpack_from('<' + fmt, b, at)[0] + delta)


# A cut file is seen at open when the blocks the header counts as allocated no longer fit,
# else at the first read of a block past the end.
_VDI_CUT = r'disk offset \d+|blocks end past the file'

VDI_CASES = [
    ('map-entry-past-end', lambda b: _vdi_put(b, 'I', _vdi_map_slot(b, 1), 0x7FFF),
     r'map entry 32767 of block \d+ points at file offset \d+, past the end'),
    ('map-entry-last-past-end', lambda b: _vdi_put(b, 'I', _vdi_map_slot(b, -1), 1000),
     r'past the end of the file'),
    ('cut-inside-last-block', lambda b: b[:len(b) - 1000], _VDI_CUT),
    ('cut-at-50pct', lambda b: b[:len(b) // 2], _VDI_CUT),
    ('cut-at-first-data', lambda b: b[:_vdi_data_of(b, 0) + 4096], _VDI_CUT),
    ('cut-inside-map', lambda b: b[:_vdi_u32(b, 0x154) + 2], r'block map beyond the file'),
    ('cut-inside-header', lambda b: b[:300], r'Invalid file head data'),
    ('bad-signature', lambda b: _vdi_put(b, 'I', 0x40, 0xBEDA1070), r'Invalid file head data'),
    ('version-2', lambda b: _vdi_put(b, 'I', 0x44, 0x00020000), r'version other than 1'),
    ('block-size-0', lambda b: _vdi_put(b, 'I', 0x178, 0), r'block size 0'),
    ('disk-size-beyond-blocks', lambda b: _vdi_put(b, 'Q', 0x170, 1 << 40),
     r'fewer blocks than the disk size'),
    # Header fields that contradict each other or the file.
    ('disk-size-a-block-short', _vdi_add(0x170, 'Q', -(1 << 20)),
     r'disk size 4194304 needs 4 blocks of 1048576 bytes, the header counts 5'),
    ('disk-size-halved', lambda b: _vdi_put(b, 'Q', 0x170, 5 << 19), r'disk size 2621440 needs'),
    ('data-offset-a-sector-late', _vdi_add(0x158, 'I', 512), r'data offset 1536 and \d+ blocks'),
    ('data-offset-a-byte-late', _vdi_add(0x158, 'I', 1), r'data offset 1025 is not a sector'),
    ('data-offset-onto-the-map', lambda b: _vdi_put(b, 'I', 0x158, 512),
     r'data offset 512 is not a sector after the block map'),
    ('map-offset-onto-the-data', lambda b: _vdi_put(b, 'I', 0x154, 1024),
     r'not a sector after the block map \(5 entries at 1024\)'),
    ('map-offset-into-the-header', lambda b: _vdi_put(b, 'I', 0x154, 256),
     r'block map offset 256'),
    ('blocks-allocated-one-more', _vdi_add(0x184, 'I', 1), r'blocks allocated .*past the file'),
    ('blocks-allocated-above-blocks', lambda b: _vdi_put(b, 'I', 0x184, 6),
     r'6 blocks allocated of 5'),
    ('image-type-differencing', lambda b: _vdi_put(b, 'I', 0x4C, 4), r'image type 4'),
    ('sector-size-4096', lambda b: _vdi_put(b, 'I', 0x168, 4096), r'sector size 4096'),
]

# ---- vzi write cache ----------------------------------------------------------------------


def _vzi_put(img, fmt, at, value):
    b = bytearray(img)
    o = '>' if img[:4] == b'VZI0' else '<'
    struct.pack_into(o + fmt, b, at, value)
    return bytes(b)


VZI_CASES = [
    ('head-version-0', lambda b: _vzi_put(b, 'H', 4, 0), r'major version 0 '),
    ('head-version-2', lambda b: _vzi_put(b, 'H', 4, 2), r'major version 2 '),
    ('head-version-ffff', lambda b: _vzi_put(b, 'H', 4, 0xFFFF), r'major version 65535'),
    ('sector-size-1', lambda b: _vzi_put(b, 'I', 8, 1), r'sector size 1 '),
    ('sector-size-8192', lambda b: _vzi_put(b, 'I', 8, 8192), r'sector size 8192'),
    ('block-size-3', lambda b: _vzi_put(b, 'I', 12, 3), r'invalid head'),
    ('bad-magic', lambda b: b'VZIX' + b[4:], r'invalid magic'),
    ('table-entry-past-end', lambda b: _vzi_put(b, 'Q', 24, len(b) + (1 << 20)),
     r'outside the copies'),
    ('emptied', lambda b: b'', r'is empty \(no head\)'),
    ('cut-head', lambda b: b[:20], r'invalid head'),
    ('cut-table', lambda b: b[:30], r'invalid head_2'),
    ('cut-copy', lambda b: b[:len(b) - 4096], r'outside the copies'),
]

CASES = {'vzz': VZZ_CASES, 'vdi': VDI_CASES, 'vzi': VZI_CASES}


def main(argv):
    if len(argv) != 4 or argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    fmt, valid, outdir = argv[1], argv[2], argv[3]
    with open(valid, 'rb') as f:
        good = f.read()
    os.makedirs(outdir, exist_ok=True)
    ext = os.path.splitext(valid)[1]
    for name, fn, expect in CASES[fmt]:
        path = os.path.join(outdir, name + ext)
        with open(path, 'wb') as f:
            f.write(fn(good))
        print('%s\t%s\t%s' % (path, name, expect))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
