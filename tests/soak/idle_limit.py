#!/usr/bin/env python3
"""Idle connections at the descriptor limit: the real server with 19,000 kept-alive idle connections.

The server runs with a descriptor limit of 20,000 (soft and hard). Helper
processes (each with a descriptor limit of its own) open 19,000 connections,
make one GET on each and then hold them idle; fresh GETs must still be
answered, and the held connections must still be served. Then more
connections than the server has descriptors left are opened and each sends a
GET: accepting fails for lack of descriptors, and the server must log its
back-off lines ("http: Accept error: ...; retrying in 5ms", 10ms, ... up to
1s) and keep going. When the idle clients leave, every connection that waited
must be answered, fresh GETs too, and the server's descriptors must come back
to their baseline. Standard error must hold only log lines.

Exit status 1 names every check that failed; 2 means the run could not be set
up. Standard library only; every wait is bounded.
"""

import argparse
import asyncio
import math
import os
import random
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from hostile_common import (
    ACCEPT_ERROR_RE, BACKOFF_SEQUENCE, Checks, PORT, SMALL_PATH, Server, check_log, die_with_parent,
    fd_count, percentile, private_network, probe_once, proc_status, raise_nofile, start_child,
    stop_on_signals, wait_port_free,
)

# Connections go to several loopback addresses so that local ports do not run
# out: each address has its own range of them.
ADDRESSES = ["127.0.0.%d" % i for i in range(1, 5)]
REQUEST = b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: idle\r\n\r\n"
# The script handler's reply when it cannot open the script: what a request
# gets on a connection that took the server's last descriptor.
CANNOT_OPEN = "无法打开文件\n".encode()
OPEN_CONCURRENCY = 256


# --------------------------------------------------------------- the clients


async def get_on(sock, expected, timeout):
    """One GET on an open connection; returns None or what was wrong."""
    loop = asyncio.get_running_loop()
    await loop.sock_sendall(sock, REQUEST)
    return await read_small(sock, expected, timeout)


async def read_small(sock, expected, timeout, cannot_open=None):
    """Reads the reply to a GET for the small script: None when it is right;
    `cannot_open` when it is the 500 reply for a script that could not be
    opened (and that is given); else what was wrong."""
    loop = asyncio.get_running_loop()
    deadline = time.monotonic() + timeout
    buf = b""
    while True:
        i = buf.find(b"\r\n\r\n")
        if i >= 0:
            head = buf[:i] + b"\r\n"
            if cannot_open and head.startswith(b"HTTP/1.1 500 Internal Server Error\r\n"):
                expected = CANNOT_OPEN
            if not head.startswith((b"HTTP/1.1 200 OK\r\n", b"HTTP/1.1 500 ")) or (
                    b"\r\nContent-Length: %d\r\n" % len(expected)) not in head:
                return "reply %r" % head[:200]
            if len(buf) >= i + 4 + len(expected):
                body = buf[i + 4 :]
                if body != expected:
                    return "body %r differs from the expected one" % body[:100]
                return cannot_open if expected is CANNOT_OPEN else None
        try:
            chunk = await asyncio.wait_for(loop.sock_recv(sock, 65536), max(0.01, deadline - time.monotonic()))
        except asyncio.TimeoutError:
            return "no complete reply within %.0f s" % timeout
        if not chunk:
            return "closed after %d bytes" % len(buf)
        buf += chunk


async def open_connection(address, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (address, PORT)), timeout)
    except BaseException:
        sock.close()
        raise
    return sock


async def open_held(count, expected, first_index):
    """Opens `count` connections, each after a complete GET; returns
    (connections, failures, an example failure)."""
    held, failures, example = [], 0, None
    gate = asyncio.Semaphore(OPEN_CONCURRENCY)

    async def one(i):
        nonlocal failures, example
        async with gate:
            sock = None
            try:
                sock = await open_connection(ADDRESSES[i % len(ADDRESSES)], 10.0)
                problem = await get_on(sock, expected, 10.0)
            except OSError as e:
                problem = "%s: %s" % (type(e).__name__, e)
            if problem is None:
                held.append(sock)
                return
            failures += 1
            example = example or problem
            if sock is not None:
                sock.close()

    await asyncio.gather(*(one(first_index + i) for i in range(count)))
    return held, failures, example


