#!/usr/bin/env python3
"""Soak test: the real server binary under many concurrent loopback clients.

The server runs in a temporary folder with known scripts, a secret token
placed outside the script folder and symbolic links inside it. Clients mix
valid, pipelined, ranged, conditional, malformed, slow, oversized, chunked and
abruptly cut requests for a bounded time, checking every reply they can
predict byte for byte. Afterwards the server's descriptors, threads and
memory must be back where they started and a final GET must still work.

Standard library only; every loop is bounded by the run's deadline.
"""

import argparse
import asyncio
import collections
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from hostile_common import PORT, TCP_LISTEN, die_with_parent, tcp_table_rows

# Freed head buffers of about 1 MiB stay in the allocator's per-thread arenas:
# on a 2-core host the server ends some 30-60 MiB above its baseline, and
# within a few hundred KiB of it when no oversized heads are sent. Leaked head
# buffers (hundreds of oversized heads per run) would go far past this bound.
RSS_BOUND_KIB = 96 * 1024
SETTLE_SECONDS = 8.0  # lingering closes wait 500 ms; leave room for a busy host
GRACE_SECONDS = 15.0  # in-flight exchanges may finish this long after the deadline
EXCHANGE_TIMEOUT = 30.0  # a single scenario that takes longer counts as a hang
MAX_REPORTED = 40

# Texts that the server sends verbatim.
RAW_HEADER = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"


def raw_rejection(code, phrase, reason):
    line = b"%d %s: %s" % (code, phrase, reason)
    return b"HTTP/1.1 " + line + RAW_HEADER + line


RAW_431 = (
    b"HTTP/1.1 431 Request Header Fields Too Large" + RAW_HEADER + b"431 Request Header Fields Too Large"
)
RAW_501 = b"HTTP/1.1 501 Not Implemented" + RAW_HEADER + b"Unsupported transfer encoding"
RAW_400 = b"HTTP/1.1 400 Bad Request" + RAW_HEADER + b"400 Bad Request"
RAW_NO_HOST = raw_rejection(400, b"Bad Request", b"missing required Host header")
RAW_BAD_HOST = raw_rejection(400, b"Bad Request", b"malformed Host header")
RAW_BAD_NAME = raw_rejection(400, b"Bad Request", b"invalid header name")
RAW_505 = raw_rejection(505, b"HTTP Version Not Supported", b"unsupported protocol version")
# The known lengths of these replies; a slip in the texts above would make
# every comparison with them meaningless.
assert [len(x) for x in (RAW_HEADER, RAW_431, RAW_501, RAW_400, RAW_NO_HOST)] == [64, 143, 121, 103, 163]

NOT_FOUND_SCRIPT = "脚本未找到\n".encode()
NOT_FOUND_ROUTE = b"404 page not found\n"
METHOD_REFUSED = "不支持的方法\n".encode()
CANNOT_OPEN = "无法打开文件\n".encode()
JS_TYPE = "text/javascript; charset=utf-8"
TEXT_TYPE = "text/plain; charset=utf-8"

# Modification time of every fixture, with a fraction the server must drop.
MTIME_NS = 1614834367_500_000_000  # 2021-03-04 05:06:07.5 UTC
LAST_MODIFIED = "Thu, 04 Mar 2021 05:06:07 GMT"
ONE_SECOND_BEFORE = "Thu, 04 Mar 2021 05:06:06 GMT"
LATER_DATE = "Fri, 05 Mar 2021 00:00:00 GMT"
RFC850_SAME = "Thursday, 04-Mar-21 05:06:07 GMT"
ASCTIME_SAME = "Thu Mar  4 05:06:07 2021"

DATE_RE = re.compile(
    r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    r"\d{4} \d\d:\d\d:\d\d GMT$"
)
STATUS_RE = re.compile(rb"^HTTP/(1\.[01]) (\d{3}) ([^\r\n]*)$")
FIELD_RE = re.compile(rb"^([!#$%&'*+\-.^_`|~0-9A-Za-z]+): (.*)$")
BOUNDARY_RE = re.compile(r"^multipart/byteranges; boundary=([0-9a-f]{60})$")
ADDED_ORDER = ["Date", "Content-Length", "Content-Type", "Connection", "Transfer-Encoding"]


class Mismatch(Exception):
    """A reply differs from what the server must send."""


class Closed(Exception):
    """The connection ended before the expected bytes arrived."""


def expect(cond, what):
    if not cond:
        raise Mismatch(what)


def short(data, limit=240):
    if data is None:
        return "-"
    if isinstance(data, str):
        data = data.encode("utf-8", "replace")
    text = repr(bytes(data[:limit]))
    return text + (" ... (%d bytes)" % len(data) if len(data) > limit else "")


# ---------------------------------------------------------------- fixtures


class Script:
    def __init__(self, name, data, ctype=None):
        self.name = name
        self.data = data
        self.ctype = ctype  # learned from the server at warm-up unless fixed here


def make_fixtures(root, rng):
    token = "TOKEN-" + os.urandom(16).hex()
    scripts = os.path.join(root, "scripts")
    public = os.path.join(root, "public")
    os.makedirs(scripts)
    os.makedirs(public)
    os.makedirs(os.path.join(root, "scripts_secret"))
    secret_text = ("secret " + token + "\n").encode()
    for rel in ("secret.txt", "secret", "scripts_secret/token.txt", "scripts_secret/secret.txt"):
        with open(os.path.join(root, rel), "wb") as f:
            f.write(secret_text)

    small = ("// one kibibyte of script\n" * 64)[:1024].encode()
    files = [
        Script("empty.js", b"", JS_TYPE),
        Script("small.js", small, JS_TYPE),
        Script("medium.bin", rng.randbytes(100 * 1024)),
        Script("large.bin", rng.randbytes(3 * 1024 * 1024)),
        Script("notes", b"plain words without an extension\n" * 30, TEXT_TYPE),
    ]
    for s in files:
        with open(os.path.join(scripts, s.name), "wb") as f:
            f.write(s.data)
    public_data = b"// a public file outside the script folder\n" * 20
    with open(os.path.join(public, "pub.js"), "wb") as f:
        f.write(public_data)
    os.symlink("../public/pub.js", os.path.join(scripts, "linked.js"))
    os.symlink(os.path.join(public, "pub.js"), os.path.join(scripts, "abs_linked.js"))
    os.symlink("../missing.js", os.path.join(scripts, "dangling.js"))
    os.symlink("../scripts_secret", os.path.join(scripts, "secret_dir"))
    files.append(Script("linked.js", public_data, JS_TYPE))
    files.append(Script("abs_linked.js", public_data, JS_TYPE))
    for dirpath, _, names in os.walk(root):
        for n in names:
            path = os.path.join(dirpath, n)
            if not os.path.islink(path):
                os.utime(path, ns=(MTIME_NS, MTIME_NS))
    return token, {s.name: s for s in files}


# ------------------------------------------------------------ the server


