#!/usr/bin/env python3
"""A private FTP server for the URL driver's tests (pyftpdlib): anonymous read access to a
folder, on a free loopback port written to the port file when it listens.

usage: ftp_server.py <root> <port-file>
Exits with status 3 when pyftpdlib is missing, and when the process that started it is
gone.
"""
import os
import sys
import threading
import time

try:
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
except ImportError:
    sys.exit(3)

ROOT, PORT_FILE = sys.argv[1], sys.argv[2]
PARENT = os.getppid()


def watch():
    while os.getppid() == PARENT:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=watch, daemon=True).start()
auth = DummyAuthorizer()
auth.add_anonymous(ROOT)
FTPHandler.authorizer = auth
srv = FTPServer(("127.0.0.1", 0), FTPHandler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(srv.address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
srv.serve_forever()
