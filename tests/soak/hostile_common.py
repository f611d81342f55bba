#!/usr/bin/env python3
"""Pieces shared by the hostile soaks (hostile.py, idle_limit.py).

The server under test started by pid with its limits, readings of its
memory, descriptors and CPU time from /proc, the kernel's TCP queues from
/proc/net, the check that standard error holds only log lines, and the fresh
GET prober, which also runs as a child process of its own
(`hostile_common.py probe ...`) so that a busy load generator does not delay
it. Standard library only.
"""

import argparse
import ctypes
import fcntl
import ipaddress
import os
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

PORT = 18123
LOOPBACK = "127.0.0.1"
SMALL_PATH = "/scripts/small.js"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# A log line: date and time, zero-padded, then one space and the message.
LOG_LINE_RE = re.compile(
    rb"^\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-6]\d (.*)$", re.S
)
PANIC_PREFIX = b"http: panic serving "
ACCEPT_ERROR_RE = re.compile(rb"^http: Accept error: (.*); retrying in (\d+ms|1s)$")
# The trace of a handler failure is cut to this many bytes.
TRACE_LIMIT = 65536
BACKOFF_SEQUENCE = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]


def die_with_parent():
    # Children of a soak must not outlive it, even when it is killed. The
    # signal comes when the thread that started the child ends, so children
    # are started from the main thread only.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


_children = []  # every child process started, to be killed by its pid when stopped


def start_child(*args, **kwargs):
    """subprocess.Popen for a child that dies with this process."""
    proc = subprocess.Popen(*args, preexec_fn=kwargs.pop("preexec_fn", die_with_parent), **kwargs)
    _children.append(proc)
    return proc


def stop_on_signals(root):
    """On SIGTERM, SIGINT or SIGHUP: kill the children by their pids, remove
    the temporary folder and exit with status 3 at once. Unwinding through
    an event loop instead would wait for its tasks, which may not end."""

    def stop(signum, frame):
        for proc in _children:
            if proc.returncode is None:
                try:
                    os.kill(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(root, ignore_errors=True)
        os._exit(3)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, stop)


def private_network():
    """Moves this process (and so the server and every client) into a network
    namespace of its own with only the loopback interface, where port 18123
    and the local ports are not shared with other work on the host. Needs the
    right to do so (root, usually); returns False and changes nothing
    without it."""
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/proc/self/ns/net") as host:
        if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
            return False
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                flags = 0x1 | 0x8 | 0x40  # IFF_UP | IFF_LOOPBACK | IFF_RUNNING
                fcntl.ioctl(s.fileno(), 0x8914, struct.pack("16sH14x", b"lo", flags))  # SIOCSIFFLAGS
        except OSError:
            libc.setns(host.fileno(), 0x40000000)  # no loopback there: back to the host's
            return False
    return True


def raise_nofile():
    """Raises the soft descriptor limit to the hard one; returns it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft == resource.RLIM_INFINITY or soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def percentile(sorted_values, p):
    """Nearest rank: the p99 of 200 samples is the 198th smallest."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


# ------------------------------------------------------------- /proc readings


def _address(hex_text):
    raw = bytes.fromhex(hex_text)
    if len(raw) == 4:
        return str(ipaddress.IPv4Address(raw[::-1]))
    # Four 32-bit words, each in host byte order.
    words = b"".join(raw[i : i + 4][::-1] for i in range(0, 16, 4))
    a = ipaddress.IPv6Address(words)
    return str(a.ipv4_mapped) if a.ipv4_mapped else str(a)