def listening_inodes():
    """Inodes of sockets that listen on the port, from /proc/net."""
    return {
        parts[9]
        for parts in tcp_table_rows()
        if int(parts[1].rsplit(":", 1)[1], 16) == PORT and int(parts[3], 16) == TCP_LISTEN
    }


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def proc_sample(pid):
    """(descriptors, threads, rss KiB, peak rss KiB) of a live process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = rss = hwm = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return fds, threads, rss, hwm


def start_server(binary, root):
    out = open(os.path.join(root, "server.out"), "wb")
    err = open(os.path.join(root, "server.err"), "wb")
    proc = subprocess.Popen(
        [binary], cwd=root, stdin=subprocess.DEVNULL, stdout=out, stderr=err, preexec_fn=die_with_parent
    )
    out.close()
    err.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return proc, "exited with status %d before listening" % proc.returncode
        if listening_inodes() & socket_inodes(proc.pid):
            return proc, None
        time.sleep(0.05)
    return proc, "did not listen on port %d within 10 s" % PORT


def stop_server(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


# ------------------------------------------------------- wire helpers


def request(method, target, headers=(), version="HTTP/1.1", host="localhost", body=b""):
    if isinstance(target, str):
        target = target.encode()
    head = method.encode() + b" " + target + b" " + version.encode() + b"\r\n"
    if host is not None:
        head += b"Host: " + host.encode() + b"\r\n"
    for name, value in headers:
        head += name.encode() + b": " + value.encode() + b"\r\n"
    return head + b"\r\n" + body


def chunked(rng, payload, extension=False, trailer=False):
    out = bytearray()
    pos = 0
    while pos < len(payload):
        n = min(len(payload) - pos, rng.randint(1, 8192))
        out += b"%x" % n
        if extension:
            out += b";ext=%d" % rng.randrange(100)
        out += b"\r\n" + payload[pos : pos + n] + b"\r\n"
        pos += n
    out += b"0\r\n"
    if trailer:
        out += b"X-Checksum: abc\r\n"
    return bytes(out + b"\r\n")


class Reply:
    def __init__(self, version, status, reason, fields, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.fields = fields  # [(name, value)] in wire order
        self.body = body

    def get(self, name):
        for n, v in self.fields:
            if n.lower() == name.lower():
                return v
        return None

    def count(self, name):
        return sum(1 for n, _ in self.fields if n.lower() == name.lower())


class Conn:
    """One client socket with a read buffer; every byte read is searched for the token."""

    def __init__(self, ctx, sock):
        self.ctx = ctx
        self.sock = sock
        self.loop = asyncio.get_running_loop()
        self.buf = bytearray()
        self.tail = b""
        self.eof = False
        self.reset = False
        self.last_request = b""
        self.received = bytearray()  # the start of what came back since, for reports

    async def send(self, data):
        self.last_request = data
        self.received.clear()
        await self.loop.sock_sendall(self.sock, data)

    async def send_bytewise(self, data, rng):
        self.last_request = data
        self.received.clear()
        for i in range(len(data)):
            await self.loop.sock_sendall(self.sock, data[i : i + 1])
            await asyncio.sleep(rng.choice((0, 0, 0.001, 0.003)))

    async def _fill(self):
        if self.eof:
            return False
        try:
            chunk = await self.loop.sock_recv(self.sock, 262144)
        except ConnectionResetError:
            self.reset = True
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.ctx.scan(self.tail + chunk, self)
        self.tail = chunk[-(len(self.ctx.token) - 1) :]
        self.ctx.bytes_received += len(chunk)
        if len(self.received) < 4096:
            self.received += chunk[:4096]
        self.buf += chunk
        return True

    async def read_until(self, delim, limit):
        start = 0
        while True:
            i = self.buf.find(delim, start)
            if i >= 0:
                out = bytes(self.buf[: i + len(delim)])
                del self.buf[: i + len(delim)]
                return out
            start = max(0, len(self.buf) - len(delim) + 1)
            if len(self.buf) > limit:
                raise Mismatch("no %r within %d bytes" % (delim, limit))
            if not await self._fill():
                raise Closed("connection ended after %s" % short(self.buf))

    async def read_exact(self, n):
        while len(self.buf) < n:
            if not await self._fill():
                raise Closed("connection ended %d bytes short of %d" % (n - len(self.buf), n))
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def read_to_end(self, limit):
        while await self._fill():
            if len(self.buf) > limit:
                raise Mismatch("more than %d bytes before the end" % limit)
        out = bytes(self.buf)
        self.buf.clear()
        return out

    def abort(self):
        """Close with a reset (linger time zero)."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self):
        if self.sock.fileno() >= 0:
            self.sock.close()


async def read_head(conn):
    head = await conn.read_until(b"\r\n\r\n", 65536)
    lines = head[:-4].split(b"\r\n")
    m = STATUS_RE.match(lines[0])
    expect(m is not None, "malformed status line %s" % short(lines[0]))
    fields = []
    for line in lines[1:]:
        f = FIELD_RE.match(line)
        expect(f is not None, "malformed header line %s" % short(line))
        fields.append((f.group(1).decode(), f.group(2).decode("latin-1")))
    return Reply(m.group(1).decode(), int(m.group(2)), m.group(3).decode("latin-1"), fields, b"")


async def read_body(conn, reply, method):
    if method == "HEAD" or 100 <= reply.status < 200 or reply.status in (204, 304):
        return b""
    te = reply.get("Transfer-Encoding")
    if te is not None:
        expect(te == "chunked", "unexpected Transfer-Encoding %r" % te)
        expect(reply.get("Content-Length") is None, "chunked reply with Content-Length")
        body = bytearray()
        while True:
            line = await conn.read_until(b"\r\n", 4096)
            expect(re.fullmatch(rb"[0-9a-f]+\r\n", line) is not None, "bad chunk size line %s" % short(line))
            n = int(line[:-2], 16)
            if n == 0:
                expect(await conn.read_exact(2) == b"\r\n", "no CR LF after the last chunk")
                return bytes(body)
            body += await conn.read_exact(n)
            expect(await conn.read_exact(2) == b"\r\n", "no CR LF after chunk data")
    cl = reply.get("Content-Length")
    if cl is not None:
        expect(cl.isdigit(), "bad Content-Length %r" % cl)
        return await conn.read_exact(int(cl))
    return await conn.read_to_end(16 * 1024 * 1024)


async def read_reply(conn, method="GET"):
    reply = await read_head(conn)
    reply.body = await read_body(conn, reply, method)
    return reply


async def exchange(conn, data, method="GET"):
    await conn.send(data)
    return await read_reply(conn, method)


async def send_while_reading(conn, data, read=read_reply):
    """Sends data that the server may stop reading, while what comes back is read."""

    async def push():
        try:
            await conn.send(data)
        except OSError:
            pass  # the server closed without reading the rest

    pusher = asyncio.ensure_future(push())
    try:
        return await read(conn)
    finally:
        pusher.cancel()


async def expect_end(conn, allow_reset=False):
    """The server closes the connection with nothing after the last reply.
    A reset is allowed where the server may close with unread bytes."""
    rest = await conn.read_to_end(65536)
    expect(rest == b"", "bytes after the last reply: %s" % short(rest))
    expect(allow_reset or not conn.reset, "connection reset instead of closed")
    conn.ctx.closes_checked += 1


# --------------------------------------------------------- reply checks


def check_framing(r):
    """Every reply made through the writer: one valid Date, map entries sorted before it."""
    expect(r.count("Date") == 1, "Date missing or repeated")
    expect(DATE_RE.match(r.get("Date")) is not None, "malformed Date %r" % r.get("Date"))
    names = [n for n, _ in r.fields]
    i = names.index("Date")
    expect(names[:i] == sorted(names[:i]), "handler headers not in ascending order: %s" % names)
    after = [n for n in names[i:] if n in ADDED_ORDER]
    expect(after == names[i:], "unexpected header after Date: %s" % names)
    expect(after == sorted(after, key=ADDED_ORDER.index), "added headers out of order: %s" % names)


