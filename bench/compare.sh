#!/usr/bin/env bash
# Side-by-side macro-benchmark of script-server and nginx on loopback.
#
# Both servers serve the same three files from a temporary folder, pinned to
# CPU 0; wrk (one thread) runs on CPU 1. Scenarios run interleaved, ours and
# nginx back to back in every round, and the order inside each pair flips
# from round to round, because this machine drifts between fast and slow
# phases: only ratios taken within one run, and within one round, mean much.
#
# Environment:
#   ROUNDS=5 SECONDS_PER_ROUND=5   rounds, and seconds per wrk run
#   IDLE=1                          0 skips the idle-connection scenario
#   PROFILE=0                       1 adds strace -c counts (both servers) and a
#                                   perf profile of ours on small keep-alive
#   NGINX_PORT=18124 JOBS=1 BUILD_DIR=<repo>/build/bench-rel
set -euo pipefail

ROUNDS=${ROUNDS:-5}
SECS=${SECONDS_PER_ROUND:-5}
IDLE=${IDLE:-1}
PROFILE=${PROFILE:-0}
OUR_PORT=18123
NGINX_PORT=${NGINX_PORT:-18124}
JOBS=${JOBS:-1}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build/bench-rel}
BIN=$BUILD_DIR/script-server

log() { echo "compare: $*" >&2; }
die() {
  log "$*"
  exit 1
}

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number"
[[ $SECS =~ ^[1-9][0-9]*$ ]] || die "SECONDS_PER_ROUND must be a positive whole number"

# ---------------------------------------------------------------- tools

SUDO=()
[[ $EUID -eq 0 ]] || SUDO=(sudo)

have() { command -v "$1" >/dev/null 2>&1 || [[ -x /usr/sbin/$1 ]]; }

