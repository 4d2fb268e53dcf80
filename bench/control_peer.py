#!/usr/bin/python3
"""A control system for the panel benchmark: a WebSocket server on 127.0.0.1
that sends value messages as fast as the socket takes them.

It speaks the WebSocket framing itself (standard library only) so that the
sender is never the bottleneck: a burst is framed before its clock starts and
then written in large pieces. Pings from the panel are answered.

Prints "listening on PORT", then "connected" once a panel has opened its link.
Commands on standard input, one per line:
  burst N K FINAL FIRST COUNT  N values in messages of K values: value i goes to
                               LinkID FIRST + i % COUNT, in rounds of COUNT values;
                               the last round sends FINAL (0, 1 or 2), the
                               rounds before alternate between FINAL + 1 and
                               FINAL + 2 (mod 3), starting with FINAL + 1: for
                               elements that show FINAL + 2 before the burst,
                               every value changes its element, and an element
                               shows FINAL only once its last value is applied
                               -> "sent START END" (monotonic seconds around the write)
  single LINKID VALUE          one value in one message -> "sent START END"
  quit
"""

import base64
import hashlib
import json
import socket
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def update(pairs):
    if len(pairs) == 1:
        message = {"protocol": "vesk_api_v1", "action": "update", "link_id": pairs[0][0], "value": pairs[0][1]}
    else:
        message = {"protocol": "vesk_api_v1", "action": "update",
                   "updates": [{"LinkID": link, "Value": value} for link, value in pairs]}
    return frame(0x1, json.dumps(message, separators=(",", ":")).encode())


class Panel:
    def __init__(self, conn):
        self.conn = conn
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def send(self, data):
        with self.lock:
            self.conn.sendall(data)

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            more = self.conn.recv(n - len(data))
            if not more:
                raise EOFError
            data += more
        return data

    def _read(self):
        try:
            while True:
                b0, b1 = self._read_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = int.from_bytes(self._read_exact(2), "big")
                elif n == 127:
                    n = int.from_bytes(self._read_exact(8), "big")
                mask = self._read_exact(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = bytes(c ^ mask[i % 4] for i, c in enumerate(self._read_exact(n)))
                if b0 & 0x0F == 0x9:
                    self.send(frame(0xA, payload))
                elif b0 & 0x0F == 0x8:
                    return
        except (EOFError, OSError):
            return


def accept_panel(server):
    conn, _ = server.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b""
    while b"\r\n\r\n" not in request:
        more = conn.recv(4096)
        if not more:
            raise EOFError("the panel closed during the handshake")
        request += more
    key = b""
    for line in request.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    return Panel(conn)


def write_burst(panel, frames):
    # Whole frames in pieces of about a megabyte, so that a pong can go
    # between two of them.
    piece, size = [], 0
    for f in frames:
        piece.append(f)
        size += len(f)
        if size >= 1 << 20:
            panel.send(b"".join(piece))
            piece, size = [], 0
    if piece:
        panel.send(b"".join(piece))


def burst_value(round_, rounds, final):
    if round_ >= rounds - 1:
        return str(final)
    return str((final + 1 + round_ % 2) % 3)


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    print("listening on %d" % server.getsockname()[1], flush=True)
    panel = accept_panel(server)
    print("connected", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "burst":
            n, k, final, first, count = map(int, words[1:6])
            frames = [update([(str(first + i % count), burst_value(i // count, n // count, final))
                              for i in range(start, min(n, start + k))])
                      for start in range(0, n, k)]
            start = time.monotonic()
            write_burst(panel, frames)
            print("sent %.6f %.6f" % (start, time.monotonic()), flush=True)
        elif words[0] == "single":
            data = update([(words[1], words[2])])
            start = time.monotonic()
            panel.send(data)
            print("sent %.6f %.6f" % (start, time.monotonic()), flush=True)


if __name__ == "__main__":
    main()
