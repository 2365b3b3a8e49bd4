#!/usr/bin/env python3
"""Damaged partition tables and split raw images through the vzdd binary: a table of
damages per format.

- GPT: a disk partitioned by sgdisk, damaged as each row says, read with
  `vzdd if=DISK?vol_idx=N`. A row's window must be the one `sfdisk --dump` gives for the
  disk before the damage (and, where sfdisk reads the damaged disk too, after it), with
  the warning the row names; a row whose headers both fail must exit 2 with the reason.
- A disk without a table: the whole device, with the warning.
- DOS numbering: vol_idx counts the listed entries, so the kernel's partition 2 of a disk
  whose slot 1 is empty is vol_idx=1.
- Split raw made by GNU split: a missing or short segment exits 2 naming it.

Every window read is compared with dd of the same sectors, and the window vzdd logs
(start and length) with sfdisk's.

Usage: tables_split_test.py <vzdd>     (exit 77 when sgdisk, sfdisk or split is missing)
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

VZDD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
T = tempfile.mkdtemp(prefix='vztables.')
SEC = 512
FAILS = []


def fail(what):
    print('FAIL: ' + what)
    FAILS.append(what)


def path(name):
    return os.path.join(T, name)


def vzdd(*args):
    """(exit status, standard error text); a run past 20 seconds is a failure."""
    try:
        p = subprocess.run([VZDD, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           timeout=20)
        return p.returncode, p.stderr.decode(errors='replace')
    except subprocess.TimeoutExpired:
        return None, 'still running after 20 s'


def sh(cmd):
    return subprocess.run(cmd, shell=True, cwd=T, capture_output=True, text=True)


def sfdisk_rows(img):
    """(start, size) of every partition `sfdisk --dump` lists, with its number."""
    out = sh("sfdisk --dump '%s'" % img).stdout
    return {int(m.group(1)): (int(m.group(2)), int(m.group(3))) for m in
            re.finditer(r'(\d+) : start=\s*(\d+), size=\s*(\d+)', out)}


def read_bytes(name):
    with open(name, 'rb') as f:
        return f.read()


def patched(data, *changes):
    """data with each (offset, function of the old byte) applied."""
    b = bytearray(data)
    for at, fn in changes:
        b[at] = fn(b[at])
    return bytes(b)


def flip(b):
    return b ^ 1


# ---- GPT ----------------------------------------------------------------------------------

MIB = 1 << 20
DISK = 10 * MIB
LAST = DISK // SEC - 1   # the backup header's sector
ARRAY = 2 * SEC          # sgdisk's primary entry array
BARRAY = (LAST - 32) * SEC  # and its backup


def wipe(at, n):
    return lambda d: d[:at] + bytes(n) + d[at + n:]


def change(*changes):
    return lambda d: patched(d, *changes)


def both(f, g):
    return lambda d: g(f(d))


# The reasons are given by their beginning.
BACKUP_READ = r"warning: the GPT's primary header at sector 1 is damaged \(%s[^)]*\): the " \
              r"backup header at sector %d is read instead" % ('%s', LAST)
PMBR = r'warning: the protective MBR is damaged or missing \(%s\): the GPT behind it is read'

# (name, damage, warning the run gives at the default level or None, sfdisk reads the
# damaged disk the same way). Windows are those of the sound disk.
GPT_ROWS = [
    ('sound', lambda d: d, None, True),
    ('entry-1-first-lba-plus-1', change((ARRAY + 32, flip)), BACKUP_READ % 'entry array CRC32',
     True),
    ('entry-2-last-lba-changed', change((ARRAY + 128 + 41, lambda b: b ^ 0x10)),
     BACKUP_READ % 'entry array CRC32', True),
    ('entry-3-type-changed', change((ARRAY + 256, flip)), BACKUP_READ % 'entry array CRC32',
     True),
    ('header-crc-field', change((SEC + 16, flip)), BACKUP_READ % 'header CRC32', True),
    ('header-array-lba', change((SEC + 72, lambda b: b + 1)), BACKUP_READ % 'header CRC32',
     True),
    ('primary-header-wiped', wipe(SEC, SEC), BACKUP_READ % 'no GPT header there', True),
    ('backup-header-damaged', change((LAST * SEC + 16, flip)), None, True),
    ('backup-array-damaged', change((BARRAY + 32, flip)), None, True),
    ('pmbr-type-83', change((446 + 4, lambda b: 0x83)), PMBR % 'an entry covers sector 1', False),
    ('pmbr-type-0', change((446 + 4, lambda b: 0)), PMBR % 'an entry covers sector 1', False),
    ('pmbr-signature', change((510, lambda b: 0)), PMBR % 'no boot signature', False),
    ('pmbr-zeroed', wipe(0, SEC), PMBR % 'no boot signature', False),
    ('pmbr-and-primary-damaged', both(wipe(0, SEC), change((ARRAY + 32, flip))),
     BACKUP_READ % 'entry array CRC32', False),
]

# (name, damage, part of the refusal). Both headers fail: no window is offered.
GPT_REFUSED = [
    ('both-arrays-damaged', change((ARRAY + 32, flip), (BARRAY + 32, flip)),
     r'vol_idx=1 refused: the GPT is damaged: primary header at sector 1: entry array CRC32 '
     r'0x[0-9a-f]{8}, computed 0x[0-9a-f]{8}; backup header at sector %d: entry array CRC32' % LAST),
    ('both-headers-damaged', change((SEC + 16, flip), (LAST * SEC + 16, flip)),
     r'primary header at sector 1: header CRC32 .*backup header at sector %d: header CRC32' % LAST),
    ('both-headers-wiped', both(wipe(SEC, SEC), wipe(LAST * SEC, SEC)),
     r'primary header at sector 1: no GPT header there; backup header at sector %d: no GPT '
     r'header there' % LAST),
]


def window_ok(what, img, idx, want, err, ref):
    """The run's output is the sectors want = (start, size) of ref, and its log says so."""
    start, size = want
    line = r'vol_idx=%d: GPT partition "[^"]*", sectors %d-%d of 512 bytes: window at byte ' \
           r'%d, %d bytes' % (idx, start, start + size - 1, start * SEC, size * SEC)
    if not re.search(line, err):
        fail('%s vol_idx=%d: no window line /%s/: %s' % (what, idx, line, err.strip()[-400:]))
    if read_bytes(path('out')) != ref[start * SEC:(start + size) * SEC]:
        fail('%s vol_idx=%d: the output is not sectors %d-%d' % (what, idx, start,
                                                                   start + size - 1))


