#!/usr/bin/env bash
# Checks the Debian package built by build.sh: its metadata and file list,
# lintian, then install, upgrade, remove and purge in a scratch root with the
# maintainer scripts run outside a chroot (DPKG_ROOT), and the installed
# binary serving a file in a network namespace of its own.
#   packaging/deb/test.sh [PACKAGE.deb]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
version=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
arch=$(dpkg --print-architecture)
deb=${1:-$root/build/deb/script-server_${version}_${arch}.deb}
if [ ! -f "$deb" ]; then
  echo "no package at $deb; run make deb first" >&2
  exit 2
fi

# shellcheck source-path=SCRIPTDIR source=../../tests/e2e/common.sh
source "$root/tests/e2e/common.sh"
# command, then the Debian package that provides it
install_missing <<'LIST'
lintian lintian
curl curl
ip iproute2
LIST

work=$(mktemp -d /tmp/script-server-deb.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill "$server_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

echo "== package: $deb"
check_eq "Package" "$(dpkg-deb -f "$deb" Package)" script-server
check_eq "Version (from the changelog)" "$(dpkg-deb -f "$deb" Version)" "$version"
check_eq "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$arch"
depends=$(dpkg-deb -f "$deb" Depends)
check "Depends names libc6, libstdc++6 and passwd: $depends" \
  grep -Eq '(^|, )libc6 \(>= [0-9.]+\).*libstdc\+\+6.*(, )passwd($|,)' <<<"$depends"

# Every path with its mode and owner: nothing missing, nothing extra.
check_eq "file list, modes and owners" "$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')" \
  "drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/script-server.service
-rw-r--r-- root/root ./lib/systemd/system/script-server.socket
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/script-server
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/script-server/
-rw-r--r-- root/root ./usr/share/doc/script-server/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/script-server/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/script-server.8.gz"

ext=$work/extracted
dpkg-deb -x "$deb" "$ext"
check "binary is stripped" bash -c "! readelf -S '$ext/usr/bin/script-server' | grep -q '\.symtab'"
check "binary is PIE with full RELRO" bash -c \
  "readelf -h '$ext/usr/bin/script-server' | grep -q 'DYN' &&
   readelf -d '$ext/usr/bin/script-server' | grep -q 'BIND_NOW'"
check "changelog.Debian.gz is the packaging changelog" \
  cmp -s <(gzip -dc "$ext/usr/share/doc/script-server/changelog.Debian.gz") "$here/changelog"
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l \
  "$ext/usr/share/man/man8/script-server.8.gz" 2>&1 >"$work/man.txt")
check_eq "man page renders without warnings" "$man_warnings" ""
check "man page tells the port, the folder and the units" bash -c \
  "grep -q 18123 '$work/man.txt' && grep -q /srv/script-server/scripts '$work/man.txt' &&
   grep -q script-server.service '$work/man.txt' && grep -q script-server.socket '$work/man.txt'"

# The unit is packaging/script-server.service with the binary in /usr/bin and
# a pointer to the man page, and nothing else changed below its header.
unit=$ext/lib/systemd/system/script-server.service
check_eq "unit differs from packaging/script-server.service only where adapted" \
  "$(diff <(sed -n '/^\[Unit\]$/,$p' "$root/packaging/script-server.service") \
    <(sed -n '/^\[Unit\]$/,$p' "$unit") | grep '^[<>]' || true)" \
  "> Documentation=man:script-server(8)
< ExecStart=/usr/local/bin/script-server
> ExecStart=/usr/bin/script-server"
for line in ExecStart=/usr/bin/script-server User=script-server Group=script-server \
  WorkingDirectory=/srv/script-server ReadOnlyPaths=/srv/script-server \
  Restart=on-failure WantedBy=multi-user.target Type=notify Requires=script-server.socket \
  Also=script-server.socket; do
  check "unit has $line" grep -qx "$line" "$unit"
done
check "the service may send its readiness (AF_UNIX)" \
  grep -qx 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' "$unit"
socket_unit=$ext/lib/systemd/system/script-server.socket
check_eq "socket unit differs from packaging/script-server.socket only where adapted" \
  "$(diff <(sed -n '/^\[Unit\]$/,$p' "$root/packaging/script-server.socket") \
    <(sed -n '/^\[Unit\]$/,$p' "$socket_unit") | grep '^[<>]' || true)" \
  "> Documentation=man:script-server(8)"
# One socket on port 18123 for IPv4 and IPv6 alike, as the program's own.
for line in ListenStream=18123 BindIPv6Only=both WantedBy=sockets.target; do
  check "socket unit has $line" grep -qx "$line" "$socket_unit"
done
check_eq "socket unit listens once" "$(grep -c '^Listen' "$socket_unit")" 1
if command -v systemd-analyze >/dev/null; then
  # Offline check of every directive of both units; the binary is looked up
  # in the package.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$ext/usr/bin/|" "$unit" >"$work/script-server.service"
  cp "$socket_unit" "$work/script-server.socket"
  check_eq "systemd-analyze verify finds nothing to say" \
    "$(systemd-analyze verify --man=no "$work/script-server.service" \
      "$work/script-server.socket" 2>&1)" ""
else
  echo "  skipped: systemd-analyze verify (no systemd-analyze)"
fi

# Errors fail; warnings are shown. lintian warns when run as root.
lint_rc=0
lintian -I --fail-on error "$deb" >"$work/lintian.out" 2>&1 || lint_rc=$?
grep -v 'running with root privileges' "$work/lintian.out" | sed 's/^/    /' || true
check_eq "lintian reports no errors" "$lint_rc" 0