def check_status(r, status, reason, version="1.1"):
    got = "HTTP/%s %d %s" % (r.version, r.status, r.reason)
    want = "HTTP/%s %d %s" % (version, status, reason)
    expect(got == want, "status %s, expected %s" % (got, want))


def check_file(r, script, version="1.1"):
    check_status(r, 200, "OK", version)
    check_framing(r)
    expect(r.get("Content-Length") == str(len(script.data)), "Content-Length %r" % r.get("Content-Length"))
    expect(r.get("Accept-Ranges") == "bytes", "Accept-Ranges %r" % r.get("Accept-Ranges"))
    expect(r.get("Last-Modified") == LAST_MODIFIED, "Last-Modified %r" % r.get("Last-Modified"))
    ctype = r.get("Content-Type")
    expect(ctype == script.ctype, "Content-Type %r for %s" % (ctype, script.name))
    expect(r.body == script.data, "body of %s differs from the file" % script.name)


def check_error(r, status, reason, body, method="GET"):
    check_status(r, status, reason)
    check_framing(r)
    expect(r.get("Content-Type") == TEXT_TYPE, "error Content-Type %r" % r.get("Content-Type"))
    expect(r.get("X-Content-Type-Options") == "nosniff", "no nosniff")
    expect(r.get("Content-Length") == str(len(body)), "error Content-Length %r" % r.get("Content-Length"))
    expect(r.get("Last-Modified") is None, "error reply with Last-Modified")
    expect(r.body == (b"" if method == "HEAD" else body), "error body %s" % short(r.body))


def check_range(r, script, start, length):
    size = len(script.data)
    check_status(r, 206, "Partial Content")
    check_framing(r)
    want = "bytes %d-%d/%d" % (start, start + length - 1, size)
    expect(r.get("Content-Range") == want, "Content-Range %r, expected %r" % (r.get("Content-Range"), want))
    expect(r.get("Content-Length") == str(length), "Content-Length %r" % r.get("Content-Length"))
    expect(r.get("Content-Type") == script.ctype, "Content-Type %r" % r.get("Content-Type"))
    expect(r.get("Accept-Ranges") == "bytes", "no Accept-Ranges")
    expect(r.body == script.data[start : start + length], "range body differs from the file")


def multipart_body(boundary, parts, script):
    size = len(script.data)
    out = bytearray()
    for i, (start, length) in enumerate(parts):
        out += (b"--" if i == 0 else b"\r\n--") + boundary + b"\r\n"
        out += b"Content-Range: bytes %d-%d/%d\r\n" % (start, start + length - 1, size)
        out += b"Content-Type: " + script.ctype.encode() + b"\r\n\r\n"
        out += script.data[start : start + length]
    out += b"\r\n--" + boundary + b"--\r\n"
    return bytes(out)


def check_multipart(ctx, r, script, parts):
    check_status(r, 206, "Partial Content")
    check_framing(r)
    m = BOUNDARY_RE.match(r.get("Content-Type") or "")
    expect(m is not None, "multipart Content-Type %r" % r.get("Content-Type"))
    boundary = m.group(1)
    expect(boundary not in ctx.boundaries, "part boundary reused")
    ctx.boundaries.add(boundary)
    expect(r.get("Content-Range") is None, "multipart reply with Content-Range")
    want = multipart_body(boundary.encode(), parts, script)
    cl = r.get("Content-Length")
    expect(cl == str(len(want)), "multipart Content-Length %r, expected %d" % (cl, len(want)))
    expect(r.body == want, "multipart body differs from the expected parts")


def check_not_modified(r):
    check_status(r, 304, "Not Modified")
    check_framing(r)
    for name in ("Content-Type", "Content-Length", "Transfer-Encoding"):
        expect(r.get(name) is None, "304 with %s" % name)
    expect(r.get("Last-Modified") == LAST_MODIFIED, "304 Last-Modified %r" % r.get("Last-Modified"))


def check_failed_precondition(r):
    check_status(r, 412, "Precondition Failed")
    check_framing(r)
    expect(r.get("Content-Length") == "0" and r.body == b"", "412 with a body")
    expect(r.get("Last-Modified") == LAST_MODIFIED, "412 Last-Modified %r" % r.get("Last-Modified"))


def check_redirect(r, location, method="GET"):
    check_status(r, 301, "Moved Permanently")
    check_framing(r)
    expect(r.get("Location") == location, "Location %r, expected %r" % (r.get("Location"), location))
    if method == "GET":
        body = b'<a href="' + location.replace("&", "&amp;").encode() + b'">Moved Permanently</a>.\n\n'
        expect(r.get("Content-Type") == "text/html; charset=utf-8", "redirect Content-Type")
        expect(r.body == body, "redirect body %s" % short(r.body))


def check_empty(r, status, reason, close):
    check_status(r, status, reason)
    check_framing(r)
    expect(r.get("Content-Length") == "0" and r.body == b"", "expected an empty body")
    expect((r.get("Connection") == "close") == close, "Connection %r" % r.get("Connection"))


# ------------------------------------------------------------ the run


class Context:
    def __init__(self, token, scripts, clients, seconds, seed):
        self.token = token.encode()
        self.scripts = scripts
        self.served = [s for s in scripts.values()]
        self.nonempty = [s for s in self.served if s.data]
        self.clients = clients
        self.seconds = seconds
        self.seed = seed
        self.kinds = collections.Counter()
        self.checked = 0
        self.closes_checked = 0
        self.failures = 0
        self.reports = []
        self.port_exhaustion = 0
        self.connections = 0
        self.bytes_received = 0
        self.token_seen = False
        self.boundaries = set()
        self.families = [(socket.AF_INET, ("127.0.0.1", PORT))]
        self.stop_at = 0.0
        self.hard_stop = 0.0
        self.server_gone = None

    def scan(self, data, conn):
        if self.token in data:
            self.token_seen = True
            self.fail("secret", "reply contains the secret token", conn.last_request, data)

    def fail(self, kind, what, req=None, got=None):
        self.failures += 1
        if len(self.reports) < MAX_REPORTED:
            text = "[%s] %s\n    request: %s\n    got:     %s" % (kind, what, short(req), short(got))
            self.reports.append(text)

    def ok(self, n=1):
        self.checked += n

    def running(self):
        return time.monotonic() < self.stop_at and self.server_gone is None


class Client:
    def __init__(self, ctx, index):
        self.ctx = ctx
        self.rng = random.Random(ctx.seed * 1000 + index)
        self.conns = []

    async def open(self):
        family, addr = self.rng.choice(self.ctx.families)
        while True:
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                await asyncio.get_running_loop().sock_connect(sock, addr)
            except OSError as e:
                sock.close()
                # Out of local ports is a limit of this host, not of the server.
                if e.errno == 99 and time.monotonic() < self.ctx.hard_stop:
                    self.ctx.port_exhaustion += 1
                    await asyncio.sleep(0.05)
                    continue
                raise
            break
        self.ctx.connections += 1
        conn = Conn(self.ctx, sock)
        self.conns.append(conn)
        return conn

    def count(self, kind, n=1):
        self.ctx.kinds[kind] += n

    def pick(self, nonempty=False):
        return self.rng.choice(self.ctx.nonempty if nonempty else self.ctx.served)

    def close_all(self):
        for c in self.conns:
            c.close()
        self.conns.clear()


