#!/usr/bin/env python3
"""Damaged, unfinished and resumed images through the vzdd binary.

- Valid images are made here: vzz by vzdd itself, VDI by qemu-img, a vzi write cache by
  vzdd writing through it; each first reads back equal to its source.
- Every damage of damage.py's tables is read with vzdd: the run must end non-zero within
  10 seconds (exit 1 when a read meets the damage, 2 when the open refuses the header)
  with a message naming the image and what was wrong, and a run that ends 0
  (a failure anyway) must not have put zeros in place of data. A damaged vzz copied into
  a vzz (stored blocks passed on as they are) ends as the copy into a file does, with the
  input's failure, and with conv=bad_read gives the same data as into a file.
- Killed writes: `vzdd of=x.vzz bs=4k` fed by a pipe in 4 KiB pieces is killed with
  SIGKILL once its image holds a given number of blocks (after 1, 100 and 33000 blocks,
  the last past the first offset stride of 128 MiB); reading it then gives the blocks it
  holds and fails with the unfinished message, and conv=resume from the whole source
  finishes it so that it reads back equal to the source.
- A finished vzz of two strides (a 256 MiB sparse source) resumed: exit 7, the image
  byte-identical, no side file.
- conv=bad_read on unfinished and cut images: exit 1 with the unfinished message, never
  an output longer than what the image holds; the region a cut image of three strides has
  lost is filled as one, named on one line.
- A vzz whose offset table could not be written (a file-size limit, EFBIG): the side
  file stays, a read says the image is unfinished (whatever its length), and conv=resume
  completes the image, which then reads back equal.
- A copy into a vzz stopped by a file-size limit, continued with conv=resume at other
  block sizes: a smaller, a larger and an odd one that are no whole number of the image's
  blocks are refused with the bs to use and leave image and side file as they were, a
  whole multiple goes on; the finished image reads back equal. conv=notrunc at another
  offset onto a finished image is refused and leaves no side file.
- conv=resume into a loop device (root only) is refused with the way to go on, and the
  device is left as it was.
- vzi: a project read without its cache (removed or emptied) is refused; conv=resume
  into a write cache after SIGKILL is refused; a cache on a full tmpfs (root only)
  reports the write's own reason.

Usage: damaged_images_test.py <vzdd>
"""
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import damage  # noqa: E402

VZDD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else sys.exit(__doc__)
T = tempfile.mkdtemp(prefix='vzdamaged.')
FAILS = []


def fail(what):
    print('FAIL: ' + what)
    FAILS.append(what)


def path(name):
    return os.path.join(T, name)


def vzdd(*args, timeout=10, stdin=None):
    """Runs vzdd; (exit status, standard error text, seconds). A run past the time limit
    is killed and reported as status None."""
    start = time.monotonic()
    try:
        p = subprocess.run([VZDD, *args], stdin=stdin, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=timeout)
        return p.returncode, p.stderr.decode(errors='replace'), time.monotonic() - start
    except subprocess.TimeoutExpired as e:
        err = (e.stderr or b'').decode(errors='replace')
        return None, err, time.monotonic() - start


def read_bytes(name):
    with open(name, 'rb') as f:
        return f.read()


def write_bytes(name, data):
    with open(name, 'wb') as f:
        f.write(data)


def zeros_in_place_of_data(out, expected):
    """Offset of the first 512-byte piece of out that is zeros where expected is not."""
    for at in range(0, len(out), 512):
        got = out[at:at + 512]
        want = expected[at:at + 512]
        if got != want and not any(got):
            return at
    return None


WORDS = (b'block record image header table offset sector length copy source disk data '
         b'stride cache map version damaged reader writer resume finished').split()


def source_bytes(n):
    """Words in an order of a seeded generator (text that LZ4 shrinks two to three times),
    with a stretch of zeros now and then."""
    rng = random.Random(n)
    out = bytearray()
    i = 0
    while len(out) < n:
        if i % 4000 == 2000:
            out += bytes(65536)
        out += rng.choice(WORDS) + (b'\n' if i % 9 == 8 else b' ')
        i += 1
    return bytes(out[:n])


