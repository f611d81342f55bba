"""Raw exchanges with the running server, written out byte for byte.

Usage: python3 same_bytes.py OUTPUT-FILE

Each case is one connection: its bytes are sent (the sending side is then
closed, so every case ends with the server's close) and everything the
server answers is kept. Date values and multipart boundaries, which differ
from run to run, are replaced by placeholders; everything else must be the
same on every host.
"""

import re
import socket
import sys
import time

PORT = 18123
H = "Host: a\r\n"
LM = "Tue, 14 Nov 2023 22:13:20 GMT"  # the files' modification time


def get(target, extra="", version="1.1"):
    return f"GET {target} HTTP/{version}\r\n{H}{extra}\r\n"


CASES = [
    ("small script", get("/scripts/app.js")),
    ("1 MiB file", get("/scripts/data.bin")),
    ("style sheet, page, text, sniffed", get("/scripts/style.css") + get("/scripts/page.html")
     + get("/scripts/notes.txt") + get("/scripts/page.dat")),
    ("Chinese file name", get("/scripts/%E4%B8%AD%E6%96%87.js")),
    ("names that are not UTF-8", get("/scripts/%FF") + get("/scripts/a%C0%AFb.js")),
    ("one range", get("/scripts/data.bin", "Range: bytes=100-199\r\n")),
    ("suffix range", get("/scripts/data.bin", "Range: bytes=-10\r\n")),
    ("two ranges", get("/scripts/app.js", "Range: bytes=0-4,10-14\r\n")),
    ("unsatisfiable range", get("/scripts/app.js", "Range: bytes=9999-\r\n")),
    ("not modified", get("/scripts/app.js", f"If-Modified-Since: {LM}\r\n")),
    ("modified since", get("/scripts/app.js", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n")),
    ("routes", get("/") + get("/scripts") + get("/scripts?x=1") + get("/scripts//app.js")
     + get("/scripts/../x") + get("/scripts/missing.js") + get("/scripts/")),
    ("methods", f"POST /scripts/app.js HTTP/1.1\r\n{H}Content-Length: 5\r\n\r\nhello"
     + f"HEAD /scripts/app.js HTTP/1.1\r\n{H}\r\n" + get("/scripts/app.js")),
    ("HTTP/1.0", get("/scripts/app.js", version="1.0")),
    ("HTTP/1.0 keep-alive", get("/scripts/app.js", "Connection: keep-alive\r\n", "1.0")
     + get("/scripts/style.css", "Connection: keep-alive\r\n", "1.0")),
    ("pipelined", "".join(get(t) for t in
                          ["/scripts/app.js", "/scripts/style.css", "/", "/scripts/notes.txt",
                           "/scripts/app.js"])),
    ("connection close", get("/scripts/app.js", "Connection: close\r\n") + get("/scripts/app.js")),
    ("malformed", "GET /scripts/app.js HTTP/1.1\r\nHost a\r\n\r\n"),
    ("no host", "GET /scripts/app.js HTTP/1.1\r\n\r\n"),
    ("HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
    ("unsupported transfer coding", f"POST /scripts/app.js HTTP/1.1\r\n{H}"
     "Transfer-Encoding: gzip\r\n\r\n"),
    ("chunked body", f"POST /scripts/app.js HTTP/1.1\r\n{H}Transfer-Encoding: chunked\r\n\r\n"
     "5\r\nhello\r\n0\r\n\r\n" + get("/scripts/app.js")),
    ("expect 100-continue", f"POST /scripts/app.js HTTP/1.1\r\n{H}Expect: 100-continue\r\n"
     "Content-Length: 3\r\n\r\nabc"),
    ("head too large", "GET /scripts/app.js HTTP/1.1\r\n" + H + "X: " + "a" * (1100 * 1024)
     + "\r\n\r\n"),
    ("request line only, then half-close", "GET /scripts/app.js HTTP/1.1\r\n" + H),
]


def exchange(data):
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
        try:
            s.sendall(data.encode("utf-8"))
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may close early (a head too large); its reply still counts
        got = b""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            got += piece
        return got


def normalise(raw):
    raw = re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: <date>\r\n", raw)
    return re.sub(rb"[0-9a-f]{60}", b"<boundary>", raw)


unanswered = []
with open(sys.argv[1], "wb") as out:
    for name, data in CASES:
        reply = exchange(data)
        if not reply.startswith(b"HTTP/1."):
            unanswered.append(name)
        out.write(b"== " + name.encode() + b"\n" + normalise(reply) + b"\n")
if unanswered:
    print("  no reply for: " + ", ".join(unanswered))
sys.exit(1 if unanswered else 0)