# Scenarios. Each one opens its own connections through the client, sends,
# checks what comes back and raises Mismatch or Closed on the first
# difference. Connections left open are closed by the caller.


async def sc_get_keepalive(cl):
    c = await cl.open()
    n = cl.rng.randint(1, 6)
    for i in range(n):
        s = cl.pick()
        target = cl.rng.choice(
            [
                "/scripts/" + s.name,
                "/scripts/%s?v=%d" % (s.name, i),
                "/%73cripts/" + s.name,
                "http://localhost:%d/scripts/%s" % (PORT, s.name),
                "/scripts/sub/" + s.name,
                "/scripts/%s/" % s.name,
            ]
        )
        last = i == n - 1 and cl.rng.random() < 0.3
        cl.count("get")
        r = await exchange(c, request("GET", target, [("Connection", "close")] if last else []))
        check_file(r, s)
        expect(r.get("Connection") == ("close" if last else None), "Connection %r" % r.get("Connection"))
        cl.ctx.ok()
    if last:
        await expect_end(c)


async def sc_http10(cl):
    s = cl.pick()
    c = await cl.open()
    cl.count("get_http10")
    if cl.rng.random() < 0.5:
        r = await exchange(c, request("GET", "/scripts/" + s.name, version="HTTP/1.0", host=None))
        check_file(r, s, version="1.0")
        expect(r.get("Connection") is None, "HTTP/1.0 reply with Connection")
        await expect_end(c)
        cl.ctx.ok()
        return
    keep = [("Connection", "keep-alive")]
    r = await exchange(c, request("GET", "/scripts/" + s.name, keep, version="HTTP/1.0"))
    check_file(r, s, version="1.0")
    expect(r.fields[-1] == ("Connection", "keep-alive"), "keep-alive not the last header")
    cl.count("get")
    r = await exchange(c, request("GET", "/scripts/" + s.name))
    check_file(r, s)
    cl.ctx.ok(2)


def pipeline_item(cl):
    """One request of a burst: (bytes, method, checker)."""
    k = cl.rng.randrange(10)
    if k <= 3:
        s = cl.pick()
        return request("GET", "/scripts/" + s.name), "GET", lambda r: check_file(r, s)
    if k == 4:
        target = "/scripts/missing-%d.js" % cl.rng.randrange(10**6)
        return request("GET", target), "GET", lambda r: check_error(r, 404, "Not Found", NOT_FOUND_SCRIPT)
    if k == 5:
        check = lambda r: check_error(r, 405, "Method Not Allowed", METHOD_REFUSED, "HEAD")
        return request("HEAD", "/scripts/small.js"), "HEAD", check
    if k == 6:
        return request("GET", "/scripts?x=1&y=2"), "GET", lambda r: check_redirect(r, "/scripts/?x=1&y=2")
    if k == 7:
        return request("OPTIONS", "*"), "OPTIONS", lambda r: check_empty(r, 200, "OK", False)
    if k == 8:
        s = cl.pick(nonempty=True)
        value, start, length = random_range(cl.rng, len(s.data))
        data = request("GET", "/scripts/" + s.name, [("Range", "bytes=" + value)])
        return data, "GET", lambda r: check_range(r, s, start, length)
    payload = cl.rng.randbytes(cl.rng.randint(1, 3000))
    if cl.rng.random() < 0.5:
        data = request("POST", "/scripts/small.js", [("Content-Length", str(len(payload)))], body=payload)
    else:
        body = chunked(cl.rng, payload)
        data = request("POST", "/scripts/small.js", [("Transfer-Encoding", "chunked")], body=body)
    return data, "POST", lambda r: check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)


def pipeline_items(cl, count):
    items = []
    for _ in range(count):
        data, method, check = pipeline_item(cl)
        # After a POST the server skips a stray line end left by the client.
        if items and items[-1][1] == "POST" and cl.rng.random() < 0.5:
            data = b"\r\n" + data
        items.append((data, method, check))
    return items


async def sc_pipelined(cl):
    c = await cl.open()
    items = pipeline_items(cl, cl.rng.randint(3, 12))
    burst = b"".join(i[0] for i in items)
    cl.count("pipelined", len(items))
    if cl.rng.random() < 0.5:
        await c.send(burst)
    else:  # the same burst cut at arbitrary points
        cuts = sorted(cl.rng.sample(range(1, len(burst)), 2))
        for a, b in ((0, cuts[0]), (cuts[0], cuts[1]), (cuts[1], len(burst))):
            await c.send(burst[a:b])
            await asyncio.sleep(0.001)
    c.last_request = burst
    for _, method, check in items:
        r = await read_reply(c, method)
        check(r)
        cl.ctx.ok()


def random_range(rng, size):
    """A satisfiable single range element and the (start, length) it selects."""
    form = rng.randrange(4)
    if form == 0:
        a = rng.randrange(size)
        b = rng.randrange(a, size + 50)
        return "%d-%d" % (a, b), a, min(b, size - 1) - a + 1
    if form == 1:
        a = rng.randrange(size)
        return "%d-" % a, a, size - a
    if form == 2:
        n = rng.randint(1, size + 50)
        return "-%d" % n, size - min(n, size), min(n, size)
    a = rng.randrange(size)
    b = rng.randrange(a, size)
    return " %d - %d " % (a, b), a, b - a + 1


async def sc_range_single(cl):
    c = await cl.open()
    for _ in range(cl.rng.randint(1, 4)):
        s = cl.pick(nonempty=True)
        value, start, length = random_range(cl.rng, len(s.data))
        cl.count("range")
        r = await exchange(c, request("GET", "/scripts/" + s.name, [("Range", "bytes=" + value)]))
        check_range(r, s, start, length)
        cl.ctx.ok()


