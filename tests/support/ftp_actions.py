#!/usr/bin/python3
"""An FTP client for the tests: runs a JSON list of actions read from standard
input against HOST PORT with Python's ftplib and prints one JSON result per
action (a list) on standard output.

Actions ("do"):
  login {user, password}            cmd {line}            quit
  stor/appe {path, size, seed}      retr {path, rest}
  list/nlst/mlsd {path}             raw {text}  (sent as it is, one reply read)
  interrupt {path, size, how}       how: exit | reset | stall | abort | close | die
Uploads send the bytes of the local file "source" instead when it is given
(an interrupt then sends its first "size" bytes). "close" closes the data
connection after those bytes and reads the server's reply; "die" closes it
and ends the process a moment later without a word on the control
connection (a client that crashes after its data connection went down).
Every data action takes "mode": pasv (default), epsv, port or eprt.
"""

import ftplib
import hashlib
import io
import json
import os
import socket
import struct
import sys
import time


def payload(size, seed):
    block = bytes((i * 7 + seed) % 251 for i in range(4096))
    out = bytearray()
    while len(out) < size:
        out += block
    return bytes(out[:size])


def content(action, seed=None):
    if "source" in action:
        with open(action["source"], "rb") as f:
            return f.read()
    return payload(action["size"], action.get("seed", 0) if seed is None else seed)


class Client(ftplib.FTP):
    data_mode = "pasv"

    def makepasv(self):
        if self.data_mode == "epsv":
            return ftplib.parse229(self.sendcmd("EPSV"), self.sock.getpeername())
        return super().makepasv()

    def makeport(self):
        sock = socket.create_server((self.sock.getsockname()[0], 0), family=socket.AF_INET, backlog=1)
        host, port = sock.getsockname()
        if self.data_mode == "eprt":
            self.sendeprt(host, port)
        else:
            self.sendport(host, port)
        sock.settimeout(self.timeout)
        return sock

    def use(self, action):
        self.data_mode = action.get("mode", "pasv")
        self.set_pasv(self.data_mode in ("pasv", "epsv"))


def run(ftp, action):
    do = action["do"]
    ftp.use(action)
    if do == "login":
        return {"reply": ftp.login(action["user"], action["password"])}
    if do == "cmd":
        return {"reply": ftp.sendcmd(action["line"])}
    if do == "raw":
        ftp.sock.sendall(action["text"].encode("latin-1"))
        return {"reply": ftp.getresp()}
    if do == "quit":
        return {"reply": ftp.quit()}
    if do in ("stor", "appe"):
        data = content(action)
        verb = "STOR" if do == "stor" else "APPE"
        return {"reply": ftp.storbinary(verb + " " + action["path"], io.BytesIO(data), 65536)}
    if do == "retr":
        chunks = []
        reply = ftp.retrbinary("RETR " + action["path"], chunks.append, 65536, action.get("rest"))
        data = b"".join(chunks)
        return {"reply": reply, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    if do in ("list", "nlst"):
        lines = []
        path = action.get("path")
        cmd = ("LIST" if do == "list" else "NLST") + (" " + path if path else "")
        reply = ftp.retrlines(cmd, lines.append)
        return {"reply": reply, "lines": lines}
    if do == "mlsd":
        return {"entries": {name: facts for name, facts in ftp.mlsd(action.get("path", ""))}}
    if do == "interrupt":
        conn = ftp.transfercmd("STOR " + action["path"])
        conn.sendall(content(action, 1)[: action["size"]])
        how = action["how"]
        if how in ("exit", "reset"):
            if how == "reset":
                linger = struct.pack("ii", 1, 0)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            print(json.dumps([{"reply": "exited"}]), flush=True)
            os._exit(0)
        if how == "die":
            conn.close()
            time.sleep(0.3)
            print(json.dumps([{"reply": "exited"}]), flush=True)
            os._exit(0)
        if how == "close":
            conn.close()
            return {"reply": ftp.voidresp()}
        if how == "abort":
            reply = ftp.abort()
            conn.close()
            return {"reply": reply}
        # stall: send nothing more until the server gives up on the data connection
        try:
            reply = ftp.getresp()
        except ftplib.Error as e:
            reply = str(e)
        conn.close()
        return {"reply": reply}
    raise ValueError("unknown action " + do)


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    actions = json.load(sys.stdin)
    results = []
    ftp = Client()
    ftp.connect(host, port, timeout=20)
    results.append({"reply": ftp.welcome})
    for action in actions:
        started = time.monotonic()
        try:
            result = run(ftp, action)
            result["ok"] = True
        except (ftplib.Error, OSError, EOFError) as e:
            result = {"ok": False, "reply": str(e)}
        result["seconds"] = round(time.monotonic() - started, 3)
        results.append(result)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
