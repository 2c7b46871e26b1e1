#!/usr/bin/python3
"""Loopback HTTPS file server for download tests, and a canned-reply server for
POST clients.

Serves files under --root. The first path segment chooses how it answers, the
rest is the file's path: GET /MODE/dir/file.bin serves ROOT/dir/file.bin.

Modes ("name" or "name-N"):
  ok            Range requests get 206 with the rest of the file, others 200
  norange       always 200 with the whole file, Range ignored
  hangup-N      like ok, but closes the connection after N body bytes
  stall-N       like ok, but goes silent after N body bytes
  slow-MS       like ok, sending 64 KiB pieces MS milliseconds apart
  trickle-MS    like ok, sending one byte at a time, MS milliseconds apart
  silent        reads the request and never answers
  endless-N     200 without a length: the file, then zeros until the client
                leaves or N MiB (64 without N) are sent
  status-N      answers with status N and no body
  redirect      302 to /ok/ with the same rest
  redirecthttp  302 to the same place over plain http

POST /MODE/... reads the request body, then answers by mode:
  reply-N       status N with the body ROOT/<next path segment> (empty when
                there is no such file); the rest of the path is ignored
  silent        never answers, as for GET

Every request is appended to --log as one JSON line: method, path, range,
agent, headers (name and value pairs in the order received) and body.
The listening port is written to --port-file once the server is ready.
"""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

CHUNK = 64 * 1024
ENDLESS_LIMIT = 64 * 1024 * 1024
SILENCE_LIMIT_S = 60


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def do_POST(self):
        try:
            self.answer_post()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def record(self, body=b""):
        entry = {
            "method": self.command,
            "path": self.path,
            "range": self.headers.get("Range"),
            "agent": self.headers.get("User-Agent"),
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        with self.server.log_lock:
            with open(self.server.log_path, "a") as log:
                log.write(json.dumps(entry) + "\n")

    def answer_post(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.record(body)
        word, _, rest = self.path.lstrip("/").partition("/")
        mode, _, arg = word.partition("-")
        if mode == "silent":
            self.stay_silent()
            return
        reply = b""
        name = rest.partition("/")[0]
        path = os.path.join(self.server.root, name)
        if name and name not in (".", "..") and os.path.isfile(path):
            with open(path, "rb") as f:
                reply = f.read()
        self.send_response(int(arg) if mode == "reply" else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def stay_silent(self):
        time.sleep(SILENCE_LIMIT_S)
        self.close_connection = True

    def answer(self):
        self.record()
        word, _, rest = self.path.lstrip("/").partition("/")
        mode, _, arg = word.partition("-")
        if mode == "silent":
            self.stay_silent()
            return
        if mode == "status":
            self.send_response(int(arg))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode in ("redirect", "redirecthttp"):
            host = "http://127.0.0.1:%d" % self.server.server_port if mode == "redirecthttp" else ""
            self.send_response(302)
            self.send_header("Location", "%s/ok/%s" % (host, rest))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        path = os.path.join(self.server.root, rest)
        if not rest or ".." in rest.split("/") or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()

        if mode == "endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(data)
            sent = len(data)
            zeros = bytes(CHUNK)
            limit = int(arg) << 20 if arg else ENDLESS_LIMIT
            while sent < limit:
                self.wfile.write(zeros)
                sent += len(zeros)
            return

        start = 0
        requested = self.headers.get("Range")
        if mode != "norange" and requested and requested.startswith("bytes=") and requested.endswith("-"):
            start = int(requested[len("bytes="):-1])
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()

        if mode in ("hangup", "stall"):
            self.wfile.write(body[: int(arg)])
            self.wfile.flush()
            if mode == "stall":
                time.sleep(SILENCE_LIMIT_S)
            self.close_connection = True
            return
        delay = int(arg) / 1000.0 if mode in ("slow", "trickle") else 0
        piece = 1 if mode == "trickle" else CHUNK
        for offset in range(0, len(body), piece):
            self.wfile.write(body[offset:offset + piece])
            if delay:
                self.wfile.flush()
                time.sleep(delay)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.root = args.root
    server.log_path = args.log
    server.log_lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(server.server_port))
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
