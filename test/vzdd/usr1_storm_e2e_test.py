#!/usr/bin/env python3
"""Summaries asked for all the time: SIGUSR1 every 1 to 5 ms, from the moment vzdd catches it
(its set-up included) to its end, over a copy with status digests (with and without the data
cipher of the run), hash, byte count, diff and sync. Each run ends as it would without the
signals: its exit status, the digests on standard output (one line each, the final ones),
the verdicts and the data written. Standard output holds only the final report; the
interim summaries go to standard error. Built with a sanitizer, any report fails the run.

Usage: usr1_storm_e2e_test.py <path of vzdd>
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

VZDD = sys.argv[1]
SIZE = 6 * 1048576 + 12345
ROUNDS = 4  # each case; a run lasts about half a second under ThreadSanitizer
SIGUSR1_BIT = 1 << (signal.SIGUSR1 - 1)
REPORTS = ("ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:")

fails = 0


def fail(msg):
    global fails
    fails += 1
    print("FAIL: " + msg, flush=True)


def catches_usr1(pid):
    """Whether the process catches SIGUSR1 (its handler is set: vzdd's main has begun)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & SIGUSR1_BIT != 0
    except OSError:
        pass
    return False


def storm(args, env_extra=None):
    """Runs vzdd with args under a storm of SIGUSR1: (exit status, stdout, stderr, sent)."""
    env = dict(os.environ)
    for k in ("VZ_CRYPT_NAME", "VZ_CRYPT_KEY", "VZ_CRYPT_ENC"):
        env.pop(k, None)
    env.update(env_extra or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen([VZDD] + args, stdout=out, stderr=err, env=env)
        # Before main sets its handler the signal would end the process by its default
        # action: the storm starts once it is caught.
        deadline = time.monotonic() + 30
        while p.poll() is None and not catches_usr1(p.pid) and time.monotonic() < deadline:
            time.sleep(0.0002)
        sent = 0
        while p.poll() is None:
            try:
                os.kill(p.pid, signal.SIGUSR1)
                sent += 1
            except ProcessLookupError:
                break
            time.sleep(random.uniform(0.001, 0.005))
        rc = p.wait()
        out.seek(0)
        err.seek(0)
        return rc, out.read().decode(errors="replace"), err.read().decode(errors="replace"), sent


def check(name, args, want_rc, env_extra=None):
    """One run of each round; what the last one printed. Each round must end alike."""
    last = None
    total = 0
    for _ in range(ROUNDS):
        out, err, sent = check_once(name, args, want_rc, env_extra)
        total += sent
        if last is not None and out != last[0]:
            fail("%s: standard output %r, an earlier round %r" % (name, out[:300], last[0][:300]))
        last = (out, err)
    # A fast build ends a run within a few signals; the rounds together still get many.
    if total < 4 * ROUNDS:
        fail("%s: only %d signals reached the runs" % (name, total))
    return last


def check_once(name, args, want_rc, env_extra):
    started = time.monotonic()
    rc, out, err, sent = storm(args, env_extra)
    print("%s: exit %d after %.2f s, %d signals" % (name, rc, time.monotonic() - started, sent),
          flush=True)
    for r in REPORTS:
        if r in err:
            i = err.index(r)
            fail("%s: sanitizer report: %s" % (name, err[max(0, i - 200):i + 3000]))
            break
    if rc != want_rc:
        fail("%s: exit %d (want %d), %d signals: %s" % (name, rc, want_rc, sent, err[-1500:]))
    return out, err, sent


def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()


def sha1(path):
    return hashlib.sha1(open(path, "rb").read()).hexdigest()


def main():
    t = tempfile.mkdtemp()
    try:
        a = os.path.join(t, "a")
        rnd = random.Random(7)
        data = bytearray(rnd.getrandbits(8) for _ in range(65536)) * (SIZE // 65536 + 1)
        for i in range(0, len(data), 65536):  # no two blocks alike
            data[i:i + 8] = i.to_bytes(8, "little")
        data = bytes(data[:SIZE])
        open(a, "wb").write(data)
        whole = hashlib.md5(data).hexdigest()

        # ---- copies with status digests: the ring with its digest threads, re-blocking,
        # and the data cipher of the run (the digest is of the data written).
        for name, args, env in (
            ("copy bs=1M", ["bs=1M", "status=md5,sha1"], None),
            ("copy ibs=64k obs=40k", ["ibs=64k", "obs=40k", "status=md5"], None),
            ("copy with the run cipher", ["bs=1M", "status=md5"],
             {"VZ_CRYPT_NAME": "aes", "VZ_CRYPT_KEY": "k"}),
        ):
            o = os.path.join(t, "o")
            out, _ = check(name, ["if=" + a, "of=" + o] + args, 0, env)
            if env is None and open(o, "rb").read() != data:
                fail(name + ": the output is not the input")
            if env is not None and os.path.getsize(o) != SIZE:
                fail(name + ": the output has %d bytes" % os.path.getsize(o))
            want = "MD5: %s\n" % md5(o)
            if "sha1" in args[-1]:
                want += "SHA1: %s\n" % sha1(o)
            if out != want:
                fail("%s: standard output %r, want %r" % (name, out[:300], want))
            os.unlink(o)

        # ---- hash and byte count of the input
        out, _ = check("hash", ["if=" + a, "hash_mode=md5,sha1"], 0)
        want = "MD5: %s\nSHA1: %s\n" % (whole, hashlib.sha1(data).hexdigest())
        if out != want:
            fail("hash: standard output %r, want %r" % (out[:300], want))
        out, err = check("count", ["if=" + a, "bcount_mode=u8"], 0)
        if out != "":
            fail("count: standard output %r" % out[:300])

        # ---- diff: the same data, and data that differs in three blocks
        b = os.path.join(t, "b")
        shutil.copyfile(a, b)
        out, _ = check("diff same", ["if=" + a, "of=" + b, "diff_mode=bs"], 0)
        if out.count("diff_same=[YES]\n") != 1 or out.count("difference(s) found") != 1 or \
                " 0 (0) difference(s) found" not in out:
            fail("diff same: standard output %r" % out[:500])
        changed = bytearray(data)
        for at in (70000, 3 * 1048576, SIZE - 5):
            changed[at] ^= 0xff
        open(b, "wb").write(changed)
        out, _ = check("diff", ["if=" + a, "of=" + b, "diff_mode=bs"], 5)
        if out.count("diff_same=[NO not same!!!]\n") != 1 or \
                out.count("difference(s) found") != 1 or " 3 (3) difference(s) found" not in out:
            fail("diff: standard output %r" % out[:500])

        # ---- sync makes the differing output the input again
        check("sync", ["if=" + a, "of=" + b, "sync_mode=auto"], 0)
        if open(b, "rb").read() != data:
            fail("sync: the output is not the input")
    finally:
        shutil.rmtree(t, ignore_errors=True)
    print("usr1 storm: %d failed" % fails)
    return 0 if fails == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
