"""urllib.request against the running server: a download and a Range request.

Usage: python3 python_clients.py WORKDIR
"""

import sys
import urllib.error
import urllib.request
from pathlib import Path

BASE = "http://127.0.0.1:18123"
data = (Path(sys.argv[1]) / "scripts" / "data.bin").read_bytes()
failed = 0
checks = 0


def check(name, ok, detail=""):
    global failed, checks
    checks += 1
    if ok:
        print(f"  ok: {name}")
    else:
        failed += 1
        print(f"  FAILED: {name} {detail}")


with urllib.request.urlopen(BASE + "/scripts/data.bin", timeout=10) as r:
    body = r.read()
    check("download status", r.status == 200, r.status)
    check("download equals the file", body == data, f"{len(body)} bytes")

req = urllib.request.Request(BASE + "/scripts/data.bin", headers={"Range": "bytes=1000-1999"})
with urllib.request.urlopen(req, timeout=10) as r:
    body = r.read()
    check("Range status", r.status == 206, r.status)
    check(
        "Range Content-Range",
        r.headers["Content-Range"] == f"bytes 1000-1999/{len(data)}",
        r.headers["Content-Range"],
    )
    check("Range bytes", body == data[1000:2000], f"{len(body)} bytes")

# urllib reports error statuses as exceptions that still carry the reply.
try:
    urllib.request.urlopen(BASE + "/scripts/missing.js", timeout=10)
    check("missing script raises HTTPError", False)
except urllib.error.HTTPError as e:
    text = e.read().decode("utf-8")
    check("missing script gives 404", e.code == 404 and text == "脚本未找到\n", (e.code, text))

print(f"  {checks} checks, {failed} failed")
sys.exit(1 if failed else 0)