def gpt_table():
    disk = path('gpt.img')
    with open(disk, 'wb') as f:
        f.write(os.urandom(DISK))
    p = sh("sgdisk -o -n 1:2048:+1M -c 1:alpha -n 2:0:+2M -c 2:beta -n 3:0:+1M '%s'" % disk)
    if p.returncode != 0:
        return fail('sgdisk: ' + p.stderr)
    sound = read_bytes(disk)
    want = sfdisk_rows(disk)
    if sorted(want) != [1, 2, 3]:
        return fail('sfdisk lists %s' % want)
    # sgdisk's own view of one partition agrees with sfdisk's.
    info = sh("sgdisk -i 2 '%s'" % disk).stdout
    if 'First sector: %d ' % want[2][0] not in info:
        fail('sgdisk -i 2 and sfdisk disagree: ' + info)
    img = path('d.img')
    for name, damage, warning, sfdisk_same in GPT_ROWS:
        with open(img, 'wb') as f:
            f.write(damage(sound))
        if sfdisk_same and sfdisk_rows(img) != want:
            fail('gpt %s: sfdisk reads the damaged disk as %s' % (name, sfdisk_rows(img)))
        for idx in (1, 2, 3):
            what = 'gpt %s' % name
            st, err = vzdd('if=%s?vol_idx=%d' % (img, idx), 'of=' + path('out'), 'bs=64k')
            if st != 0:
                fail('%s vol_idx=%d: exit %s: %s' % (what, idx, st, err.strip()[-400:]))
                continue
            window_ok(what, img, idx, want[idx], err, sound)
            if warning is not None and not re.search(warning, err):
                fail('%s: no warning /%s/: %s' % (what, warning, err.strip()[-400:]))
            if warning is None and 'warning' in err:
                fail('%s: a warning for a sound table: %s' % (what, err.strip()[-400:]))
    for name, damage, reason in GPT_REFUSED:
        with open(img, 'wb') as f:
            f.write(damage(sound))
        st, err = vzdd('if=%s?vol_idx=1' % img, 'of=' + path('out'), 'bs=64k')
        if st != 2:
            fail('gpt %s: exit %s, not 2' % (name, st))
        if not re.search(reason, err):
            fail('gpt %s: no reason /%s/: %s' % (name, reason, err.strip()[-400:]))
    gpt_over_table(sound, want)


def resealed(data, first_lba):
    """data with entry 1 of both arrays starting at first_lba and every CRC-32 recomputed,
    as a tool that trusts its own numbers would write it."""
    b = bytearray(data)
    for head in (SEC, LAST * SEC):
        array = struct.unpack_from('<Q', b, head + 72)[0] * SEC
        count, esize = struct.unpack_from('<II', b, head + 80)
        struct.pack_into('<Q', b, array + 32, first_lba)
        struct.pack_into('<I', b, head + 88, zlib.crc32(b[array:array + count * esize]))
        struct.pack_into('<I', b, head + 16, 0)
        size = struct.unpack_from('<I', b, head + 12)[0]
        struct.pack_into('<I', b, head + 16, zlib.crc32(b[head:head + size]))
    return bytes(b)


