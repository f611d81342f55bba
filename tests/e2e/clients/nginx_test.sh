#!/usr/bin/env bash
# nginx as a caching reverse proxy in front of the server: cache hits,
# revalidation with If-Modified-Since after expiry, ranges through the cache.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"

# Any free loopback port will do for the proxy.
PROXY_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
PROXY="http://127.0.0.1:$PROXY_PORT"
S=$WORK/scripts
N=$WORK/nginx
mkdir -p "$N/cache" "$N/tmp"
printf 'console.log("first version");\n' >"$S/app.js"
old=$(($(date +%s) - 60))
touch -d "@$old" "$S/app.js"
head -c 100000 /dev/urandom >"$S/data.bin"

# Single process in the foreground: the test owns its pid, and nothing
# switches users, so the cache in the temporary folder stays writable.
cat >"$N/nginx.conf" <<CONF
$(nginx_conf_start "$N" 64 "$N/access.log")
  server {
    listen 127.0.0.1:$PROXY_PORT;
    location / {
      proxy_pass $BASE;
      proxy_http_version 1.1;
      proxy_cache scripts;
      proxy_cache_valid 200 2s;
      proxy_cache_revalidate on;
      add_header X-Cache-Status \$upstream_cache_status always;
    }
  }
}
CONF

start_server
wait_port_free "$PROXY_PORT"
nginx -p "$N" -c "$N/nginx.conf" -e "$N/error.log" &
NGINX_PID=$!
EXTRA_PIDS+=("$NGINX_PID")
if ! wait_for_port "$PROXY_PORT" "$NGINX_PID"; then
  echo "nginx did not start: $(cat "$N/error.log")" >&2
  exit 1
fi
cd "$WORK/client"

n=0
# via_proxy CURL-ARGS... : fetches through the proxy; sets CODE, CACHE, BODY (a file).
via_proxy() {
  n=$((n + 1))
  BODY=reply$n.out
  CODE=$(curl -sS --max-time 20 -D "reply$n.head" -o "$BODY" -w '%{http_code}' "$@" ||
    echo " curl exit $?")
  CACHE=$(header_of "reply$n.head" X-Cache-Status)
}

via_proxy "$PROXY/scripts/app.js"
check_eq "first GET is a MISS" "$CODE $CACHE" "200 MISS"
check "first GET gives the file" cmp -s "$BODY" "$S/app.js"
via_proxy "$PROXY/scripts/app.js"
check_eq "second GET is a HIT" "$CODE $CACHE" "200 HIT"
check "HIT gives the file" cmp -s "$BODY" "$S/app.js"

# nginx counts the 2 s lifetime in whole seconds, so an entry can live for
# almost 3 s. Past that an unchanged file revalidates: the server says 304.
sleep 3.2
via_proxy "$PROXY/scripts/app.js"
check_eq "expired entry of an unchanged file is REVALIDATED" "$CODE $CACHE" "200 REVALIDATED"
check "revalidated reply gives the same bytes" cmp -s "$BODY" "$S/app.js"

printf 'console.log("second version, longer");\n' >"$S/app.js"
touch -d "@$((old + 2))" "$S/app.js"
via_proxy "$PROXY/scripts/app.js"
check_eq "before expiry the old copy is still a HIT" "$CODE $CACHE" "200 HIT"
sleep 3.2
via_proxy "$PROXY/scripts/app.js"
check_eq "after touch and expiry the entry is refetched" "$CODE $CACHE" "200 EXPIRED"
check "refetched reply gives the new bytes" cmp -s "$BODY" "$S/app.js"
via_proxy "$PROXY/scripts/app.js"
check_eq "the new copy is then a HIT" "$CODE $CACHE" "200 HIT"
check "HIT gives the new bytes" cmp -s "$BODY" "$S/app.js"

head -c 1500 "$S/data.bin" | tail -c 500 >range.want
via_proxy -r 1000-1499 "$PROXY/scripts/data.bin"
check_eq "Range through the proxy (not yet cached)" "$CODE" 206
check_eq "Range Content-Range" "$(header_of "reply$n.head" Content-Range)" "bytes 1000-1499/100000"
check "Range bytes" cmp -s "$BODY" range.want
via_proxy -r 1000-1499 "$PROXY/scripts/data.bin"
check_eq "Range served from the cache" "$CODE $CACHE" "206 HIT"
check "Range bytes from the cache" cmp -s "$BODY" range.want

finish
