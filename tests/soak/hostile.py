#!/usr/bin/env python3
"""Hostile soak: the real server under an address-space limit, attacked side by side.

The server runs in a temporary folder holding scripts/big.bin (1 MiB) and
scripts/small.js (1 KiB), under `prlimit --as` (1 GiB by default). The attack,
in three phases that overlap like this:

  heads   300 clients each send a 1 MiB head of many 4-byte fields (within the
          head allowance) for the 1 MiB file, then never read; held to the end.
  ranges  100 clients each send a head with 349,505 one-byte suffix ranges of
          the 1 MiB file, read the start of the multipart reply, then stop
          reading; held to the end. Then one more such request is read to
          its end, for the CPU time that a whole reply costs.
  mixed   for the rest of the time, besides the held ones: 2,000 clients send
          heads one byte at a time, 1,000 clients fetch the 1 MiB file and
          reset the connection after its first 16 KiB (again and again), and
          10,000 pipelined GETs go out in one write on one connection, round
          after round.

The heads and ranges phases end once the server has read every byte and its
memory and CPU time stay put, or after a third of the attack time (at least
10 s each); the mixed phase takes the rest of the time, at least a third.

Throughout, a separate process sends a fresh GET for the small script every
50-100 ms on a new connection and checks status and body byte for byte. The
heads and ranges phases are measured alone (the held connections of the first
are idle during the second): memory per held request from the RSS delta,
server CPU per many-range request from its utime+stime delta (for the reply
read to its end, the median of three). Afterwards all clients leave, and the
server's descriptors and RSS must come back to their baseline. Standard error
must hold only log lines.

A server that dies is started again (a few times at most) so that the later
phases still give figures; any death fails the run. Every check that fails is
named, and the exit status is then 1 (2 when the run could not be set up).
Standard library only; every wait is bounded.
"""

import argparse
import asyncio
import collections
import math
import os
import random
import re
import resource
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time

from hostile_common import (
    Checks, LOOPBACK, PORT, Prober, SMALL_PATH, Server, TCP_ESTABLISHED, check_log, cpu_seconds,
    fd_count, parse_reply_head, percentile, private_network, probe_once, proc_status, raise_nofile,
    reset_peak, stop_on_signals, tcp_sockets, wait_port_free,
)

BIG_SIZE = 1024 * 1024
SMALL_SIZE = 1024
BIG_PATH = "/scripts/big.bin"

NOT_MEASURED = "not measured (no request held by a live server)"

# The targets of the issue this soak was written for.
P99_TARGET_MS = 50.0
HEAD_TARGET_KIB = 2048  # a 1 MiB head, while parsed and while held
RANGE_EXTRA_TARGET_KIB = 64  # held beyond the head by a stalled many-range reply
RANGE_CPU_TARGET_S = 0.1
FULL_RANGE_READS = 3  # the many-range reply read to its end; the median counts

HEAD_ALLOWANCE = 1048576  # a head of at most this many bytes is always accepted
HEAD_SIZE = 1040000
RANGE_COUNT = 349505
CLIENT_RCVBUF = 16384  # stalled clients take little of the reply into their own buffer
RESET_AFTER = 16384  # body bytes a resetting client reads first
SLOW_REQUEST = b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: slow\r\n\r\n"
PIPE_REQUEST = b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: pipe\r\n\r\n"
PIPE_LAST = b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: pipe\r\nConnection: close\r\n\r\n"
LOG_KIND_RE = re.compile(rb"http: (Accept error|panic serving)|accept tcp")
MULTIPART_RE = re.compile(rb"multipart/byteranges; boundary=(\S+)$")
CONTENT_LENGTH_RE = re.compile(rb"\r\ncontent-length: *(\d+)\r\n", re.I)