def gpt_over_table(sound, want):
    """Partition 1 moved to sector 0, over the table, with sound CRCs: refused by its
    number (exit 2, the reason given); partition 2 keeps its number and window."""
    img = path('over.img')
    with open(img, 'wb') as f:
        f.write(resealed(sound, 0))
    end = want[1][0] + want[1][1] - 1
    st, err = vzdd('if=%s?vol_idx=1' % img, 'of=' + path('out'), 'bs=64k')
    reason = 'vol_idx=1: the GPT table\'s entry 1 is no partition: its sectors 0-%d cover the ' \
             'protective MBR at sector 0' % end
    if st != 2 or reason not in err:
        fail('gpt over the table: vol_idx=1 exit %s, without "%s": %s' % (st, reason,
                                                                         err.strip()[-400:]))
    st, err = vzdd('if=%s?vol_idx=2' % img, 'of=' + path('out'), 'bs=64k')
    if st != 0:
        return fail('gpt over the table: vol_idx=2 exit %s: %s' % (st, err.strip()[-400:]))
    window_ok('gpt over the table', img, 2, want[2], err, sound)


# ---- no table, DOS numbering ----------------------------------------------------------------


def no_table():
    img = path('plain.img')
    data = bytes(SEC) + os.urandom(MIB - SEC)
    with open(img, 'wb') as f:
        f.write(data)
    st, err = vzdd('if=%s?vol_idx=1' % img, 'of=' + path('out'), 'bs=64k')
    if st != 0 or read_bytes(path('out')) != data:
        fail('no table: exit %s or not the whole device: %s' % (st, err.strip()[-400:]))
    if 'warning: no partition table recognised; vol_idx=1 is the whole device' not in err:
        fail('no table: no warning: ' + err.strip()[-400:])
    if 'vol_idx=1: the whole device, sectors 0-2047 of 512 bytes: window at byte 0, ' \
       '1048576 bytes' not in err:
        fail('no table: no window line: ' + err.strip()[-400:])


def dos_numbering():
    img = path('dos.img')
    with open(img, 'wb') as f:
        f.write(os.urandom(4 * MIB))
    p = sh("printf 'label: dos\\nunit: sectors\\n2 : start=2048, size=2048, type=83\\n' | "
           "sfdisk -q '%s'" % img)
    rows = sfdisk_rows(img)
    if p.returncode != 0 or list(rows) != [2]:
        return fail('dos: sfdisk made %s: %s' % (rows, p.stderr))
    st, err = vzdd('if=%s?vol_idx=1' % img, 'of=' + path('out'), 'bs=64k')
    start, size = rows[2]
    if st != 0 or read_bytes(path('out')) != read_bytes(img)[start * SEC:(start + size) * SEC]:
        fail('dos: vol_idx=1 is not the kernel\'s partition 2 (exit %s): %s' % (st, err[-400:]))
    if 'vol_idx=1: MBR partition "Linux (EXT2fs/xiafs)", sectors 2048-4095' not in err:
        fail('dos: no window line: ' + err.strip()[-400:])
    st, err = vzdd('if=%s?vol_idx=2' % img, 'of=' + path('out'), 'bs=64k')
    if st != 2 or 'vol_idx=2 valid values: 1-1' not in err:
        fail('dos: vol_idx=2 exit %s: %s' % (st, err.strip()[-400:]))


# ---- split raw ------------------------------------------------------------------------------

# (name, commands after `split -b2M -d -a3 s.bin s.` of 5 MiB, part of the message or None)
SPLIT_ROWS = [
    ('all-fine', '', None),
    ('missing-middle', 'rm s.001', r's\.000: image refused: split raw segment s\.001 is missing '
                                   r'\(s\.002 lies beyond it\)'),
    ('short-middle', 'truncate -s 1000000 s.001',
     r'split raw segment s\.001 is 1000000 bytes, shorter than the 2097152 bytes of s\.000'),
]


def split_table():
    src = os.urandom(5 * MIB)
    for name, damage, message in SPLIT_ROWS:
        for f in os.listdir(T):
            if f.startswith('s.'):
                os.remove(path(f))
        with open(path('s.bin'), 'wb') as f:
            f.write(src)
        p = sh('split -b2M -d -a3 s.bin s. && rm s.bin' + (' && ' + damage if damage else ''))
        if p.returncode != 0:
            fail('split %s: %s' % (name, p.stderr))
            continue
        st, err = vzdd('if=' + path('s.000'), 'of=' + path('out'), 'bs=64k')
        if message is None:
            if st != 0 or read_bytes(path('out')) != src:
                fail('split %s: exit %s or other bytes: %s' % (name, st, err.strip()[-400:]))
        elif st != 2 or not re.search(message, err):
            fail('split %s: exit %s, message without /%s/: %s' % (name, st, message,
                                                                err.strip()[-400:]))


def main():
    for tool in ('sgdisk', 'sfdisk', 'split'):
        if shutil.which(tool) is None:
            print('SKIP: %s missing (scripts/deps.sh)' % tool)
            return 77
    try:
        for step in (gpt_table, no_table, dos_numbering, split_table):
            step()
    finally:
        shutil.rmtree(T, ignore_errors=True)
    if FAILS:
        print('%d failures' % len(FAILS))
        return 1
    print('damaged tables and split raw: all passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