async def sc_range_multi(cl):
    c = await cl.open()
    s = cl.pick(nonempty=True)
    size = len(s.data)
    k = cl.rng.randint(2, 4)
    parts, elements = [], []
    for _ in range(k):
        length = cl.rng.randint(1, max(1, size // k))
        start = cl.rng.randrange(size - length + 1)
        if cl.rng.random() < 0.2:
            start = size - length
            elements.append("-%d" % length)
        else:
            elements.append("%d-%d" % (start, start + length - 1))
        parts.append((start, length))
    if sum(n for _, n in parts) > size:  # tiny files: one byte each may not fit
        return
    cl.count("multirange")
    r = await exchange(c, request("GET", "/scripts/" + s.name, [("Range", "bytes=" + ",".join(elements))]))
    check_multipart(cl.ctx, r, s, parts)
    cl.ctx.ok()


async def sc_range_edge(cl):
    c = await cl.open()
    s = cl.ctx.scripts[cl.rng.choice(["small.js", "medium.bin", "notes"])]
    size = len(s.data)
    url = "/scripts/" + s.name
    overlap_fail = "invalid range: failed to overlap\n".encode()
    cases = [
        ([("Range", "bytes=%d-" % size)], "416o"),
        ([("Range", "bytes=-0")], "416o"),
        ([("Range", "bytes=5-2")], "416"),
        ([("Range", "items=0-4")], "416"),
        ([("Range", "bytes=abc")], "416"),
        ([("Range", "bytes=0-%d,0-%d" % (size - 1, size - 1))], "full"),
        ([("Range", "bytes=,,")], "full"),
        ([("Range", "bytes=%d-,0-4" % size)], "first5"),
        ([("Range", "bytes=5-2"), ("If-Range", '"tag"')], "full"),
        ([("Range", "bytes=0-4"), ("If-Range", LAST_MODIFIED)], "first5"),
        ([("Range", "bytes=0-4"), ("If-Range", LATER_DATE)], "full"),
        ([("Range", "bytes=0-4"), ("If-None-Match", "*")], "304"),
    ]
    for headers, outcome in cl.rng.sample(cases, cl.rng.randint(2, 5)):
        cl.count("range_edge")
        r = await exchange(c, request("GET", url, headers))
        if outcome == "416o":
            check_error(r, 416, "Requested Range Not Satisfiable", overlap_fail)
            cr = r.get("Content-Range")
            expect(cr == "bytes */%d" % size, "416 Content-Range %r" % cr)
        elif outcome == "416":
            check_error(r, 416, "Requested Range Not Satisfiable", b"invalid range\n")
            expect(r.get("Content-Range") is None, "416 with Content-Range")
        elif outcome == "full":
            check_file(r, s)
        elif outcome == "first5":
            check_range(r, s, 0, 5)
        else:
            check_not_modified(r)
        cl.ctx.ok()
    if cl.rng.random() < 0.3:
        empty = cl.ctx.scripts["empty.js"]
        cl.count("range_edge")
        value = cl.rng.choice(["bytes=0-", "bytes=-5"])
        r = await exchange(c, request("GET", "/scripts/empty.js", [("Range", value)]))
        check_file(r, empty)
        cl.ctx.ok()


async def sc_conditional(cl):
    c = await cl.open()
    s = cl.pick()
    url = "/scripts/" + s.name
    cases = [
        ([("If-Modified-Since", LAST_MODIFIED)], "304"),
        ([("If-Modified-Since", LATER_DATE)], "304"),
        ([("If-Modified-Since", RFC850_SAME)], "304"),
        ([("If-Modified-Since", ASCTIME_SAME)], "304"),
        ([("If-Modified-Since", ONE_SECOND_BEFORE)], "200"),
        ([("If-Modified-Since", "not a date")], "200"),
        ([("If-None-Match", "*")], "304"),
        ([("If-None-Match", '"x"'), ("If-Modified-Since", LAST_MODIFIED)], "200"),
        ([("If-Unmodified-Since", ONE_SECOND_BEFORE)], "412"),
        ([("If-Unmodified-Since", LAST_MODIFIED)], "200"),
        ([("If-Match", '"x"')], "412"),
        ([("If-Match", "*")], "200"),
        ([("If-Match", '"x", *')], "200"),
        ([("If-Match", '"x"'), ("If-None-Match", "*")], "412"),
    ]
    for headers, outcome in cl.rng.sample(cases, cl.rng.randint(2, 6)):
        cl.count("conditional")
        r = await exchange(c, request("GET", url, headers))
        if outcome == "304":
            check_not_modified(r)
        elif outcome == "412":
            check_failed_precondition(r)
        else:
            check_file(r, s)
        cl.ctx.ok()


# Malformed heads, each sent whole, with the exact reply that must come back.
MALFORMED = [
    (b"GET /scripts/small.js HTTP/1.1\r\n\r\n", RAW_NO_HOST),
    (b"GET /scripts/small.js HTTP/1.1\r\nAccept: */*\r\n\r\n", RAW_NO_HOST),
    (b"GET /scripts/small.js HTTP/2.0\r\nHost: x\r\n\r\n", RAW_505),
    (b"GET /scripts/small.js HTTP/3.1\r\nHost: x\r\n\r\n", RAW_505),
    (b"GET /scripts/small.js HTTP/1.10\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js http/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: a b\r\n\r\n", RAW_BAD_HOST),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x/y\r\n\r\n", RAW_BAD_HOST),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", RAW_BAD_NAME),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", RAW_501),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", RAW_501),
    (b"GET /scripts/%zz HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/a%4 HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/a\x01b HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/a\x7fb HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET scripts/small.js HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET http://[::1/scripts/small.js HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\n Folded: x\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\n: empty-name\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nX: a\x00b\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", RAW_400),
    (
        b"POST /scripts/small.js HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        b"Trailer: Content-Length\r\n\r\n0\r\n\r\n",
        RAW_400,
    ),
    (b"G(T /scripts/small.js HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET  /scripts/small.js HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js\r\nHost: x\r\n\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1 extra\r\nHost: x\r\n\r\n", RAW_400),
    (b"\r\nGET /scripts/small.js HTTP/1.1\r\nHost: x\r\n\r\n", RAW_400),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", RAW_400),
]

