#!/usr/bin/env python3
"""Memory and latency of the server while it holds many idle kept-alive connections.

Opens connections in steps (1,000, then up to 10,000), each after one complete
GET, and holds them open. After each step it reports the server's resident
memory per held connection (VmRSS from /proc/<pid>/status, against the figure
before the first connection) and the latency of fresh requests, each on a new
connection, made while the others are held. Prints a Markdown table.
"""

import argparse
import resource
import socket
import sys
import time


def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["Threads"])


def settle(pid, quiet_s=0.5, limit_s=10.0):
    """Waits until the server's thread count stops changing, so threads of
    connections closed just before do not blur the baseline."""
    deadline = time.monotonic() + limit_s
    last = read_status(pid)[1]
    while time.monotonic() < deadline:
        time.sleep(quiet_s)
        now = read_status(pid)[1]
        if now == last:
            return
        last = now


def read_reply(sock):
    """Reads one reply with a Content-Length body; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the reply head ended")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed in the middle of the body")
        body += chunk
    return status


def get_once(host, port, request):
    sock = socket.create_connection((host, port), timeout=10)
    sock.sendall(request)
    status = read_reply(sock)
    if status != 200:
        sock.close()
        raise RuntimeError(f"expected 200, got {status}")
    return sock


def fresh_latencies_ms(host, port, request, probes):
    times = []
    for _ in range(probes):
        start = time.perf_counter()
        get_once(host, port, request).close()
        times.append((time.perf_counter() - start) * 1000.0)
    return sorted(times)


def percentile(sorted_values, p):
    # Nearest rank: the p99 of 200 samples is the 198th smallest.
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


def raise_fd_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    if target < needed:
        sys.exit(f"idle_connections: need {needed} open files, the hard limit is {hard}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pid", type=int, required=True, help="the server process to measure")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=18123)
    ap.add_argument("--path", default="/scripts/small.js")
    ap.add_argument("--counts", default="1000,10000", help="held connections after each step")
    ap.add_argument("--probes", type=int, default=200, help="fresh requests per step")
    args = ap.parse_args()

    counts = sorted({int(c) for c in args.counts.split(",")})
    raise_fd_limit(counts[-1] + 256)
    request = f"GET {args.path} HTTP/1.1\r\nHost: {args.host}:{args.port}\r\n\r\n".encode()

    settle(args.pid)
    rss_before, threads_before = read_status(args.pid)
    held = []
    rows = []
    for count in counts:
        while len(held) < count:
            held.append(get_once(args.host, args.port, request))
        settle(args.pid)
        # A kept connection gives back the memory it does not need once it
        # has been idle for a second; measure that steady state.
        time.sleep(2.0)
        rss, threads = read_status(args.pid)
        lat = fresh_latencies_ms(args.host, args.port, request, args.probes)
        rows.append((count, rss, threads, lat))

    # Every held connection must still be open and served, or the memory
    # figures would describe fewer connections than claimed.
    for sock in held[:: max(1, len(held) // 100)]:
        sock.sendall(request)
        if read_reply(sock) != 200:
            sys.exit("idle_connections: a held connection stopped answering")
    for sock in held:
        sock.close()

    print(f"Idle kept-alive connections (server pid {args.pid}, VmRSS before: {rss_before} KiB, "
          f"threads before: {threads_before}; {args.probes} fresh requests per step)")
    print()
    print("| Held connections | Server VmRSS (KiB) | RSS per connection (KiB) "
          "| Per connection since the previous step (KiB) | Server threads "
          "| Fresh request p50 (ms) | Fresh request p99 (ms) | Max (ms) |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    # The marginal figure is the cleaner one: the baseline may include idle
    # threads that the first connections reuse.
    prev_count, prev_rss = 0, rss_before
    for count, rss, threads, lat in rows:
        per_conn = (rss - rss_before) / count
        marginal = (rss - prev_rss) / (count - prev_count)
        prev_count, prev_rss = count, rss
        print(f"| {count} | {rss} | {per_conn:.1f} | {marginal:.1f} | {threads} "
              f"| {percentile(lat, 50):.2f} | {percentile(lat, 99):.2f} | {lat[-1]:.2f} |")


if __name__ == "__main__":
    main()