def holder_main(argv):
    """A helper process: holds its share of idle connections until told."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--small", required=True)
    args = ap.parse_args(argv)
    die_with_parent()
    raise_nofile()
    with open(args.small, "rb") as f:
        expected = f.read()

    async def main():
        held, failures, example = await open_held(args.count, expected, args.first)
        say("held %d %d %s" % (len(held), failures, example or "-"))
        loop = asyncio.get_running_loop()
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            words = line.split()
            if not words or words[0] == "close":
                break
            if words[0] == "check":  # a sample of the held connections, asked again
                sample = random.sample(held, min(int(words[1]), len(held)))
                problems = [p for p in await asyncio.gather(*(get_on(s, expected, 10.0) for s in sample)) if p]
                say("checked %d %d %s" % (len(sample), len(problems), problems[0] if problems else "-"))
        for s in held:
            s.close()
        say("closed")

    asyncio.run(main())


def say(text):
    sys.stdout.write(text.replace("\n", " ") + "\n")
    sys.stdout.flush()


class Holder:
    def __init__(self, count, first, small_file):
        self.count = count
        self.proc = start_child(
            [sys.executable, os.path.abspath(__file__), "hold", "--count", str(count), "--first", str(first),
             "--small", small_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
        )

    def send(self, line):
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
        except OSError:
            pass

    def read(self, timeout):
        """The next line of the helper, or None when none came in time."""
        readable, _, _ = select.select([self.proc.stdout], [], [], max(0.0, timeout))
        if not readable:
            return None
        line = self.proc.stdout.readline().decode()
        return line.split(" ", 3) if line else None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ------------------------------------------------------------------ the run


def probes(expected, count, spacing=0.02, budget=30.0):
    """Fresh GETs one after another, for at most `budget` seconds: (sorted
    latencies of the right ones, failures, example). GETs that the budget
    leaves no time for count as failures."""
    times, failures, example = [], 0, None
    end = time.monotonic() + budget
    for _ in range(count):
        if time.monotonic() > end:
            failures += 1
            example = example or "no time left for it"
            continue
        ms, problem = probe_once(expected)
        if problem:
            failures += 1
            example = example or problem
        else:
            times.append(ms)
        time.sleep(spacing)
    return sorted(times), failures, example


def latency_text(times, failures, count):
    if not times:
        return "%d of %d right" % (count - failures, count)
    return "%d of %d right; p50 %.2f ms, p99 %.2f ms, max %.2f ms" % (
        count - failures, count, percentile(times, 50), percentile(times, 99), times[-1])


def backoff_problems(messages):
    """The delays of the accept back-off lines, in order, must follow
    5ms, 10ms, ... 1s, 1s, ...; a run may start again at 5ms after a success."""
    problems = []
    previous = None
    for m in messages:
        delay = ACCEPT_ERROR_RE.match(m).group(2).decode()
        if previous is None or delay == "5ms":
            ok = delay == "5ms"
        else:
            i = BACKOFF_SEQUENCE.index(previous) if previous in BACKOFF_SEQUENCE else -1
            ok = delay == BACKOFF_SEQUENCE[min(i + 1, len(BACKOFF_SEQUENCE) - 1)] and i >= 0
        if not ok:
            problems.append("%s after %s" % (delay, previous or "nothing"))
        previous = delay
    return problems


def accept_errors(server):
    messages, _ = check_log(server.stderr_bytes())
    return [m for m in messages if ACCEPT_ERROR_RE.match(m)]


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--idle", type=int, default=int(env("IDLE_CONNECTIONS", 19000)),
                    help="kept-alive idle connections to hold (IDLE_CONNECTIONS)")
    ap.add_argument("--server-nofile", type=int, default=int(env("IDLE_SERVER_NOFILE", 20000)),
                    help="descriptor limit of the server (IDLE_SERVER_NOFILE)")
    ap.add_argument("--over", type=int, default=300,
                    help="connections attempted beyond the descriptors the server has left")
    ap.add_argument("--probes", type=int, default=100, help="fresh GETs while held, and after recovery")
    ap.add_argument("--at-limit", type=float, default=3.0, help="seconds held at the limit")
    ap.add_argument("--settle", type=float, default=20.0, help="seconds allowed to come back to the baseline")
    ap.add_argument("--rss-bound-mib", type=int, default=32,
                    help="RSS allowed above the baseline after settling (allocator caches)")
    ap.add_argument("--shared-network", action="store_true", default=env("SOAK_SHARED_NETWORK") == "1")
    args = ap.parse_args()

    network = "the host's network namespace"
    if not args.shared_network and private_network():
        network = "a network namespace of its own"
    hard = raise_nofile()
    if args.server_nofile > hard:
        try:  # allowed to root: the helpers and the server may then have more
            resource.setrlimit(resource.RLIMIT_NOFILE, (args.server_nofile, args.server_nofile))
            hard = args.server_nofile
        except (ValueError, OSError):
            print("idle: the descriptor limit here is %d: the server gets %d instead of %d, and holds %d "
                  "instead of %d connections" % (hard, hard, args.server_nofile, min(args.idle, hard - 1000),
                                                 args.idle))
            args.server_nofile = hard
            args.idle = min(args.idle, hard - 1000)
    if args.idle < 1 or args.idle > args.server_nofile - 100:
        print("idle: %d idle connections leave too few of the server's %d descriptors for fresh requests"
              % (args.idle, args.server_nofile), file=sys.stderr)
        return 2
    per_holder = hard - 100
    if args.server_nofile - args.idle + args.over > per_holder:
        print("idle: the connections beyond the limit do not fit this process's %d descriptors" % hard,
              file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="idle-")
    stop_on_signals(root)
    server, holders, extra = None, [], []
    check = Checks()

    try:
        os.makedirs(os.path.join(root, "scripts"))
        small = bytes(random.randrange(32, 127) for _ in range(1024))
        small_file = os.path.join(root, "scripts", "small.js")
        with open(small_file, "wb") as f:
            f.write(small)
        if not wait_port_free(30):
            print("idle: port %d stays in use by someone else" % PORT, file=sys.stderr)
            return 2
        server = Server(args.binary, root, nofile=args.server_nofile)
        problem = server.start()
        if problem:
            print("idle: the server %s" % problem, file=sys.stderr)
            return 2
        _, failures, example = probes(small, 20, 0)
        if failures:
            print("idle: warm-up GET failed: %s" % example, file=sys.stderr)
            return 2
        time.sleep(1.0)
        base_fds, base = fd_count(server.pid), proc_status(server.pid)
        print("idle: server pid %d in %s, in %s; descriptor limit %d; baseline %d descriptors, RSS %d KiB, "
              "%d threads" % (server.pid, root, network, args.server_nofile, base_fds, base["VmRSS"],
                              base["Threads"]), flush=True)

        # Hold the idle connections.
        t0 = time.monotonic()
        first = 0
        for i in range(math.ceil(args.idle / per_holder)):
            n = min(per_holder, args.idle - first)
            holders.append(Holder(n, first, small_file))
            first += n
        held = held_failures = 0
        held_example = None
        for h in holders:
            reply = h.read(max(30.0, 180.0 - (time.monotonic() - t0)))
            if not reply or reply[0] != "held":
                held_example = held_example or "a helper did not report (%r)" % (reply,)
                held_failures += h.count
                continue
            held += int(reply[1])
            held_failures += int(reply[2])
            if reply[3].strip() != "-":
                held_example = held_example or reply[3].strip()
        took = time.monotonic() - t0
        alive = server.alive()
        print("idle: %d connections held in %.1f s (%d failed%s)" % (
            held, took, held_failures, ": " + held_example if held_example else ""), flush=True)
        check("idle connections held", held == args.idle and alive,
              "%d of %d, each after a right reply%s" % (held, args.idle, "" if alive else "; the server died"))
        if not alive:
            raise Abandon()
        time.sleep(2.0)  # the steady state of idle connections
        fds_held, st = fd_count(server.pid), proc_status(server.pid)
        print("idle: server with them: %d descriptors, RSS %d KiB (%.1f KiB per connection), %d threads" % (
            fds_held, st["VmRSS"], (st["VmRSS"] - base["VmRSS"]) / max(1, held), st["Threads"]))

        times, failures, example = probes(small, args.probes)
        print("idle: fresh GET while held: " + latency_text(times, failures, args.probes))
        check("fresh GET while held", failures == 0, latency_text(times, failures, args.probes)
              + ("; e.g. " + example if example else ""))
        checked = failed = 0
        for h in holders:
            h.send("check %d" % max(1, 200 * h.count // args.idle))
        for h in holders:
            reply = h.read(30.0)
            if reply and reply[0] == "checked":
                checked += int(reply[1])
                failed += int(reply[2])
                example = reply[3].strip()
            else:
                failed += 1
                example = "a helper did not answer"
        check("held connections still served", checked and not failed,
              "%d sampled, %d failed%s" % (checked, failed, "; e.g. " + example if failed else ""))

        # Past the limit: every descriptor the server has left, and more.
        attempts = args.server_nofile - fd_count(server.pid) + args.over
        mark = len(accept_errors(server))

        async def beyond():
            async def one(i):
                try:
                    sock = await open_connection(ADDRESSES[i % len(ADDRESSES)], 3.0)
                except OSError as e:
                    return None, "%s: %s" % (type(e).__name__, e)
                try:
                    await asyncio.get_running_loop().sock_sendall(sock, REQUEST)
                except OSError:
                    pass  # its reply (or its absence) tells
                return sock, None

            return await asyncio.gather(*(one(i) for i in range(attempts)))

        opened = asyncio.run(beyond())
        extra = [s for s, _ in opened if s is not None]
        connect_failures = [e for s, e in opened if s is None]
        # Long enough for the back-off to reach its longest delay, if it logs at all.
        t1 = time.monotonic()
        while time.monotonic() - t1 < max(args.at_limit, 10.0):
            if time.monotonic() - t1 >= args.at_limit and len(accept_errors(server)) - mark >= len(BACKOFF_SEQUENCE):
                break
            time.sleep(0.1)
        at_limit_fds = fd_count(server.pid) if server.alive() else None
        logged = accept_errors(server)[mark:]
        print("idle: %d connections beyond the limit attempted, %d connected (%s); the server at %s "
              "descriptors logged %d accept failures" % (
                  attempts, len(extra), connect_failures[0] if connect_failures else "no connect failures",
                  at_limit_fds, len(logged)))
        for m in logged[:3] + (logged[-1:] if len(logged) > 3 else []):
            print("  " + m.decode("utf-8", "replace"))
        backoff = backoff_problems(logged)
        emfile = [m for m in logged if b"too many open files" in m.lower()]
        check("accept failures at the limit logged with back-off", logged and not backoff and emfile,
              "%d lines, %d name the descriptor limit%s" % (
                  len(logged), len(emfile), "; out of order: " + ", ".join(backoff[:3]) if backoff else ""))
        check("server alive at the limit", server.alive(), server.exit_text())
        if not server.alive():
            raise Abandon()

        # The idle clients leave; everything that waited must be answered.
        t1 = time.monotonic()
        for h in holders:
            h.send("close")
        for h in holders:
            h.read(60.0)
            h.kill()

        async def answers():
            return await asyncio.gather(*(read_small(s, small, 30.0, "cannot open") for s in extra))

        # A connection accepted with the server's last descriptors may find
        # none left to open the script; the others waited for the clients to
        # leave, and at least the `over` ones must be served in full.
        results = asyncio.run(answers())
        recovered = time.monotonic() - t1
        right = results.count(None)
        refused = results.count("cannot open")
        wrong = [r for r in results if r not in (None, "cannot open")]
        text = "%d right, %d got the 500 for a script that could not be opened, %d wrong, of %d, within %.1f s" % (
            right, refused, len(wrong), len(extra), recovered)
        print("idle: after the clients left: " + text)
        check("connections beyond the limit answered after the clients left",
              extra and not wrong and right >= args.over, text + ("; e.g. " + wrong[0] if wrong else ""))
        times, failures, example = probes(small, args.probes)
        check("fresh GET after recovery", failures == 0, latency_text(times, failures, args.probes)
              + ("; e.g. " + example if example else ""))
        for s in extra:
            s.close()
        extra = []

        # Back to the baseline.
        bound = args.rss_bound_mib * 1024
        deadline = time.monotonic() + args.settle
        while server.alive() and time.monotonic() < deadline:
            if fd_count(server.pid) <= base_fds and proc_status(server.pid)["VmRSS"] <= base["VmRSS"] + bound:
                break
            time.sleep(0.25)
        if server.alive():
            fds_after, st = fd_count(server.pid), proc_status(server.pid)
            print("idle: after the clients left: %d descriptors (baseline %d), RSS %d KiB (baseline %d), "
                  "%d threads (baseline %d)" % (fds_after, base_fds, st["VmRSS"], base["VmRSS"], st["Threads"],
                                                base["Threads"]))
            check("descriptors back to baseline", fds_after <= base_fds, "%d -> %d" % (base_fds, fds_after))
            check("RSS back within baseline + %d MiB" % args.rss_bound_mib, st["VmRSS"] <= base["VmRSS"] + bound,
                  "%d -> %d KiB" % (base["VmRSS"], st["VmRSS"]))
    except Abandon:
        pass
    finally:
        for h in holders:
            h.kill()
        for s in extra:
            s.close()
        if server is not None and server.proc is not None:
            check("survived", server.alive(), server.exit_text())
            server.stop()
            messages, problems = check_log(server.stderr_bytes())
            others = [m for m in messages if not ACCEPT_ERROR_RE.match(m)]
            print("standard error: %d log records (%d accept back-off lines), %d lines that are not log lines"
                  % (len(messages), len(messages) - len(others), len(problems)))
            for m in others[:5]:
                print("  other record: %s" % m[:300].decode("utf-8", "replace"))
            for p in problems[:10]:
                print("  " + p)
            check("stderr holds only log lines", not problems, "%d other lines" % len(problems))
        shutil.rmtree(root, ignore_errors=True)

    return check.report("idle")


class Abandon(Exception):
    """The server is gone: the remaining steps cannot run."""


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "hold":
        holder_main(sys.argv[2:])
    else:
        sys.exit(main())
