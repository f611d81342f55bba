#!/usr/bin/env bash
# Side-by-side macro-benchmark of script-server, nginx, h2o and lighttpd on
# loopback.
#
# Every server serves the same three files from a temporary folder under
# /scripts/, configured for the same work per request as far as each allows:
# no access log, no open-file or status cache, keep-alive on, no compression,
# no ETag, sendfile where it has it (h2o has none; lighttpd keeps files open
# between requests even with its status cache off; see the README), and a
# connection taken only once its first bytes have come (h2o does so unasked,
# as ours and the floor do; nginx and lighttpd are told to). The run
# has four parts, each printed as one Markdown table:
#   pinned    every server on CPU 0, wrk (one thread) on CPU 1, eight scenarios;
#             beside them a floor (bench/floor_server.cpp: canned bytes of our
#             small reply, one read and one send per request) on the two small
#             scenarios, our heap allocations per request (bench/alloc_count.cpp
#             preloaded into a separate run of ours), and a chart of CPU per request
#   busy      small keep-alive again, with a CPU-bound loop on CPU 0 as well
#   idle      IDLE_CONNECTIONS kept-alive connections held against each server
#   two-core  small keep-alive with every server on both cores, wrk unpinned
# Within a round the servers run back to back and their order rotates from
# round to round, because this machine drifts between fast and slow phases:
# only ratios taken within one run, and within one round, mean much.
#
# Environment:
#   ROUNDS=5 SECONDS_PER_ROUND=5   rounds, and seconds per wrk run
#   PEERS="nginx h2o lighttpd"      the servers to compare with (any of them, or none)
#   PINNED=1 BUSY=1 IDLE=1 TWO_CORE=1
#                                   0 skips that part
#   FLOOR=1 ALLOCS=1                0 leaves the floor or the allocation counts out
#                                   of the pinned part
#   CHART=<repo>/bench/results/compare.svg
#                                   where the pinned part's chart goes ('' for none;
#                                   drawn with Debian's python3-matplotlib)
#   IDLE_CONNECTIONS=15000          connections held in the idle part
#   PROFILE=0                       1 adds strace -c counts and context switches for
#                                   every server and a perf profile of ours (pinned)
#   NGINX_PORT=18124 H2O_PORT=18125 LIGHTTPD_PORT=18126
#   FLOOR_PORT=18127 FLOOR_CLOSE_PORT=18128
#   PORT_WAIT=120                   seconds to wait for port 18123 to be free
#   JOBS=1 BUILD_DIR=<repo>/build/bench-rel
set -euo pipefail

ROUNDS=${ROUNDS:-5}
SECS=${SECONDS_PER_ROUND:-5}
PEERS=${PEERS-nginx h2o lighttpd}
PINNED=${PINNED:-1}
BUSY=${BUSY:-1}
IDLE=${IDLE:-1}
TWO_CORE=${TWO_CORE:-1}
FLOOR=${FLOOR:-1}
ALLOCS=${ALLOCS:-1}
IDLE_CONNECTIONS=${IDLE_CONNECTIONS:-15000}
PROFILE=${PROFILE:-0}
OUR_PORT=18123
PORT_WAIT=${PORT_WAIT:-120}
JOBS=${JOBS:-1}
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$REPO/build/bench-rel}
BIN=$BUILD_DIR/script-server
CHART=${CHART-$REPO/bench/results/compare.svg}
FLOOR_CLOSE_PORT=${FLOOR_CLOSE_PORT:-18128}
# Debian's, for its matplotlib; python3 on the path may be another build.
REPORT_PY=/usr/bin/python3

log() { echo "compare: $*" >&2; }
die() {
  log "$*"
  exit 1
}

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive whole number"
[[ $SECS =~ ^[1-9][0-9]*$ ]] || die "SECONDS_PER_ROUND must be a positive whole number"
[[ $IDLE_CONNECTIONS =~ ^[1-9][0-9]*$ ]] || die "IDLE_CONNECTIONS must be a positive whole number"
[[ $PORT_WAIT =~ ^[0-9]+$ ]] || die "PORT_WAIT must be a whole number of seconds"
for knob in PINNED BUSY IDLE TWO_CORE PROFILE FLOOR ALLOCS; do
  [[ ${!knob} == [01] ]] || die "$knob must be 0 or 1"
done
read -r -a PEER_LIST <<<"$PEERS"
for peer in "${PEER_LIST[@]}"; do
  [[ $peer == nginx || $peer == h2o || $peer == lighttpd ]] ||
    die "PEERS may name nginx, h2o and lighttpd, not '$peer'"
done
SERVERS=(ours "${PEER_LIST[@]}")
has_peer() { [[ " ${PEER_LIST[*]} " == *" $1 "* ]]; }

