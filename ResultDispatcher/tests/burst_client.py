#!/usr/bin/env python3
"""A peer that sends a burst in one write and reads the replies.

burst_client.py PORT KIND N [--slowly]
  KIND line: N lines "TRIGGER,<i>" (a demo_trigger rule trigger);
  KIND json: N lines {"work_id":<i>} (a persistent_tcp trigger);
  KIND http: N pipelined POSTs of {"cmd":"trigger","work_id":<i>} (demo_http_trigger).
Prints "<replies> replies, <busy> busy, every work_id once: yes|no|-" (- when
the replies carry none) once N replies came, the server closed, or nothing
came for 30 s.
"""
import json
import re
import socket
import sys
import threading
import time


def burst(kind, n):
    if kind == "line":
        return b"".join(b"TRIGGER,%d\n" % i for i in range(n))
    if kind == "json":
        return b"".join(b'{"work_id":%d}\n' % i for i in range(n))
    out = []
    for i in range(n):
        body = b'{"cmd":"trigger","work_id":%d}' % i
        out.append(b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    return b"".join(out)


def replies(kind, data):
    if kind != "http":
        return [json.loads(line) for line in data.split(b"\n")[:-1]]
    out = []
    for m in re.finditer(rb"HTTP/1\.1 (\d+) [^\r]*\r\n(?:[^\r]+\r\n)*?Content-Length: (\d+)\r\n\r\n", data):
        body = data[m.end():m.end() + int(m.group(2))]
        if len(body) == int(m.group(2)):
            out.append(dict(json.loads(body), status=int(m.group(1))))
    return out


def main():
    port, kind, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    slowly = "--slowly" in sys.argv
    s = socket.create_connection(("127.0.0.1", port))
    if slowly:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sender = threading.Thread(target=lambda: s.sendall(burst(kind, n)), daemon=True)
    sender.start()
    s.settimeout(30)
    chunks = []
    count = 0
    while count < n:
        try:
            got = s.recv(256 if slowly else 1 << 20)
        except (socket.timeout, ConnectionError):
            break
        if not got:
            break
        chunks.append(got)
        if kind != "http":
            count += got.count(b"\n")
        elif got.endswith(b"}"):  # a body may be whole: count what is whole
            count = len(replies(kind, b"".join(chunks)))
        if slowly:
            time.sleep(0.0002)
    s.close()
    got = replies(kind, b"".join(chunks))
    busy = sum(1 for r in got if r.get("code") == -429 or r.get("status") == 503)
    ids = sorted(r["work_id"] for r in got if "work_id" in r)
    each = "-" if not ids else ("yes" if ids == list(range(n)) else "no")
    print("%d replies, %d busy, every work_id once: %s" % (len(got), busy, each))


if __name__ == "__main__":
    main()
