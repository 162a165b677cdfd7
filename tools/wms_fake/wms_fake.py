#!/usr/bin/env python3
"""A warehouse management system for the stock-state publisher's tests.

Listens on 127.0.0.1 (port 0 unless --port), writes its port to --port-file,
and records every request as one JSON line in --record: method, path, body,
and "canonical": the body parsed by Python's json (member order kept) and
written back compactly, or null when the body is not JSON. A line is written
before the reply goes out, so a caller that got its reply finds its record.

GET requests are answered with --time-reply. The mode, read from --mode-file
before each request (default "answer"), decides the reply:
  answer  200 with the body (empty for POST)
  refuse  the connection is closed without any response
  silent  no response for 30 s
"""
import argparse
import http.server
import json
import os
import threading
import time

lock = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--time-reply", default="")
    ap.add_argument("--mode-file", default="")
    args = ap.parse_args()

    def mode():
        if not args.mode_file or not os.path.exists(args.mode_file):
            return "answer"
        with open(args.mode_file) as f:
            return f.read().strip() or "answer"

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def handle_one(self, method):
            n = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(n) if n > 0 else b""
            body = raw.decode("utf-8", "replace")
            try:
                canonical = json.dumps(json.loads(body), separators=(",", ":"), ensure_ascii=False)
            except ValueError:
                canonical = None
            with lock, open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": method, "path": self.path, "body": body,
                                    "canonical": canonical}, ensure_ascii=False) + "\n")
                f.flush()
            m = mode()
            if m == "refuse":
                self.close_connection = True
                return
            if m == "silent":
                time.sleep(30)
                return
            reply = args.time_reply.encode() if method == "GET" else b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)

        def do_GET(self):
            self.handle_one("GET")

        def do_POST(self):
            self.handle_one("POST")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