# Same tree, same package: a second build elsewhere gives the same bytes.
again=$work/again
bash "$here/build.sh" "$again" >/dev/null 2>&1
check "a second build gives the same bytes" cmp -s "$deb" "$again/$(basename "$deb")"

echo "== scratch root"
R=$work/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers" \
  "$R/etc" "$R/srv"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
echo 'root:x:0:0:root:/root:/bin/sh' >"$R/etc/passwd"
echo 'root:x:0:' >"$R/etc/group"
echo 'root:*:20000:0:99999:7:::' >"$R/etc/shadow"
echo 'root:*::' >"$R/etc/gshadow"
chmod 0640 "$R/etc/shadow" "$R/etc/gshadow"

# The root has no libc and no passwd package, hence --force-depends; the
# path filter undoes any exclusion in the host's dpkg configuration.
rdpkg() {
  dpkg --root="$R" --force-script-chrootless --force-depends --path-include='/*' "$@" \
    >>"$work/dpkg.log" 2>&1 || {
    echo "dpkg $* failed:" >&2
    cat "$work/dpkg.log" >&2
    return 1
  }
}

rdpkg -i "$deb"
check_eq "dpkg status" "$(dpkg-query --root="$R" -W -f '${Status} ${Version}' script-server)" \
  "install ok installed $version"
check_eq "installed paths" "$(dpkg --root="$R" -L script-server | sort)" \
  "$(dpkg-deb -c "$deb" | awk '{ p = substr($6, 2); sub(/\/$/, "", p); print (p == "" ? "/." : p) }' | sort)"
for f in /usr/bin/script-server /lib/systemd/system/script-server.service \
  /lib/systemd/system/script-server.socket \
  /usr/share/man/man8/script-server.8.gz /usr/share/doc/script-server/copyright; do
  check "$f is installed" test -f "$R$f"
done

user_line=$(grep '^script-server:' "$R/etc/passwd" || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$user_line"
check "system user script-server: $user_line" test -n "$user_line" -a "${uid:-1000}" -lt 1000
check_eq "user's home and shell" "$home $shell" "/nonexistent /usr/sbin/nologin"
check_eq "user's group is script-server" "$(awk -F: -v g="$gid" '$3 == g { print $1 }' "$R/etc/group")" \
  script-server
check_eq "/srv/script-server/scripts: folder, owner, mode" \
  "$(stat -c '%F %U %a' "$R/srv/script-server/scripts")" "directory root 755"
check_eq "unit enabled for multi-user.target" \
  "$(readlink "$R/etc/systemd/system/multi-user.target.wants/script-server.service")" \
  /lib/systemd/system/script-server.service
check_eq "socket enabled for sockets.target" \
  "$(readlink "$R/etc/systemd/system/sockets.target.wants/script-server.socket")" \
  /lib/systemd/system/script-server.socket

# The installed binary in a network namespace of its own, so that port 18123
# of this machine stays free for others.
run=$work/run
mkdir -p "$run/scripts"
printf 'console.log("packaged");\n' >"$run/scripts/hello.js"
# shellcheck disable=SC2016  # expanded by the inner shell
served=$(unshare --net bash -c '
  set -e
  ip link set lo up
  cd "$1"
  "$2" >banner.out 2>server.err &
  echo $! >server.pid
  for _ in $(seq 100); do
    curl -fsS --max-time 5 -o hello.out http://127.0.0.1:18123/scripts/hello.js 2>/dev/null && break
    sleep 0.1
  done
  kill "$(cat server.pid)"
  cmp -s hello.out scripts/hello.js && echo same' _ "$run" "$R/usr/bin/script-server" || true)
check_eq "installed binary serves a script" "$served" same
check_eq "installed binary prints its banner" "$(cat "$run/banner.out" 2>/dev/null)" \
  "服务器已启动，监听端口: 18123"

echo "== upgrade, remove, purge"
rdpkg -i "$deb"
check_eq "reinstall keeps one user" "$(grep -c '^script-server:' "$R/etc/passwd")" 1
check_eq "reinstall keeps one group" "$(grep -c '^script-server:' "$R/etc/group")" 1

printf 'keep me\n' >"$R/srv/script-server/scripts/keep.js"
rdpkg -r script-server
check "remove deletes the binary" test ! -e "$R/usr/bin/script-server"
check "remove deletes the units" test ! -e "$R/lib/systemd/system/script-server.service" -a \
  ! -e "$R/lib/systemd/system/script-server.socket"
check "remove deletes the man page" test ! -e "$R/usr/share/man/man8/script-server.8.gz"
check "remove keeps the scripts" test -f "$R/srv/script-server/scripts/keep.js"
check "remove keeps the user" grep -q '^script-server:' "$R/etc/passwd"

rdpkg --purge script-server
check_eq "purge forgets the package" \
  "$(dpkg-query --root="$R" -W -f '${Status}' script-server 2>/dev/null || echo gone)" gone
check "purge removes the enablement" \
  test ! -e "$R/etc/systemd/system/multi-user.target.wants/script-server.service" -a \
  ! -L "$R/etc/systemd/system/multi-user.target.wants/script-server.service" -a \
  ! -L "$R/etc/systemd/system/sockets.target.wants/script-server.socket"
check "purge keeps the scripts" test -f "$R/srv/script-server/scripts/keep.js"

rm -f "$R/srv/script-server/scripts/keep.js"
rdpkg -i "$deb"
rdpkg --purge script-server
check "purge removes the empty folders" test ! -e "$R/srv/script-server"

echo "  $CHECKS checks, $FAILURES failed"
echo "deb: $((CHECKS - FAILURES)) passed, $FAILURES failed"
[ "$FAILURES" -eq 0 ]