def many_fields_head():
    """A head of about 1,040,000 bytes: one 4-byte field line after another
    ("a:" and CR LF, empty values), cycling through 62 one-character names."""
    start = b"GET " + BIG_PATH.encode() + b" HTTP/1.1\r\nHost: a\r\n"
    names = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    count = (HEAD_SIZE - len(start) - 2) // 4
    one_round = b"".join(b"%c:\r\n" % c for c in names)
    fields = (one_round * (count // len(names) + 1))[: 4 * count]
    head = start + fields + b"\r\n"
    assert len(head) <= HEAD_ALLOWANCE
    return head, count


def many_ranges_head():
    """One Range field of 349,505 one-byte suffix ranges: the largest such head
    that stays within the always-accepted 1,048,576 bytes."""
    head = (
        b"GET " + BIG_PATH.encode() + b" HTTP/1.1\r\nHost: a\r\nRange: bytes="
        + b",".join([b"-1"] * RANGE_COUNT) + b"\r\n\r\n"
    )
    assert len(head) <= HEAD_ALLOWANCE
    return head


class Outcomes:
    """Counts what clients of one kind met, with a few examples of failures."""

    def __init__(self):
        self.counts = collections.Counter()
        self.examples = []

    def add(self, what, detail=None):
        self.counts[what] += 1
        text = "%s: %s" % (what, detail)
        if detail and what != "right" and len(self.examples) < 3 and text not in self.examples:
            self.examples.append(text)

    def failures(self):
        return sum(n for k, n in self.counts.items() if k != "right")

    def text(self):
        return ", ".join("%s %d" % kv for kv in sorted(self.counts.items())) or "none"


def error_kind(e):
    if isinstance(e, asyncio.TimeoutError):
        return "timeout"
    if isinstance(e, ConnectionRefusedError):
        return "refused"
    if isinstance(e, (ConnectionResetError, BrokenPipeError)):
        return "reset"
    return "error"


def abort(sock):
    """Close with a reset (linger time zero): no TIME_WAIT left behind."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Sampler(threading.Thread):
    """Samples the current server every 50 ms: the highest RSS, descriptor and
    thread counts seen, overall and since the last mark."""

    def __init__(self, run):
        super().__init__(daemon=True)
        self.run_ = run
        self.stop_event = threading.Event()
        self.peak_rss = self.peak_fds = self.peak_threads = 0
        self.mark_rss = 0

    def mark(self):
        self.mark_rss = 0

    def run(self):
        n = 0
        while not self.stop_event.wait(0.05):
            srv = self.run_.server
            if srv is None or not srv.alive():
                continue
            try:
                st = proc_status(srv.pid)
                self.peak_rss = max(self.peak_rss, st["VmRSS"])
                self.mark_rss = max(self.mark_rss, st["VmRSS"])
                self.peak_threads = max(self.peak_threads, st["Threads"])
                n += 1
                if n % 5 == 0:
                    self.peak_fds = max(self.peak_fds, fd_count(srv.pid))
            except (OSError, KeyError):
                pass


class Run:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.rng = random.Random(args.seed)
        self.small = bytes(self.rng.randrange(32, 127) for _ in range(SMALL_SIZE))
        self.big = self.rng.randbytes(BIG_SIZE)
        os.makedirs(os.path.join(root, "scripts"))
        for name, data in (("small.js", self.small), ("big.bin", self.big)):
            with open(os.path.join(root, "scripts", name), "wb") as f:
                f.write(data)
        self.head, self.head_fields = many_fields_head()
        self.range_head = many_ranges_head()
        self.servers = []
        self.deaths = []  # (phase, how it ended, when it was noticed, the Server)
        self.phase = "start"
        self.phase_times = []  # (name, start, end) on the monotonic clock
        self.figures = {}
        self.notes = []
        self.socks = []  # every client socket of the attack that may still be open
        self.base = None  # (descriptors, RSS KiB) of the first server after its warm-up
        self.range_model = None  # MultipartModel, learnt at the warm-up
        self.heads_server = None
        self.sampler = Sampler(self)

    @property
    def server(self):
        return self.servers[-1] if self.servers else None

    # ---------------------------------------------------------- the server

    def start_server(self):
        """Starts a server, warms it up and takes its baseline; returns a
        problem text or None."""
        if not wait_port_free(30):
            return "port %d stays in use by someone else" % PORT
        srv = Server(self.args.binary, self.root, self.args.as_limit or None,
                     tag="server-%d" % (len(self.servers) + 1))
        self.servers.append(srv)
        problem = srv.start()
        if problem:
            return "the server %s: %s" % (problem, srv.stderr_bytes().decode("utf-8", "replace")[:2000])
        problem = self.warm_up()
        if problem:
            return "warm-up: " + problem
        base = self.quiet_sample(srv.pid)
        if base is None:
            return "the server is gone after its warm-up (%s)" % srv.exit_text()
        # A restart may happen under attack, so only the first start gives
        # the baseline that the end is held to.
        self.base = self.base or base
        return None

    def restart_if_dead(self):
        """Returns True when a server is running (after a restart if needed).
        Runs on the main thread, blocking the attack for the restart: the
        parent-death signal of the server belongs to the thread that starts
        it, and a pool thread may end at any time."""
        srv = self.server
        if srv.alive():
            return True
        if any(d[3] is srv for d in self.deaths):
            return False  # already noticed, and no restart left
        self.deaths.append((self.phase, srv.exit_text(), time.monotonic(), srv))
        print("hostile: the server died during the %s phase (%s)" % (self.phase, srv.exit_text()), flush=True)
        if len(self.servers) > self.args.restarts:
            return False
        problem = self.start_server()
        if problem:
            self.notes.append("restart failed: " + problem)
            return False
        print("hostile: restarted it as pid %d" % self.server.pid, flush=True)
        return True

    def quiet_sample(self, pid, seconds=5.0):
        """(descriptors, RSS) once the descriptor count has stayed put for a second."""
        deadline = time.monotonic() + seconds
        last, since = None, time.monotonic()
        while True:
            try:
                fds, rss = fd_count(pid), proc_status(pid)["VmRSS"]
            except OSError:
                return None
            if fds != last:
                last, since = fds, time.monotonic()
            if time.monotonic() - since >= 1.0 or time.monotonic() > deadline:
                return fds, rss
            time.sleep(0.1)

    def warm_up(self):
        """Fills lazy tables and pools; learns the form of a multipart part."""
        small_ok = probe_once(self.small)
        if small_ok[1]:
            return "GET small.js: " + small_ok[1]
        try:
            reply = fetch(b"GET " + BIG_PATH.encode() + b" HTTP/1.1\r\nHost: w\r\n\r\n")
            status, fields, body = reply
            if status != b"HTTP/1.1 200 OK" or body != self.big:
                return "GET big.bin: %r, %d body bytes" % (status, len(body))
            templates = []
            for n in (2, 3):
                ranges = b",".join([b"-1"] * n)
                status, fields, body = fetch(
                    b"GET " + BIG_PATH.encode() + b" HTTP/1.1\r\nHost: w\r\nRange: bytes=" + ranges + b"\r\n\r\n")
                ctype = fields.get(b"content-type", b"")
                m = MULTIPART_RE.match(ctype)
                if status != b"HTTP/1.1 206 Partial Content" or not m:
                    return "GET with %d suffix ranges: %r, Content-Type %r" % (n, status, ctype)
                templates.append(body.replace(m.group(1), b"{B}"))
            self.range_model = MultipartModel(*templates)
            if self.range_model.problem:
                return self.range_model.problem
            if not self.range_model.first.endswith(self.big[-1:]):
                return "the first part does not end with the last byte of the file"
            # Connections served at once, so pools hold their steady share.
            socks = [socket.create_connection((LOOPBACK, PORT), timeout=5) for _ in range(50)]
            for s in socks:
                s.sendall(b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: w\r\nConnection: close\r\n\r\n")
            for s in socks:
                while s.recv(65536):
                    pass
                s.close()
        except OSError as e:
            return "%s: %s" % (type(e).__name__, e)
        return None

    # -------------------------------------------------------------- helpers

    async def connect(self, rcvbuf=None, timeout=10.0):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (LOOPBACK, PORT)), timeout)
        except BaseException:
            sock.close()
            raise
        self.socks.append(sock)
        return sock

    def drop(self, sock):
        abort(sock)
        try:
            self.socks.remove(sock)
        except ValueError:
            pass

    def begin(self, name):
        self.phase = name
        self.phase_times.append([name, time.monotonic(), None])
        print("hostile: %s phase" % name, flush=True)

    def end(self):
        self.phase_times[-1][2] = time.monotonic()

    async def settle_on(self, socks, deadline, with_cpu=False):
        """Waits until the server has read everything these clients sent and
        its RSS (and CPU time) stayed put for a second. Returns
        (quiet, unread bytes, held sockets, stalled sockets)."""
        pid = self.server.pid
        history = []
        while True:
            table = tcp_sockets()
            unread, held, stalled = 0, [], 0
            for s in socks:
                try:
                    port = s.getsockname()[1]
                except OSError:
                    continue
                client = table.get((LOOPBACK, port, LOOPBACK, PORT))
                served = table.get((LOOPBACK, PORT, LOOPBACK, port))
                if client is None or served is None:
                    continue
                unread += client[1] + served[2]
                if client[0] == TCP_ESTABLISHED and served[0] == TCP_ESTABLISHED:
                    held.append(s)
                    stalled += served[1] > 0
            try:
                now = (time.monotonic(), proc_status(pid)["VmRSS"], cpu_seconds(pid) if with_cpu else 0.0)
            except OSError:
                return False, unread, held, stalled
            history.append(now)
            old = [h for h in history if now[0] - h[0] >= 1.0]
            if unread == 0 and old:
                ref = old[-1]
                still = abs(now[1] - ref[1]) <= max(512, ref[1] // 100) and now[2] - ref[2] <= 0.03
                if still:
                    return True, unread, held, stalled
            if time.monotonic() > deadline:
                return False, unread, held, stalled
            await asyncio.sleep(0.25)

    # ----------------------------------------------------------------- phases

    async def phase_heads(self, bound):
        self.begin("heads")
        srv = self.heads_server = self.server
        deadline = time.monotonic() + bound
        before = proc_status(srv.pid)["VmRSS"]
        peak_reset = reset_peak(srv.pid)
        self.sampler.mark()
        out = Outcomes()
        sent = []
        loop = asyncio.get_running_loop()

        async def one():
            try:
                s = await self.connect(CLIENT_RCVBUF)
                await loop.sock_sendall(s, self.head)
                sent.append(s)
            except (OSError, asyncio.TimeoutError) as e:
                out.add(error_kind(e), str(e))

        await bounded(loop, [one() for _ in range(self.args.heads)], deadline)
        quiet, unread, held, stalled = await self.settle_on(sent, deadline)
        f = self.figures
        f["heads sent"] = len(sent)
        f["heads held"] = len(held)
        f["heads quiet"] = quiet
        f["heads unread bytes"] = unread
        f["heads stalled replies"] = stalled
        f["heads outcomes"] = out
        f["heads RSS"] = (before, self.sampler.mark_rss, None)
        if srv.alive():
            st = proc_status(srv.pid)
            peak = st["VmHWM"] if peak_reset else self.sampler.mark_rss
            f["heads RSS"] = (before, peak, st["VmRSS"])
            if held:
                f["per head peak KiB"] = (peak - before) / len(held)
                f["per head held KiB"] = (st["VmRSS"] - before) / len(held)
            for s in held:
                out.add(*peek_reply(s, b"HTTP/1.1 200 OK", BIG_SIZE))

    async def phase_ranges(self, bound):
        self.begin("ranges")
        srv = self.server
        deadline = time.monotonic() + bound
        # Heads still being read and parsed would count as work of this phase.
        busy = srv is self.heads_server and not self.figures.get("heads quiet", True)
        before = proc_status(srv.pid)["VmRSS"]
        cpu_before = cpu_seconds(srv.pid)
        peak_reset = reset_peak(srv.pid)
        self.sampler.mark()
        out = Outcomes()
        sent = []
        loop = asyncio.get_running_loop()
        model = self.range_model

        async def one():
            try:
                s = await self.connect(CLIENT_RCVBUF)
                await loop.sock_sendall(s, self.range_head)
                sent.append(s)
                buf = b""
                want_part = None
                while want_part is None or len(buf) < want_part:
                    chunk = await loop.sock_recv(s, 4096)
                    if not chunk:
                        out.add("closed", "after %d bytes: %r" % (len(buf), buf[:200]))
                        return
                    buf += chunk
                    if want_part is None and b"\r\n\r\n" in buf:
                        head, _, body = buf.partition(b"\r\n\r\n")
                        status, fields = parse_reply_head(head)
                        m = MULTIPART_RE.match(fields.get(b"content-type", b""))
                        length = fields.get(b"content-length")
                        if status != b"HTTP/1.1 206 Partial Content" or not m:
                            out.add("wrong", "%r, Content-Type %r" % (status, fields.get(b"content-type")))
                            return
                        want_length = model.length(RANGE_COUNT, m.group(1))
                        self.figures["range reply length"] = want_length
                        if length is not None and int(length) != want_length:
                            out.add("wrong", "Content-Length %s, expected %d" % (length.decode(), want_length))
                            return
                        part = model.first.replace(b"{B}", m.group(1))
                        want_part = len(head) + 4 + len(part)
                body = buf[len(head) + 4 :]
                if not body.startswith(part):
                    out.add("wrong", "first part %r" % body[:200])
                else:
                    out.add("right")
                # From here on the client reads nothing more.
            except (OSError, asyncio.TimeoutError) as e:
                out.add(error_kind(e), str(e))

        await bounded(loop, [one() for _ in range(self.args.ranges)], deadline)
        quiet, unread, held, stalled = await self.settle_on(sent, deadline, with_cpu=True)
        f = self.figures
        f["ranges sent"] = len(sent)
        f["ranges held"] = len(held)
        f["ranges quiet"] = quiet
        f["ranges stalled replies"] = stalled
        f["ranges outcomes"] = out
        f["ranges RSS"] = (before, self.sampler.mark_rss, None)
        if srv.alive():
            st = proc_status(srv.pid)
            cpu = cpu_seconds(srv.pid) - cpu_before
            peak = st["VmHWM"] if peak_reset else self.sampler.mark_rss
            f["ranges RSS"] = (before, peak, st["VmRSS"])
            f["ranges CPU s"] = cpu
            if busy:
                f["ranges unmeasured"] = "not measured: the server was still busy with the heads"
                return
            if sent:
                f["per range CPU s"] = cpu / len(sent)
            if held:
                f["per range held KiB"] = (st["VmRSS"] - before) / len(held)
            if not quiet:
                f["full range outcome"] = ("not asked: the held requests still kept the server busy", None)
                return
            # The same request again, read to its end: the CPU that the whole
            # reply costs, wherever the server spends it. Three times, the
            # median counted, so that one slow moment of a shared machine
            # does not decide the figure.
            costs = []
            for _ in range(FULL_RANGE_READS):
                cpu_before = cpu_seconds(srv.pid)
                try:
                    s = await self.connect()
                    kind, detail = await read_multipart(loop, s, self.range_head, self.range_model, RANGE_COUNT,
                                                        max(30.0, deadline - time.monotonic()))
                    self.drop(s)
                except (OSError, asyncio.TimeoutError) as e:
                    kind, detail = error_kind(e), str(e)
                f["full range outcome"] = (kind, detail)
                if kind != "right" or not srv.alive():
                    return
                costs.append(cpu_seconds(srv.pid) - cpu_before)
            f["full range CPU s each"] = costs
            f["full range CPU s"] = sorted(costs)[len(costs) // 2]

    async def phase_mixed(self, seconds):
        self.begin("mixed")
        loop = asyncio.get_running_loop()
        end = time.monotonic() + seconds
        slow, resets, pipes = Outcomes(), Outcomes(), Outcomes()
        per_byte = min(1.0, max(0.05, seconds * 0.5 / len(SLOW_REQUEST)))
        usage_before = resource.getrusage(resource.RUSAGE_SELF)
        stop = asyncio.Event()
        srv = self.server
        peak_reset = reset_peak(srv.pid)
        self.sampler.mark()

        async def slow_client():
            rng = random.Random(self.rng.random())
            await asyncio.sleep(rng.uniform(0, per_byte * 4))
            while not stop.is_set():
                s = None
                try:
                    s = await self.connect()
                    for i in range(len(SLOW_REQUEST)):
                        await loop.sock_sendall(s, SLOW_REQUEST[i : i + 1])
                        await asyncio.sleep(per_byte * rng.uniform(0.5, 1.5))
                        if stop.is_set():
                            return  # cut off by the end of the phase: not counted
                    kind, detail = await read_reply(loop, s, self.small, 10.0)
                    slow.add(kind, detail)
                except (OSError, asyncio.TimeoutError) as e:
                    if not stop.is_set():
                        slow.add(error_kind(e), str(e))
                        await asyncio.sleep(0.5)
                finally:
                    if s is not None:
                        self.drop(s)

        async def reset_client():
            rng = random.Random(self.rng.random())
            await asyncio.sleep(rng.uniform(0, 2.0))
            request = b"GET " + BIG_PATH.encode() + b" HTTP/1.1\r\nHost: reset\r\n\r\n"
            while not stop.is_set():
                s = None
                try:
                    s = await self.connect()
                    await loop.sock_sendall(s, request)
                    buf = b""
                    while b"\r\n\r\n" not in buf or len(buf) - buf.index(b"\r\n\r\n") - 4 < RESET_AFTER:
                        chunk = await asyncio.wait_for(loop.sock_recv(s, 65536), 10.0)
                        if not chunk:
                            break
                        buf += chunk
                    head, _, body = buf.partition(b"\r\n\r\n")
                    status, fields = parse_reply_head(head)
                    if not buf:
                        resets.add("closed", "closed without a reply")
                    elif status != b"HTTP/1.1 200 OK" or fields.get(b"content-length") != str(BIG_SIZE).encode():
                        resets.add("wrong", "%r %r" % (status, fields.get(b"content-length")))
                    elif len(body) < RESET_AFTER:
                        resets.add("closed", "after %d body bytes" % len(body))
                    elif body != self.big[: len(body)]:
                        resets.add("wrong", "body differs from the file")
                    else:
                        resets.add("right")
                except (OSError, asyncio.TimeoutError) as e:
                    if not stop.is_set():
                        resets.add(error_kind(e), str(e))
                finally:
                    if s is not None:
                        self.drop(s)  # the reset in the middle of the reply
                await asyncio.sleep(rng.uniform(*self.args.reset_pause))

        async def pipeliner():
            rounds = 0
            while not stop.is_set() or rounds == 0:
                rounds += 1
                s = None
                try:
                    s = await self.connect()
                    kind, detail = await pipelined_round(loop, s, self.small, self.args.pipelined,
                                                         max(30.0, end - time.monotonic()))
                    pipes.add(kind, detail)
                except (OSError, asyncio.TimeoutError) as e:
                    pipes.add(error_kind(e), str(e))
                finally:
                    if s is not None:
                        self.drop(s)
                await asyncio.sleep(1.0)

        async def watchdog():
            while not stop.is_set():
                if not self.server.alive() and not self.restart_if_dead():
                    self.notes.append("the mixed phase ended early: no server left to attack")
                    stop.set()  # nothing left to attack
                    return
                await asyncio.sleep(0.25)

        tasks = [asyncio.ensure_future(slow_client()) for _ in range(self.args.slow)]
        tasks += [asyncio.ensure_future(reset_client()) for _ in range(self.args.resets)]
        pipe_task = asyncio.ensure_future(pipeliner())
        dog = asyncio.ensure_future(watchdog())
        try:
            await asyncio.wait_for(stop.wait(), max(0.0, end - time.monotonic()))
        except asyncio.TimeoutError:
            pass
        stop.set()
        # In-flight exchanges end by themselves within their own time-outs.
        await bounded(loop, tasks + [dog], time.monotonic() + 15.0)
        await bounded(loop, [pipe_task], time.monotonic() + 60.0)
        usage = resource.getrusage(resource.RUSAGE_SELF)
        f = self.figures
        f["slow outcomes"] = slow
        f["reset outcomes"] = resets
        f["pipelined outcomes"] = pipes
        f["slow per byte s"] = per_byte
        f["generator CPU s"] = (usage.ru_utime + usage.ru_stime) - (usage_before.ru_utime + usage_before.ru_stime)
        f["mixed seconds"] = seconds
        f["mixed peak"] = self.sampler.mark_rss
        if peak_reset and srv is self.server and srv.alive():
            f["mixed peak"] = max(f["mixed peak"], proc_status(srv.pid)["VmHWM"])

    async def attack(self):
        s = self.args.seconds
        start = time.monotonic()
        bound = max(10.0, s / 3.0)
        phases = [
            (self.phase_heads, bound),
            (self.phase_ranges, bound),
            (self.phase_mixed, None),
        ]
        for phase, arg in phases:
            if not self.restart_if_dead():
                return
            if arg is None:
                arg = max(s / 3.0, 5.0, s - (time.monotonic() - start))
            try:
                await phase(arg)
            except OSError as e:
                # Only readings of the server's /proc files get here: it died
                # while it was being measured.
                self.notes.append("the server went away while the %s phase was measured (%s)" % (self.phase, e))
            finally:
                self.end()
        self.restart_if_dead()


# --------------------------------------------------------------- wire helpers


def fetch(request, timeout=10.0):
    """A whole reply on a connection of its own, framed by Content-Length."""
    with socket.create_connection((LOOPBACK, PORT), timeout=timeout) as s:
        s.sendall(request)
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the end of the head")
            buf += chunk
        head, _, body = buf.partition(b"\r\n\r\n")
        status, fields = parse_reply_head(head)
        length = int(fields.get(b"content-length", b"0"))
        while len(body) < length:
            chunk = s.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed in the body")
            body += chunk
        return status, fields, body


def peek_reply(sock, status_line, length):
    """What a client that never read has been sent, looked at without taking it."""
    try:
        data = sock.recv(4096, socket.MSG_PEEK | socket.MSG_DONTWAIT)
    except BlockingIOError:
        return "no reply", "nothing sent after the head was read"
    except OSError as e:
        return error_kind(e), str(e)
    if not data:
        return "closed", "closed without a reply"
    head, sep, _ = data.partition(b"\r\n\r\n")
    status, fields = parse_reply_head(head)
    if not sep or status != status_line or fields.get(b"content-length") != str(length).encode():
        return "wrong", repr(data[:200])
    return "right", None


async def read_reply(loop, sock, expected, timeout):
    """Reads one reply for the small script and compares it byte for byte."""
    deadline = time.monotonic() + timeout
    buf = b""
    while True:
        i = buf.find(b"\r\n\r\n")
        if i >= 0:
            status, fields = parse_reply_head(buf[:i])
            if status != b"HTTP/1.1 200 OK" or fields.get(b"content-length") != str(len(expected)).encode():
                return "wrong", repr(buf[:200])
            if len(buf) >= i + 4 + len(expected):
                body = buf[i + 4 : i + 4 + len(expected)]
                return ("right", None) if body == expected else ("wrong", "body differs from the file")
        chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), max(0.01, deadline - time.monotonic()))
        if not chunk:
            return "closed", "after %d bytes: %r" % (len(buf), buf[:200])
        buf += chunk


class MultipartModel:
    """The multipart reply to n one-byte suffix ranges of the 1 MiB file, made
    from the server's own replies to 2 and 3 of them (boundary written {B}):
    the first part, each further part from its delimiter on, and the close
    delimiter with what follows it."""

    def __init__(self, two, three):
        self.problem = None
        delimiter = b"\r\n--{B}"
        pieces = two.split(delimiter)
        if len(pieces) != 3 or not two.startswith(b"--{B}"):
            self.problem = "a reply of 2 parts is not 2 parts: %r" % two[:300]
            return
        self.first = pieces[0]
        self.later = delimiter + pieces[1]
        self.closing = delimiter + pieces[2]
        if three != self.first + self.later * 2 + self.closing:
            self.problem = "a reply of 3 parts is not the reply of 2 with one more part: %r" % three[:300]

    def length(self, n, boundary):
        grow = len(boundary) - 3
        return (len(self.first) + grow * self.first.count(b"{B}")
                + (n - 1) * (len(self.later) + grow * self.later.count(b"{B}"))
                + len(self.closing) + grow * self.closing.count(b"{B}"))

    def body(self, n, boundary):
        return (self.first + self.later * (n - 1) + self.closing).replace(b"{B}", boundary)


async def read_multipart(loop, sock, request, model, count, timeout):
    """Sends the many-range request and reads its reply to the end, comparing
    it with the one built from the parts of the warm-up."""
    deadline = time.monotonic() + timeout
    await asyncio.wait_for(loop.sock_sendall(sock, request), timeout)
    buf = bytearray()
    want = None
    while want is None or len(buf) < want:
        chunk = await asyncio.wait_for(loop.sock_recv(sock, 1 << 20), max(0.01, deadline - time.monotonic()))
        if not chunk:
            return "closed", "after %d bytes" % len(buf)
        buf += chunk
        if want is None and b"\r\n\r\n" in buf:
            i = buf.index(b"\r\n\r\n")
            status, fields = parse_reply_head(bytes(buf[:i]))
            m = MULTIPART_RE.match(fields.get(b"content-type", b""))
            if status != b"HTTP/1.1 206 Partial Content" or not m:
                return "wrong", "%r, Content-Type %r" % (status, fields.get(b"content-type"))
            boundary = m.group(1)
            start = i + 4
            want = start + model.length(count, boundary)
            if fields.get(b"content-length") not in (None, str(want - start).encode()):
                return "wrong", "Content-Length %r, expected %d" % (fields.get(b"content-length"), want - start)
    if len(buf) != want or bytes(buf[start:]) != model.body(count, boundary):
        return "wrong", "the %d-byte body differs from its parts" % (len(buf) - start)
    return "right", None


async def pipelined_round(loop, sock, expected, count, timeout):
    """Sends `count` GETs in one write (the last asks to close) and checks
    every reply in order, then the end of the connection."""
    data = PIPE_REQUEST * (count - 1) + PIPE_LAST
    sender = asyncio.ensure_future(loop.sock_sendall(sock, data))
    deadline = time.monotonic() + timeout
    buf = bytearray()
    pos = got = 0
    try:
        while True:
            while got < count:
                i = buf.find(b"\r\n\r\n", pos)
                if i < 0:
                    break
                head = bytes(buf[pos:i])
                m = CONTENT_LENGTH_RE.search(head + b"\r\n")
                if not head.startswith(b"HTTP/1.1 200 OK\r\n") or not m or int(m.group(1)) != len(expected):
                    return "wrong", "reply %d: %r" % (got + 1, head[:200])
                if len(buf) < i + 4 + len(expected):
                    break
                if buf[i + 4 : i + 4 + len(expected)] != expected:
                    return "wrong", "reply %d: body differs from the file" % (got + 1)
                got += 1
                pos = i + 4 + len(expected)
                if got == count and b"\r\nconnection: close" not in head.lower():
                    return "wrong", "the last reply does not close"
            if pos > 1 << 20:
                del buf[:pos]
                pos = 0
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 1 << 18), max(0.01, deadline - time.monotonic()))
            if not chunk:
                if got < count:
                    return "closed", "after %d of %d replies" % (got, count)
                if len(buf) > pos:
                    return "wrong", "%d bytes after the last reply" % (len(buf) - pos)
                return "right", None
            buf += chunk
    finally:
        sender.cancel()


async def bounded(loop, coros, deadline):
    """Runs the coroutines until done or until the deadline; then cancels the rest."""
    tasks = [asyncio.ensure_future(c) for c in coros]
    if not tasks:
        return
    _, pending = await asyncio.wait(tasks, timeout=max(0.0, deadline - time.monotonic()))
    for t in pending:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


# ---------------------------------------------------------------- the verdict


def latencies(samples):
    """Sorted latencies, a failed probe counting as one that never ended."""
    return sorted(ms if err is None else math.inf for _, ms, err in samples)


def ms_text(ms):
    return "failed" if ms == math.inf else "%.2f ms" % ms


def latency_line(samples):
    lat = latencies(samples)
    if not lat:
        return "no probes"
    return "%d probes, %d failed; p50 %s, p99 %s, max %s (a failure counts as endless)" % (
        len(lat), lat.count(math.inf), ms_text(percentile(lat, 50)), ms_text(percentile(lat, 99)), ms_text(lat[-1]))


def settle(run, seconds, rss_bound_kib):
    """Waits for the descriptors and RSS of the current server to come back;
    returns (descriptors, RSS, seconds taken) or None when it is gone."""
    srv = run.server
    start = time.monotonic()
    while True:
        try:
            fds, rss = fd_count(srv.pid), proc_status(srv.pid)["VmRSS"]
        except OSError:
            return None
        if fds <= run.base[0] and rss <= run.base[1] + rss_bound_kib:
            return fds, rss, time.monotonic() - start
        if time.monotonic() - start > seconds:
            return fds, rss, None
        time.sleep(0.25)


def report(run, probes, after, final):
    a, f = run.args, run.figures
    check = Checks()

    def kib(x):
        return "-" if x is None else "%.0f KiB" % x

    def examples(outcomes):
        for e in outcomes.examples:
            print("           e.g. " + e)

    print()
    print("== figures ==")
    print("server: %s, address-space limit %s, %d start(s)" % (
        a.binary, a.as_limit or "none", len(run.servers)))
    first = run.phase_times[0][1] if run.phase_times else 0
    for name, t0, t1 in run.phase_times:
        print("phase %-7s %6.1f s .. %6.1f s" % (name, t0 - first, (t1 or t0) - first))

    if "heads outcomes" in f:
        before, peak, held_rss = f["heads RSS"]
        print("heads:   %d of %d sent (%d fields of 4 bytes, %d bytes each), %d held by the server%s, "
              "%d with reply bytes still queued at the server" % (
                  f["heads sent"], a.heads, run.head_fields, len(run.head), f["heads held"],
                  "" if f["heads quiet"] else " (did not settle: %d bytes unread)" % f["heads unread bytes"],
                  f["heads stalled replies"]))
        print("         replies seen without reading: %s" % f["heads outcomes"].text())
        examples(f["heads outcomes"])
        print("         RSS before %d KiB, peak %s, held %s; per head (over the RSS before, all at once): "
              "peak %s, held %s (target %d KiB)" % (
            before, kib(peak), kib(held_rss), kib(f.get("per head peak KiB")),
            kib(f.get("per head held KiB")), HEAD_TARGET_KIB))
    if "ranges outcomes" in f:
        before, peak, held_rss = f["ranges RSS"]
        print("ranges:  %d of %d sent (%d suffix ranges, %d bytes each, reply of %d bytes), %d held%s, "
              "%d with reply bytes still queued at the server" % (
                  f["ranges sent"], a.ranges, RANGE_COUNT, len(run.range_head), f.get("range reply length", 0),
                  f["ranges held"], "" if f["ranges quiet"] else " (did not settle)", f["ranges stalled replies"]))
        print("         replies: %s" % f["ranges outcomes"].text())
        examples(f["ranges outcomes"])
        cpu = f.get("ranges CPU s")
        print("         RSS before %d KiB, peak %s, held %s; per range: held %s (target head + %d KiB); "
              "server CPU %s, per range %s (target %.2f s)" % (
                  before, kib(peak), kib(held_rss), kib(f.get("per range held KiB")), RANGE_EXTRA_TARGET_KIB,
                  "-" if cpu is None else "%.2f s" % cpu,
                  "-" if "per range CPU s" not in f else "%.3f s" % f["per range CPU s"], RANGE_CPU_TARGET_S))
        if "ranges unmeasured" in f:
            print("         per range figures " + f["ranges unmeasured"])
        kind, detail = f.get("full range outcome", ("not run", None))
        full = f.get("full range CPU s")
        each = f.get("full range CPU s each", [])
        print("         %d more reads to the end: %s%s; server CPU for each %s, median %s" % (
            FULL_RANGE_READS, kind, " (%s)" % detail if detail else "",
            " / ".join("%.3f s" % c for c in each) or "-", "-" if full is None else "%.3f s" % full))
    if "slow outcomes" in f:
        print("mixed:   %.0f s, besides the held heads and ranges; load generator CPU %.1f s; RSS peak %s" % (
            f["mixed seconds"], f["generator CPU s"], kib(f.get("mixed peak"))))
        print("         slow heads (%d clients, %.2f s per byte): %s" % (
            a.slow, f["slow per byte s"], f["slow outcomes"].text()))
        examples(f["slow outcomes"])
        print("         reset mid-reply (%d clients): %s" % (a.resets, f["reset outcomes"].text()))
        examples(f["reset outcomes"])
        print("         pipelined rounds of %d GETs: %s" % (a.pipelined, f["pipelined outcomes"].text()))
        examples(f["pipelined outcomes"])

    print("fresh GET, all phases: " + latency_line(probes))
    for name, t0, t1 in run.phase_times:
        part = [p for p in probes if t0 <= p[0] < (t1 or float("inf"))]
        print("  during %-7s %s" % (name, latency_line(part)))
    failed = [p for p in probes if p[2] is not None]
    for p in failed[:5]:
        print("  e.g. failed probe: %s" % p[2])

    peaks = [run.sampler.peak_rss] + [f[k][1] for k in ("heads RSS", "ranges RSS") if k in f and f[k][1]]
    peaks += [f["mixed peak"]] if f.get("mixed peak") else []
    print("peak RSS: %s (VmHWM per phase and samples every 50 ms, all starts); peak descriptors %d, "
          "threads %d" % (kib(max(peaks)), run.sampler.peak_fds, run.sampler.peak_threads))
    for phase, how, when, _ in run.deaths:
        print("server death: noticed at %.1f s, during the %s phase, %s" % (when - first, phase, how))
    if after:
        print("after settling: descriptors %d (baseline %d), RSS %d KiB (baseline %d KiB, bound +%d KiB), %s" % (
            after[0], run.base[0], after[1], run.base[1], a.rss_bound_mib * 1024,
            "within %.1f s" % after[2] if after[2] is not None else "not within %d s" % a.settle))

    log_problems, log_counts, log_examples = [], collections.Counter(), []
    for srv in run.servers:
        messages, problems = check_log(srv.stderr_bytes())
        log_problems += problems
        for m in messages:
            kind = LOG_KIND_RE.match(m)
            kind = kind.group(0).decode() if kind else "other"
            if kind not in log_counts:
                log_examples.append(m.split(b"\n", 1)[0][:200].decode("utf-8", "replace"))
            log_counts[kind] += 1
    print("standard error: %d log records (%s), %d lines that are not log lines" % (
        sum(log_counts.values()), ", ".join("%s %d" % kv for kv in sorted(log_counts.items())) or "none",
        len(log_problems)))
    for e in log_examples:
        print("  e.g. " + e)
    for p in log_problems[:10]:
        print("  " + p)
    for n in run.notes:
        print("note: " + n)

    # The checks, each with its own name.
    check("survived", not run.deaths and run.server.alive(),
          "; ".join("died during %s: %s" % d[:2] for d in run.deaths) or "one process throughout")
    check("fresh GET answered", probes and not failed, "%d of %d right" % (len(probes) - len(failed), len(probes)))
    p99 = percentile(latencies(probes), 99)
    check("fresh GET p99 < %.0f ms" % P99_TARGET_MS, probes and p99 < P99_TARGET_MS, "p99 " + ms_text(p99))
    out = f.get("heads outcomes")
    check("heads held and answered", out and f["heads held"] == a.heads and out.counts["right"] == a.heads
          and f["heads quiet"], "%d of %d held; %s" % (f.get("heads held", 0), a.heads, out.text() if out else "-"))
    for key, label in (("per head peak KiB", "while parsed"), ("per head held KiB", "while held")):
        v = f.get(key)
        check("memory per 1 MiB head %s <= %d KiB" % (label, HEAD_TARGET_KIB),
              v is not None and v <= HEAD_TARGET_KIB, kib(v) if v is not None else NOT_MEASURED)
    out = f.get("ranges outcomes")
    check("many-range replies right and held", out and out.counts["right"] == a.ranges
          and f["ranges held"] == a.ranges and f["ranges quiet"],
          "%d of %d held; %s" % (f.get("ranges held", 0), a.ranges, out.text() if out else "-"))
    v = f.get("per range held KiB")
    unmeasured = f.get("ranges unmeasured", NOT_MEASURED)
    limit = len(run.range_head) / 1024 + RANGE_EXTRA_TARGET_KIB
    check("memory per many-range request <= head + %d KiB" % RANGE_EXTRA_TARGET_KIB,
          v is not None and v <= limit, "%s (bound %.0f KiB)" % (kib(v) if v is not None else unmeasured, limit))
    v = f.get("per range CPU s")
    check("CPU per stalled many-range request <= %.2f s" % RANGE_CPU_TARGET_S,
          v is not None and v <= RANGE_CPU_TARGET_S and f["ranges quiet"],
          unmeasured if v is None else
          "%.3f s%s" % (v, "" if f["ranges quiet"] else ", still rising at the time bound"))
    v = f.get("full range CPU s")
    check("CPU per many-range request read to its end (median of %d) <= %.2f s" % (FULL_RANGE_READS,
                                                                              RANGE_CPU_TARGET_S),
          v is not None and v <= RANGE_CPU_TARGET_S,
          "%.3f s" % v if v is not None else
          "not measured: reply %s" % f["full range outcome"][0] if "full range outcome" in f else unmeasured)
    for key, label in (("slow outcomes", "slow heads answered"), ("reset outcomes", "resetting clients served"),
                       ("pipelined outcomes", "pipelined replies right")):
        o = f.get(key)
        check(label, o and o.counts["right"] > 0 and o.failures() == 0, o.text() if o else "phase not run")
    check("stderr holds only log lines", not log_problems, "%d other lines" % len(log_problems))
    # A restarted server did not take the whole attack: its return to the
    # baseline says nothing.
    restarted = "not measured: the attacked server died" if run.deaths else None
    check("descriptors back to baseline", not restarted and after and after[0] <= run.base[0],
          restarted or "%s -> %s" % (run.base[0], after[0] if after else "gone"))
    check("RSS back within baseline + %d MiB" % a.rss_bound_mib,
          not restarted and after and after[1] <= run.base[1] + a.rss_bound_mib * 1024,
          restarted or "%s -> %s KiB" % (run.base[1], after[1] if after else "gone"))
    check("fresh GET after settling", final is None, final or "right")

    return check.report("hostile")


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--seconds", type=float, default=float(env("HOSTILE_SECONDS", 60)),
                    help="length of the attack (HOSTILE_SECONDS, default 60)")
    ap.add_argument("--as-limit", type=int, default=int(env("HOSTILE_AS", 1073741824)),
                    help="address-space limit of the server in bytes, 0 for none (HOSTILE_AS)")
    ap.add_argument("--heads", type=int, default=int(env("HOSTILE_HEADS", 300)))
    ap.add_argument("--ranges", type=int, default=int(env("HOSTILE_RANGES", 100)))
    ap.add_argument("--slow", type=int, default=int(env("HOSTILE_SLOW", 2000)))
    ap.add_argument("--resets", type=int, default=int(env("HOSTILE_RESETS", 1000)))
    ap.add_argument("--reset-pause", type=float, nargs=2, default=(2.0, 6.0),
                    help="pause of a resetting client between two connections, seconds "
                    "(1,000 clients: about 250 connections a second)")
    ap.add_argument("--pipelined", type=int, default=int(env("HOSTILE_PIPELINED", 10000)))
    ap.add_argument("--settle", type=float, default=20.0, help="seconds allowed to come back to the baseline")
    ap.add_argument("--rss-bound-mib", type=int, default=32,
                    help="RSS allowed above the baseline after settling (allocator caches)")
    ap.add_argument("--restarts", type=int, default=3, help="restarts after a death, for the later figures")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--shared-network", action="store_true", default=env("SOAK_SHARED_NETWORK") == "1",
                    help="stay in the host's network namespace even where a private one can be made")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    if min(args.heads, args.ranges, args.slow, args.resets) < 1 or args.pipelined < 2:
        print("hostile: every client count must be at least 1 (pipelined at least 2)", file=sys.stderr)
        return 2

    network = "the host's network namespace"
    if not args.shared_network and private_network():
        network = "a network namespace of its own"
    hard = raise_nofile()
    needed = args.heads + args.ranges + args.slow + args.resets + 1 + 64 + 64
    if needed > hard:
        print("hostile: %d client sockets do not fit the descriptor limit of %d; lower HOSTILE_SLOW, "
              "HOSTILE_RESETS, HOSTILE_HEADS or HOSTILE_RANGES" % (needed, hard), file=sys.stderr)
        return 2
    root = tempfile.mkdtemp(prefix="hostile-")
    stop_on_signals(root)
    run = None
    prober = None
    try:
        run = Run(args, root)
        problem = run.start_server()
        if problem:
            print("hostile: " + problem, file=sys.stderr)
            return 2
        print("hostile: seed %d, server pid %d in %s, in %s; baseline %d descriptors, RSS %d KiB" % (
            (args.seed, run.server.pid, root, network) + run.base), flush=True)
        run.sampler.start()
        # The prober outlives the attack with room to spare; it is stopped below.
        prober = Prober(os.path.join(root, "scripts", "small.js"), 50, 100, 3 * args.seconds + 300)
        asyncio.run(run.attack())
        for s in list(run.socks):
            run.drop(s)
        prober.stop()
        print("hostile: clients gone, settling", flush=True)
        after = settle(run, args.settle, args.rss_bound_mib * 1024) if run.server.alive() else None
        final = None
        if run.server.alive():
            _, final = probe_once(run.small)
        else:
            final = "no server"
        run.sampler.stop_event.set()
        return report(run, prober.samples, after, final)
    finally:
        if prober is not None and prober.proc.poll() is None:
            prober.proc.kill()
        if run is not None:
            for srv in run.servers:
                srv.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
