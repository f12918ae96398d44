"""FTP server of a simulated board (pyftpdlib), run by board/lib/outer.

Serves one folder, read and write, to one user on port 21 of the board's outer
network namespace. Run with /usr/bin/python3, the interpreter that has pyftpdlib.
"""

import argparse
import logging
import sys

# Plain FTP only: keep pyftpdlib from loading the TLS stack (a tenth of a second).
sys.modules["OpenSSL"] = None
sys.modules["cryptography"] = None

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port", type=int, default=21)
    args = parser.parse_args()

    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(message)s")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = range(30000, 30100)
    # A refused login answers at once (the default waits 3 seconds).
    handler.auth_failed_timeout = 0.1
    server = FTPServer(("0.0.0.0", args.port), handler)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