def tcp_table_rows():
    """The split lines of /proc/net/tcp and /proc/net/tcp6 (heading skipped)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    yield line.split()
        except OSError:
            pass


def tcp_sockets(port=PORT):
    """Every TCP socket of this network namespace with `port` at either end:
    {(local addr, local port, remote addr, remote port): (state, tx queue, rx queue)}.
    IPv4 peers of the dual-stack listener are shown with their IPv4 address.
    The tx queue counts bytes not yet acknowledged by the peer, the rx queue
    bytes received but not yet read by the owner (for established sockets)."""
    out = {}
    want = ":%04X" % port
    for parts in tcp_table_rows():
        local, remote = parts[1], parts[2]
        if not (local.endswith(want) or remote.endswith(want)):
            continue
        la, lp = local.split(":")
        ra, rp = remote.split(":")
        tx, rx = parts[4].split(":")
        key = (_address(la), int(lp, 16), _address(ra), int(rp, 16))
        out[key] = (int(parts[3], 16), int(tx, 16), int(rx, 16))
    return out


TCP_ESTABLISHED = 1
TCP_LISTEN = 10


def port_in_use(port=PORT):
    return any(v[0] == TCP_LISTEN and k[1] == port for k, v in tcp_sockets(port).items())


def wait_port_free(seconds, port=PORT):
    """The port is shared with other work: wait for it rather than take it."""
    deadline = time.monotonic() + seconds
    while port_in_use(port):
        if time.monotonic() > deadline:
            return False
        time.sleep(1.0)
    return True


def proc_status(pid):
    """VmRSS, VmHWM, VmSize (KiB) and Threads of a live process."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize", "Threads"):
                out[key] = int(value.split()[0])
    if "VmRSS" not in out:
        raise ProcessLookupError("process %d has exited" % pid)  # a zombie has no memory
    return out


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    """User plus system CPU time of the whole process, all threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def reset_peak(pid):
    """Makes VmHWM start again from the current RSS, so a peak can be read per
    phase. Returns False where the kernel does not offer it."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# ----------------------------------------------------------------- the server


class Server:
    """The binary under test, run in `root` with the given limits. Killed by
    its own pid only, and by the kernel when this process dies."""

    def __init__(self, binary, root, as_limit=None, nofile=None, tag="server"):
        self.binary = os.path.realpath(binary)
        self.root = root
        self.as_limit = as_limit
        self.nofile = nofile
        self.err_path = os.path.join(root, tag + ".err")
        self.proc = None

    def start(self, timeout=10.0):
        """Returns None once the server listens, else the reason it does not."""
        cmd = [self.binary]
        if self.as_limit:
            cmd = ["prlimit", "--as=%d" % self.as_limit, "--"] + cmd
        nofile = self.nofile

        def prepare():
            die_with_parent()
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.err_path, "ab") as err:
            self.proc = start_child(
                cmd, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                preexec_fn=prepare,
            )
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "exited with status %d before listening" % self.proc.returncode
            if self._listening():
                return self._check_limits()
            time.sleep(0.05)
        return "did not listen on port %d within %.0f s" % (PORT, timeout)

    def _listening(self):
        try:
            exe = os.readlink("/proc/%d/exe" % self.pid)
            inodes = set()
            for fd in os.listdir("/proc/%d/fd" % self.pid):
                target = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            return False
        if exe != self.binary or not inodes:
            return False  # still prlimit, before its exec
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == "0A" and parts[1].endswith(":%04X" % PORT) and parts[9] in inodes:
                        return True
        return False

    def _check_limits(self):
        # The limits must be on the server itself, or the figures mean little.
        with open("/proc/%d/limits" % self.pid) as f:
            text = f.read()
        if self.as_limit:
            m = re.search(r"^Max address space\s+(\d+)", text, re.M)
            if not m or int(m.group(1)) != self.as_limit:
                return "runs without the address-space limit of %d bytes" % self.as_limit
        if self.nofile:
            m = re.search(r"^Max open files\s+(\d+)", text, re.M)
            if not m or int(m.group(1)) != self.nofile:
                return "runs without the descriptor limit of %d" % self.nofile
        return None

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def exit_text(self):
        rc = self.proc.poll()
        if rc is None:
            return "running"
        if rc < 0:
            return "killed by signal %s" % signal.Signals(-rc).name
        return "exited with status %d" % rc

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()

    def stderr_bytes(self):
        with open(self.err_path, "rb") as f:
            return f.read()


# ------------------------------------------------------------------ log lines


def check_log(data):
    """Splits standard error into log records and finds what is not one.
    Every line must begin with the date and time; only the trace of a handler
    failure ("http: panic serving ...") may continue on lines of its own,
    right after that line and within the trace limit.
    Returns (messages, problems)."""
    messages, problems = [], []
    if not data:
        return messages, problems
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    else:
        problems.append("the last line has no line feed: %r" % lines[-1][:200])
    trace_left = -1  # bytes of trace still allowed; -1 outside a failure record
    for number, line in enumerate(lines, 1):
        m = LOG_LINE_RE.match(line)
        if m:
            message = m.group(4)
            messages.append(message)
            trace_left = TRACE_LIMIT if message.startswith(PANIC_PREFIX) else -1
            continue
        if trace_left >= len(line) + 1:
            trace_left -= len(line) + 1
            messages[-1] += b"\n" + line
            continue
        where = "after a failure trace of %d bytes" % TRACE_LIMIT if trace_left >= 0 else "not a log line"
        problems.append("line %d (%s): %r" % (number, where, line[:200]))
        trace_left = -1
    return messages, problems