def vzz_into_vzz(img, what, st_file):
    """The damaged vzz img copied into a vzz: the exit status of the copy into a file and
    the input's failure; with conv=bad_read the data of the copy into a file."""
    out = path('out.vzz')
    for f in (out, out + '_off'):
        if os.path.exists(f):
            os.remove(f)
    st, err, _ = vzdd('if=' + img, 'of=' + out, 'bs=64k')
    if st != st_file:
        fail('%s into a vzz: exit %s, into a file %s: %s' % (what, st, st_file, err.strip()[-300:]))
    if re.search(r"^writing '", err, re.M):
        fail('%s into a vzz: reported as a write error: %s' % (what, err.strip()[-300:]))
    if st_file != 1:
        return
    for f in (out, out + '_off', path('out')):
        if os.path.exists(f):
            os.remove(f)
    st_f, _, _ = vzdd('if=' + img, 'of=' + path('out'), 'bs=64k', 'conv=bad_read')
    st, err, _ = vzdd('if=' + img, 'of=' + out, 'bs=64k', 'conv=bad_read')
    if st != st_f:
        fail('%s into a vzz, bad_read: exit %s, into a file %s: %s'
             % (what, st, st_f, err.strip()[-300:]))
    back = path('out.back')
    vzdd('if=' + out, 'of=' + back, 'bs=64k')
    want = read_bytes(path('out')) if os.path.exists(path('out')) else b''
    got = read_bytes(back) if os.path.exists(back) else b''
    if got != want:
        fail('%s into a vzz, bad_read: %d bytes, into a file %d, other data'
             % (what, len(got), len(want)))
    if os.path.exists(back):
        os.remove(back)


def check_table(fmt, valid, make_name, expected):
    """Runs every damage of fmt's table on the valid image's bytes."""
    good = read_bytes(valid)
    ext = os.path.splitext(valid)[1]
    for name, fn, expect in damage.CASES[fmt]:
        img = path('%s-%s%s' % (fmt, name, ext))
        write_bytes(img, fn(good))
        out = path('out')
        if os.path.exists(out):
            os.remove(out)
        st, err, secs = vzdd('if=' + make_name(img), 'of=' + out, 'bs=64k')
        what = '%s %s' % (fmt, name)
        if st is None:
            fail('%s: still running after 10 s' % what)
            continue
        # 1: a damaged record met by a read; 2: a header refused at open (an open error).
        if st not in (1, 2):
            fail('%s: exit %s, not 1 or 2' % (what, st))
        if st == 0:
            if os.path.exists(out):
                z = zeros_in_place_of_data(read_bytes(out), expected)
                if z is not None:
                    fail('%s: zeros in place of data at %d' % (what, z))
        if not re.search(expect, err):
            fail('%s: exit %s, message without /%s/: %s' % (what, st, expect, err.strip()[-300:]))
        elif os.path.basename(img) not in err:
            fail('%s: the message does not name the image: %s' % (what, err.strip()[-300:]))
        if fmt == 'vzz' and st is not None:
            vzz_into_vzz(img, what, st)
        os.remove(img)


def valid_reads_back(name, expected, what):
    st, err, _ = vzdd('if=' + name, 'of=' + path('back'), 'bs=64k')
    if st != 0 or read_bytes(path('back')) != expected:
        fail('%s: the valid image does not read back (exit %s): %s' % (what, st, err[-300:]))
        return False
    return True


# ---- the tables ---------------------------------------------------------------------------


def vzz_table():
    src = source_bytes(2 * 1048576 + 4321)
    write_bytes(path('src'), src)
    st, err, _ = vzdd('if=' + path('src'), 'of=' + path('v.vzz'), 'bs=64k')
    if st != 0:
        return fail('vzz: making the valid image: ' + err[-300:])
    if valid_reads_back(path('v.vzz'), src, 'vzz'):
        check_table('vzz', path('v.vzz'), lambda p: p, src)


