# shellcheck shell=bash
# Sourced by the end-to-end scripts: installing the programs a fresh machine
# lacks, stopping what a script started, counting checks, and nginx settings
# that keep its scratch files in the test's folder.

# install_missing: reads "COMMAND PACKAGE" lines from standard input and
# installs (Debian) the packages whose command is not found.
install_missing() {
  local cmd pkg need=()
  while read -r cmd pkg; do
    command -v "$cmd" >/dev/null || need+=("$pkg")
  done
  [ ${#need[@]} -gt 0 ] || return 0
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Package scripts must not start services (nginx on port 80, HAProxy); the
  # tests start what they need themselves.
  local made_policy=0 rc=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  { apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null; } || rc=$?
  if [ "$made_policy" = 1 ]; then rm -f /usr/sbin/policy-rc.d; fi
  return "$rc"
}

# stop_pid PID: ends a process this script started, if it still runs.
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

CHECKS=0
FAILURES=0

# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  CHECKS=$((CHECKS + 1))
  if "$@"; then
    echo "  ok: $what"
  else
    echo "  FAILED: $what"
    FAILURES=$((FAILURES + 1))
  fi
}

# check_eq DESCRIPTION ACTUAL EXPECTED
check_eq() {
  CHECKS=$((CHECKS + 1))
  if [ "$2" == "$3" ]; then
    echo "  ok: $1"
  else
    echo "  FAILED: $1: got '${2:0:300}', want '${3:0:300}'"
    FAILURES=$((FAILURES + 1))
  fi
}

# nginx_conf_start DIR CONNECTIONS ACCESS-LOG: the start of an nginx.conf, up
# to and inside its http block, for one process in the foreground (the test
# owns its pid) whose temporary files and 256 MB cache zone "scripts" live
# under DIR instead of under /var. The caller adds the rest and the closing "}".
nginx_conf_start() {
  cat <<CONF
daemon off;
master_process off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections $2; }
http {
  access_log $3;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  proxy_cache_path $1/cache levels=1 keys_zone=scripts:1m max_size=256m inactive=10m use_temp_path=off;
CONF
}
