#!/usr/bin/env python3
"""An HTTP server for stopping a run at a known point.

Serves the files of a folder with ranged replies (HEAD with Content-Length, GET with
"Range: bytes=a-b" answered 206 and Content-Range). A GET whose range starts at or past
<hold-from> waits until <gate-file> exists; before it waits it appends "held <start>" to
the log file, so a test knows the client is blocked there. Every GET appends
"get <start>-<end>". Binds a free loopback port and writes it to the port file when ready.

usage: gated_http.py <root> <port-file> <log-file> <hold-from> <gate-file>
"""
import http.server
import os
import re
import sys
import threading
import time

ROOT, PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2], sys.argv[3]
HOLD_FROM, GATE = int(sys.argv[4]), sys.argv[5]
LOCK = threading.Lock()


def note(line):
    with LOCK, open(LOG_FILE, "a") as f:
        f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # no delayed-ACK stall between head and body

    def log_message(self, *args):
        pass

    def file_of(self):
        rel = self.path.split("?", 1)[0].lstrip("/")
        full = os.path.realpath(os.path.join(ROOT, rel))
        if not full.startswith(os.path.realpath(ROOT) + os.sep) or not os.path.isfile(full):
            return None
        return full

    def plain(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_HEAD(self):
        full = self.file_of()
        if full is None:
            self.plain(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(full)))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()

    def do_GET(self):
        full = self.file_of()
        if full is None:
            self.plain(404)
            return
        size = os.path.getsize(full)
        m = re.match(r"^bytes=(\d+)-(\d+)$", self.headers.get("Range") or "")
        first, last = (int(m.group(1)), int(m.group(2))) if m else (0, size - 1)
        last = min(last, size - 1)
        if first >= size:
            self.plain(416)
            return
        note("get %d-%d" % (first, last))
        if first >= HOLD_FROM and not os.path.exists(GATE):
            note("held %d" % first)
            while not os.path.exists(GATE):
                time.sleep(0.02)
        with open(full, "rb") as f:
            f.seek(first)
            part = f.read(last + 1 - first)
        self.send_response(206 if m else 200)
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        try:
            self.wfile.write(part)
        except OSError:
            pass  # the client gave up (a stopped run)


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, PORT_FILE)
    srv.serve_forever()


if __name__ == "__main__":
    main()
