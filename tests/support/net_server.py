#!/usr/bin/env python3
"""Loopback HTTP and HTTPS server for the network tests.

Listens on 127.0.0.1 only, on ports chosen by the system, prints one
"NAME PORT" line per listener and then "ready", and exits by itself after
--lifetime seconds. Every response is bounded in size and time.

Routes:
  /file/NAME?type=T&chunk=N   the fixture NAME with Content-Length, sent in
                              chunks of N bytes (no Content-Type without type);
                              with stall=S only its first S bytes, then nothing
  /held                       how many connections a stall holds right now
  /loop/A,B,...?type=T&seconds=S
                              the fixtures one after another, round and round,
                              without a length (an endless radio stream), for at
                              most S seconds
  /ct?type=T                  a short body with Content-Type T (none without type)
  /redirect/N?code=C&pad=P    C (302) to /redirect/N-1; /redirect/0 is
                              /ct?type=audio/mpeg; the Location and the
                              Content-Type with P before and after them
  /loop-redirect              302 to itself
  /relative                   302 with a relative Location
  /nolocation                 302 without Location
  /status/N                   status N
  /stall-status               reads the request and never answers
  /stall-body?after=N         headers and N bytes, then nothing more
  /drop?after=N&length=L      promises L bytes, sends N, drops the connection
  /echo...                    the request line and headers as the body
  /endless-headers            header lines without end (for 10 seconds at most)
"""
import argparse
import http.server
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

FIXTURES = {}
LIFETIME = 120.0
STALL_LIMIT = 60.0
MAX_LOOP_BYTES = 256 * 1024 * 1024
HELD = 0
HELD_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def origin(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_close(self, limit):
        """Holds the connection until the client goes away or `limit` passes."""
        global HELD
        with HELD_LOCK:
            HELD += 1
        try:
            self.hold(limit)
        finally:
            with HELD_LOCK:
                HELD -= 1

    def hold(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.1)
            if ready:
                try:
                    if not self.connection.recv(4096):
                        return
                except (OSError, ssl.SSLError):
                    return
        self.close_connection = True

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        ctype = [("Content-Type", query["type"])] if "type" in query else []
        try:
            if path.startswith("/file/"):
                data = FIXTURES[path[6:]]
                chunk = int(query.get("chunk", "65536"))
                stall = int(query.get("stall", "-1"))
                self.send_response(200)
                for h in ctype:
                    self.send_header(*h)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                sent = data if stall < 0 else data[:stall]
                for i in range(0, len(sent), chunk):
                    self.wfile.write(sent[i:i + chunk])
                    self.wfile.flush()
                if stall >= 0:
                    self.wait_for_close(STALL_LIMIT)
                    self.close_connection = True
            elif path.startswith("/loop/"):
                parts = [FIXTURES[name] for name in path[6:].split(",")]
                limit = time.monotonic() + float(query.get("seconds", "20"))
                self.send_response(200)
                for h in ctype:
                    self.send_header(*h)
                self.send_header("Connection", "close")
                self.end_headers()
                sent = 0
                while time.monotonic() < limit and sent < MAX_LOOP_BYTES:
                    for data in parts:
                        self.wfile.write(data)
                        sent += len(data)
                self.close_connection = True
            elif path == "/held":
                with HELD_LOCK:
                    held = HELD
                self.reply(200, str(held).encode())
            elif path == "/ct":
                self.reply(200, b"hello", ctype)
            elif path.startswith("/redirect/"):
                hops = int(path[10:])
                pad = query.get("pad", "")
                if hops == 0:
                    self.reply(200, b"arrived", [("Content-Type", pad + "audio/mpeg" + pad)])
                else:
                    code = int(query.get("code", "302"))
                    target = "%s/redirect/%d?code=%d" % (self.origin(), hops - 1, code)
                    if pad:
                        target += "&pad=" + urllib.parse.quote(pad)
                    self.reply(code, b"", [("Location", pad + target + pad)])
            elif path == "/loop-redirect":
                self.reply(302, b"", [("Location", self.origin() + "/loop-redirect")])
            elif path == "/relative":
                self.reply(302, b"", [("Location", "/ct?type=audio/mpeg")])
            elif path == "/nolocation":
                self.reply(302, b"moved, but not saying where")
            elif path.startswith("/status/"):
                self.reply(int(path[8:]), b"status body")
            elif path == "/stall-status":
                self.wait_for_close(STALL_LIMIT)
                self.close_connection = True
            elif path == "/stall-body":
                after = int(query.get("after", "0"))
                self.send_response(200)
                self.send_header("Content-Type", "audio/mpeg")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"\x55" * after)
                self.wfile.flush()
                self.wait_for_close(STALL_LIMIT)
                self.close_connection = True
            elif path == "/drop":
                after = int(query.get("after", "0"))
                self.send_response(200)
                self.send_header("Content-Type", "audio/mpeg")
                self.send_header("Content-Length", query.get("length", "100000"))
                self.end_headers()
                self.wfile.write(b"\xaa" * after)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            elif path == "/endless-headers":
                self.send_response(200)
                limit = time.monotonic() + 10
                n = 0
                while time.monotonic() < limit:
                    self.send_header("X-Filler-%d" % n, "x" * 200)
                    self.flush_headers()
                    n += 1
                self.close_connection = True
            elif path.startswith("/echo"):
                body = (self.requestline + "\n" + str(self.headers)).encode("utf-8", "replace")
                self.reply(200, body, [("Content-Type", "text/plain")])
            else:
                self.reply(404, b"no such route")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # rejects the certificate or stalls holds up nobody else.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    global LIFETIME
    parser = argparse.ArgumentParser()
    parser.add_argument("--fixture", nargs=2, action="append", default=[], metavar=("NAME", "PATH"))
    parser.add_argument("--tls", nargs=3, action="append", default=[], metavar=("NAME", "CERT", "KEY"))
    parser.add_argument("--lifetime", type=float, default=LIFETIME)
    args = parser.parse_args()
    LIFETIME = args.lifetime
    for name, path in args.fixture:
        with open(path, "rb") as f:
            FIXTURES[name] = f.read()

    servers = [("http", Server(("127.0.0.1", 0), Handler))]
    for name, cert, key in args.tls:
        server = Server(("127.0.0.1", 0), Handler)
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(cert, key)
        servers.append((name, server))
    for name, server in servers:
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
        print(name, server.server_address[1])
    print("ready", flush=True)

    # Ends with the test that started it, or by itself after its lifetime.
    deadline = time.monotonic() + LIFETIME
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready and not sys.stdin.read(1):
            break


if __name__ == "__main__":
    main()
