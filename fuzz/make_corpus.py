#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small valid and nearly valid inputs, so that the fuzzer starts from the
shapes the player really meets. Run again after changing a seed; the output
is committed so that CI needs no Python.
"""

import io
import json
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def png_1x1():
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0)
    pixels = zlib.compress(b"\x00\xff\x00\x00\xff")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", pixels) + chunk(b"IEND", b"")


SMALL_PROJECT = {
    "global_width": 800, "global_height": 480, "start_page": "Main",
    "websocket_ip": "127.0.0.1", "websocket_port": "8765",
    "pages": [
        {"id": "main", "name": "Main", "elements": [
            {"id": "lamp", "type": "button", "attributes": {"LinkID": "11", "Type Feedback": "LinkID"},
             "states": {"0": {"left": "10px", "top": "10px", "width": "100px", "height": "50px",
                              "background-color": "#37474f", "text": "Lamp", "image": "images/a.png"},
                        "1": {"background-color": "rgba(255, 160, 0, 0.5)"}},
             "action1": [{"property": "SHOW", "value": "Popup"}]},
            {"id": "level", "type": "slider", "attributes": {"Value": "40", "LinkID": "201"},
             "states": {"0": {"slider-type": "Horizontal", "slider-up-limit": "100", "slider-down-limit": "0"}}},
            {"id": "group", "type": "motion", "children": [
                {"id": "inner", "states": {"2": {"text": "legacy numbering"}, "3": {"text": "x"}}}]},
        ]},
        {"id": "popup", "name": "SubPage Popup", "elements": []},
    ],
}


def bundle(entries, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in entries:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return out.getvalue()


def bundle_seeds():
    doc = json.dumps(SMALL_PROJECT).encode()
    png = png_1x1()
    valid = bundle([("project.json", doc), ("images/a.png", png), ("fonts/", b"")])
    seeds = {
        "valid.vesk": valid,
        "stored.vesk": bundle([("project.json", doc), ("images/a.png", png)], zipfile.ZIP_STORED),
        "no-project.vesk": bundle([("images/a.png", png)]),
        "escaping.vesk": bundle([("project.json", doc), ("../evil.png", png), ("/abs.png", png)]),
        "folders-only.vesk": bundle([("images/", b""), ("fonts/", b"")]),
        "not-json.vesk": bundle([("project.json", b"{\"pages\": [")]),
        "array-document.vesk": bundle([("project.json", b"[1, 2, 3]")]),
        "truncated.vesk": valid[: len(valid) // 2],
        "plain.lumoproj": doc,
        "plain-legacy.lumoproj": json.dumps({"pages": [{"id": "p", "elements": [
            {"id": "e", "current_state": "2", "states": {"2": {"text": "a"}, "3": {"text": "b"}}}]}]}).encode(),
        "plain-deep.lumoproj": b"[" * 300 + b"]" * 300,
        "plain-empty-object.lumoproj": b"{}",
    }
    # A bad checksum shows only at the end of an entry.
    broken = bytearray(valid)
    at = broken.find(b"images/a.png") + len("images/a.png") + 4
    broken[at] ^= 0xFF
    seeds["bad-crc.vesk"] = bytes(broken)
    return seeds


def control_link_seeds():
    p = "vesk_api_v1"
    messages = [
        {"protocol": p, "action": "update", "link_id": "11", "value": "1"},
        {"protocol": p, "action": "update", "link_id": "201", "value": "75"},
        {"protocol": p, "updates": [{"LinkID": "21", "Value": "1"}, {"LinkID": "202", "Value": "10"},
                                    {"LinkID": "30001", "Value": "50"}]},
        {"protocol": p, "updates": [{"LinkID": "12", "text": "Hello", "background-color": "#ff0000"}]},
        {"protocol": p, "link_id": "30", "value": "1"},
        {"protocol": p, "link_id": "31", "value": "0"},
        {"protocol": p, "LinkID": "13", "State": "1"},
        {"protocol": p, "updates": "not a list"},
        {"protocol": "other", "link_id": "11", "value": "1"},
    ]
    seeds = {"msg%02d.json" % i: json.dumps(m).encode() for i, m in enumerate(messages)}
    seeds["deep.json"] = b'{"protocol":"vesk_api_v1","a":' + b"[" * 70 + b"]" * 70 + b"}"
    seeds["broken.json"] = b'{"protocol":"vesk_api_v1","link_id":"11","value":'
    return seeds


def notice_seeds():
    # The first byte chooses how the rest is cut into pieces (0: one piece).
    return {
        "open.txt": b"\x00new project downloaded: hall.vesk\n",
        "open-pieces.txt": b"\x07New Project Downloaded: \"C:\\Users\\ed\\hall.oxel\"\r\n",
        "no-line-feed.txt": b"\x03new porject downloaded hall.lumoproj",
        "check.txt": b"\x05check device\ncheck device",
        "two.txt": b"\x00check device\r\nproject downloaded ok hall.vesk now\n",
        "escape.txt": b"\x00new project downloaded: ../../etc/passwd\n",
        "bytes.txt": b"\x02\xff\xfe new project downloaded: h\xc3\xa4ll.vesk\n",
    }


def project_server_seeds():
    lst = {"type": "projects", "projects": [{"project": "hall.vesk", "md5": "0123456789abcdef0123456789abcdef"},
                                            {"project": "lobby.oxel"}]}
    text = json.dumps(lst).encode()
    return {
        "list.txt": b"\x00" + text + b"\n",
        "pieces.txt": b"\x09" + text + b"{0A}" + text,
        "back-to-back.txt": b"\x00" + text + text + b"\n",
        "strings.txt": b"\x04" + b'{"type":"projects","projects":[{"project":"a}\\"{.vesk"}]}',
        "utf8.txt": b"\x01" + '{"type":"projects","projects":[{"project":"зал.vesk"}]}\n'.encode(),
        "junk.txt": b"\x00hello {\"type\":\"update\"}\r\n[1,2]\n{",
    }


def ftp_seeds():
    login = b"USER root\r\nPASS secret\r\n"
    return {
        "session.txt": b"\x00" + login + b"SYST\r\nFEAT\r\nPWD\r\nCWD projects\r\nCDUP\r\nSIZE hall.vesk\r\n"
                       b"MDTM hall.vesk\r\nMLST /hall.vesk\r\nTYPE I\r\nQUIT\r\n",
        "folders.txt": b"\x05" + login + b"MKD new\r\nRNFR new\r\nRNTO renamed\r\nRMD renamed\r\nDELE projects/notes.txt\r\n",
        "transfers.txt": b"\x03" + login + b"PASV\r\nEPSV\r\nPORT 127,0,0,1,20,0\r\nEPRT |1||2000|\r\n"
                         b"LIST -la\r\nREST 10\r\nRETR hall.vesk\r\nSTOR up.vesk\r\nABOR\r\n",
        "wrong-login.txt": b"\x00USER root\r\nPASS nope\r\nPASS nope\r\nUSER x\r\nPASS y\r\nPWD\r\n",
        "telnet.txt": b"\x00" + login + b"\xff\xf4\xff\xf2ABOR\r\nNOOP\r\nSTAT\r\n",
        "escape.txt": b"\x02" + login + b"CWD ../../..\r\nSIZE /../../etc/passwd\r\nMKD a/../../b\r\n",
        "options.txt": b"\x00" + login + b"OPTS UTF8 ON\r\nMODE S\r\nSTRU F\r\nALLO 10\r\nHELP\r\nAUTH TLS\r\n",
        # Paths with a NUL or another control byte inside a component, for
        # every command that takes a path, with data connections to carry
        # listings and files.
        "nul-paths.txt": b"\x00" + login + b"".join(
            b"PASV\r\n" + command + b" ..\x00/..\x00/secret.txt\r\n" for command in FTP_PATH_COMMANDS),
        "nul-cwd-list.txt": b"\x00" + login + b"CWD ..\x00x\r\nPASV\r\nLIST\r\nPASV\r\nRETR secret.txt\r\n"
                            b"MKD made\r\nRNFR secret.txt\r\nRNTO root/moved.txt\r\n",
        "control-bytes.txt": b"\x00" + login + b"".join(
            b"PASV\r\nRETR .." + bytes([byte]) + b"/secret.txt\r\nMKD .." + bytes([byte]) + b"/m\r\n"
            for byte in range(0x20) if byte not in (0x0A,)),
    }


FTP_PATH_COMMANDS = [b"RETR", b"STOR", b"APPE", b"DELE", b"MKD", b"XMKD", b"RMD", b"XRMD", b"RNFR", b"RNTO",
                     b"CWD", b"XCWD", b"LIST", b"NLST", b"MLSD", b"MLST", b"SIZE", b"MDTM", b"STAT"]


def style_seeds():
    texts = [b"#FF0000", b"#80FF0000", b"rgba(255, 0, 0, 0.5)", b"rgb(1,2,3)", b"transparent",
             b"12px", b"-3.5px", b"1e308", b"bold", b"&#xE88A;", b"&#62;", b"\\uE88A", b"\\xf015", b"0xE88A",
             b"f013"]
    seeds = {"text%02d.txt" % i: t for i, t in enumerate(texts)}
    styles = [
        {"left": "10px", "top": "20px", "width": "100px", "height": "50px", "opacity": "0.5",
         "background-color": "#263238", "border-width": "2px", "border-color": "rgba(1,2,3,0.4)",
         "border-radius": "8px", "text": "Label", "text-color": "#ffffff", "font-family": "Tahoma",
         "font-size": "22px", "font-weight": "bold", "font-style": "italic", "text-decoration": "underline",
         "line-height": "1.5"},
        {"icon": "&#xf015;", "icon-font-family": "FontAwesome", "icon-font-size": "36px", "icon-color": "#ffffff"},
        {"image": "images/a.png", "image-size": "proportional", "icon": "icons/lamp.png"},
    ]
    for i, s in enumerate(styles):
        seeds["style%02d.json" % i] = json.dumps(s).encode()
    return seeds


def preferences_seeds():
    local = {"isLocal": True, "localPath": "/home/u/hall.vesk", "serverHost": None,
             "serverProjectName": None, "expectedMd5": None}
    server = {"isLocal": False, "localPath": None, "serverHost": "10.0.0.5",
              "serverProjectName": "hall.vesk", "expectedMd5": "0123456789abcdef0123456789abcdef"}
    return {
        "prefs-local.json": json.dumps({"last_project": "/home/u/hall.vesk",
                                        "device_project_selection_json": json.dumps(local)}).encode(),
        "prefs-server.json": json.dumps({"device_project_selection_json": json.dumps(server),
                                         "ftp_port": "2121"}).encode(),
        "selection-local.json": json.dumps(local).encode(),
        "selection-server.json": json.dumps(server).encode(),
        "prefs-odd.json": b'{"device_project_selection_json": 5, "uploads_dir": ["x"]}',
        "not-json.json": b"{\"last_project\": ",
    }


def main():
    targets = {
        "bundle_loader_fuzz": bundle_seeds(),
        "control_link_fuzz": control_link_seeds(),
        "notice_lines_fuzz": notice_seeds(),
        "project_server_stream_fuzz": project_server_seeds(),
        "ftp_commands_fuzz": ftp_seeds(),
        "style_readers_fuzz": style_seeds(),
        "preferences_fuzz": preferences_seeds(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(CORPUS, target)
        # Fault reproducers added by hand (named "regression-...") are kept.
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if not name.startswith("regression-"):
                    os.remove(os.path.join(folder, name))
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
