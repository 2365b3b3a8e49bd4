#!/usr/bin/env python3
"""Decodes network-log frames and pcap captures of log records on its own (struct and a
short RC4), as a check of the wire and file forms apart from the C++ code.

  bsv_decode.py frames FILE [KEYHEX]   FILE: frames, each as a 2-byte big-endian length
                                       and the frame; prints one JSON object per frame
  bsv_decode.py pcap FILE              prints the global header and one object per packet

Exit status 1 on any malformed input.
"""
import json
import struct
import sys

LOG_TEXTS = ("tag", "tid_name", "file", "line", "func", "msg")


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    out = bytearray()
    i = j = 0
    for b in data:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        out.append(b ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def crc8(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def texts(body, n):
    parts = body.split(b"\0")
    if len(parts) < n + 1:
        raise ValueError("texts cut")
    return [p.decode("utf-8", "replace") for p in parts[:n]], b"\0".join(parts[n:])


def log_record(rec, big=True):
    order = ">" if big else "<"
    sec, usec, pid, tid, level = struct.unpack(order + "QIIIB", rec[:21])
    vals, _ = texts(rec[21:], 6)
    out = dict(sec=sec, usec=usec, pid=pid, tid=tid, level=level)
    out.update(zip(LOG_TEXTS, vals))
    return out


def frame(buf, key):
    if len(buf) < 16 or buf[:3] != b"bsv":
        raise ValueError("not a frame")
    flags = buf[3]
    if flags >> 4:
        raise ValueError("version")
    if flags & 4:
        buf = buf[:4] + rc4(key, buf[4:])
    if flags & 2 and crc8(buf[3:-1]) != buf[-1]:
        raise ValueError("crc")
    big = bool(flags & 1)
    order = ">" if big else "<"
    length, rtype = struct.unpack(order + "HH", buf[4:8])
    if length != len(buf):
        raise ValueError("length")
    body = buf[8:-1] if flags & 2 else buf[8:]
    sid, bid, stime, ver, app, os_id, arch, type_id = struct.unpack(order + "QQQIHBBH", body[:34])
    host_end = body.index(b"\0", 34)
    out = dict(flags=flags, len=length, type=rtype, sid=sid, bid=bid, stime=stime, ver_id=ver,
               app_id=app, os_id=os_id, arch_id=arch, type_id=type_id,
               hostname=body[34:host_end].decode())
    out["record"] = log_record(body[host_end + 1:], big)
    return out


def frames(path, keyhex):
    key = bytes.fromhex(keyhex) if keyhex else b""
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack(">H", data[pos:pos + 2])
        print(json.dumps(frame(data[pos + 2:pos + 2 + n], key)))
        pos += 2 + n


def pcap(path):
    data = open(path, "rb").read()
    magic = data[:4]
    if magic == b"\xa1\xb2\xc3\xd4":
        order = ">"
    elif magic == b"\xd4\xc3\xb2\xa1":
        order = "<"
    else:
        raise ValueError("magic")
    major, minor, zone, acc, snap, link = struct.unpack(order + "HHiIII", data[4:24])
    print(json.dumps(dict(order=order, major=major, minor=minor, zone=zone, accuracy=acc,
                          snaplen=snap, linktype=link)))
    pos = 24
    while pos < len(data):
        sec, usec, cap, wire = struct.unpack(order + "IIII", data[pos:pos + 16])
        pkt = data[pos + 16:pos + 16 + cap]
        if len(pkt) != cap or cap != wire:
            raise ValueError("packet cut")
        # The packet is the record from its pid field on.
        rec = log_record(struct.pack(order + "QI", sec, usec) + pkt, order == ">")
        print(json.dumps(dict(sec=sec, usec=usec, caplen=cap, record=rec)))
        pos += 16 + cap


def main():
    try:
        if sys.argv[1] == "frames":
            frames(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
        else:
            pcap(sys.argv[2])
    except (ValueError, struct.error, IndexError) as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
