#!/usr/bin/env python3
"""An HTTP client that frames the end of the exchange by the server's close,
as many PLC and script clients do.

usage: http_until_close.py PORT SECONDS REQUEST...

Each REQUEST (backslash escapes such as \\r\\n decoded) is sent on one
connection to 127.0.0.1:PORT after the response to the one before it has
come whole (by its Content-Length). After the last response the client reads
on until the server closes or SECONDS pass. Prints every byte received, then
a line "closed" or "open".
"""
import socket
import sys
import time


def response_end(buf):
    """Offset just past the first whole response in buf, or None."""
    head = buf.find(b"\r\n\r\n")
    if head < 0:
        return None
    length = 0
    for line in buf[:head].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    end = head + 4 + length
    return end if len(buf) >= end else None


def main():
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    requests = [r.encode().decode("unicode_escape").encode("latin-1") for r in sys.argv[3:]]
    deadline = time.monotonic() + seconds
    sock = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    got, pending, closed = b"", b"", False
    for i, request in enumerate(requests):
        sock.sendall(request)
        last = i == len(requests) - 1
        while not closed and time.monotonic() < deadline:
            end = response_end(pending)
            if end is not None and not last:
                pending = pending[end:]
                break
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                closed = True
            got += data
            pending += data
    sock.close()
    sys.stdout.buffer.write(got + b"\n" + (b"closed" if closed else b"open"))


if __name__ == "__main__":
    main()