def vdi_table():
    if shutil.which('qemu-img') is None:
        return fail('vdi: qemu-img is missing')
    raw = bytes(1048576) + source_bytes(2 * 1048576) + bytes(1048576) + os.urandom(500000)
    raw += bytes(5 * 1048576 - len(raw))
    write_bytes(path('raw'), raw)
    p = subprocess.run(['qemu-img', 'convert', '-f', 'raw', '-O', 'vdi', path('raw'),
                        path('v.vdi')], capture_output=True)
    if p.returncode != 0:
        return fail('vdi: qemu-img convert: ' + p.stderr.decode())
    # A fixed image (every block allocated) opens too.
    p = subprocess.run(['qemu-img', 'convert', '-f', 'raw', '-O', 'vdi', '-o', 'static=on',
                        path('raw'), path('f.vdi')], capture_output=True)
    if p.returncode != 0:
        return fail('vdi: qemu-img convert static: ' + p.stderr.decode())
    valid_reads_back(path('f.vdi'), raw, 'fixed vdi')
    if valid_reads_back(path('v.vdi'), raw, 'vdi'):
        check_table('vdi', path('v.vdi'), lambda p: p, raw)


def vzi_table():
    # A source whose size is not a multiple of the sector size, and two writes into it.
    src = bytearray(source_bytes(3 * 1048576 + 777))
    write_bytes(path('base.img'), bytes(src))
    cache = path('w.cache')
    name = '%s?wcache=%s' % (path('base.img'), cache)
    for at, n in ((0, 8192), (2 * 1048576 + 4096, 4096)):
        piece = os.urandom(n)
        write_bytes(path('piece'), piece)
        # The exit status is not looked at (a write smaller than the device is reported as
        # "Unread completed"); the read-back below shows what the cache holds.
        vzdd('if=' + path('piece'), 'of=' + name, 'seek=%d' % at, 'oflag=seek_bytes',
             'conv=notrunc')
        src[at:at + n] = piece
    if read_bytes(path('base.img')) != source_bytes(3 * 1048576 + 777):
        return fail('vzi: the source under the cache changed')
    if valid_reads_back(name, bytes(src), 'vzi'):
        check_table('vzi', cache, lambda p: '%s?wcache=%s' % (path('base.img'), p), bytes(src))


# ---- killed writes ------------------------------------------------------------------------

FEED = r'''
import os, sys, time
n = int(sys.argv[1])
for i in range(n):
    line = b'piece %08d of the source, ' % i
    os.write(1, (line * (4096 // len(line) + 1))[:4096])
time.sleep(float(sys.argv[2]))
'''


