#!/usr/bin/python3
"""Uploads many files in a row to an FTP server, one connection each, for the
soak tests. Usage: ftp_uploads.py HOST PORT PASSWORD FIRST COUNT [SIZE [NAME]]

Upload number i (FIRST <= i < FIRST + COUNT) is "up<i>.vesk", of a size and
content that depend on i (or of SIZE bytes when given; under NAME when given). Every fifth upload is
cut off part-way, in turn by closing the connections, by a reset (RST) and
by ABOR. Prints one JSON list: {name, kind, size, md5, reply} per upload,
where size and md5 are those of the complete content (and sent_md5 that of
the part sent before a cut).
"""

import ftplib
import hashlib
import io
import json
import socket
import struct
import sys


def payload(i, size):
    block = bytes((k * 13 + i) % 251 for k in range(4096))
    return (block * (size // len(block) + 1))[:size]


def size_of(i):
    return 1000 + (i * 7919) % 900000


def upload(host, port, password, i, size, name=None):
    name = name or "up%d.vesk" % i
    data = payload(i, size)
    kind = ["whole", "whole", "close", "whole", "reset", "whole", "whole", "abort", "whole", "whole"][i % 10]
    result = {"name": name, "kind": kind, "size": len(data), "md5": hashlib.md5(data).hexdigest()}
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=30)
    ftp.login("root", password)
    try:
        if kind == "whole":
            try:
                result["reply"] = ftp.storbinary("STOR " + name, io.BytesIO(data), 65536)
            except OSError:
                # The server gave up on the data connection: its reply says why.
                result["reply"] = ftp.getresp()
            ftp.quit()
            return result
        conn = ftp.transfercmd("STOR " + name)
        half = data[: len(data) // 2]
        result["sent_md5"] = hashlib.md5(half).hexdigest()
        conn.sendall(half)
        if kind == "close":
            conn.close()
            ftp.sock.close()
            result["reply"] = "closed"
        elif kind == "reset":
            linger = struct.pack("ii", 1, 0)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            conn.close()
            ftp.sock.close()
            result["reply"] = "reset"
        else:
            result["reply"] = ftp.abort()
            conn.close()
            ftp.quit()
    except ftplib.Error as e:
        result["reply"] = str(e)
    except (OSError, EOFError) as e:
        result["reply"] = "error: " + str(e)
    return result


def main():
    host, port, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    first, count = int(sys.argv[4]), int(sys.argv[5])
    fixed = int(sys.argv[6]) if len(sys.argv) > 6 else None
    name = sys.argv[7] if len(sys.argv) > 7 else None
    results = [upload(host, port, password, i, fixed or size_of(i), name) for i in range(first, first + count)]
    print(json.dumps(results))


if __name__ == "__main__":
    main()
