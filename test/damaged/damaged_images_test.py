#!/usr/bin/env python3
"""Damaged, unfinished and resumed images through the vzdd binary.

- Valid images are made here: vzz by vzdd itself, VDI by qemu-img, a vzi write cache by
  vzdd writing through it; each first reads back equal to its source.
- Every damage of damage.py's tables is read with vzdd: the run must end non-zero within
  10 seconds (exit 1 when a read meets the damage, 2 when the open refuses the header)
  with a message naming the image and what was wrong, and a run that ends 0
  (a failure anyway) must not have put zeros in place of data.
- Killed writes: `vzdd of=x.vzz bs=4k` fed by a pipe in 4 KiB pieces is killed with
  SIGKILL once its image holds a given number of blocks (after 1, 100 and 33000 blocks,
  the last past the first offset stride of 128 MiB); reading it then gives the blocks it
  holds and fails with the unfinished message, and conv=resume from the whole source
  finishes it so that it reads back equal to the source.
- A finished vzz of two strides (a 256 MiB sparse source) resumed: exit 7, the image
  byte-identical, no side file.

Usage: damaged_images_test.py <vzdd>
"""
import os
import random
import re
import shutil
import signal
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


def main():
    try:
        for step in (vzz_table, vdi_table, vzi_table, lambda: killed_write(1),
                     lambda: killed_write(100), lambda: killed_write(33000),
                     resume_finished_two_strides):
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