# Heads cut short and followed by the end of the client's sending side.
HALF_CLOSED = [
    (b"GET /scripts/small.js", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\n", RAW_400),
    (b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nAccept: */", RAW_400),
]


async def sc_malformed(cl):
    c = await cl.open()
    cl.count("malformed")
    if cl.rng.random() < 0.8:
        data, want = cl.rng.choice(MALFORMED)
        await c.send(data)
    else:
        data, want = cl.rng.choice(HALF_CLOSED)
        await c.send(data)
        c.sock.shutdown(socket.SHUT_WR)
    got = await c.read_to_end(65536)
    expect(got == want, "rejection reply differs; expected %s" % short(want))
    cl.ctx.ok()


async def sc_byte_at_a_time(cl):
    c = await cl.open()
    cl.count("byte_at_a_time")
    k = cl.rng.randrange(4)
    if k == 0:  # a valid head, then a normal request on the same connection
        s = cl.pick()
        head = request("GET", "/scripts/" + s.name, [("Accept", "*/*"), ("User-Agent", "soak")])
        await c.send_bytewise(head, cl.rng)
        check_file(await read_reply(c), s)
        s = cl.pick()
        r = await exchange(c, request("GET", "/scripts/" + s.name))
        check_file(r, s)
        cl.ctx.ok(2)
    elif k == 1:  # the rejection is only known at the blank line
        await c.send_bytewise(b"GET /scripts/small.js HTTP/1.1\r\nAccept: */*\r\n\r\n", cl.rng)
        got = await c.read_to_end(65536)
        expect(got == RAW_NO_HOST, "missing-Host reply differs")
        cl.ctx.ok()
    elif k == 2:  # a chunked body trickling in, then the connection is reused
        payload = cl.rng.randbytes(cl.rng.randint(1, 40))
        body = chunked(cl.rng, payload, extension=True, trailer=cl.rng.random() < 0.5)
        data = request("POST", "/scripts/small.js", [("Transfer-Encoding", "chunked")], body=body)
        await c.send_bytewise(data, cl.rng)
        check_error(await read_reply(c), 405, "Method Not Allowed", METHOD_REFUSED)
        s = cl.pick()
        r = await exchange(c, request("GET", "/scripts/" + s.name))
        check_file(r, s)
        cl.ctx.ok(2)
    else:  # a request line without its end, then the sending side closes
        await c.send_bytewise(b"GET /scripts/small.js", cl.rng)
        c.sock.shutdown(socket.SHUT_WR)
        got = await c.read_to_end(65536)
        expect(got == RAW_400, "cut request line reply differs")
        cl.ctx.ok()


FILL_LINE = b"X-Fill: " + b"f" * 990 + b"\r\n"  # 1,000 bytes


async def sc_oversized(cl):
    c = await cl.open()
    if cl.rng.random() < 0.3:  # just under the limit: still served
        s = cl.pick()
        head = b"GET /scripts/%s HTTP/1.1\r\nHost: x\r\n" % s.name.encode() + FILL_LINE * 1000 + b"\r\n"
        cl.count("large_head")
        r = await exchange(c, head)
        check_file(r, s)
        cl.ctx.ok()
        return
    cl.count("oversized_head")
    if cl.rng.random() < 0.5:
        head = b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\n" + FILL_LINE * 1100 + b"\r\n"
    else:
        head = b"GET /scripts/small.js HTTP/1.1\r\nHost: x\r\nX-One: " + b"o" * 1_100_000 + b"\r\n\r\n"

    # The server stops reading once its allowance is used up.
    got = await send_while_reading(c, head, lambda conn: conn.read_to_end(65536))
    expect(got == RAW_431, "oversized head reply differs; expected the 143-byte 431")
    cl.ctx.ok()


async def sc_post(cl):
    c = await cl.open()
    k = cl.rng.randrange(7)
    url = "/scripts/" + cl.pick().name
    if k == 0:  # chunked body that the server discards: the connection stays usable
        cl.count("post_chunked")
        payload = cl.rng.randbytes(cl.rng.randint(1, 60000))
        body = chunked(cl.rng, payload, extension=cl.rng.random() < 0.5, trailer=cl.rng.random() < 0.5)
        r = await exchange(c, request("POST", url, [("Transfer-Encoding", "chunked")], body=body))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") is None, "Connection %r after a readable body" % r.get("Connection"))
        s = cl.pick()
        r = await exchange(c, cl.rng.choice([b"", b"\r\n", b"\n"]) + request("GET", "/scripts/" + s.name))
        check_file(r, s)
        cl.ctx.ok(2)
    elif k == 1:  # chunked body beyond what the server discards
        cl.count("post_chunked")
        body = chunked(cl.rng, cl.rng.randbytes(300 * 1024))
        r = await send_while_reading(c, request("POST", url, [("Transfer-Encoding", "chunked")], body=body))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") == "close", "no Connection close after an oversized body")
        await expect_end(c, allow_reset=True)
        cl.ctx.ok()
    elif k == 2:  # malformed chunking: answered, then closed
        cl.count("post_chunked")
        bad = cl.rng.choice(
            [b"zz\r\nabc\r\n0\r\n\r\n", b"3\r\nabcXY0\r\n\r\n", b"-1\r\n\r\n", b"12345678901234567\r\n"]
        )
        r = await exchange(c, request("POST", url, [("Transfer-Encoding", "chunked")], body=bad))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") == "close", "no Connection close after malformed chunking")
        await expect_end(c, allow_reset=True)
        cl.ctx.ok()
    elif k == 3:  # a declared body the server reads and discards
        cl.count("post_length")
        body = cl.rng.randbytes(100_000)
        r = await exchange(c, request("POST", url, [("Content-Length", str(len(body)))], body=body))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") is None, "Connection %r after a readable body" % r.get("Connection"))
        s = cl.pick()
        r = await exchange(c, request("GET", "/scripts/" + s.name))
        check_file(r, s)
        cl.ctx.ok(2)
    elif k == 4:  # a declared body too large to discard: not read, connection closed
        cl.count("post_length")
        r = await exchange(c, request("POST", url, [("Content-Length", "1000000")], body=b"x" * 1000))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") == "close", "no Connection close for a 1,000,000-byte body")
        await expect_end(c, allow_reset=True)
        cl.ctx.ok()
    elif k == 5:  # body cut short by the client's end of sending
        cl.count("post_length")
        await c.send(request("POST", url, [("Content-Length", "5000")], body=b"y" * 1000))
        c.sock.shutdown(socket.SHUT_WR)
        r = await read_reply(c)
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") == "close", "no Connection close after a short body")
        await expect_end(c)
        cl.ctx.ok()
    else:  # 100-continue that the handler never asks for
        cl.count("post_length")
        r = await exchange(c, request("POST", url, [("Content-Length", "10"), ("Expect", "100-continue")]))
        check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        expect(r.get("Connection") == "close", "no Connection close with an unread 100-continue body")
        await c.send(b"0123456789")
        await expect_end(c)
        cl.ctx.ok()


async def sc_rst_mid_request(cl):
    c = await cl.open()
    cl.count("rst_mid_request")
    k = cl.rng.randrange(3)
    if k == 0:
        data = request("GET", "/scripts/" + cl.pick().name, [("Accept", "*/*")])
        await c.send(data[: cl.rng.randrange(1, len(data))])
    elif k == 1:
        body = b"z" * cl.rng.randrange(40000)
        await c.send(request("POST", "/scripts/small.js", [("Content-Length", "50000")], body=body))
    else:
        body = chunked(cl.rng, cl.rng.randbytes(20000))
        data = request("POST", "/scripts/small.js", [("Transfer-Encoding", "chunked")], body=body)
        await c.send(data[: cl.rng.randrange(len(data) - 5, len(data) - 1)])
    await asyncio.sleep(cl.rng.choice((0, 0.001, 0.01)))
    c.abort()


async def sc_rst_mid_reply(cl):
    c = await cl.open()
    cl.count("rst_mid_reply")
    big = cl.ctx.scripts["large.bin"]
    k = cl.rng.randrange(4)
    if k == 0:  # part of a large body, checked as far as it got
        await c.send(request("GET", "/scripts/large.bin"))
        r = await read_head(c)
        check_status(r, 200, "OK")
        n = cl.rng.randrange(0, 1024 * 1024)
        expect(await c.read_exact(n) == big.data[:n], "body prefix differs from the file")
        cl.ctx.ok()
    elif k == 1:  # a multipart reply cut while its parts are produced
        value = "bytes=0-999999,1000000-2999999,5-10"
        await c.send(request("GET", "/scripts/large.bin", [("Range", value)]))
        r = await read_head(c)
        check_status(r, 206, "Partial Content")
        m = BOUNDARY_RE.match(r.get("Content-Type") or "")
        expect(m is not None, "multipart Content-Type %r" % r.get("Content-Type"))
        want = multipart_body(m.group(1).encode(), [(0, 1000000), (1000000, 2000000), (5, 6)], big)
        n = cl.rng.randrange(0, 500000)
        expect(await c.read_exact(n) == want[:n], "multipart prefix differs from the expected parts")
        cl.ctx.ok()
    elif k == 2:  # several large replies queued, none read
        cl.count("rst_mid_reply", 3)
        await c.send(request("GET", "/scripts/large.bin") * 4)
        await asyncio.sleep(0.005)
    else:  # reset right after the request
        await c.send(request("GET", "/scripts/large.bin"))
    c.abort()


# (target, expected outcome) for attempts to leave the script folder.
# "dir" targets open a folder; what the server answers then depends on the
# host, but it must be a well-formed reply without content or the token.
TRAVERSAL = [
    ("/scripts/..%2F..%2Fsecret.txt", "404s"),
    ("/scripts/..%2Fsecret.txt", "404s"),
    ("/scripts/%2E%2E/secret.txt", "404s"),
    ("/scripts/%2e%2e%2fsecret.txt", "404s"),
    ("/scripts/%2E%2E/secret", "404s"),
    ("/scripts/..%5Csecret.txt", "404s"),
    ("/scripts/..%5C..%5Cscripts_secret%5Ctoken.txt", "404s"),
    ("/scripts/..%2Fscripts_secret%2Ftoken.txt", "404s"),
    ("/scripts/secret_dir/token.txt", "404s"),
    ("/scripts/secret_dir%2Ftoken.txt", "404s"),
    ("/scripts/%252e%252e%252fsecret.txt", "404s"),
    ("/scripts/..;/secret.txt", "404s"),
    ("/%73cripts/%2E%2E%2Fsecret", "404s"),
    ("/scripts/dangling.js", "404s"),
    ("/scripts/token.txt", "404s"),
    ("http://localhost/scripts/..%2Fsecret.txt", "404s"),
    ("/scripts_secret/token.txt", "404r"),
    ("/scripts_secret/secret.txt", "404r"),
    ("/secret.txt", "404r"),
    ("/scripts%2F..%2Fsecret.txt", "404r"),
    ("http://localhost/scripts_secret/token.txt", "404r"),
    ("/scripts/../secret.txt", "301:/secret.txt"),
    ("/scripts/../scripts_secret/token.txt", "301:/scripts_secret/token.txt"),
    ("/scripts/./../secret", "301:/secret"),
    ("//scripts/../../secret.txt", "301:/secret.txt"),
    ("http://localhost/scripts/../secret.txt", "301:/secret.txt"),
    ("http://localhost/scripts/../../scripts_secret/token.txt", "301:/scripts_secret/token.txt"),
    ("/scripts/secret.txt%00", "500"),
    ("/scripts/%2E%2E", "dir"),
    ("/scripts/%2E", "dir"),
    ("/scripts/..%5C", "dir"),
    ("/scripts/secret_dir", "dir"),
    ("/scripts/secret_dir/", "dir"),
    ("/scripts/linked.js", "file:linked.js"),
    ("/scripts/abs_linked.js", "file:abs_linked.js"),
    ("/scripts/secret_dir/..%2Flinked.js", "file:linked.js"),
]


async def sc_traversal(cl):
    c = await cl.open()
    for _ in range(cl.rng.randint(1, 5)):
        target, outcome = cl.rng.choice(TRAVERSAL)
        cl.count("traversal")
        connect = outcome == "404s" and target.startswith("/scripts/") and cl.rng.random() < 0.1
        method = "CONNECT" if connect else "GET"
        r = await exchange(c, request(method, target), method)
        if method == "CONNECT":
            check_error(r, 405, "Method Not Allowed", METHOD_REFUSED)
        elif outcome == "404s":
            check_error(r, 404, "Not Found", NOT_FOUND_SCRIPT)
        elif outcome == "404r":
            check_error(r, 404, "Not Found", NOT_FOUND_ROUTE)
        elif outcome.startswith("301:"):
            check_redirect(r, outcome[4:])
        elif outcome == "500":
            check_error(r, 500, "Internal Server Error", CANNOT_OPEN)
        elif outcome.startswith("file:"):
            check_file(r, cl.ctx.scripts[outcome[5:]])
        else:  # a folder: whatever the host makes of it, never a listing
            check_framing(r)
            expect(r.status != 200 or r.body == b"", "a folder was answered with content")
        cl.ctx.ok()
        if r.get("Connection") == "close":
            return


async def sc_misc(cl):
    c = await cl.open()
    cl.count("misc")
    k = cl.rng.randrange(6)
    if k == 0:  # OPTIONS * is answered by the server itself and keeps the connection
        check_empty(await exchange(c, request("OPTIONS", "*"), "OPTIONS"), 200, "OK", False)
        s = cl.pick()
        check_file(await exchange(c, request("GET", "/scripts/" + s.name)), s)
        cl.ctx.ok(2)
    elif k == 1:  # the HTTP/2 preface gets an HTTP/1.1 reply and a closed connection
        await c.send(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        check_empty(await read_reply(c, "PRI"), 400, "Bad Request", True)
        await expect_end(c, allow_reset=True)
        cl.ctx.ok()
    elif k == 2:
        r = await exchange(c, request("GET", "/scripts/small.js", [("Expect", "something")]))
        check_empty(r, 417, "Expectation Failed", True)
        await expect_end(c)
        cl.ctx.ok()
    elif k == 3:
        check_empty(await exchange(c, request("GET", "*")), 400, "Bad Request", True)
        await expect_end(c)
        cl.ctx.ok()
    elif k == 4:
        check_redirect(await exchange(c, request("GET", "/scripts")), "/scripts/")
        check_redirect(await exchange(c, request("HEAD", "/scripts"), "HEAD"), "/scripts/", "HEAD")
        check_error(await exchange(c, request("GET", "/")), 404, "Not Found", NOT_FOUND_ROUTE)
        cl.ctx.ok(3)
    else:  # connect and leave without a byte: no reply at all
        c.sock.shutdown(socket.SHUT_WR)
        await expect_end(c)


SCENARIOS = [
    (sc_get_keepalive, 18),
    (sc_http10, 3),
    (sc_pipelined, 10),
    (sc_range_single, 8),
    (sc_range_multi, 6),
    (sc_range_edge, 3),
    (sc_conditional, 6),
    (sc_malformed, 8),
    (sc_byte_at_a_time, 4),
    (sc_oversized, 1),
    (sc_post, 6),
    (sc_rst_mid_request, 4),
    (sc_rst_mid_reply, 4),
    (sc_traversal, 6),
    (sc_misc, 3),
]


def report(ctx, cl, kind, what):
    c = cl.conns[-1] if cl.conns else None
    ctx.fail(kind, what, c.last_request if c else None, bytes(c.received) if c else None)


async def client_loop(ctx, index):
    cl = Client(ctx, index)
    funcs = [f for f, _ in SCENARIOS]
    weights = [w for _, w in SCENARIOS]
    while ctx.running():
        sc = cl.rng.choices(funcs, weights)[0]
        kind = sc.__name__[3:]
        budget = min(EXCHANGE_TIMEOUT, ctx.hard_stop - time.monotonic())
        try:
            await asyncio.wait_for(sc(cl), timeout=max(0.1, budget))
        except asyncio.TimeoutError:
            report(ctx, cl, kind, "no complete reply within %.0f s (hang?)" % budget)
        except (Mismatch, Closed) as e:
            report(ctx, cl, kind, str(e))
        except OSError as e:
            report(ctx, cl, kind, "socket error: %s" % e)
        finally:
            cl.close_all()


async def monitor(ctx, proc, peaks):
    while time.monotonic() < ctx.hard_stop:
        if proc.poll() is not None:
            ctx.server_gone = "server exited with status %d during the run" % proc.returncode
            ctx.fail("server", ctx.server_gone)
            return
        try:
            fds, threads = proc_sample(proc.pid)[:2]
            peaks["fds"] = max(peaks["fds"], fds)
            peaks["threads"] = max(peaks["threads"], threads)
        except OSError:
            pass
        await asyncio.sleep(0.5)
        if all(t.done() for t in ctx.tasks):
            return


async def warm_up(ctx):
    """Learns the content types and fills the server's lazy tables and its pool
    of idle threads, so that the baseline is the server idle after a burst of
    traffic. Connections that the server lingers over can briefly double the
    soak's number of live connections, hence twice as many at once here."""
    cl = Client(ctx, -1)
    for s in ctx.served:
        c = await cl.open()
        r = await exchange(c, request("GET", "/scripts/" + s.name))
        expect(r.status == 200, "warm-up GET %s: status %d" % (s.name, r.status))
        if s.ctype is None:
            s.ctype = r.get("Content-Type")
        check_file(r, s)
        c.close()
    c = await cl.open()
    r = await exchange(c, request("GET", "/scripts/large.bin", [("Range", "bytes=0-9,20-29")]))
    check_multipart(ctx, r, ctx.scripts["large.bin"], [(0, 10), (20, 10)])
    cl.close_all()

    async def one():
        c = await cl.open()
        check_file(await exchange(c, request("GET", "/scripts/small.js")), ctx.scripts["small.js"])

    # All of them are answered, and so have a server thread each, before any closes.
    await asyncio.gather(*(one() for _ in range(2 * ctx.clients)))
    cl.close_all()


def settle(pid, fds_limit, threads_limit, timeout):
    """Waits until the server is back to the limits (or, without limits, until
    its descriptors and threads stay unchanged for a second); returns the last
    sample, or None when the server is gone."""
    deadline = time.monotonic() + timeout
    stable_since, last = None, None
    while True:
        try:
            sample = proc_sample(pid)
        except OSError:
            return None
        if last is not None and sample[:2] == last[:2]:
            stable_since = stable_since or time.monotonic()
        else:
            stable_since = None
        last = sample
        back = fds_limit is not None and sample[0] <= fds_limit and sample[1] <= threads_limit
        quiet = stable_since is not None and time.monotonic() - stable_since >= 1.0
        if back or (fds_limit is None and quiet) or time.monotonic() > deadline:
            return sample
        time.sleep(0.1)


async def run(ctx, proc):
    try:
        await asyncio.wait_for(warm_up(ctx), 10)
    except (Mismatch, Closed, OSError, asyncio.TimeoutError) as e:
        ctx.fail("warm-up", "warm-up failed: %s" % (str(e) or type(e).__name__))
        return None
    base = settle(proc.pid, None, None, 5.0)
    if base is None:
        ctx.fail("warm-up", "the server is gone after the warm-up")
        return None
    print("soak: baseline after warm-up: %d descriptors, %d threads, RSS %d KiB" % base[:3], flush=True)

    start = time.monotonic()
    ctx.stop_at = start + ctx.seconds
    ctx.hard_stop = ctx.stop_at + GRACE_SECONDS
    peaks = {"fds": 0, "threads": 0}
    ctx.tasks = [asyncio.ensure_future(client_loop(ctx, i)) for i in range(ctx.clients)]
    mon = asyncio.ensure_future(monitor(ctx, proc, peaks))
    await asyncio.gather(*ctx.tasks)
    await mon
    elapsed = time.monotonic() - start
    return base, peaks, elapsed


async def final_get(ctx):
    cl = Client(ctx, -2)
    try:
        big = ctx.scripts["large.bin"]
        c = await cl.open()
        r = await asyncio.wait_for(exchange(c, request("GET", "/scripts/large.bin")), 5)
        check_file(r, big)
        ctx.ok()
        return True
    except (Mismatch, Closed, OSError, asyncio.TimeoutError) as e:
        ctx.fail("final", "final GET failed: %s" % (str(e) or type(e).__name__))
        return False
    finally:
        cl.close_all()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)

    if listening_inodes():
        print("soak: port %d is already in use; stop that server first" % PORT, file=sys.stderr)
        return 2

    # The warm-up holds twice as many connections as there are clients.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4 * args.clients + 256
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    if soft != resource.RLIM_INFINITY and soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    root = tempfile.mkdtemp(prefix="soak-")
    proc = None
    try:
        token, scripts = make_fixtures(root, random.Random(seed))
        proc, problem = start_server(args.binary, root)
        if problem:
            with open(os.path.join(root, "server.err"), "rb") as f:
                err = f.read().decode("utf-8", "replace").strip()
            print("soak: the server %s: %s" % (problem, err), file=sys.stderr)
            return 2
        ctx = Context(token, scripts, args.clients, args.seconds, seed)
        try:
            probe = socket.create_connection(("::1", PORT), timeout=2)
            probe.close()
            ctx.families.append((socket.AF_INET6, ("::1", PORT)))
        except OSError:
            pass
        print(
            "soak: seed %d, %d clients for %g s, server pid %d in %s"
            % (seed, args.clients, args.seconds, proc.pid, root),
            flush=True,
        )

        outcome = asyncio.run(run(ctx, proc))
        if outcome is None:
            print("\n".join(ctx.reports) + "\nsoak: FAIL")
            return 1
        base, peaks, elapsed = outcome
        after = settle(proc.pid, base[0], base[1], SETTLE_SECONDS) if proc.poll() is None else None
        alive = after is not None
        final_ok = alive and asyncio.run(final_get(ctx))
        with open(os.path.join(root, "server.err"), "rb") as f:
            log = f.read().decode("utf-8", "replace").strip()

        problems = []
        if not alive:
            problems.append("the server is gone (exit status %s)" % proc.returncode)
        else:
            if after[0] > base[0]:
                problems.append("descriptors did not return to the baseline: %d -> %d" % (base[0], after[0]))
            if after[1] > base[1]:
                problems.append("threads did not return to the baseline: %d -> %d" % (base[1], after[1]))
            if after[2] - base[2] > RSS_BOUND_KIB:
                problems.append("RSS grew by %d KiB (bound %d KiB)" % (after[2] - base[2], RSS_BOUND_KIB))
        if not final_ok:
            problems.append("the final GET was not answered correctly")
        if log:
            problems.append("the server wrote to standard error:\n" + log[:4000])
        if ctx.token_seen:
            problems.append("a reply contained the secret token")

        mib = ctx.bytes_received / 1048576
        print("soak: ran %.1f s, %d connections, %.1f MiB received" % (elapsed, ctx.connections, mib))
        print("requests by kind:")
        for kind, n in sorted(ctx.kinds.items()):
            print("  %-16s %8d" % (kind, n))
        print("  %-16s %8d" % ("total", sum(ctx.kinds.values())))
        print("replies checked:  %d" % ctx.checked)
        print("closes checked:   %d" % ctx.closes_checked)
        print("failures:         %d" % ctx.failures)
        if ctx.port_exhaustion:
            print("local port exhaustion waits (client side): %d" % ctx.port_exhaustion)
        fds_after, threads_after, rss_after, rss_peak = after if after else ("-",) * 4
        print("descriptors:      before %d, peak %d, after %s" % (base[0], peaks["fds"], fds_after))
        print("threads:          before %d, peak %d, after %s" % (base[1], peaks["threads"], threads_after))
        print(
            "RSS KiB:          before %d, after %s (bound +%d), peak %s"
            % (base[2], rss_after, RSS_BOUND_KIB, rss_peak)
        )
        for rep in ctx.reports:
            print(rep)
        if ctx.failures > len(ctx.reports):
            print("... %d more failures not shown" % (ctx.failures - len(ctx.reports)))
        for p in problems:
            print("INVARIANT: " + p)
        ok = ctx.failures == 0 and not problems and ctx.checked > 0
        print("soak: %s" % ("PASS" if ok else "FAIL"))
        return 0 if ok else 1
    finally:
        if proc is not None:
            stop_server(proc)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
