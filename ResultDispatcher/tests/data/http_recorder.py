#!/usr/bin/env python3
"""Loopback HTTP recorder: answers every request with 200 (or --status) and
writes one JSON line per request (method, path, body) to the file given. Ends
after --count requests or --seconds."""
import argparse
import http.server
import json
import os
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--out", required=True)
ap.add_argument("--count", type=int, default=1)
ap.add_argument("--seconds", type=float, default=10)
ap.add_argument("--status", type=int, default=200)
# Port 0 binds a free one; the bound port is written to this file once it listens.
ap.add_argument("--port-file")
args = ap.parse_args()
seen = []


class H(http.server.BaseHTTPRequestHandler):
    def _record(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode("utf-8", "replace")
        with open(args.out, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")
        self.send_response(args.status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
        seen.append(1)

    do_POST = _record
    do_GET = _record

    def log_message(self, *a):
        pass


srv = http.server.HTTPServer(("127.0.0.1", args.port), H)
if args.port_file:
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(args.port_file + ".tmp", args.port_file)
srv.timeout = 0.2
deadline = time.time() + args.seconds
while len(seen) < args.count and time.time() < deadline:
    srv.handle_request()
