#!/usr/bin/env python3
"""Memory and latency of servers while they hold many idle kept-alive connections.

For each server in turn, opens connections in steps (by default 1,000, then
15,000), each after one complete GET, and holds them open. After each step it
reports the server's resident memory per held connection (VmRSS from
/proc/<pid>/status summed over the server's process and all its descendants,
against the figure before the first connection) and the latency of fresh
requests, each on a new connection, made while the others are held. Then it
closes them all and goes on with the next server. Prints one Markdown table.

Every socket operation has a time-out and the whole run has a time limit, so
it always stops by itself.
"""

import argparse
import os
import resource
import signal
import socket
import sys
import time

SOCKET_TIMEOUT_S = 10
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
# Thousands of connections from one address to one port use up the even
# local ports that connect() tries first, after which every connect() scans
# the whole range: that would time the client's port search, not the server.
# So the held connections come from several loopback addresses, and the
# fresh requests from one of their own.
HELD_SOURCES = [f"127.0.0.{i}" for i in range(2, 10)]
PROBE_SOURCE = "127.0.0.10"


def process_tree(pid):
    """The process and all its descendants (nginx and lighttpd workers, helpers)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        try:
            for tid in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass  # ended meanwhile
    return found


def read_status(pid):
    """VmRSS (KiB), threads and processes, summed over the process tree."""
    rss = threads = procs = 0
    for p in process_tree(pid):
        fields = {}
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    fields[key] = value.strip()
        except FileNotFoundError:
            continue
        rss += int(fields.get("VmRSS", "0 kB").split()[0])
        threads += int(fields["Threads"])
        procs += 1
    return rss, threads, procs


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


def get_once(host, port, request, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.settimeout(SOCKET_TIMEOUT_S)
        # The port is chosen at connect(), against the destination too.
        sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        sock.bind((source, 0))
        sock.connect((host, port))
        sock.sendall(request)
        status = read_reply(sock)
    except BaseException:
        sock.close()
        raise
    if status != 200:
        sock.close()
        raise RuntimeError(f"expected 200, got {status}")
    return sock


def fresh_latencies_ms(host, port, request, probes):
    times = []
    for _ in range(probes):
        start = time.perf_counter()
        get_once(host, port, request, PROBE_SOURCE).close()
        times.append((time.perf_counter() - start) * 1000.0)
    return sorted(times)


def percentile(sorted_values, p):
    # Nearest rank: the p99 of 1,000 samples is the 990th smallest.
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


def measure(name, host, port, pid, path, counts, probes):
    """Rows for one server: (count, rss, threads, procs, latencies) per step,
    and an error text if it could not hold them all."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    get_once(host, port, request, PROBE_SOURCE).close()  # the first request's one-time costs
    settle(pid)
    before = read_status(pid)
    held, rows, error = [], [], None
    try:
        for count in counts:
            while len(held) < count:
                try:
                    source = HELD_SOURCES[len(held) % len(HELD_SOURCES)]
                    held.append(get_once(host, port, request, source))
                except (OSError, RuntimeError) as e:
                    error = f"stopped answering at {len(held)} held connections: {e}"
                    return before, rows, error
            settle(pid)
            # A kept connection may give back the memory it does not need once
            # it has been idle for a while; measure that steady state.
            time.sleep(2.0)
            rss, threads, procs = read_status(pid)
            lat = fresh_latencies_ms(host, port, request, probes)
            rows.append((count, rss, threads, procs, lat))

        # Every held connection must still be open and served, or the memory
        # figures would describe fewer connections than claimed.
        for sock in held[:: max(1, len(held) // 100)]:
            sock.sendall(request)
            if read_reply(sock) != 200:
                error = "a held connection stopped answering"
    except (OSError, RuntimeError) as e:
        error = f"failed while holding {len(held)} connections: {e}"
    finally:
        for sock in held:
            sock.close()
    print(f"idle_connections: {name} done", file=sys.stderr)
    return before, rows, error


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--server", action="append", required=True, metavar="NAME=PORT:PID",
                    help="a server to measure: its name, port and main process (repeatable)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--path", default="/scripts/small.js")
    ap.add_argument("--counts", default="1000,15000", help="held connections after each step")
    ap.add_argument("--probes", type=int, default=1000, help="fresh requests per step")
    ap.add_argument("--time-limit", type=int, default=900, help="seconds for the whole run")
    args = ap.parse_args()

    def out_of_time(signum, frame):
        sys.exit(f"idle_connections: not done within {args.time_limit} s")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(args.time_limit)

    servers = []
    for server_arg in args.server:
        name, _, rest = server_arg.partition("=")
        port, _, pid = rest.partition(":")
        servers.append((name, int(port), int(pid)))
    counts = sorted({int(c) for c in args.counts.split(",")})
    raise_fd_limit(counts[-1] + 256)

    results = [(name, measure(name, args.host, port, pid, args.path, counts, args.probes))
               for name, port, pid in servers]

    print("| Server | Processes | Held connections | VmRSS before (KiB) | VmRSS held (KiB) "
          "| RSS per connection (KiB) | Per connection since the previous step (KiB) "
          "| Threads | Fresh request p50 (ms) | Fresh request p99 (ms) | Max (ms) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    notes = []
    for name, ((rss_before, _, _), rows, error) in results:
        prev_count, prev_rss = 0, rss_before
        for count, rss, threads, procs, lat in rows:
            per_conn = (rss - rss_before) / count
            marginal = (rss - prev_rss) / (count - prev_count)
            prev_count, prev_rss = count, rss
            print(f"| {name} | {procs} | {count} | {rss_before} | {rss} | {per_conn:.2f} "
                  f"| {marginal:.2f} | {threads} | {percentile(lat, 50):.2f} "
                  f"| {percentile(lat, 99):.2f} | {lat[-1]:.2f} |")
        if error:
            notes.append(f"{name}: {error}")
    if notes:
        print()
        for n in notes:
            print(f"- {n}")


if __name__ == "__main__":
    main()