# --------------------------------------------------------------- checks


class Checks:
    """Named pass/fail results of a run, printed together at its end."""

    def __init__(self):
        self.results = []

    def __call__(self, name, ok, detail):
        self.results.append((name, bool(ok), detail))

    def report(self, suite):
        """Prints every result and the verdict; the exit status of the run."""
        print()
        print("== checks ==")
        for name, ok, detail in self.results:
            print("%s  %s: %s" % ("PASS" if ok else "FAIL", name, detail))
        failed = [name for name, ok, _ in self.results if not ok]
        if failed:
            print("%s: FAIL (%s)" % (suite, "; ".join(failed)))
            return 1
        print("%s: PASS" % suite)
        return 0


# --------------------------------------------------------------- fresh GETs


def parse_reply_head(head):
    """(status line, {lower-case name: value}) of a reply head without its blank line."""
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields.setdefault(name.strip().lower(), value.strip())
    return lines[0], fields


def probe_once(expected, host=LOOPBACK, timeout=5.0):
    """One GET for the small script on a new connection. Returns (latency in
    ms up to the last body byte, None) or (latency, what was wrong)."""
    start = time.monotonic()
    sock = None
    try:
        sock = socket.create_connection((host, PORT), timeout=timeout)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"GET " + SMALL_PATH.encode() + b" HTTP/1.1\r\nHost: probe\r\n\r\n")
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = sock.recv(65536)
            if not chunk:
                return _ms(start), "closed after %d bytes of the head" % len(buf)
            buf += chunk
            if len(buf) > 65536:
                return _ms(start), "no end of head within 64 KiB"
        head, _, body = buf.partition(b"\r\n\r\n")
        status, fields = parse_reply_head(head)
        if status != b"HTTP/1.1 200 OK":
            return _ms(start), "status line %r" % status[:80]
        if fields.get(b"content-length") != str(len(expected)).encode():
            return _ms(start), "Content-Length %r" % fields.get(b"content-length")
        while len(body) < len(expected):
            chunk = sock.recv(65536)
            if not chunk:
                return _ms(start), "closed %d bytes into the body" % len(body)
            body += chunk
        elapsed = _ms(start)
        if body != expected:
            return elapsed, "body differs from the file (%d bytes)" % len(body)
        return elapsed, None
    except OSError as e:
        return _ms(start), "%s: %s" % (type(e).__name__, e)
    finally:
        if sock is not None:
            sock.close()


def _ms(start):
    return (time.monotonic() - start) * 1000.0


class Prober:
    """Runs `hostile_common.py probe` as a child and collects its samples:
    (monotonic time at the start, latency ms, error text or None)."""

    def __init__(self, small_file, min_ms, max_ms, lifetime):
        self.samples = []
        self.proc = start_child(
            [sys.executable, os.path.abspath(__file__), "probe", "--small", small_file,
             "--min-ms", str(min_ms), "--max-ms", str(max_ms), "--lifetime", str(lifetime)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            t, ms, status = line.decode().rstrip("\n").split(" ", 2)
            self.samples.append((float(t), float(ms), None if status == "OK" else status))

    def stop(self):
        try:
            self.proc.stdin.close()  # the child stops at the end of its input
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=5)


def probe_main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--small", required=True)
    ap.add_argument("--min-ms", type=float, default=50)
    ap.add_argument("--max-ms", type=float, default=100)
    ap.add_argument("--lifetime", type=float, required=True)
    args = ap.parse_args(argv)
    die_with_parent()
    with open(args.small, "rb") as f:
        expected = f.read()
    import random

    rng = random.Random()
    end = time.monotonic() + args.lifetime
    next_at = time.monotonic()
    while time.monotonic() < end:
        wait = max(0.0, next_at - time.monotonic())
        readable, _, _ = select.select([sys.stdin], [], [], wait)
        if readable and not sys.stdin.buffer.read1(4096):
            break  # the parent closed our input: stop
        started = time.monotonic()
        next_at = started + rng.uniform(args.min_ms, args.max_ms) / 1000.0
        ms, error = probe_once(expected)
        sys.stdout.write("%.6f %.3f %s\n" % (started, ms, error.replace("\n", " ") if error else "OK"))
        sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        probe_main(sys.argv[2:])
    else:
        sys.exit("usage: hostile_common.py probe --small FILE --lifetime SECONDS")
