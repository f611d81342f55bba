#!/usr/bin/env python3
"""Bounded download load for the scale-out scenario.

Workers fetch the scripts through the cache and straight through the load
balancer: whole files, byte ranges and revalidations with If-Modified-Since.
A download cut off mid-body is resumed from the byte it stopped at, with
Range and If-Range, as curl -C - or a browser does; a resumed file must still
have the right checksum. Every other failure counts: a 5xx, a wrong status, a
wrong byte, a Last-Modified or a length that differs from the source file.

Slow downloads (--slow) read a large file at a limited rate through the load
balancer from one named server (the balancer names it in X-Server), so that
a server stopped meanwhile is sure to be in the middle of sending.

Runs until the stop file appears (or --max-seconds pass) and prints one JSON
object with the counts and the first failures.
"""

import argparse
import email.utils
import hashlib
import http.client
import json
import os
import random
import socket
import sys
import threading
import time
import urllib.parse

MAX_ATTEMPTS = 6


class Cut(Exception):
    """The reply stopped before its declared end, or before its head (status 0)."""

    def __init__(self, status, head, got, why):
        super().__init__(why)
        self.status = status
        self.head = head
        self.got = got


class SmallBufferConnection(http.client.HTTPConnection):
    """A small receive buffer keeps the sender from finishing early into
    kernel buffers while the reader is slow."""

    def connect(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.sock.settimeout(self.timeout)
        self.sock.connect((self.host, self.port))


class Client:
    """One keep-alive connection per target, reopened after any error."""

    def __init__(self, timeout):
        self.timeout = timeout
        self.conns = {}

    def request(self, base, path, headers):
        """Returns (status, headers, body); raises Cut with the body bytes read so far."""
        url = urllib.parse.urlsplit(base)
        conn = self.conns.get(base)
        if conn is None:
            conn = http.client.HTTPConnection(url.hostname, url.port, timeout=self.timeout)
            self.conns[base] = conn
        status, head, got = 0, None, bytearray()
        try:
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            status, head = resp.status, resp.headers
            while True:
                chunk = resp.read(65536)
                if not chunk:
                    break
                got += chunk
            want = head.get("Content-Length")
            if want is not None and len(got) != int(want):
                raise Cut(status, head, bytes(got), "short body %d of %s" % (len(got), want))
            if resp.will_close:
                self.drop(base)
            return status, head, bytes(got)
        except Cut:
            self.drop(base)
            raise
        except (OSError, http.client.HTTPException) as e:
            self.drop(base)
            raise Cut(status, head, bytes(got), "%s: %s" % (type(e).__name__, e)) from e

    def drop(self, base):
        conn = self.conns.pop(base, None)
        if conn is not None:
            conn.close()


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def most(self, key, value):
        with self.lock:
            self.counts[key] = max(self.counts.get(key, 0), value)

    def fail(self, text):
        with self.lock:
            self.counts["failures"] = self.counts.get("failures", 0) + 1
            if len(self.failures) < 20:
                self.failures.append("%.3f %s" % (time.time(), text))


def check_head(stats, what, script, head):
    lm = head.get("Last-Modified")
    if lm != script["last_modified"]:
        stats.fail("%s: Last-Modified %r, source file has %r" % (what, lm, script["last_modified"]))
        return False
    return True


def download(client, stats, via, base, script, data=None):
    """Whole file, resumed with Range + If-Range after a cut (or after the
    given prefix)."""
    path = "/scripts/" + script["name"]
    what = "%s GET %s" % (via, path)
    data = bytearray(data or b"")
    complete = False
    for attempt in range(MAX_ATTEMPTS):
        headers = {}
        if data:
            headers = {"Range": "bytes=%d-" % len(data), "If-Range": script["last_modified"]}
            stats.add("resumes")
        try:
            status, head, body = client.request(base, path, headers)
            complete = True
        except Cut as cut:
            stats.add("cuts")
            status, head, body = cut.status, cut.head, cut.got
            if status == 0:
                continue
        if status == 200:
            # The whole file again (first try, or If-Range did not match).
            if not check_head(stats, what, script, head):
                return
            data = bytearray(body)
        elif status == 206 and data:
            want = "bytes %d-%d/%d" % (len(data), script["size"] - 1, script["size"])
            if head.get("Content-Range") != want:
                stats.fail("%s: Content-Range %r, want %r" % (what, head.get("Content-Range"), want))
                return
            if not check_head(stats, what, script, head):
                return
            data += body
        else:
            stats.fail("%s (attempt %d): status %d" % (what, attempt + 1, status))
            return
        if complete:
            break
    if not complete:
        stats.fail("%s: still incomplete after %d attempts" % (what, MAX_ATTEMPTS))
        return
    if hashlib.sha256(data).hexdigest() != script["sha256"]:
        stats.fail("%s: %d bytes with the wrong checksum" % (what, len(data)))
        return
    stats.add(via + " downloads")
    stats.add("bytes", len(data))


def byte_range(client, stats, via, base, script, rng):
    path = "/scripts/" + script["name"]
    size = script["size"]
    first = rng.randrange(size)
    last = min(size - 1, first + rng.randrange(1, 200000))
    what = "%s GET %s bytes=%d-%d" % (via, path, first, last)
    for attempt in range(MAX_ATTEMPTS):
        if attempt:
            stats.add("resumes")
        try:
            status, head, body = client.request(base, path, {"Range": "bytes=%d-%d" % (first, last)})
        except Cut:
            stats.add("cuts")
            continue
        if status != 206:
            stats.fail("%s: status %d" % (what, status))
            return
        if not check_head(stats, what, script, head):
            return
        want_range = "bytes %d-%d/%d" % (first, last, size)
        if head.get("Content-Range") != want_range:
            stats.fail("%s: Content-Range %r" % (what, head.get("Content-Range")))
            return
        with open(script["path"], "rb") as f:
            f.seek(first)
            want = f.read(last - first + 1)
        if body != want:
            stats.fail("%s: wrong bytes" % what)
            return
        stats.add(via + " ranges")
        return
    stats.fail("%s: still incomplete after %d attempts" % (what, MAX_ATTEMPTS))


def revalidate(client, stats, via, base, script):
    """If-Modified-Since with the file's own date: the answer must be 304."""
    path = "/scripts/" + script["name"]
    what = "%s revalidate %s" % (via, path)
    try:
        status, _, body = client.request(base, path, {"If-Modified-Since": script["last_modified"]})
    except Cut as cut:
        stats.fail("%s: %s" % (what, cut))
        return
    if status != 304 or body:
        stats.fail("%s: status %d with %d body bytes" % (what, status, len(body)))
        return
    stats.add(via + " 304")


def slow_download(args, script, stats, ready, deadline):
    """Reads the file at --slow-rate from the server named --slow-server; when
    the transfer is cut, the rest is fetched at full speed with a resume."""
    url = urllib.parse.urlsplit(args.balancer)
    path = "/scripts/" + script["name"]
    what = "slow GET %s from %s" % (path, args.slow_server)
    resp = conn = None
    try:
        for _ in range(20):
            conn = SmallBufferConnection(url.hostname, url.port, timeout=args.timeout)
            conn.request("GET", path)
            resp = conn.getresponse()
            if resp.status == 200 and resp.headers.get("X-Server") == args.slow_server:
                break
            conn.close()
            resp = None
    except (OSError, http.client.HTTPException) as e:
        stats.fail("%s: %s" % (what, e))
        ready.set()
        return
    if resp is None:
        stats.fail("%s: the balancer never chose that server" % what)
        ready.set()
        return
    if not check_head(stats, what, script, resp.headers):
        ready.set()
        return
    data = bytearray()
    start = time.time()
    try:
        while len(data) < script["size"] and time.time() < deadline:
            chunk = resp.read(min(65536, script["size"] - len(data)))
            if not chunk:
                raise ConnectionError("end of data")
            data += chunk
            if len(data) >= 1 << 20:
                ready.set()
            ahead = len(data) / args.slow_rate - (time.time() - start)
            if ahead > 0:
                time.sleep(ahead)
    except (OSError, http.client.HTTPException):
        stats.add("slow cuts")
    finally:
        conn.close()
        ready.set()
    if len(data) < script["size"]:
        download(Client(args.timeout), stats, "slow", args.balancer, script, data)
    elif hashlib.sha256(data).hexdigest() == script["sha256"]:
        stats.add("slow downloads")
    else:
        stats.fail("%s: wrong checksum" % what)


def worker(n, args, scripts, stats, deadline):
    rng = random.Random(n)
    client = Client(args.timeout)
    targets = [("cache", args.cache), ("balancer", args.balancer)]
    done = 0
    while done < args.max_requests and time.time() < deadline and not os.path.exists(args.stop_file):
        via, base = targets[rng.randrange(2)]
        script = scripts[rng.randrange(len(scripts))]
        op = rng.randrange(10)
        t0 = time.monotonic()
        if op < 4:
            download(client, stats, via, base, script)
        elif op < 7:
            byte_range(client, stats, via, base, script, rng)
        else:
            revalidate(client, stats, via, base, script)
        ms = int((time.monotonic() - t0) * 1000)
        stats.most("slowest ms", ms)
        if ms > 1000:
            stats.add("over 1 s")
        done += 1
    stats.add("requests", done)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True, help="base URL of the caching proxy")
    ap.add_argument("--balancer", required=True, help="base URL of the load balancer")
    ap.add_argument("--source", required=True, help="folder with the original scripts")
    ap.add_argument("--stop-file", required=True)
    ap.add_argument("--workers", type=int, default=6)
    ap.add_argument("--max-seconds", type=float, default=60)
    ap.add_argument("--max-requests", type=int, default=20000, help="per worker")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--slow", type=int, default=0, help="number of slow downloads")
    ap.add_argument("--slow-file", help="script the slow downloads read (left out of the rest)")
    ap.add_argument("--slow-server", help="server name the slow downloads want in X-Server")
    ap.add_argument("--slow-rate", type=float, default=4e6, help="bytes per second")
    ap.add_argument("--ready-file", help="created once every slow download is under way")
    args = ap.parse_args()

    scripts = []
    for name in sorted(os.listdir(args.source)):
        p = os.path.join(args.source, name)
        with open(p, "rb") as f:
            data = f.read()
        scripts.append({
            "name": name,
            "path": p,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "last_modified": email.utils.formatdate(int(os.stat(p).st_mtime), usegmt=True),
        })

    slow = [s for s in scripts if s["name"] == args.slow_file]
    scripts = [s for s in scripts if s["name"] != args.slow_file]
    stats = Stats()
    deadline = time.time() + args.max_seconds
    threads = [threading.Thread(target=worker, args=(n, args, scripts, stats, deadline))
               for n in range(args.workers)]
    readies = []
    for _ in range(args.slow):
        readies.append(threading.Event())
        threads.append(threading.Thread(target=slow_download,
                                        args=(args, slow[0], stats, readies[-1], deadline)))
    start = time.time()
    for t in threads:
        t.start()
    for r in readies:
        r.wait(max(0, deadline - time.time()))
    if args.ready_file:
        open(args.ready_file, "w").close()
    for t in threads:
        t.join()
    out = dict(stats.counts)
    out["seconds"] = round(time.time() - start, 1)
    out["first_failures"] = stats.failures
    json.dump(out, sys.stdout, sort_keys=True)
    print()


if __name__ == "__main__":
    main()
