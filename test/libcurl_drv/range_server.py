#!/usr/bin/env python3
"""A small HTTP(S) server for the URL driver's tests.

Serves the files of a folder with ranged replies (206 and Content-Range), and a few
misbehaving paths:
  /chunked/<f>   no length: HEAD without Content-Length, GET chunked
  /ignore/<f>    Range ignored: 200 with the whole file
  /badrange/<f>  206 whose Content-Range names other bytes than asked
  /fail/<n>/<f>  500 for every GET after the first n
  /status/<code>/<n>/<f>  the status <code> (403, 404, ...) for every GET after the first n
  /redirect/<url-rest>  302 to the URL given after the prefix (scheme://host:port/path)
Hostile replies to ranged reads (HEAD answered as for the plain path unless said):
  /extra/<f>       206 with the right Content-Range and 100 bytes more than it names
  /wrongtotal/<f>  206 whose Content-Range total is 512 more than the file (and HEAD)
  /shorthead/<f>   HEAD understates the size by 1 MiB; every 206 names the true total
  /redirone/<offset>/<scheme|authority>/<f>
                   the GET whose range starts at offset is answered with a 302 to
                   scheme://authority/<f> (another server; "!" in the authority stands
                   for "@"); every other request as plain
Each request line (path with query) and its Authorization and Cookie headers are appended
to the log file. Binds a free loopback port and writes it to the port file when ready;
exits when the process that started it is gone (a test that died never leaves it behind).
With a second certificate and a count n, the first n TLS connections show the first
certificate and every later one the second; each connection then carries one request, so
a client that trusts only the first meets the second on its (n+1)-th request.

usage: range_server.py <root> <port-file> <log-file> [<cert.pem> <key.pem>
                       [<cert2.pem> <key2.pem> <n>]]
"""
import http.server
import os
import re
import ssl
import sys
import threading
import time

ROOT, PORT_FILE, LOG_FILE = sys.argv[1], sys.argv[2], sys.argv[3]
CERT = sys.argv[4] if len(sys.argv) > 5 else None
KEY = sys.argv[5] if len(sys.argv) > 5 else None
CERT2, KEY2, SWITCH_AT = (sys.argv[6], sys.argv[7], int(sys.argv[8])) if len(sys.argv) > 8 else (
    None, None, 0)
GETS = {}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with LOCK, open(LOG_FILE, "a") as f:
            f.write("%s %s auth=%s cookie=%s\n" % (
                self.command, self.path, self.headers.get("Authorization", ""),
                self.headers.get("Cookie", "")))

    def route(self):
        path = self.path.split("?", 1)[0]
        m = re.match(r"^/(chunked|ignore|badrange|extra|wrongtotal|shorthead)(/.*)$", path)
        if m:
            return m.group(1), None, m.group(2)
        m = re.match(r"^/redirone/(\d+)/([^/]+)(/.*)$", path)
        if m:
            return "redirone", (int(m.group(1)), m.group(2)), m.group(3)
        m = re.match(r"^/fail/(\d+)(/.*)$", path)
        if m:
            return "fail", (500, int(m.group(1))), m.group(2)
        m = re.match(r"^/status/(\d+)/(\d+)(/.*)$", path)
        if m:
            return "fail", (int(m.group(1)), int(m.group(2))), m.group(3)
        return "plain", None, path

    def file_of(self, rel):
        full = os.path.realpath(os.path.join(ROOT, rel.lstrip("/")))
        if not full.startswith(os.path.realpath(ROOT)) or not os.path.isfile(full):
            return None
        return full

    def do_HEAD(self):
        self.serve(False)

    def do_GET(self):
        self.serve(True)

    def send_plain(self, code, body=b""):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "GET":
            self.wfile.write(body)

    def serve(self, body):
        self.note()
        if CERT2:
            self.close_connection = True
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/redirect/"):].replace("|", "://", 1))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        mode, n, rel = self.route()
        full = self.file_of(rel)
        if full is None:
            self.send_plain(404)
            return
        data = open(full, "rb").read()
        if mode == "fail" and body:
            key = self.path.split("?", 1)[0]  # each failing path counts its own GETs
            with LOCK:
                GETS[key] = GETS.get(key, 0) + 1
                count = GETS[key]
            if count > n[1]:
                self.send_plain(n[0])
                return
        if mode == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if body:
                for i in range(0, len(data), 4096):
                    part = data[i:i + 4096]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.write(b"0\r\n\r\n")
            return
        rng = self.headers.get("Range")
        m = re.match(r"^bytes=(\d+)-(\d+)$", rng or "")
        if mode == "redirone" and m and int(m.group(1)) == n[0]:
            self.send_response(302)
            target = n[1].replace("|", "://", 1).replace("!", "@", 1)
            self.send_header("Location", target + rel)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "ignore" or not m:
            self.send_response(200)
            shown = len(data) - 1048576 if mode == "shorthead" and not body else len(data)
            self.send_header("Content-Length", str(shown))
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if body:
                self.wfile.write(data)
            return
        first, last = int(m.group(1)), min(int(m.group(2)), len(data) - 1)
        if first >= len(data):
            self.send_plain(416)
            return
        part = data[first:last + 1]
        shown_first = first + 1 if mode == "badrange" else first
        total = len(data) + 512 if mode == "wrongtotal" else len(data)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (shown_first, last, total))
        if mode == "extra":
            part += b"\xee" * 100
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        if body:
            self.wfile.write(part)


def exit_with_parent():
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


class SwitchingTLSServer(http.server.ThreadingHTTPServer):
    """Shows the first certificate on the first SWITCH_AT connections, then the second."""

    def __init__(self, *args):
        super().__init__(*args)
        self.contexts = []
        for cert, key in ((CERT, KEY), (CERT2, KEY2)):
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.contexts.append(ctx)
        self.accepted = 0

    def get_request(self):
        sock, addr = self.socket.accept()
        self.accepted += 1
        ctx = self.contexts[0 if self.accepted <= SWITCH_AT else 1]
        # A handshake the client refuses raises here; the server goes on with the next.
        return ctx.wrap_socket(sock, server_side=True), addr


def main():
    exit_with_parent()
    if CERT2:
        srv = SwitchingTLSServer(("127.0.0.1", 0), Handler)
    else:
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if CERT and not CERT2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(CERT, KEY)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = PORT_FILE + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, PORT_FILE)
    srv.serve_forever()


if __name__ == "__main__":
    main()