def feed_bytes(n):
    out = bytearray()
    for i in range(n):
        line = b'piece %08d of the source, ' % i
        out += (line * (4096 // len(line) + 1))[:4096]
    return bytes(out)


def records_in(name):
    try:
        return len(damage.vzz_records(read_bytes(name)))
    except (OSError, IndexError):
        return 0


def killed_write(blocks):
    img = path('k.vzz')
    for f in (img, img + '_off'):
        if os.path.exists(f):
            os.remove(f)
    what = 'killed after %d blocks' % blocks
    feeder = subprocess.Popen([sys.executable, '-c', FEED, str(blocks), '60'],
                              stdout=subprocess.PIPE)
    writer = subprocess.Popen([VZDD, 'of=' + img, 'bs=4k'], stdin=feeder.stdout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    feeder.stdout.close()
    deadline = time.monotonic() + 60
    while records_in(img) < blocks and writer.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    feeder.kill()
    feeder.wait()
    if records_in(img) < blocks:
        return fail('%s: the image holds %d blocks' % (what, records_in(img)))
    src = feed_bytes(blocks + 50)
    held = src[:blocks * 4096]
    # Read without resume: the blocks it holds, then the unfinished message.
    st, err, _ = vzdd('if=' + img, 'of=' + path('k.out'), 'bs=1M', timeout=30)
    if st != 1:
        fail('%s: read exit %s, not 1' % (what, st))
    if 'image unfinished' not in err or 'conv=resume' not in err:
        fail('%s: no unfinished message: %s' % (what, err.strip()[-300:]))
    if read_bytes(path('k.out')) != held:
        fail('%s: the read gives other bytes than the %d blocks written' % (what, blocks))
    # conv=bad_read fills damaged records, never the data a stopped writer did not store.
    st, err, _ = vzdd('if=' + img, 'of=' + path('k.out'), 'bs=1M', 'conv=bad_read', timeout=30)
    if st != 1 or 'image unfinished' not in err:
        fail('%s: bad_read exit %s: %s' % (what, st, err.strip()[-300:]))
    if read_bytes(path('k.out')) != held:
        fail('%s: bad_read gives %d bytes, not the %d the blocks hold'
             % (what, len(read_bytes(path('k.out'))), len(held)))
    # Continued from the whole source, it reads back equal to it.
    write_bytes(path('k.src'), src)
    st, err, _ = vzdd('if=' + path('k.src'), 'of=' + img, 'bs=4k', 'conv=resume', timeout=60)
    if st != 0:
        return fail('%s: resume exit %s: %s' % (what, st, err.strip()[-300:]))
    st, err, _ = vzdd('if=' + img, 'of=' + path('k.back'), 'bs=1M', timeout=30)
    if st != 0 or read_bytes(path('k.back')) != src:
        fail('%s: the resumed image does not read back (exit %s): %s' % (what, st, err[-300:]))
    if os.path.exists(img + '_off'):
        fail('%s: side file left after the resumed copy' % what)
    for f in ('k.out', 'k.src', 'k.back'):
        os.remove(path(f))


# ---- resume of a finished image of two strides ---------------------------------------------


def resume_finished_two_strides():
    big = path('big')
    with open(big, 'wb') as f:
        f.truncate(256 << 20)  # sparse: nothing on disk but the markers
        for mb in (0, 100, 128, 200, 255):
            f.seek(mb << 20)
            f.write(b'marker at %d MiB' % mb)
    img = path('b.vzz')
    st, err, _ = vzdd('if=' + big, 'of=' + img, 'bs=1M', timeout=120)
    if st != 0:
        return fail('two strides: copy exit %s: %s' % (st, err[-300:]))
    before = read_bytes(img)
    st, err, _ = vzdd('if=' + big, 'of=' + img, 'bs=1M', 'conv=resume', timeout=60)
    if st != 7:
        fail('two strides: resume exit %s, not 7: %s' % (st, err.strip()[-300:]))
    if read_bytes(img) != before:
        fail('two strides: the resume changed the image')
    if os.path.exists(img + '_off'):
        fail('two strides: the resume left a side file')
    p1 = subprocess.Popen([VZDD, 'if=' + img, 'of=/dev/stdout', 'bs=1M'], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    p2 = subprocess.run(['cmp', '-', big], stdin=p1.stdout, capture_output=True)
    p1.stdout.close()
    if p1.wait() != 0 or p2.returncode != 0:
        fail('two strides: the image does not read back: ' + p2.stdout.decode())


# ---- images of several strides -----------------------------------------------------------


def sparse_source(name, size, every=37):
    """A sparse file of size bytes with 8 KiB of seeded random bytes every few MiB (every
    MiB: an image of it takes more than 1/256 of its length, as a cut one must to be read)."""
    rng = random.Random(size)
    with open(name, 'wb') as f:
        f.truncate(size)
        for mb in range(0, size >> 20, every):
            f.seek(mb << 20)
            f.write(b'marker at %d MiB' % mb + rng.randbytes(8192))


def reads_back_equal(img, src, what):
    """The image read to standard output equals the source file (cmp)."""
    p1 = subprocess.Popen([VZDD, 'if=' + img, 'of=/dev/stdout', 'bs=1M'], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    p2 = subprocess.run(['cmp', '-', src], stdin=p1.stdout, capture_output=True)
    p1.stdout.close()
    err = p1.stderr.read().decode(errors='replace')
    if p1.wait() != 0 or p2.returncode != 0:
        fail('%s: the image does not read back: %s %s' % (what, p2.stdout.decode(),
                                                          err.strip()[-300:]))


def cut_three_strides():
    """A three-stride image cut at 60 %: conv=bad_read fills inside the image's length and
    still ends with exit 1; the output is never longer than the source."""
    src = path('c3.src')
    size = 3 * (128 << 20) + (5 << 20)
    sparse_source(src, size, every=1)
    img = path('c3.vzz')
    st, err, _ = vzdd('if=' + src, 'of=' + img, 'bs=1M', timeout=120)
    if st != 0:
        return fail('three strides: copy exit %s: %s' % (st, err[-300:]))
    with open(img, 'r+b') as f:
        f.truncate(os.path.getsize(img) * 6 // 10)
    out = path('c3.out')
    st, err, _ = vzdd('if=' + img, 'of=' + out, 'bs=1M', 'conv=bad_read', timeout=120)
    if st != 1:
        fail('three strides cut: bad_read exit %s, not 1: %s' % (st, err.strip()[-300:]))
    # The records end at one place: from there the image has lost everything, which is
    # filled as one region on one line, not sector after sector.
    lines = err.splitlines()
    named = [x for x in lines if 'filled as one region' in x]
    if len(lines) > 40 or len(named) != 1:
        fail('three strides cut: %d lines on standard error, %d naming the lost region: %s'
             % (len(lines), len(named), '\n'.join(lines[:12])))
    elif os.path.exists(out):
        at = int(re.search(r'offset=(\d+)\.\.', named[0]).group(1))
        with open(src, 'rb') as f, open(out, 'rb') as g:
            if f.read(at) != g.read(at):
                fail('three strides cut: the data before the lost region differs')
    if os.path.exists(out) and os.path.getsize(out) > size:
        fail('three strides cut: bad_read gives %d bytes, the source has %d'
             % (os.path.getsize(out), size))
    for f in (src, img, out):
        os.remove(f)


def limited(limit):
    """A child set-up: files no longer than limit bytes (EFBIG beyond, as on a file
    system whose files cannot grow further), SIGXFSZ ignored so that the write fails."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


def table_write_fails(tail):
    """A two-stride vzz whose offset table cannot be written (the file may not grow past
    its records): the run fails and keeps the side file; conv=resume from the same source
    completes the image (table written, side file removed), which then reads back equal."""
    what = 'table write fails (tail %d)' % tail
    src = path('t.src')
    sparse_source(src, (257 << 20) + tail)
    img = path('t.vzz')
    for f in (img, img + '_off'):
        if os.path.exists(f):
            os.remove(f)
    st, err, _ = vzdd('if=' + src, 'of=' + img, 'bs=1M', timeout=120)
    table_at = struct.unpack_from('<q', read_bytes(img), 40)[0]
    os.remove(img)
    if st != 0 or table_at <= 64:
        return fail('%s: reference image: exit %s, table at %d' % (what, st, table_at))
    p = subprocess.run([VZDD, 'if=' + src, 'of=' + img, 'bs=1M'], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=limited(table_at), timeout=120)
    # A write error of a local output: exit 4, the side file kept for a later completion.
    if p.returncode != 4 or not os.path.exists(img + '_off'):
        return fail('%s: the limited run: exit %s, side file %s: %s'
                    % (what, p.returncode, os.path.exists(img + '_off'),
                       p.stderr.decode(errors='replace').strip()[-300:]))
    # Side file and no table: unfinished, whether the last block is whole or not.
    st, err, _ = vzdd('if=' + img, 'of=' + path('t.out'), 'bs=1M', timeout=60)
    if st != 1 or 'conv=resume finishes it' not in err:
        fail('%s: the read before the resume: exit %s: %s' % (what, st, err.strip()[-300:]))
    st, err, _ = vzdd('if=' + src, 'of=' + img, 'bs=1M', 'conv=resume', timeout=120)
    if st not in (0, 7) or 'completed' not in err:
        fail('%s: resume exit %s: %s' % (what, st, err.strip()[-300:]))
    if os.path.exists(img + '_off'):
        fail('%s: the side file is still there after the resume' % what)
    if struct.unpack_from('<q', read_bytes(img), 40)[0] != table_at:
        fail('%s: no offset table after the resume' % what)
    reads_back_equal(img, src, what)
    # Once completed, a resume changes nothing.
    before = read_bytes(img)
    st, err, _ = vzdd('if=' + src, 'of=' + img, 'bs=1M', 'conv=resume', timeout=60)
    if st != 7 or read_bytes(img) != before or 'completed' in err:
        fail('%s: a second resume: exit %s, image changed %s' % (what, st, read_bytes(img) != before))
    for f in (src, img, path('t.out')):
        if os.path.exists(f):
            os.remove(f)


# ---- resume at other block sizes, refused writes, fixed-size outputs -----------------------


def gone(*names):
    for f in names:
        if os.path.exists(f):
            os.remove(f)


def resume_other_bs():
    """A copy into a 1 MiB-block vzz stopped by a file-size limit after four blocks (exit
    4, the side file kept), then continued with conv=resume: a bs that is no whole number
    of the image's blocks (smaller, odd, larger; from a file or from a vzz of smaller
    blocks) is refused with the bs to use and leaves image and side file as they were, so
    the image still reads as unfinished; a larger one of whole blocks goes on and the
    image reads back equal."""
    src = path('ob.src')
    data = os.urandom((8 << 20) + 12345)  # the image grows as fast as the copy
    write_bytes(src, data)
    img = path('ob.vzz')
    gone(img, img + '_off')
    p = subprocess.run([VZDD, 'if=' + src, 'of=' + img, 'bs=1M'], stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, preexec_fn=limited(5 << 20), timeout=60)
    if p.returncode != 4 or not os.path.exists(img + '_off'):
        return fail('other bs: the stopped copy: exit %s, side file %s'
                    % (p.returncode, os.path.exists(img + '_off')))
    before = (read_bytes(img), read_bytes(img + '_off'))
    # The same source as a vzz of 64 KiB blocks: its stored blocks cannot pass on as they
    # are, so the bs counts as from a file.
    src_vzz = path('ob64.vzz')
    gone(src_vzz, src_vzz + '_off')
    vzdd('if=' + src, 'of=' + src_vzz, 'bs=64k')
    for inp, bs, goes_on in ((src, '64k', False), (src, '7k', False), (src, '1536k', False),
                             (src_vzz, '64k', False), (src, '2M', True)):
        what = 'resume at bs=%s from %s' % (bs, os.path.basename(inp))
        st, err, _ = vzdd('if=' + inp, 'of=' + img, 'bs=' + bs, 'conv=resume', timeout=60)
        if goes_on:
            if st != 0:
                fail('%s: exit %s: %s' % (what, st, err.strip()[-300:]))
            continue
        if st in (0, 7, None) or 'bs=1048576' not in err:
            fail('%s: exit %s, not refused with the bs to use: %s' % (what, st, err.strip()[-300:]))
        if not os.path.exists(img + '_off') or (read_bytes(img),
                                                read_bytes(img + '_off')) != before:
            fail('%s: the refused resume changed the image or its side file' % what)
        st, err, _ = vzdd('if=' + img, 'of=' + path('ob.out'), 'bs=1M')
        if st != 1 or 'image unfinished' not in err:
            fail('%s: the image then reads with exit %s: %s' % (what, st, err.strip()[-300:]))
    st, err, _ = vzdd('if=' + img, 'of=' + path('ob.out'), 'bs=1M')
    if st != 0 or read_bytes(path('ob.out')) != data:
        fail('other bs: the continued image does not read back (exit %s): %s'
             % (st, err.strip()[-300:]))
    if os.path.exists(img + '_off'):
        fail('other bs: side file left after the continued copy')
    # conv=notrunc writes at offset 0 into a finished image of whole blocks, which only
    # takes blocks at its end: refused, and it stays finished (no side file made).
    whole = path('ob.whole')
    write_bytes(whole, data[:8 << 20])
    gone(img, img + '_off')
    vzdd('if=' + whole, 'of=' + img, 'bs=1M')
    before = read_bytes(img)
    st, err, _ = vzdd('if=' + whole, 'of=' + img, 'bs=64k', 'conv=notrunc')
    if st in (0, None) or os.path.exists(img + '_off') or read_bytes(img) != before:
        fail('notrunc onto a finished image: exit %s, side file %s, image changed %s'
             % (st, os.path.exists(img + '_off'), read_bytes(img) != before))
    st, err, _ = vzdd('if=' + img, 'of=' + path('ob.out'), 'bs=1M')
    if st != 0 or read_bytes(path('ob.out')) != data[:8 << 20]:
        fail('notrunc onto a finished image: it then reads with exit %s: %s'
             % (st, err.strip()[-300:]))
    gone(src, img, whole, src_vzz, path('ob.out'))


def resume_into_loop_device():
    """conv=resume into a block device (a loop device over 8 MiB of zeros) after a copy
    that count= stopped at 2 MiB: refused with the way to go on, the device unchanged; the
    way given (seek= and skip= in bytes) completes the copy."""
    if os.geteuid() != 0 or shutil.which('losetup') is None:
        print('SKIP: the loop device rows need root and losetup')
        return
    back = path('loop.img')
    write_bytes(back, bytes(8 << 20))
    p = subprocess.run(['losetup', '-f', '--show', back], capture_output=True)
    if p.returncode != 0:
        print('SKIP: no loop device here: ' + p.stderr.decode(errors='replace').strip())
        return
    dev = p.stdout.decode().strip()
    try:
        data = os.urandom(6 << 20)
        src = path('lo.src')
        write_bytes(src, data)
        vzdd('if=' + src, 'of=' + dev, 'bs=1M', 'count=2')
        before = read_bytes(dev)
        if before[:2 << 20] != data[:2 << 20]:
            return fail('loop device: the stopped copy did not write its 2 MiB')
        st, err, _ = vzdd('if=' + src, 'of=' + dev, 'bs=1M', 'conv=resume', 'status=md5')
        if st in (0, 7, None) or 'fixed size' not in err or 'seek=' not in err:
            fail('loop device: resume exit %s: %s' % (st, err.strip()[-300:]))
        if read_bytes(dev) != before:
            fail('loop device: the refused resume changed the device')
        vzdd('if=' + src, 'of=' + dev, 'bs=64k', 'seek=%d' % (2 << 20), 'skip=%d' % (2 << 20),
             'oflag=seek_bytes', 'iflag=skip_bytes')
        if read_bytes(dev)[:6 << 20] != data:
            fail('loop device: seek= and skip= as the message says do not complete the copy')
    finally:
        subprocess.run(['losetup', '-d', dev])


# ---- vzi projects and write caches ----------------------------------------------------------


def vzi_project_without_cache():
    """A project whose cache file was removed or emptied is refused for reading with the
    reason; nothing is created in its place."""
    base = path('pb.img')
    write_bytes(base, source_bytes(2 * 1048576))
    cache = path('pc.cache')
    piece = os.urandom(4096)
    write_bytes(path('piece'), piece)
    vzdd('if=' + path('piece'), 'of=%s?wcache=%s' % (base, cache), 'seek=1', 'bs=4096',
         'conv=notrunc')
    expected = bytearray(read_bytes(base))
    expected[4096:8192] = piece
    proj = path('pc.vzi')
    if not valid_reads_back(proj, bytes(expected), 'vzi project'):
        return
    good = read_bytes(cache)
    for what in ('removed', 'emptied'):
        if what == 'removed':
            os.remove(cache)
        else:
            write_bytes(cache, b'')
        st, err, _ = vzdd('if=' + proj, 'of=' + path('pc.out'), 'bs=64k')
        if st not in (1, 2) or cache not in err:
            fail('vzi project, cache %s: exit %s: %s' % (what, st, err.strip()[-300:]))
        if what == 'removed' and os.path.exists(cache):
            fail('vzi project, cache removed: the read made a new cache')
        write_bytes(cache, good)


def vzi_resume_after_kill():
    """A copy into a write cache killed part way: conv=resume must not call it complete
    (the cache's size is its source's whatever was copied); it refuses with the reason
    and leaves the cache as it is."""
    blocks = 2048
    base = path('rb.img')
    write_bytes(base, bytes(blocks * 4096))
    cache = path('rc.cache')
    out = '%s?wcache=%s' % (base, cache)
    feeder = subprocess.Popen([sys.executable, '-c', FEED, '700', '60'], stdout=subprocess.PIPE)
    writer = subprocess.Popen([VZDD, 'of=' + out, 'bs=4k', 'conv=notrunc'], stdin=feeder.stdout,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    feeder.stdout.close()
    deadline = time.monotonic() + 60
    # Two blocks of the cache (1 MiB each) are in: the copy is under way.
    while (not os.path.exists(cache) or os.path.getsize(cache) < 2 * 1048576) and \
            writer.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    feeder.kill()
    feeder.wait()
    if not os.path.exists(cache) or os.path.getsize(cache) < 2 * 1048576:
        return fail('vzi resume: the killed copy left no cache')
    src = feed_bytes(blocks)
    write_bytes(path('r.src'), src)
    before = read_bytes(cache)
    st, err, _ = vzdd('if=' + path('r.src'), 'of=' + out, 'bs=4k', 'conv=resume', timeout=60)
    if st in (0, 7) or 'conv=resume' not in err or 'cannot be continued' not in err:
        fail('vzi resume after a kill: exit %s: %s' % (st, err.strip()[-300:]))
    if read_bytes(cache) != before:
        fail('vzi resume after a kill: the refused resume changed the cache')


def vzi_cache_disk_full():
    """A write cache on a full file system (a 2 MiB tmpfs): the run fails with the write's
    own reason."""
    if os.geteuid() != 0:
        print('SKIP: the full file system row needs root')
        return
    small = path('small')
    os.makedirs(small, exist_ok=True)
    if subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', small]).returncode != 0:
        print('SKIP: no tmpfs mount here')
        return
    try:
        base = path('fb.img')
        write_bytes(base, bytes(4 << 20))
        write_bytes(path('f.src'), source_bytes(4 << 20))
        st, err, _ = vzdd('if=' + path('f.src'), 'of=%s?wcache=%s/c.cache' % (base, small),
                          'bs=1M', 'conv=notrunc', timeout=60)
        if st == 0 or 'No space left on device' not in err or 'No such file' in err:
            fail('vzi cache on a full file system: exit %s: %s' % (st, err.strip()[-300:]))
    finally:
        subprocess.run(['umount', small])


def main():
    try:
        for step in (vzz_table, vdi_table, vzi_table, lambda: killed_write(1),
                     lambda: killed_write(100), lambda: killed_write(33000),
                     resume_finished_two_strides, cut_three_strides,
                     lambda: table_write_fails(0), lambda: table_write_fails(4321),
                     resume_other_bs, resume_into_loop_device,
                     vzi_project_without_cache, vzi_resume_after_kill, vzi_cache_disk_full):
            step()
    finally:
        shutil.rmtree(T, ignore_errors=True)
    if FAILS:
        print('%d failures' % len(FAILS))
        return 1
    print('damaged images: all passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
