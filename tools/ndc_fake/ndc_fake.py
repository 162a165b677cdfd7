#!/usr/bin/env python3
"""Loopback stand-ins for the outside devices of the NDC trigger.

server: an NDC vehicle controller. Listens on 127.0.0.1:PORT, takes commands
on stdin, one per line, and writes what happens as JSON lines to --out:
  pose X Y H      send a 36-byte vehicle pose (mm, mm, 1/100 degree)
  split X Y H     the same pose in two writes 100 ms apart
  bad             a 36-byte pose whose word at offset 6 is 2
  drop            close the current connection
  quit            end
Events: {"ev":"accept"}, {"ev":"close"}, {"ev":"path", ...} with every field
of an 84-byte path decoded with struct, {"ev":"junk","hex":...} for bytes
that never made a whole path.

controller: a commanding controller. Connects to 127.0.0.1:PORT, sends one
command and prints the reply bytes as hex (empty line when none came):
  --send trigger|other|hex:AABB..|text:...   mode 1 "trigger" is 60 06 00 00 ..,
                                             mode 2 "trigger" is {"action":"3D"}
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time

POSE = struct.Struct("<HHHHiiii12s")
PATH = struct.Struct("<HHHhHH18i")


def loopback_only(host):
    if not host.startswith("127."):
        sys.exit("loopback addresses only")


def run_server(args):
    loopback_only(args.host)
    out = open(args.out, "a", buffering=1)
    lock = threading.Lock()
    state = {"conn": None}

    def emit(obj):
        with lock:
            out.write(json.dumps(obj) + "\n")
            out.flush()

    def reader(conn):
        buf = b""
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            buf += data
            while len(buf) >= PATH.size:
                f = PATH.unpack(buf[:PATH.size])
                buf = buf[PATH.size:]
                emit({"ev": "path", "type": f[0], "len": f[1], "word2": f[2], "speed": f[3],
                      "vehicle_heading": f[4], "approach_heading": f[5], "points": list(f[6:])})
        if buf:
            emit({"ev": "junk", "hex": buf.hex()})
        emit({"ev": "close"})

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(4)

    def acceptor():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            state["conn"] = conn
            emit({"ev": "accept"})
            threading.Thread(target=reader, args=(conn,), daemon=True).start()

    threading.Thread(target=acceptor, daemon=True).start()
    emit({"ev": "listening", "port": srv.getsockname()[1]})
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        conn = state["conn"]
        cmd = words[0]
        if cmd == "quit":
            break
        if conn is None:
            emit({"ev": "error", "text": "no connection for " + cmd})
            continue
        try:
            if cmd in ("pose", "split"):
                x, y, h = (int(w) for w in words[1:4])
                msg = POSE.pack(97, 36, 0, 1, 0, x, y, h, b"\0" * 12)
                if cmd == "pose":
                    conn.sendall(msg)
                else:
                    conn.sendall(msg[:20])
                    time.sleep(0.1)
                    conn.sendall(msg[20:])
            elif cmd == "bad":
                conn.sendall(POSE.pack(97, 36, 0, 2, 0, 1000, 0, 0, b"\0" * 12))
            elif cmd == "drop":
                state["conn"] = None
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
            emit({"ev": "done", "cmd": cmd})
        except OSError as e:
            emit({"ev": "error", "text": str(e)})
    srv.close()


def run_controller(args):
    loopback_only(args.host)
    if args.send == "trigger":
        data = bytes([0x60, 0x06, 0, 0, 0, 0, 0, 0]) if args.mode == 1 else b'{"action":"3D"}'
    elif args.send == "other":
        data = bytes([0x61, 0x06, 0, 0, 0, 0, 0, 0]) if args.mode == 1 else b'{"action":"2D"}'
    elif args.send.startswith("hex:"):
        data = bytes.fromhex(args.send[4:])
    else:
        data = args.send[5:].encode() if args.send.startswith("text:") else args.send.encode()
    s = socket.create_connection((args.host, args.port), timeout=5)
    s.sendall(data)
    s.settimeout(args.wait / 1000.0)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
            if args.mode == 1 and len(got) >= 8:
                break
            if args.mode == 2 and got.count(b"}") >= 1:
                break
    except socket.timeout:
        pass
    s.close()
    print(got.hex())


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="role", required=True)
    s = sub.add_parser("server")
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--out", required=True)
    c = sub.add_parser("controller")
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--mode", type=int, choices=(1, 2), required=True)
    c.add_argument("--send", required=True)
    c.add_argument("--wait", type=int, default=3000, help="ms to wait for the reply")
    args = ap.parse_args()
    run_server(args) if args.role == "server" else run_controller(args)


if __name__ == "__main__":
    main()