declare -A PORT=([ours]=$OUR_PORT [nginx]=${NGINX_PORT:-18124} [h2o]=${H2O_PORT:-18125}
  [lighttpd]=${LIGHTTPD_PORT:-18126} [floor]=${FLOOR_PORT:-18127})

# ---------------------------------------------------------------- tools

SUDO=()
[[ $EUID -eq 0 ]] || SUDO=(sudo)

have() { command -v "$1" >/dev/null 2>&1 || [[ -x /usr/sbin/$1 ]]; }

install_packages() {
  (($# > 0)) || return 0
  log "installing $*"
  # Keeps the packages from starting their own services on port 80.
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
for peer in "${PEER_LIST[@]}"; do
  have "$peer" || missing+=("$peer")
done
have wrk || missing+=(wrk)
have curl || missing+=(curl)
have taskset || missing+=(util-linux)
have pgrep || missing+=(procps)
have ss || missing+=(iproute2)
have python3 || missing+=(python3)
if [[ ! -x $REPORT_PY ]]; then
  missing+=(python3)
elif [[ -n $CHART ]] && ! "$REPORT_PY" -c 'import matplotlib' 2>/dev/null; then
  missing+=(python3-matplotlib)
fi
if ((PROFILE)); then
  have strace || missing+=(strace)
  have perf || missing+=(linux-perf)
fi
install_packages "${missing[@]}"
sbin() { command -v "$1" || echo "/usr/sbin/$1"; }

if [[ ! -f $BUILD_DIR/CMakeCache.txt ]]; then
  cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF >&2
fi
cmake --build "$BUILD_DIR" -j"$JOBS" --target script-server >&2

# ---------------------------------------------------------------- cleanup

WORK=$(mktemp -d /tmp/script-server-bench.XXXXXX)
ROOT=$WORK/root
declare -A MAIN_PID=() PIDS=()
BUSY_PID=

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
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# TERM to the main process makes nginx and lighttpd stop their workers too.
stop_server() {
  [[ -n ${MAIN_PID[$1]:-} ]] || return 0
  stop_pid "${MAIN_PID[$1]}"
  unset "MAIN_PID[$1]" "PIDS[$1]"
}

cleanup() {
  stop_pid "$BUSY_PID"
  for server in "${!MAIN_PID[@]}"; do
    stop_server "$server"
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- files

# The nginx workers and h2o run as an unprivileged user and must read these.
chmod 755 "$WORK"
mkdir -p "$ROOT/scripts"
# Process substitution, not a pipe: yes ends on SIGPIPE, which pipefail would
# count as a failure.
head -c 1024 <(yes 'console.log("script-server benchmark payload");') >"$ROOT/scripts/small.js"
head -c 65536 <(yes 'function add(a, b) { return a + b; } // a medium-sized script') \
  >"$ROOT/scripts/medium.js"
head -c 16777216 /dev/urandom >"$ROOT/scripts/large.bin"
# One modification time for all: every server's Last-Modified is checked
# against ours for small.js, and writing the files may cross a second.
touch -r "$ROOT/scripts/small.js" "$ROOT/scripts"/*
chmod 755 "$ROOT" "$ROOT/scripts"
chmod 644 "$ROOT/scripts"/*
head -c 1024 "$ROOT/scripts/large.bin" >"$WORK/range.expected"

g++ -std=c++20 -O2 -pthread -o "$WORK/bare_loop" "$REPO/bench/bare_loop.cpp"
g++ -std=c++20 -O2 -o "$WORK/floor_server" "$REPO/bench/floor_server.cpp"
g++ -std=c++20 -O2 -shared -fPIC -o "$WORK/alloc_count.so" "$REPO/bench/alloc_count.cpp"
ALLOC_COUNTS=$WORK/alloc-counts

cat >"$WORK/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d %d %d %d %d\n",
    summary.requests, summary.duration, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
EOF

# ---------------------------------------------------------------- configurations

# Every server may hold the idle part's connections and a few more.
MAX_CONNS=$((IDLE_CONNECTIONS + 1024))

# nginx_conf WORKERS
nginx_conf() {
  local dir=$WORK/nginx
  cat <<EOF
worker_processes $1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $MAX_CONNS; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  # Ours writes nothing for a missing file either.
  log_not_found off;
  # Ours sends Last-Modified only.
  etag off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  # Long enough that the idle part's connections stay open.
  keepalive_timeout 900s;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:${PORT[nginx]} deferred;
    root $ROOT;
    location /scripts/ { }
  }
}
EOF
}

# h2o_conf THREADS. Its file.* settings stay at their defaults (no
# send-compressed) but for the ETag; it has no sendfile and copies bodies.
h2o_conf() {
  cat <<EOF
listen:
  host: 127.0.0.1
  port: ${PORT[h2o]}
num-threads: $1
max-connections: $MAX_CONNS
error-log: $WORK/h2o/error.log
# Long enough that the idle part's connections stay open.
http1-request-timeout: 900
file.etag: OFF
hosts:
  default:
    paths:
      /scripts:
        file.dir: $ROOT/scripts
EOF
}

# lighttpd_conf WORKERS. It holds at most max-fds / 2 connections per
# process, and max-fds cannot pass the hard descriptor limit.
lighttpd_conf() {
  local fds=$HARD_FDS
  cat <<EOF
server.document-root = "$ROOT"
server.bind = "127.0.0.1"
server.port = ${PORT[lighttpd]}
server.errorlog = "$WORK/lighttpd/error.log"
server.stat-cache-engine = "disable"
server.network-backend = "sendfile"
server.defer-accept = 1
static-file.etags = "disable"
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 900
server.max-read-idle = 900
server.max-fds = $fds
server.max-connections = $((fds / 2 < MAX_CONNS ? fds / 2 : MAX_CONNS))
mimetype.assign = ( ".js" => "text/javascript; charset=utf-8", "" => "application/octet-stream" )
EOF
  (($1 == 1)) || echo "server.max-worker = $1"
}

# ---------------------------------------------------------------- servers

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The process and all its descendants.
tree_pids() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1" || true); do
    tree_pids "$p"
  done
}

# True once the port is listened on by one of the given processes, so a
# stranger on a shared port is never measured in place of ours.
listened_by() {
  local port=$1
  shift
  local pid
  for pid in $(ss -Hltnp "sport = :$port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2); do
    [[ " $* " == *" $pid "* ]] && return 0
  done
  return 1
}

wait_port_free() {
  local port=$1 waited=0
  while port_in_use "$port"; do
    if ((waited == 0)); then log "port $port is in use; waiting up to $PORT_WAIT s for it"; fi
    ((waited < PORT_WAIT)) ||
      die "port $port stayed in use for $PORT_WAIT s; stop that server first"
    sleep 1
    waited=$((waited + 1))
  done
}

for peer in "${PEER_LIST[@]}"; do
  ! port_in_use "${PORT[$peer]}" ||
    die "port ${PORT[$peer]} for $peer is already in use; set ${peer^^}_PORT"
done
if ((PINNED && FLOOR)); then
  ! port_in_use "${PORT[floor]}" || die "port ${PORT[floor]} for the floor is in use; set FLOOR_PORT"
  ! port_in_use "$FLOOR_CLOSE_PORT" ||
    die "port $FLOOR_CLOSE_PORT for the floor is in use; set FLOOR_CLOSE_PORT"
fi

# Enough descriptors for the held connections, in the servers and in here.
HARD_FDS=$(ulimit -Hn)
[[ $HARD_FDS != unlimited ]] || HARD_FDS=$((2 * MAX_CONNS))
ulimit -n "$HARD_FDS"
((HARD_FDS > MAX_CONNS)) ||
  die "IDLE_CONNECTIONS=$IDLE_CONNECTIONS needs more than the $HARD_FDS descriptors allowed"

# The peers get a process group of their own: lighttpd with workers stops them
# by signalling its whole process group, which would otherwise be this
# script's. Not a session of their own: with autogroup scheduling that would
# also make each a scheduling group, and the busy-core part would then pit
# groups, not the servers' threads, against the busy loop.
OWN_GROUP='import os, sys; os.setpgid(0, 0); os.execvp(sys.argv[1], sys.argv[1:])'

# start_server NAME CPU-LIST WORKERS: WORKERS processes (nginx, lighttpd) or
# threads (h2o); ours decides for itself.
start_server() {
  local name=$1 cpus=$2 workers=$3 dir=$WORK/$1
  local peer=(python3 -c "$OWN_GROUP" taskset -c "$cpus")
  mkdir -p "$dir"
  case $name in
  ours)
    wait_port_free "${PORT[ours]}"
    local preload=()
    if ((${COUNT_ALLOCS:-0})); then
      preload=(env "LD_PRELOAD=$WORK/alloc_count.so" "ALLOC_COUNT_FILE=$ALLOC_COUNTS")
    fi
    (cd "$ROOT" && exec taskset -c "$cpus" "${preload[@]}" "$BIN") \
      >"$dir/stdout" 2>"$dir/stderr" &
    ;;
  floor)
    taskset -c "$cpus" "$WORK/floor_server" "${PORT[floor]}" "$WORK/reply-keep-alive" \
      "$FLOOR_CLOSE_PORT" "$WORK/reply-close" >"$dir/stdout" 2>"$dir/stderr" &
    ;;
  nginx)
    nginx_conf "$workers" >"$dir/nginx.conf"
    "${peer[@]}" "$(sbin nginx)" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" \
      >"$dir/stdout" 2>"$dir/stderr" &
    ;;
  h2o)
    h2o_conf "$workers" >"$dir/h2o.conf"
    "${peer[@]}" "$(sbin h2o)" -c "$dir/h2o.conf" >"$dir/stdout" 2>"$dir/stderr" &
    ;;
  lighttpd)
    lighttpd_conf "$workers" >"$dir/lighttpd.conf"
    "${peer[@]}" "$(sbin lighttpd)" -D -f "$dir/lighttpd.conf" >"$dir/stdout" 2>"$dir/stderr" &
    ;;
  esac
  local pid=$! expected=1 pids=() tries
  MAIN_PID[$name]=$pid
  [[ $name == nginx ]] && expected=$((1 + workers))
  [[ $name == lighttpd && $workers -gt 1 ]] && expected=$((1 + workers))
  for ((tries = 0; tries < 200; tries++)); do
    running "$pid" || break
    mapfile -t pids < <(tree_pids "$pid")
    if ((${#pids[@]} >= expected)) && listened_by "${PORT[$name]}" "${pids[@]}"; then
      # Helpers started right after the listener (h2o's crash reporter).
      sleep 0.3
      PIDS[$name]=$(tree_pids "$pid" | tr '\n' ' ')
      return 0
    fi
    sleep 0.05
  done
  die "$name did not start on port ${PORT[$name]}:" \
    "$(tail -n 5 "$dir"/std* "$dir"/*.log 2>/dev/null)"
}

# ---------------------------------------------------------------- scenarios

url() { echo "http://127.0.0.1:${PORT[$1]}"; }

# name | connections | path | extra header ('' for none) | expected status
SCENARIOS=(
  "small keep-alive|64|/scripts/small.js||200"
  "medium keep-alive|64|/scripts/medium.js||200"
  "large keep-alive|4|/scripts/large.bin||200"
  "small Connection: close|32|/scripts/small.js|Connection: close|200"
  "range 0-1023 of large|64|/scripts/large.bin|Range: bytes=0-1023|206"
  "3 ranges of small (multipart)|64|/scripts/small.js|Range: bytes=0-99,400-499,-100|206"
  "If-Modified-Since (304)|64|/scripts/small.js|If-Modified-Since: @LAST_MODIFIED@|304"
  "missing script (404)|64|/scripts/missing.js||404"
)
LAST_MODIFIED=

scenario() { # scenario INDEX: sets name conns path header status
  IFS='|' read -r name conns path header status <<<"${SCENARIOS[$1]}"
  header=${header//@LAST_MODIFIED@/$LAST_MODIFIED}
}

# The floor runs beside the servers on the scenarios it can answer: small.js,
# kept alive or closed after the reply.
FLOOR_SCENARIOS=" "
for index in "${!SCENARIOS[@]}"; do
  scenario "$index"
  if [[ $path == /scripts/small.js && ($header == "" || $header == "Connection: close") ]]; then
    FLOOR_SCENARIOS+="$index "
  fi
done

header_value() { # header_value FILE NAME: the value of a reply header
  tr -d '\r' <"$1" | awk -v n="$2" 'BEGIN { n = tolower(n) } {
    i = index($0, ":"); if (i && tolower(substr($0, 1, i - 1)) == n) {
      v = substr($0, i + 1); sub(/^[ \t]+/, "", v); print v; exit } }'
}

# multipart_ok HEAD BODY FILE RANGE-VALUE: the body is multipart/byteranges
# with one part per range of RANGE-VALUE (first-last or -suffix), in order,
# each with its Content-Range and the file's bytes.
multipart_ok() {
  python3 - "$@" <<'PY'
import re, sys
head, body, data = (open(p, "rb").read() for p in sys.argv[1:4])
size = len(data)
ranges = []
for element in sys.argv[4].removeprefix("bytes=").split(","):
    first, last = element.strip().split("-")
    ranges.append((size - int(last), size - 1) if first == "" else (int(first), min(int(last), size - 1)))
m = re.search(rb"(?im)^content-type:\s*multipart/byteranges;\s*boundary=\"?([^\"\r\n;]+)", head)
if not m:
    sys.exit("no multipart/byteranges content type")
parts = body.split(b"--" + m.group(1))
if parts[-1].strip() != b"--" or len(parts) != len(ranges) + 2:
    sys.exit(f"{len(parts) - 2} parts and their end, expected {len(ranges)}")
for (first, last), part in zip(ranges, parts[1:-1]):
    fields, _, payload = part.partition(b"\r\n\r\n")
    want = f"bytes {first}-{last}/{size}".encode()
    if not re.search(rb"(?im)^content-range:\s*" + re.escape(want) + rb"\s*$", fields):
        sys.exit(f"a part without Content-Range: {want.decode()}")
    if payload.removesuffix(b"\r\n") != data[first:last + 1]:
        sys.exit(f"the bytes of part {first}-{last} differ")
PY
}

# verify SERVER: the server gives every scenario's status with a body of the
# right length (the file, its first KiB, the parts of several ranges, nothing,
# or its own 404 text), no ETag, no compression, the same Last-Modified as
# ours, and keeps connections.
verify() {
  local server=$1 base name conns path header status code size length expected
  base=$(url "$server")
  for index in "${!SCENARIOS[@]}"; do
    scenario "$index"
    local h=()
    [[ -z $header ]] || h=(-H "$header")
    # curl writes no file for an empty body, so none may be left from before.
    : >"$WORK/body"
    code=$(curl -sS -o "$WORK/body" -D "$WORK/head" -w '%{http_code}' "${h[@]}" "$base$path") ||
      die "$server did not answer '$name'"
    [[ $code == "$status" ]] || die "$server answers '$name' with status $code, expected $status"
    size=$(stat -c %s "$WORK/body")
    length=$(header_value "$WORK/head" content-length)
    case $status in
    200) expected=$ROOT$path ;;
    206) expected=$WORK/range.expected ;;
    304) expected=/dev/null ;;
    *) expected= ;;
    esac
    if [[ $header == Range:*,* ]]; then
      # Several ranges: each server writes its own boundary and part heads,
      # so the parts are checked rather than the bytes.
      expected=
      multipart_ok "$WORK/head" "$WORK/body" "$ROOT$path" "${header#Range: }" ||
        die "$server answers '$name' with a wrong multipart/byteranges body"
    fi
    if [[ -n $expected ]]; then
      cmp -s "$WORK/body" "$expected" || die "$server answers '$name' with a wrong body" \
        "($size bytes, expected $(stat -c %s "$expected"))"
    fi
    [[ $status == 304 || $length == "$size" ]] ||
      die "$server answers '$name' with a body of $size bytes and Content-Length '$length'"
    [[ -z $(header_value "$WORK/head" etag) ]] ||
      die "$server sends an ETag for '$name'; its configuration should turn ETags off"
    [[ -z $(header_value "$WORK/head" content-encoding) ]] ||
      die "$server compresses '$name'; its configuration should not"
    if [[ $status == 200 && $(header_value "$WORK/head" last-modified) != "$LAST_MODIFIED" ]]; then
      die "$server gives '$name' another Last-Modified than ours ($LAST_MODIFIED)"
    fi
  done
  local connects
  connects=$(curl -sS -o /dev/null -o /dev/null -w '%{num_connects} ' \
    "$base/scripts/small.js" "$base/scripts/small.js")
  [[ $connects == "1 0 " ]] || die "$server does not keep connections open ($connects)"
  rm -f "$WORK/body" "$WORK/head"
}

# Ours first: its Last-Modified is what the 304 scenario sends to all.
start_and_verify() { # start_and_verify CPU-LIST WORKERS
  local server
  for server in "${SERVERS[@]}"; do
    start_server "$server" "$1" "$2"
    if [[ $server == ours && -z $LAST_MODIFIED ]]; then
      curl -sS -o /dev/null -D "$WORK/head" "$(url ours)/scripts/small.js" ||
        die "script-server does not answer"
      LAST_MODIFIED=$(header_value "$WORK/head" last-modified)
      [[ -n $LAST_MODIFIED ]] || die "our reply for small.js has no Last-Modified"
    fi
    verify "$server"
  done
}

# ---------------------------------------------------------------- measuring

proc_ticks() { # utime + stime of every thread, live or ended, of the given processes
  local sum=0 t pid
  for pid in "$@"; do
    # Fields after the command name, which may hold spaces: 12 and 13 are utime and stime.
    t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }')
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}

RUNS=$WORK/runs.tsv
BARE=$WORK/bare.tsv
SCENARIO_TABLE=$WORK/scenarios.tsv
: >"$RUNS"
: >"$BARE"

# wrk_args SCENARIO-INDEX SERVER SECONDS CPU-LIST THREADS: the wrk command line.
wrk_args() {
  local name conns path header status
  scenario "$1"
  WRK=(taskset -c "$4" wrk -t"$5" -c"$conns" -d"$3s" --timeout 10s -s "$WORK/report.lua")
  [[ -z $header ]] || WRK+=(-H "$header")
  local base
  base=$(url "$2")
  # The floor closes after each reply on a port of its own.
  [[ $2 != floor || $header != "Connection: close" ]] || base=http://127.0.0.1:$FLOOR_CLOSE_PORT
  WRK+=("$base$path")
}

# run_wrk PART ROUND SCENARIO-INDEX SERVER WRK-CPU-LIST WRK-THREADS [SECONDS]
run_wrk() {
  local part=$1 round=$2 index=$3 server=$4
  local pids
  read -r -a pids <<<"${PIDS[$server]}"
  wrk_args "$index" "$server" "${7:-$SECS}" "$5" "$6"
  local proc_before busy_before=0 busy=0 out result
  proc_before=$(proc_ticks "${pids[@]}")
  [[ -z $BUSY_PID ]] || busy_before=$(proc_ticks "$BUSY_PID")
  out=$("${WRK[@]}") || die "wrk failed on scenario $index against $server"
  local proc=$(($(proc_ticks "${pids[@]}") - proc_before))
  [[ -z $BUSY_PID ]] || busy=$(($(proc_ticks "$BUSY_PID") - busy_before))
  result=$(grep '^RESULT ' <<<"$out") || die "no wrk result for scenario $index against $server"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$part" "$round" "$index" "$server" \
    "${result#RESULT }" "$proc" "$busy" | tr ' ' '\t' >>"$RUNS"
}

rotated() { # rotated K ITEMS...: the items, starting from the K-th (mod their count)
  local k=$1
  shift
  local items=("$@") i
  for ((i = 0; i < $#; i++)); do
    echo "${items[(i + k) % $#]}"
  done
}

# A short run per server so the first measured round does not pay for cold caches.
warm_up() { # warm_up WRK-CPU-LIST WRK-THREADS
  local server
  for server in "${SERVERS[@]}"; do
    run_wrk warm-up 0 0 "$server" "$1" "$2" 1
  done
}

report() { # report PART [--bare FILE] [--allocs FILE] [--chart FILE --title TEXT]
  "$REPORT_PY" "$REPO/bench/compare_report.py" "$RUNS" "$SCENARIO_TABLE" "$1" \
    --servers "${SERVERS[*]}" --clk-tck "$(getconf CLK_TCK)" "${@:2}"
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
}

# ---------------------------------------------------------------- floor

# Our reply for small.js, kept alive and closing, byte for byte: what the
# floor sends.
capture_our_replies() {
  local kind h
  for kind in keep-alive close; do
    h=()
    [[ $kind == keep-alive ]] || h=(-H "Connection: close")
    curl -sS -D "$WORK/head" -o "$WORK/body" "${h[@]}" "$(url ours)/scripts/small.js" ||
      die "script-server does not answer for the floor's reply"
    cat "$WORK/head" "$WORK/body" >"$WORK/reply-$kind"
  done
}

# The floor's replies are ours but for the Date value, which must be of the
# same form and current.
verify_floor() {
  local kind port h date now
  for kind in keep-alive close; do
    port=${PORT[floor]} h=()
    [[ $kind == keep-alive ]] || port=$FLOOR_CLOSE_PORT h=(-H "Connection: close")
    curl -sS -D "$WORK/head" -o "$WORK/body" "${h[@]}" "http://127.0.0.1:$port/scripts/small.js" ||
      die "the floor does not answer on port $port"
    cmp -s <(cat "$WORK/head" "$WORK/body" | sed '/^Date: /d') \
      <(sed '/^Date: /d' "$WORK/reply-$kind") || die "the floor's $kind reply is not ours"
    date=$(header_value "$WORK/head" date)
    [[ $date =~ ^(Mon|Tue|Wed|Thu|Fri|Sat|Sun),\ [0-9]{2}\ [A-Z][a-z]{2}\ [0-9]{4}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ GMT$ ]] ||
      die "the floor sends a malformed Date: '$date'"
    now=$(date -u +%s)
    (($(date -u -d "$date" +%s) >= now - 2)) || die "the floor sends a stale Date: '$date'"
  done
  local connects
  connects=$(curl -sS -o /dev/null -o /dev/null -w '%{num_connects} ' \
    "$(url floor)/scripts/small.js" "$(url floor)/scripts/small.js")
  [[ $connects == "1 0 " ]] || die "the floor does not keep connections open ($connects)"
  rm -f "$WORK/body" "$WORK/head"
}

# ---------------------------------------------------------------- allocations

alloc_count() { od -An -t u8 -N 8 "$ALLOC_COUNTS" | tr -d ' '; }

# Ours again, with the counter preloaded, pinned as in the pinned part: per
# scenario a second's warm-up (first-time work such as filling caches is not
# per-request cost), then one counted wrk run. Lines: scenario, requests,
# allocations.
count_allocations() {
  stop_server ours
  rm -f "$ALLOC_COUNTS"
  COUNT_ALLOCS=1 start_server ours 0 1
  [[ -s $ALLOC_COUNTS ]] || die "the allocation counter was not loaded into script-server"
  local index before after
  for index in "${!SCENARIOS[@]}"; do
    run_wrk allocs-warm-up 0 "$index" ours 1 1 1
    before=$(alloc_count)
    run_wrk allocs 1 "$index" ours 1 1
    after=$(alloc_count)
    printf '%s\t%s\t%s\n' "$index" "$(tail -n 1 "$RUNS" | cut -f 5)" "$((after - before))"
  done >"$WORK/allocs.tsv"
  stop_server ours
  start_server ours 0 1
  verify ours
  log "pinned: heap allocations of ours counted"
}

# ---------------------------------------------------------------- start

start_and_verify 0 1
log "every server gives the same replies; $ROUNDS rounds of $SECS s per scenario and server"

for index in "${!SCENARIOS[@]}"; do
  scenario "$index"
  unit=req
  [[ $name != large* ]] || unit=MiB
  printf '%s\t%s\t%s\t%s\t%s\n' "$index" "$name" "$conns" "$status" "$unit"
done >"$SCENARIO_TABLE"

versions=("script-server (this build)")
has_peer nginx && versions+=("$("$(sbin nginx)" -v 2>&1 | sed 's/^nginx version: //')")
has_peer h2o && versions+=("$("$(sbin h2o)" --version | awk 'NR == 1 { print "h2o/" $3 }')")
has_peer lighttpd && versions+=("$("$(sbin lighttpd)" -v | awk 'NR == 1 { print $1 }')")
WRK_VERSION=$(wrk -v 2>&1 | head -1 | awk '{ print $2 }' || true)
echo "### Side by side on loopback, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo
version_list=$(printf '%s, ' "${versions[@]}")
cpu_model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "Servers: ${version_list%, }. Machine: $cpu_model, $(nproc) CPUs, Linux $(uname -r);" \
  "wrk $WRK_VERSION. $ROUNDS rounds of $SECS s per server and scenario;" \
  "within a round the servers run back to back, their order rotated from round to round." \
  "Requests/s and latencies are medians over rounds; CPU µs/req is the server's" \
  "utime + stime from /proc (every process and thread of it) divided by the requests; each" \
  "ratio is ours ÷ the other, the median (min–max) of per-round ratios, the best peer being" \
  "the round's fastest for requests/s and the round's cheapest for CPU. Load average at the" \
  "start: $(cut -d' ' -f1-3 /proc/loadavg)."

# ---------------------------------------------------------------- pinned

MEASURED=("${SERVERS[@]}")
if ((PINNED)); then
  if ((FLOOR)); then
    capture_our_replies
    start_server floor 0 1
    verify_floor
    MEASURED+=(floor)
    run_wrk warm-up 0 0 floor 1 1 1
  fi
  warm_up 1 1
  for round in $(seq "$ROUNDS"); do
    mapfile -t order < <(rotated $((round - 1)) "${MEASURED[@]}")
    for index in "${!SCENARIOS[@]}"; do
      for server in "${order[@]}"; do
        [[ $server != floor || $FLOOR_SCENARIOS == *" $index "* ]] || continue
        run_wrk pinned "$round" "$index" "$server" 1 1
      done
      if [[ ${SCENARIOS[$index]} == "large keep-alive|"* ]]; then
        bare=$(taskset -c 0,1 "$WORK/bare_loop" "$ROOT/scripts/large.bin" "$SECS" 4 0 1) ||
          die "the bare loops failed"
        printf '%s\t%s\t%s\n' "$round" "$(awk '$1 == "sendfile" { print $2 }' <<<"$bare")" \
          "$(awk '$1 == "pread_write" { print $2 }' <<<"$bare")" >>"$BARE"
      fi
    done
    log "pinned: round $round of $ROUNDS done"
  done
  report_args=(--bare "$BARE")
  if ((ALLOCS)); then
    count_allocations
    report_args+=(--allocs "$WORK/allocs.tsv")
  fi
  if [[ -n $CHART ]]; then
    mkdir -p "$(dirname "$CHART")"
    report_args+=(--chart "$CHART"
      --title "$ROUNDS rounds of $SECS s, $(date -u '+%Y-%m-%d %H:%M UTC')")
  fi
  echo
  echo "#### Pinned: every server on CPU 0 (one worker), wrk -t1 on CPU 1"
  echo
  report pinned "${report_args[@]}"
  [[ -z $CHART ]] || log "pinned: chart written to $CHART"
fi

# ---------------------------------------------------------------- profile

if ((PROFILE)); then
  profile_secs=3
  echo
  echo "System calls per request under strace -c -f, pinned ($profile_secs s per scenario;" \
    "calls below 0.01 per request left out):"
  echo
  for index in "${!SCENARIOS[@]}"; do
    for server in "${MEASURED[@]}"; do
      [[ $server != floor || $FLOOR_SCENARIOS == *" $index "* ]] || continue
      read -r -a pids <<<"${PIDS[$server]}"
      attach=()
      for pid in "${pids[@]}"; do attach+=(-p "$pid"); done
      strace -c -f -o "$WORK/strace.txt" "${attach[@]}" 2>/dev/null &
      tracer=$!
      sleep 1 # strace attaches to every thread before the load starts
      wrk_args "$index" "$server" "$profile_secs" 1 1
      out=$("${WRK[@]}")
      kill -INT "$tracer"
      wait "$tracer" || true
      requests=$(awk '/^RESULT/ { print $2 }' <<<"$out")
      scenario "$index"
      calls=$(awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
        if ($4 / n >= 0.01) printf "%s %.2f\n", $NF, $4 / n }' "$WORK/strace.txt" |
        sort -k2 -nr | tr '\n' ' ')
      echo "- $name, $server ($requests requests): $calls"
    done
  done

  # A thread per connection pays a context switch for most requests; an event
  # loop pays one per batch. Counted on CPU 0, where only the servers are pinned.
  echo
  for server in "${SERVERS[@]}"; do
    wrk_args 0 "$server" "$profile_secs" 1 1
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
  taskset -c 1 wrk -t1 -c64 -d"${profile_secs}s" "$(url ours)/scripts/small.js" >/dev/null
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

stop_server floor

# ---------------------------------------------------------------- busy core

if ((BUSY)); then
  # A CPU-bound loop on the servers' core, competing with each in turn.
  taskset -c 0 bash -c 'while :; do :; done' &
  BUSY_PID=$!
  warm_up 1 1
  for round in $(seq "$ROUNDS"); do
    mapfile -t order < <(rotated $((round - 1)) "${SERVERS[@]}")
    for server in "${order[@]}"; do
      run_wrk busy "$round" 0 "$server" 1 1
    done
    log "busy core: round $round of $ROUNDS done"
  done
  stop_pid "$BUSY_PID"
  BUSY_PID=
  echo
  echo "#### Busy core: small keep-alive with a CPU-bound loop also pinned to CPU 0, in the" \
    "servers' session (one scheduling group, so the scheduler weighs threads, not groups)"
  echo
  report busy
fi

# ---------------------------------------------------------------- idle

if ((IDLE)); then
  if has_peer lighttpd && ((MAX_CONNS > HARD_FDS / 2)); then
    # One lighttpd process cannot hold them all within the descriptor limit.
    stop_server lighttpd
    start_server lighttpd 0 2
    verify lighttpd
    lighttpd_note="; lighttpd with 2 worker processes, as one may hold only $((HARD_FDS / 2))"
  fi
  held=()
  for server in "${SERVERS[@]}"; do
    held+=(--server "$server=${PORT[$server]}:${MAIN_PID[$server]}")
  done
  log "idle: holding $IDLE_CONNECTIONS connections against each server"
  echo
  echo "#### $IDLE_CONNECTIONS idle kept-alive connections: servers on CPU 0${lighttpd_note:-}," \
    "the client on CPU 1; VmRSS summed over all processes of a server; 1000 fresh requests" \
    "per step, each on a new connection, while the others are held"
  echo
  counts=$IDLE_CONNECTIONS
  ((IDLE_CONNECTIONS <= 1000)) || counts="1000,$IDLE_CONNECTIONS"
  taskset -c 1 python3 "$REPO/bench/idle_connections.py" "${held[@]}" \
    --path /scripts/small.js --counts "$counts" --probes 1000 ||
    die "the idle-connection run failed"
fi

# ---------------------------------------------------------------- two cores

if ((TWO_CORE)); then
  for server in "${SERVERS[@]}"; do
    stop_server "$server"
  done
  start_and_verify 0,1 2
  warm_up 0,1 2
  for round in $(seq "$ROUNDS"); do
    mapfile -t order < <(rotated $((round - 1)) "${SERVERS[@]}")
    for server in "${order[@]}"; do
      run_wrk two-core "$round" 0 "$server" 0,1 2
    done
    log "two cores: round $round of $ROUNDS done"
  done
  echo
  caption="#### Two cores, unpinned: ours as it is"
  has_peer nginx && caption+=", nginx 2 workers"
  has_peer h2o && caption+=", h2o 2 threads"
  has_peer lighttpd && caption+=", lighttpd 2 worker processes"
  echo "$caption; wrk -t2 unpinned"
  echo
  report two-core
fi
