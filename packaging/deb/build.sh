#!/usr/bin/env bash
# Builds the Debian package from the CMake install tree.
#   packaging/deb/build.sh [OUTPUT-DIR]     (default: build/deb)
# The binary is compiled with Debian's hardening flags in build/deb-bin. The
# version, the maintainer and every time stamp come from the changelog next to
# this script, so the same tree gives the same .deb, byte for byte.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:-$root/build/deb}
# dpkg-buildflags maps the working folder out of the paths in the binary.
cd "$root"
umask 022

changelog=$here/changelog
version=$(dpkg-parsechangelog -l "$changelog" -S Version)
maintainer=$(dpkg-parsechangelog -l "$changelog" -S Maintainer)
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build/deb-bin -DCMAKE_BUILD_TYPE=Release -DSCRIPT_SERVER_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build build/deb-bin -j"${JOBS:-2}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pkg=$work/pkg
DESTDIR=$pkg cmake --install build/deb-bin --prefix /usr >/dev/null
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$pkg/usr/bin/script-server"

# The units of packaging/, the service pointed at /usr/bin, each with a
# header for this install.
unit_dir=$pkg/lib/systemd/system
install -d "$unit_dir"
{
  echo "# script-server: serves /srv/script-server/scripts over HTTP on TCP port"
  echo "# 18123. Installed by the script-server package; see script-server(8)."
  echo "# Change settings with \"systemctl edit script-server\", not in this file."
  echo
  sed -n '/^\[Unit\]$/,$p' "$root/packaging/script-server.service" |
    sed -e 's|^ExecStart=/usr/local/bin/script-server$|ExecStart=/usr/bin/script-server|' \
      -e '/^Description=/a Documentation=man:script-server(8)'
} >"$unit_dir/script-server.service"
if ! grep -qx 'ExecStart=/usr/bin/script-server' "$unit_dir/script-server.service"; then
  echo "packaging/script-server.service has no ExecStart=/usr/local/bin/script-server line to adapt" >&2
  exit 1
fi
{
  echo "# script-server's listening socket, TCP port 18123. Installed by the"
  echo "# script-server package; see script-server(8)."
  echo "# Change settings with \"systemctl edit script-server.socket\", not in this file."
  echo
  sed -n '/^\[Unit\]$/,$p' "$root/packaging/script-server.socket" |
    sed -e '/^Description=/a Documentation=man:script-server(8)'
} >"$unit_dir/script-server.socket"
chmod 0644 "$unit_dir/script-server.service" "$unit_dir/script-server.socket"

doc=$pkg/usr/share/doc/script-server
install -d "$doc" "$pkg/usr/share/man/man8"
install -m 0644 "$here/copyright" "$doc/copyright"
gzip -9n <"$changelog" >"$doc/changelog.Debian.gz"
gzip -9n <"$here/script-server.8" >"$pkg/usr/share/man/man8/script-server.8.gz"
chmod 0644 "$doc/changelog.Debian.gz" "$pkg/usr/share/man/man8/script-server.8.gz"

# Library dependencies as Debian computes them; dpkg-shlibdeps wants to run
# in a source tree, so it gets a minimal one.
mkdir -p "$work/src/debian"
printf 'Source: script-server\n\nPackage: script-server\nArchitecture: any\n' >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O -e"$pkg/usr/bin/script-server" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
if [ -z "$shlibs" ]; then
  echo "dpkg-shlibdeps found no library dependencies" >&2
  exit 1
fi

# Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up, and
# one per folder, so it does not depend on the file system of the build.
size=$(find "$pkg" -mindepth 1 \( -type f -printf '%s\n' -o -printf '1024\n' \) |
  awk '{ kib += int(($1 + 1023) / 1024) } END { print kib }')

install -d "$pkg/DEBIAN"
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
  -e "s|@INSTALLED_SIZE@|$size|" -e "s|@SHLIBS@|$shlibs|" "$here/control.in" >"$pkg/DEBIAN/control"
for script in postinst prerm postrm; do
  install -m 0755 "$here/$script" "$pkg/DEBIAN/$script"
done
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

find "$pkg" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
deb=$out/script-server_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