install_packages() {
  (($# > 0)) || return 0
  log "installing $*"
  # Keeps the nginx package from starting its own service on port 80.
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
    "${SUDO[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  local rc=0
  "${SUDO[@]}" apt-get update -qq && DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" \
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null || rc=$?
  ((made_policy == 0)) || "${SUDO[@]}" rm -f "$policy"
  ((rc == 0)) || die "apt-get install $* failed"
}

missing=()
have nginx || missing+=(nginx)
have wrk || missing+=(wrk)
have curl || missing+=(curl)
have taskset || missing+=(util-linux)
have pgrep || missing+=(procps)
if ((PROFILE)); then
  have strace || missing+=(strace)
  have perf || missing+=(linux-perf)
fi
install_packages "${missing[@]}"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF >&2
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target script-server >&2

# ---------------------------------------------------------------- cleanup

WORK=$(mktemp -d /tmp/script-server-bench.XXXXXX)
OUR_PID=
NGINX_PID=

# Running and not yet a zombie (kill -0 also succeeds on a zombie).
running() { [[ -r /proc/$1/stat ]] && [[ $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) != Z ]]; }

stop_pid() {
  local pid=$1
  [[ -n $pid ]] || return 0
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      running "$pid" || break
      sleep 0.1
    done
    running "$pid" && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  stop_pid "$OUR_PID"
  # TERM to the master makes nginx stop its worker too.
  stop_pid "$NGINX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- files

# The nginx worker runs as an unprivileged user and must be able to read these.
chmod 755 "$WORK"
mkdir -p "$WORK/scripts" "$WORK/nginx"
# Process substitution, not a pipe: yes ends on SIGPIPE, which pipefail would
# count as a failure.
head -c 1024 <(yes 'console.log("script-server benchmark payload");') >"$WORK/scripts/small.js"
head -c 65536 <(yes 'function add(a, b) { return a + b; } // a medium-sized script') \
  >"$WORK/scripts/medium.js"
head -c 16777216 /dev/urandom >"$WORK/scripts/large.bin"
chmod 755 "$WORK/scripts"
chmod 644 "$WORK/scripts"/*

g++ -std=c++20 -O2 -pthread -o "$WORK/bare_loop" "$REPO/bench/bare_loop.cpp"

cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d %d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
EOF

cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  # Ours writes nothing for a missing file either.
  log_not_found off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK;
    location /scripts/ { }
  }
}
EOF

# ---------------------------------------------------------------- servers

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

wait_for_port() {
  local port=$1 pid=$2
  for _ in $(seq 100); do
    running "$pid" || return 1
    port_in_use "$port" && return 0
    sleep 0.05
  done
  return 1
}

port_in_use "$OUR_PORT" && die "port $OUR_PORT is already in use; stop that server first"
port_in_use "$NGINX_PORT" && die "port $NGINX_PORT is already in use; set NGINX_PORT"

# 10,000 held connections need as many descriptors in the server.
hard=$(ulimit -Hn)
if [[ $hard == unlimited ]]; then ulimit -n 65536; else ulimit -n "$hard"; fi

(cd "$WORK" && exec taskset -c 0 "$BIN") >"$WORK/ours.out" 2>"$WORK/ours.err" &
OUR_PID=$!
wait_for_port "$OUR_PORT" "$OUR_PID" || die "script-server did not start: $(cat "$WORK/ours.err")"

taskset -c 0 "$NGINX" -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" \
  >"$WORK/nginx/stdout" 2>&1 &
NGINX_PID=$!
wait_for_port "$NGINX_PORT" "$NGINX_PID" ||
  die "nginx did not start: $(cat "$WORK/nginx/error.log")"
NGINX_WORKER=$(pgrep -o -P "$NGINX_PID" || true)
[[ -n $NGINX_WORKER ]] || die "nginx started no worker"

# ---------------------------------------------------------------- scenarios

OURS=http://127.0.0.1:$OUR_PORT
THEIRS=http://127.0.0.1:$NGINX_PORT

LAST_MODIFIED=$(curl -sS -o /dev/null -D - "$OURS/scripts/small.js" |
  tr -d '\r' | sed -n 's/^[Ll]ast-[Mm]odified: //p')
[[ -n $LAST_MODIFIED ]] || die "our reply for small.js has no Last-Modified"

# name | connections | path | extra header ('' for none) | expected status
SCENARIOS=(
  "small keep-alive|64|/scripts/small.js||200"
  "medium keep-alive|64|/scripts/medium.js||200"
  "large keep-alive|4|/scripts/large.bin||200"
  "small Connection: close|32|/scripts/small.js|Connection: close|200"
  "range 0-1023 of large|64|/scripts/large.bin|Range: bytes=0-1023|206"
  "If-Modified-Since (304)|64|/scripts/small.js|If-Modified-Since: $LAST_MODIFIED|304"
  "missing script (404)|64|/scripts/missing.js||404"
)

# Both servers must give the same status, and the same body except for the
# 404, whose text each server words its own way.
verify() {
  local name conns path header status
  for entry in "${SCENARIOS[@]}"; do
    IFS='|' read -r name conns path header status <<<"$entry"
    local args=(-sS -o)
    local h=()
    [[ -z $header ]] || h=(-H "$header")
    local ours theirs
    ours=$(curl "${args[@]}" "$WORK/body.ours" -w '%{http_code}' "${h[@]}" "$OURS$path")
    theirs=$(curl "${args[@]}" "$WORK/body.theirs" -w '%{http_code}' "${h[@]}" "$THEIRS$path")
    [[ $ours == "$status" && $theirs == "$status" ]] ||
      die "$name: expected status $status, ours gave $ours, nginx gave $theirs"
    if [[ $status != 404 ]]; then
      cmp -s "$WORK/body.ours" "$WORK/body.theirs" || die "$name: the bodies differ"
    fi
  done
  rm -f "$WORK/body.ours" "$WORK/body.theirs"
}
verify
log "both servers give the same replies; $ROUNDS rounds of $SECS s per scenario and server"

cpu0_busy() { awk '$1 == "cpu0" { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
proc_ticks() { # utime + stime of every thread, live or ended, of the given processes
  local sum=0 t
  for pid in "$@"; do
    t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
    sum=$((sum + t))
  done
  echo "$sum"
}

RUNS=$WORK/runs.tsv
BARE=$WORK/bare.tsv
: >"$RUNS"
: >"$BARE"

# wrk_args SCENARIO-INDEX ours|nginx SECONDS: the wrk command line of one run.
wrk_args() {
  local name conns path header status base=$OURS
  IFS='|' read -r name conns path header status <<<"${SCENARIOS[$1]}"
  [[ $2 == ours ]] || base=$THEIRS
  WRK=(taskset -c 1 wrk -t1 -c"$conns" -d"$3s" --timeout 10s -s "$WORK/report.lua")
  [[ -z $header ]] || WRK+=(-H "$header")
  WRK+=("$base$path")
}

# run_wrk ROUND SCENARIO-INDEX ours|nginx
run_wrk() {
  local round=$1 index=$2 server=$3 pids=("$OUR_PID")
  [[ $server == ours ]] || pids=("$NGINX_PID" "$NGINX_WORKER")
  wrk_args "$index" "$server" "$SECS"
  local cpu_before proc_before out result
  cpu_before=$(cpu0_busy)
  proc_before=$(proc_ticks "${pids[@]}")
  out=$("${WRK[@]}") || die "wrk failed on scenario $index against $server"
  local cpu=$(($(cpu0_busy) - cpu_before))
  local proc=$(($(proc_ticks "${pids[@]}") - proc_before))
  result=$(grep '^RESULT ' <<<"$out") || die "no wrk result for scenario $index against $server"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$index" "$server" "${result#RESULT }" "$cpu" \
    "$proc" | tr ' ' '\t' >>"$RUNS"
}

# A short warm-up so the first measured round does not pay for cold caches.
for server in ours nginx; do
  SECS=1 run_wrk 0 0 "$server"
done
: >"$RUNS"

for round in $(seq "$ROUNDS"); do
  order=(ours nginx)
  ((round % 2)) || order=(nginx ours)
  for index in "${!SCENARIOS[@]}"; do
    for server in "${order[@]}"; do
      run_wrk "$round" "$index" "$server"
    done
    if [[ ${SCENARIOS[$index]} == "large keep-alive|"* ]]; then
      bare=$(taskset -c 0,1 "$WORK/bare_loop" "$WORK/scripts/large.bin" "$SECS" 4 0 1) ||
        die "the bare loops failed"
      printf '%s\t%s\t%s\n' "$round" "$(awk '$1 == "sendfile" { print $2 }' <<<"$bare")" \
        "$(awk '$1 == "pread_write" { print $2 }' <<<"$bare")" >>"$BARE"
    fi
  done
  log "round $round of $ROUNDS done"
done

# ---------------------------------------------------------------- report

LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
CPU_MODEL=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
CPU_COUNT=$(nproc)
KERNEL=$(uname -r)
NGINX_VERSION=$("$NGINX" -v 2>&1 | sed 's/^nginx version: //')
WRK_VERSION=$(wrk -v 2>&1 | head -1 | awk '{ print $2 }' || true)
CLK_TCK=$(getconf CLK_TCK)
names=()
conns=()
for entry in "${SCENARIOS[@]}"; do
  IFS='|' read -r name conn _ <<<"$entry"
  names+=("$name")
  conns+=("$conn")
done

python3 - "$RUNS" "$BARE" "$CLK_TCK" "$ROUNDS" "$SECS" "$(date -u '+%Y-%m-%d %H:%M UTC')" \
  "$CPU_MODEL" "$CPU_COUNT" "$KERNEL" "$NGINX_VERSION" "$WRK_VERSION" "$LOAD_END" \
  "$(
    IFS='|'
    echo "${names[*]}"
  )" "$(
    IFS='|'
    echo "${conns[*]}"
  )" <<'EOF'
import statistics as st
import sys

(runs_path, bare_path, clk_tck, rounds, secs, date, cpu_model, cpu_count, kernel,
 nginx_version, wrk_version, load_end, names, conns) = sys.argv[1:]
clk_tck = int(clk_tck)
names = names.split("|")
conns = conns.split("|")
LARGE = names.index("large keep-alive")
MISSING = names.index("missing script (404)")

runs = {}  # (scenario, server) -> {round: record}
for line in open(runs_path):
    f = line.split("\t")
    rnd, idx, server = int(f[0]), int(f[1]), f[2]
    (req, dur_us, nbytes, p50, p99, econn, eread, ewrite, estatus, etimeout, cpu,
     proc) = map(int, f[3:15])
    runs.setdefault((idx, server), {})[rnd] = dict(
        rate=(nbytes / 1048576 if idx == LARGE else req) / (dur_us / 1e6),
        p50=p50 / 1000, p99=p99 / 1000,
        cpu0=cpu * 1e6 / clk_tck / max(req, 1), proc=proc * 1e6 / clk_tck / max(req, 1),
        req=req, errors=(econn, eread, ewrite, etimeout), status_errors=estatus)

bare = {}
for line in open(bare_path):
    rnd, sendfile, copy = line.split("\t")
    bare[int(rnd)] = (float(sendfile), float(copy))

def med(xs):
    return st.median(xs) if xs else float("nan")

def paired(a, b, key):
    return med([a[r][key] / b[r][key] for r in a if r in b and b[r][key] > 0])

def spread(rs, key, fmt):
    xs = [r[key] for r in rs.values()]
    return f"{fmt.format(med(xs))} ({fmt.format(min(xs))}–{fmt.format(max(xs))})"

print(f"### script-server vs nginx {nginx_version}, {date}")
print()
print(f"Machine: {cpu_model}, {cpu_count} CPUs, Linux {kernel}; wrk {wrk_version} -t1 on CPU 1, "
      f"both servers on CPU 0; {rounds} interleaved rounds of {secs} s; load average at the end: "
      f"{load_end}.")
print()
print("Throughput is the median over rounds (min–max); latencies are medians of the per-round "
      "p50/p99; CPU-0 µs/req is the busy time of CPU 0 from /proc/stat divided by the requests; "
      "process µs/req is the server's utime+stime from /proc/<pid>/stat (master and worker for "
      "nginx); ratios are ours ÷ nginx, the median of the per-round ratios.")
print()
print("| Scenario | Conns | Ours req/s | nginx req/s | Ratio | Ours p50 / p99 ms "
      "| nginx p50 / p99 ms | Ours CPU-0 µs/req | nginx CPU-0 µs/req | CPU ratio "
      "| Ours process µs/req | nginx process µs/req |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
notes = []
for idx, name in enumerate(names):
    ours, theirs = runs[(idx, "ours")], runs[(idx, "nginx")]
    fmt = "{:.0f}"
    label = name + (" (MiB/s)" if idx == LARGE else "")
    cells = [label, conns[idx], spread(ours, "rate", fmt), spread(theirs, "rate", fmt),
             f"{paired(ours, theirs, 'rate'):.2f}"]
    for rs in (ours, theirs):
        cells.append(f"{med([r['p50'] for r in rs.values()]):.2f} / "
                     f"{med([r['p99'] for r in rs.values()]):.2f}")
    cells += [f"{med([r['cpu0'] for r in ours.values()]):.1f}",
              f"{med([r['cpu0'] for r in theirs.values()]):.1f}",
              f"{paired(ours, theirs, 'cpu0'):.2f}",
              f"{med([r['proc'] for r in ours.values()]):.1f}",
              f"{med([r['proc'] for r in theirs.values()]):.1f}"]
    print("| " + " | ".join(cells) + " |")
    for server, rs in (("ours", ours), ("nginx", theirs)):
        errs = [sum(r["errors"]) for r in rs.values()]
        if sum(errs):
            notes.append(f"{name}, {server}: {sum(errs)} connect/read/write/timeout errors in wrk")
        # wrk counts every reply of 400 or above as an error.
        bad = sum(r["status_errors"] if idx != MISSING else r["req"] - r["status_errors"]
                  for r in rs.values())
        if bad:
            notes.append(f"{name}, {server}: {bad} replies with an unexpected status class")

if bare:
    ours = runs[(LARGE, "ours")]
    best = {r: max(v) for r, v in bare.items()}
    ratio = med([ours[r]["rate"] / best[r] for r in ours if r in best and best[r] > 0])
    print()
    print(f"Bare loops, large file, 4 streams, 8 KiB reads (MiB/s, median (min–max)): "
          f"sendfile {med([v[0] for v in bare.values()]):.0f} "
          f"({min(v[0] for v in bare.values()):.0f}–{max(v[0] for v in bare.values()):.0f}), "
          f"pread + write 64 KiB {med([v[1] for v in bare.values()]):.0f} "
          f"({min(v[1] for v in bare.values()):.0f}–{max(v[1] for v in bare.values()):.0f}); "
          f"ours ÷ the faster loop: {ratio:.2f} (paired).")
if notes:
    print()
    for n in notes:
        print(f"- {n}")
EOF

# ---------------------------------------------------------------- profile

if ((PROFILE)); then
  profile_secs=3
  echo
  echo "System calls per request under strace -c -f ($profile_secs s per scenario;" \
    "calls below 0.01 per request left out):"
  echo
  for index in "${!SCENARIOS[@]}"; do
    for server in ours nginx; do
      pid=$OUR_PID
      [[ $server == ours ]] || pid=$NGINX_WORKER
      strace -c -f -o "$WORK/strace.txt" -p "$pid" 2>/dev/null &
      tracer=$!
      sleep 1 # strace attaches to every thread before the load starts
      wrk_args "$index" "$server" "$profile_secs"
      out=$("${WRK[@]}")
      kill -INT "$tracer"
      wait "$tracer" || true
      requests=$(awk '/^RESULT/ { print $2 }' <<<"$out")
      IFS='|' read -r name _ <<<"${SCENARIOS[$index]}"
      calls=$(awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
        if ($4 / n >= 0.01) printf "%s %.2f\n", $NF, $4 / n }' "$WORK/strace.txt" |
        sort -k2 -nr | tr '\n' ' ')
      echo "- $name, $server ($requests requests): $calls"
    done
  done

  # A thread per connection pays a context switch for most requests; an event
  # loop pays one per batch. Counted on CPU 0, where only the servers are pinned.
  echo
  for server in ours nginx; do
    wrk_args 0 "$server" "$profile_secs"
    perf stat -x, -C 0 -e context-switches -o "$WORK/perf-stat.txt" -- "${WRK[@]}" \
      >"$WORK/wrk.txt" || die "perf stat failed"
    requests=$(awk '/^RESULT/ { print $2 }' "$WORK/wrk.txt")
    switches=$(awk -F, '$3 == "context-switches" { print $1 }' "$WORK/perf-stat.txt")
    awk -v s="$switches" -v n="$requests" -v who="$server" 'BEGIN {
      printf "Context switches on CPU 0 per request, small keep-alive, %s: %.3f\n", who, s / n }'
  done

  # System-wide on CPU 0 rather than attached to the threads: attaching makes
  # every context switch pay for switching the counters, which inflates the
  # scheduler's share.
  perf record -q -F 999 -g -C 0 -o "$WORK/perf.data" -- sleep "$profile_secs" >/dev/null 2>&1 &
  recorder=$!
  taskset -c 1 wrk -t1 -c64 -d"${profile_secs}s" "$OURS/scripts/small.js" >/dev/null
  if wait "$recorder"; then
    perf report -i "$WORK/perf.data" --stdio --no-children --comms script-server \
      --percentage relative --sort dso,symbol -g none >"$WORK/perf.txt" 2>/dev/null || true
    echo
    echo "perf, ours, small keep-alive, samples on CPU 0 in script-server (self time):"
    awk '!/^#/ && NF { print substr($0, 1, 100); if (++n == 40) exit }' "$WORK/perf.txt"
  else
    log "perf record failed; no profile"
  fi
fi

# ---------------------------------------------------------------- idle

if ((IDLE)); then
  echo
  taskset -c 1 python3 "$REPO/bench/idle_connections.py" --server "ours=$OUR_PORT:$OUR_PID" \
    --path /scripts/small.js --counts 1000,10000 --probes 200
fi
