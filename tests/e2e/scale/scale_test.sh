#!/usr/bin/env bash
# Several servers behind a load balancer and a cache:
#
#   client -> nginx (cache) -> HAProxy -> server a (namespace ss-a-PID, port 18123)
#                                      -> server b (namespace ss-b-PID, port 18123)
#
# Each server has a network namespace and a copy of the scripts of its own;
# the client, nginx and HAProxy share a third namespace. Under a bounded load
# of downloads, ranges and revalidations, server a crashes and comes back
# (HAProxy must mark it down and up, and no download may end with wrong
# bytes), then server b is restarted the planned way, drained first (no
# download may even be cut). Last, copies made with and without their file
# times are compared.
#   tests/e2e/scale/scale_test.sh [SERVER-BINARY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
BIN=${1:-${SCRIPT_SERVER_BIN:-$root/build/release/script-server}}
case $BIN in /*) ;; *) BIN=$PWD/$BIN ;; esac
if [ ! -x "$BIN" ]; then
  echo "no server binary at $BIN; build it first" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "needs root for network namespaces" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=../common.sh
source "$here/../common.sh"
# command, then the Debian package that provides it
install_missing <<'LIST'
haproxy haproxy
nginx nginx
curl curl
python3 python3
ip iproute2
LIST

WORK=$(mktemp -d /tmp/script-server-scale.XXXXXX)
NS_F=ss-front-$$
NS_A=ss-a-$$
NS_B=ss-b-$$
# 198.18.0.0/15 is set aside for test networks. The namespaces have no route
# but these two links, so nothing can leave the machine.
ADDR_A=198.18.1.2
ADDR_B=198.18.2.2
HAPROXY_PORT=8080
NGINX_PORT=8081
BALANCER_HOSTPORT=127.0.0.1:$HAPROXY_PORT
BALANCER=http://$BALANCER_HOSTPORT
CACHE=http://127.0.0.1:$NGINX_PORT
HAP_SOCK=$WORK/haproxy/admin.sock
NAMESPACES=()
PIDS=()
SERVER_A=
SERVER_B=

cleanup() {
  local pid ns
  for pid in "${PIDS[@]}" "$SERVER_A" "$SERVER_B"; do stop_pid "$pid"; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

in_front() { ip netns exec "$NS_F" "$@"; }

# --- network -----------------------------------------------------------------
for ns in "$NS_F" "$NS_A" "$NS_B"; do
  ip netns add "$ns"
  NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
done
link() { # NAMESPACE FRONT-END-NAME FAR-END-NAME SUBNET-PREFIX
  ip link add "$2" netns "$NS_F" type veth peer name "$3" netns "$1"
  ip -n "$NS_F" addr add "$4.1/30" dev "$2"
  ip -n "$1" addr add "$4.2/30" dev "$3"
  ip -n "$NS_F" link set "$2" up
  ip -n "$1" link set "$3" up
}
link "$NS_A" "ssfa$$" "ssa$$" 198.18.1
link "$NS_B" "ssfb$$" "ssb$$" 198.18.2

# --- scripts: one source, two copies made with their times ---------------------
SRC=$WORK/src
mkdir -p "$SRC" "$WORK/a/scripts" "$WORK/b/scripts" "$WORK/client"
head -c 3000 /dev/urandom | base64 >"$SRC/app.js"
head -c 40000 /dev/urandom >"$SRC/style.css"
head -c 500000 /dev/urandom >"$SRC/data.bin"
head -c 6000000 /dev/urandom >"$SRC/big.bin"
# Read slowly, so that a server stopped meanwhile is still sending it.
head -c 32000000 /dev/urandom >"$SRC/huge.bin"
touch -d '@1700000000' "$SRC"/*
cp -p "$SRC"/* "$WORK/a/scripts/"
cp -p "$SRC"/* "$WORK/b/scripts/"

# --- servers -----------------------------------------------------------------
# start_server VARIABLE NAMESPACE FOLDER ADDRESS: starts a server in its
# namespace and folder, waits until it answers, and stores its pid.
start_server() {
  local pid i
  (cd "$3" && exec ip netns exec "$2" "$BIN" >>"$3/server.out" 2>>"$3/server.err") &
  pid=$!
  printf -v "$1" '%s' "$pid"
  for ((i = 0; i < 100; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if [ "$(in_front curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://$4:18123/" || true)" = 404 ]; then
      # The pid must be the server itself, for stopping it by pid.
      [ "$(readlink "/proc/$pid/exe")" = "$(readlink -f "$BIN")" ] && return 0
      break
    fi
    sleep 0.1
  done
  echo "server in $2 did not start: $(cat "$3/server.err")" >&2
  return 1
}
start_server SERVER_A "$NS_A" "$WORK/a" "$ADDR_A"
start_server SERVER_B "$NS_B" "$WORK/b" "$ADDR_B"

# --- HAProxy -----------------------------------------------------------------
H=$WORK/haproxy
mkdir -p "$H"
cat >"$H/haproxy.cfg" <<CONF
global
  log stdout format raw local0 info
  stats socket $HAP_SOCK mode 600 level admin

defaults
  mode http
  log global
  option httplog
  # Requests that went well are not logged; errors and cut replies are.
  option dontlog-normal
  timeout connect 1s
  timeout client 30s
  timeout server 10s
  timeout check 1s
  # A GET that finds its server gone, before any byte of the reply, is sent
  # again, to the other server.
  retries 3
  option redispatch 1
  retry-on conn-failure empty-response junk-response response-timeout

frontend scripts
  bind 127.0.0.1:$HAPROXY_PORT
  http-request disable-l7-retry unless METH_GET
  default_backend servers

backend servers
  balance roundrobin
  # Every path outside /scripts/ is answered "404 page not found": a cheap
  # sign that the server takes connections and answers HTTP.
  option httpchk GET /
  http-check expect status 404
  default-server inter 500ms fall 2 rise 2
  # Names the server that answered.
  http-response set-header X-Server %s
  server a $ADDR_A:18123 check
  server b $ADDR_B:18123 check
CONF
# ip netns exec replaces itself with the program: $! is HAProxy's pid.
ip netns exec "$NS_F" haproxy -db -f "$H/haproxy.cfg" >"$H/haproxy.log" 2>&1 &
PIDS+=($!)
sleep 0.2
if [ "$(readlink "/proc/$!/exe")" != "$(readlink -f "$(command -v haproxy)")" ]; then
  echo "HAProxy did not start: $(cat "$H/haproxy.log")" >&2
  exit 1
fi

# haproxy_cmd COMMAND [SERVER FIELD]: one command on the admin socket; with
# SERVER and FIELD, the answer is read as the CSV of "show stat" and only that
# field of that server of the backend is printed ("BACKEND": its totals).
haproxy_cmd() {
  python3 - "$HAP_SOCK" "$@" <<'PY'
import csv, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
text = out.decode()
if len(sys.argv) < 5:
    sys.stdout.write(text)
    sys.exit()
rows = csv.reader(line for line in text.splitlines() if line.strip())
head = next(rows)
head[0] = head[0].lstrip("# ")
for row in rows:
    r = dict(zip(head, row))
    if r["pxname"] == "servers" and r["svname"] == sys.argv[3]:
        print(r[sys.argv[4]])
PY
}
stat_of() { haproxy_cmd "show stat" "$1" "$2"; }
# now_ms: wall clock in milliseconds.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# wait_status SERVER EXTENDED-REGEX SECONDS: waits until the server's status
# matches; prints how long that took, or the last status seen.
wait_status() {
  local t0 status=
  t0=$(now_ms)
  while (($(now_ms) - t0 < $3 * 1000)); do
    status=$(stat_of "$1" status 2>/dev/null || true)
    if grep -Eq -- "$2" <<<"$status"; then
      printf '%d ms\n' $(($(now_ms) - t0))
      return 0
    fi
    sleep 0.05
  done
  echo "not within $3 s (status: $status)"
  return 1
}

for ((i = 0; i < 100; i++)); do
  [ -S "$HAP_SOCK" ] && break
  sleep 0.1
done
wait_status a '^UP$' 10 >/dev/null || true
wait_status b '^UP$' 10 >/dev/null || true
check_eq "HAProxy: both servers up" "$(stat_of a status) $(stat_of b status)" "UP UP"

# --- nginx, caching in front of HAProxy ------------------------------------------
N=$WORK/nginx
mkdir -p "$N/cache" "$N/tmp"
cat >"$N/nginx.conf" <<CONF
$(nginx_conf_start "$N" 256 "off")
  upstream balancer {
    server $BALANCER_HOSTPORT;
    keepalive 16;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      proxy_pass http://balancer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache scripts;
      proxy_cache_valid 200 2s;
      proxy_cache_revalidate on;
      proxy_cache_lock on;
      add_header X-Cache-Status \$upstream_cache_status always;
    }
  }
}
CONF
ip netns exec "$NS_F" nginx -p "$N" -c "$N/nginx.conf" -e "$N/error.log" >"$N/nginx.out" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do
  code=$(in_front curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$CACHE/scripts/app.js" || true)
  [ "$code" = 200 ] && break
  sleep 0.1
done
check_eq "nginx answers through HAProxy" "$code" 200

# --- load ------------------------------------------------------------------------
LOAD_PID=
# start_load NAME SERVER RATE: the load, with two downloads from SERVER that
# read RATE bytes a second; returns once they are under way.
start_load() {
  local i
  rm -f "$WORK/client/stop" "$WORK/client/ready"
  ip netns exec "$NS_F" python3 "$here/load.py" --cache "$CACHE" --balancer "$BALANCER" \
    --source "$SRC" --stop-file "$WORK/client/stop" --workers 6 --max-seconds 60 \
    --slow 2 --slow-file huge.bin --slow-rate "$3" --slow-server "$2" --ready-file "$WORK/client/ready" \
    >"$WORK/client/$1.json" 2>"$WORK/client/$1.err" &
  LOAD_PID=$!
  PIDS+=("$LOAD_PID")
  for ((i = 0; i < 200; i++)); do
    [ -e "$WORK/client/ready" ] && return 0
    sleep 0.05
  done
  echo "  (the slow downloads did not get under way)"
}
stop_load() { # NAME
  touch "$WORK/client/stop"
  wait "$LOAD_PID" || true
  if [ ! -s "$WORK/client/$1.json" ]; then
    echo "load client failed: $(cat "$WORK/client/$1.err")" >&2
    echo '{}' >"$WORK/client/$1.json"
  fi
}
# load_field NAME KEY: a count from the load's summary (0 when absent).
load_field() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get(sys.argv[2], 0))' \
    "$WORK/client/$1.json" "$2"
}
report_load() { # NAME
  local f=$WORK/client/$1.json
  python3 - "$f" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
keys = ["requests", "cache downloads", "balancer downloads", "cache ranges", "balancer ranges",
        "cache 304", "balancer 304", "slow downloads", "slow cuts", "cuts", "resumes", "failures",
        "slowest ms", "over 1 s"]
print("  load: %s s, %s; %.0f MB received" % (d.get("seconds", 0),
      ", ".join("%s %s" % (k, d.get(k, 0)) for k in keys), d.get("bytes", 0) / 1e6))
for line in d.get("first_failures", []):
    print("    " + line)
PY
  check_eq "$1: no request failed" "$(load_field "$1" failures)" 0
  check_eq "$1: both slow downloads complete with the right bytes" \
    "$(load_field "$1" "slow downloads")" 2
  local kind
  for kind in "cache downloads" "balancer downloads" "cache ranges" "balancer ranges" \
    "cache 304" "balancer 304"; do
    check "$1: $kind happened" test "$(load_field "$1" "$kind")" -gt 0
  done
}
# check_status DESCRIPTION SERVER REGEX SECONDS
check_status() {
  local took ok=0
  took=$(wait_status "$2" "$3" "$4") || ok=1
  CHECKS=$((CHECKS + 1))
  if [ "$ok" = 0 ]; then
    echo "  ok: $1 ($took)"
  else
    echo "  FAILED: $1: $took"
    FAILURES=$((FAILURES + 1))
  fi
}

echo "== server a crashes under load and comes back"
# Slow enough that the crash comes long before the end (16 s); once cut, the
# rest comes at full speed.
start_load crash a 2e6
sleep 0.5
kill -KILL "$SERVER_A"
wait "$SERVER_A" 2>/dev/null || true
check_status "HAProxy marks a DOWN after the crash" a '^DOWN' 10
sleep 1
start_server SERVER_A "$NS_A" "$WORK/a" "$ADDR_A"
check_status "HAProxy marks a UP after the restart" a '^UP$' 10
sleep 2
stop_load crash
report_load crash
check_eq "crash: both slow downloads from a were cut (then resumed)" \
  "$(load_field crash "slow cuts")" 2
chkdown=$(stat_of a chkdown)
check "HAProxy counts a going down: chkdown ${chkdown:-none}" test "${chkdown:-0}" -ge 1
check "HAProxy's log says a is DOWN" grep -q 'Server servers/a is DOWN' "$H/haproxy.log"
check "HAProxy's log says a is UP" grep -q 'Server servers/a is UP' "$H/haproxy.log"
redispatched=$(stat_of BACKEND wredis)
echo "  HAProxy: $(stat_of BACKEND wretr) retries, $redispatched redispatches," \
  "$(stat_of BACKEND eresp) response errors"
# Without retries on the other server, requests that reach a between the
# crash and its DOWN wait on a, or fail.
check "requests that found a gone went to b instead" test "${redispatched:-0}" -ge 1

echo "== server b restarted the planned way: drain, stop, start, ready"
# Draining waits for these (4 s).
start_load planned b 8e6
haproxy_cmd "set server servers/b state drain" >/dev/null
check_status "b is draining" b '^DRAIN' 5
# The slow downloads from b take a few seconds to finish.
for ((i = 0; i < 300; i++)); do
  [ "$(stat_of b scur)" = 0 ] && break
  sleep 0.1
done
check_eq "b's requests in progress finish" "$(stat_of b scur)" 0
stop_pid "$SERVER_B"
check_status "HAProxy sees b down" b 'DOWN' 10
start_server SERVER_B "$NS_B" "$WORK/b" "$ADDR_B"
check_status "HAProxy sees b back (still draining)" b '^DRAIN$' 10
haproxy_cmd "set server servers/b state ready" >/dev/null
check_status "b takes requests again" b '^UP$' 5
sleep 1
stop_load planned
report_load planned
check_eq "planned: no download was cut" \
  "$(load_field planned cuts) $(load_field planned "slow cuts")" "0 0"

# --- copies with and without their times ------------------------------------------
# head_of URL: "Last-Modified|Content-Length" of a GET reply.
head_of() {
  in_front curl -sS --max-time 10 -D - -o /dev/null "$@" |
    tr -d '\r' | awk -F': ' 'tolower($1) == "last-modified" { lm = $2 }
      tolower($1) == "content-length" { cl = $2 } END { print lm "|" cl }'
}
# codes_of CURL-ARGS...: the status of four requests through HAProxy, each on a
# connection of its own, so that round robin sends two to each server.
codes_of() {
  local i out=
  for i in 1 2 3 4; do
    out+="$(in_front curl -sS --max-time 10 -o /dev/null -w '%{http_code}' "$@") "
  done
  echo "${out% }"
}

echo "== copies made with their times agree (checked on each server)"
src_date=$(LC_ALL=C date -u -d @1700000000 '+%a, %d %b %Y %H:%M:%S GMT')
for f in "$SRC"/*; do
  name=$(basename "$f")
  a=$(head_of "http://$ADDR_A:18123/scripts/$name")
  b=$(head_of "http://$ADDR_B:18123/scripts/$name")
  check_eq "$name: a and b agree on Last-Modified and size" "$a" "$b"
  check_eq "$name: the source file's time and size" "$a" "$src_date|$(stat -c %s "$f")"
  check_eq "$name: a and b send the same bytes" \
    "$(in_front curl -sS --max-time 20 "http://$ADDR_A:18123/scripts/$name" | sha256sum)" \
    "$(in_front curl -sS --max-time 20 "http://$ADDR_B:18123/scripts/$name" | sha256sum)"
done

echo "== copies made without their times disagree"
printf 'console.log("new release");\n' >"$SRC/fresh.js"
touch -d '@1700000100' "$SRC/fresh.js"
cp "$SRC/fresh.js" "$WORK/a/scripts/"
sleep 1.1
cp "$SRC/fresh.js" "$WORK/b/scripts/"
a=$(head_of "http://$ADDR_A:18123/scripts/fresh.js")
b=$(head_of "http://$ADDR_B:18123/scripts/fresh.js")
echo "  a: $a; b: $b"
check "plain cp: the same size" test "${a#*|}" = "${b#*|}"
check "plain cp: Last-Modified differs" test "${a%|*}" != "${b%|*}"
lm_a=${a%|*}
check_eq "plain cp: revalidating a's copy through HAProxy, b sends the whole file again" \
  "$(codes_of -H "If-Modified-Since: $lm_a" "$BALANCER/scripts/fresh.js" | tr ' ' '\n' | sort -u | xargs)" \
  "200 304"
check_eq "plain cp: resuming a's copy through HAProxy, b sends the whole file instead of the rest" \
  "$(codes_of -r 10- -H "If-Range: $lm_a" "$BALANCER/scripts/fresh.js" | tr ' ' '\n' | sort -u | xargs)" \
  "200 206"

echo "== rolled out again with times (copy, then rename into place)"
for d in "$WORK/a/scripts" "$WORK/b/scripts"; do
  cp -p "$SRC/fresh.js" "$d/.fresh.js.new"
  mv -f "$d/.fresh.js.new" "$d/fresh.js"
done
a=$(head_of "http://$ADDR_A:18123/scripts/fresh.js")
b=$(head_of "http://$ADDR_B:18123/scripts/fresh.js")
check_eq "a and b agree again" "$a" "$b"
lm=${a%|*}
check_eq "every revalidation through HAProxy is 304" \
  "$(codes_of -H "If-Modified-Since: $lm" "$BALANCER/scripts/fresh.js")" "304 304 304 304"
check_eq "every resume through HAProxy is 206" \
  "$(codes_of -r 10- -H "If-Range: $lm" "$BALANCER/scripts/fresh.js")" "206 206 206 206"

for pid in "$SERVER_A" "$SERVER_B"; do
  check "server $pid still running" kill -0 "$pid"
done
if [ "$FAILURES" -gt 0 ]; then
  echo "  -- HAProxy's log (last lines):"
  tail -n 30 "$H/haproxy.log" | sed 's/^/    /'
  echo "  -- nginx's error log (last lines):"
  tail -n 10 "$N/error.log" | sed 's/^/    /'
fi
echo "  $CHECKS checks, $FAILURES failed"
echo "scale: $((CHECKS - FAILURES)) passed, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
