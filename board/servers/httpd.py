"""HTTP and HTTPS test server of a simulated board, run by board/lib/outer.

Serves the files of one folder on port 80 (and on 443 with --cert/--key), with
Range requests answered by 206. A rules file (JSON object keyed by request path)
changes what one path does:

  {"status": 404, "body": "text"}      answer with this status and a short page
  {"redirect": "/next", "code": 302}   redirect (chains: a rule on "/next" too)
  {"stall_after": N, "stall_seconds": S, "stall_times": T}
                                       the first T requests (default 1) send N bytes
                                       of the body, go silent for S seconds (default
                                       3600), then drop the connection
  {"no_length": true}                  no Content-Length; the body ends with the
                                       connection
  {"no_range": true}                   ignore Range: always 200 with the whole file
  {"rate": B}                          send at most B bytes per second
  {"file": "name"}                     serve this file of the folder for the path

Every request is appended to --requests as one JSON line: method, path, range header
and the status answered.
"""

import argparse
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

NOT_FOUND_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>\n"


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, rules, requests, scheme):
        super().__init__(address, Handler)
        self.root = root
        self.rules = rules
        self.requests = requests
        self.scheme = scheme


class Shared:
    lock = threading.Lock()
    stalls = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "board-httpd"

    def log_message(self, format, *args):
        sys.stdout.write("%s %s\n" % (self.server.scheme, format % args))
        sys.stdout.flush()

    def record(self, status):
        if not self.server.requests:
            return
        entry = {
            "scheme": self.server.scheme,
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "status": status,
        }
        if self.server.scheme == "https":
            entry["tls"] = self.connection.version()
        with Shared.lock:
            with open(self.server.requests, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def do_HEAD(self):
        self.answer(head=True)

    def do_GET(self):
        self.answer(head=False)

    def simple(self, status, body, head, headers=()):
        self.record(status)
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def answer(self, head):
        path = unquote(urlsplit(self.path).path)
        rule = self.server.rules.get(path, {})
        if "redirect" in rule:
            self.simple(int(rule.get("code", 302)), b"", head, [("Location", rule["redirect"])])
            return
        if "status" in rule:
            body = rule.get("body")
            body = NOT_FOUND_PAGE if body is None else body.encode()
            self.simple(int(rule["status"]), body, head)
            return

        name = rule.get("file", path.lstrip("/"))
        full = os.path.realpath(os.path.join(self.server.root, name))
        if not full.startswith(os.path.realpath(self.server.root) + os.sep) or not os.path.isfile(full):
            self.simple(404, NOT_FOUND_PAGE, head)
            return
        with open(full, "rb") as f:
            data = f.read()

        status = 200
        start, end = 0, len(data)
        requested = self.headers.get("Range")
        if requested and not rule.get("no_range"):
            match = re.fullmatch(r"bytes=(\d*)-(\d*)", requested.strip())
            if match and (match.group(1) or match.group(2)):
                if match.group(1):
                    start = int(match.group(1))
                    end = min(int(match.group(2)) + 1, len(data)) if match.group(2) else len(data)
                else:
                    start = max(len(data) - int(match.group(2)), 0)
                if start >= len(data) or start >= end:
                    self.simple(416, b"", head, [("Content-Range", "bytes */%d" % len(data))])
                    return
                status = 206
        body = data[start:end]

        self.record(status)
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "none" if rule.get("no_range") else "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end - 1, len(data)))
        if rule.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return

        stall_at = None
        if "stall_after" in rule:
            with Shared.lock:
                done = Shared.stalls.get(path, 0)
                if done < int(rule.get("stall_times", 1)):
                    Shared.stalls[path] = done + 1
                    stall_at = int(rule["stall_after"])
        self.send_body(body, stall_at, float(rule.get("stall_seconds", 3600)), rule.get("rate"))

    def send_body(self, body, stall_at, stall_seconds, rate):
        sent = 0
        chunk = 16384
        while sent < len(body):
            limit = len(body)
            if stall_at is not None:
                limit = min(limit, stall_at)
                if sent >= limit:
                    self.wfile.flush()
                    time.sleep(stall_seconds)
                    self.close_connection = True
                    try:
                        self.connection.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    return
            piece = body[sent:min(sent + chunk, limit)]
            self.wfile.write(piece)
            sent += len(piece)
            if rate:
                time.sleep(len(piece) / float(rate))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--rules")
    parser.add_argument("--requests")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--tls-port", type=int, default=443)
    args = parser.parse_args()

    rules = {}
    if args.rules:
        with open(args.rules) as f:
            rules = json.load(f)

    # The TLS versions HTTPS offers (the rules' entry " tls", which no request path
    # can name): {"lowest": "1.1", "highest": "1.1"}; the default is Python's range.
    versions = rules.pop(" tls", {})
    servers = [Server(("0.0.0.0", args.port), args.root, rules, args.requests, "http")]
    if args.cert:
        tls = Server(("0.0.0.0", args.tls_port), args.root, rules, args.requests, "https")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        named = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1, "1.2": ssl.TLSVersion.TLSv1_2,
                 "1.3": ssl.TLSVersion.TLSv1_3}
        if "lowest" in versions:
            context.minimum_version = named[versions["lowest"]]
            if versions["lowest"] in ("1.0", "1.1"):
                # OpenSSL 3 offers TLS 1.0 and 1.1 only at security level 0.
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
        if "highest" in versions:
            context.maximum_version = named[versions["highest"]]
        context.load_cert_chain(args.cert, args.key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for server in servers[1:]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.flush()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
