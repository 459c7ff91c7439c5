#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package with the test
# settings, checked by desktop-file-validate, appstreamcli and lintian,
# installed with dpkg -i, and started from the path it installs: a first
# installation and then the installed road against the test update service.
# Removes the package again at the end.
#
#   tests/package_test.sh BUILD_DIR
#
# Needs root (dpkg -i); skipped (77) otherwise. Unless BUILD_DIR is a package's
# tree already (see below), builds a Release tree of its own
# (BUILD_DIR/package-build), so it may be slow: label "package".
set -uo pipefail

build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package_test: dpkg -i needs root; skipped"
  exit 77
fi
pki=$build/test-pki
port=$(sed -n 's/^TARVO_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-package.XXXXXX")
chmod 755 "$work"
svc=$work/service
failures=0
installed=

. "$root/scripts/lib/xvfb.sh"
cleanup() {
  [ -z "$installed" ] || dpkg -r tarvo-launcher >/dev/null 2>&1
  "$root/scripts/update-service" stop "$svc" >/dev/null 2>&1
  xvfb_stop
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

# BUILD_DIR itself when it is a package's tree already: Release, installing
# into /usr, its programs built with the test settings (scripts/test makes its
# unsanitized tree so); else a tree of its own.
url=https://127.0.0.1:$port/api/latest
key=$(cat "$pki/signing.pub")
cached() { sed -n "s|^$1:[A-Z]*=||p" "$build/CMakeCache.txt"; }
tree=$build/package-build
if [ "$(cached CMAKE_BUILD_TYPE)" = Release ] && [ "$(cached CMAKE_INSTALL_PREFIX)" = /usr ] &&
   [ "$(cached TARVO_MANIFEST_URL)" = "$url" ] && [ "$(cached TARVO_PUBLIC_KEY)" = "$key" ] &&
   [ "$(cached TARVO_CA_FILE)" = "$pki/ca.pem" ]; then
  tree=$build
fi
deb=$("$root/scripts/package" "$tree" -DTARVO_MANIFEST_URL="$url" -DTARVO_PUBLIC_KEY="$key" \
        -DTARVO_CA_FILE="$pki/ca.pem" | tail -n 1)
[ -f "$deb" ] || { echo "package_test: scripts/package made no package"; exit 1; }
echo "package: $deb"

# The files as they are in the package, before anything is installed.
tree=$work/tree
dpkg-deb -x "$deb" "$tree"
check "desktop-file-validate accepts the menu entry" \
  desktop-file-validate "$tree/usr/share/applications/app.tarvo.TARVO.desktop"
check "appstreamcli accepts the metainfo" \
  appstreamcli validate --no-net "$tree/usr/share/metainfo/app.tarvo.TARVO.metainfo.xml"
check "lintian reports no error" lintian --fail-on error "$deb"
for size in 16 24 32 48 64 128 256 512; do
  icon=$tree/usr/share/icons/hicolor/${size}x$size/apps/app.tarvo.TARVO.png
  check "the ${size}x$size icon is a ${size}x$size PNG" \
    grep -q "PNG image data, $size x $size" <(file "$icon")
done
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libgtk-3-0 libwebkit2gtk-4.1-0 libarchive-tools libcurl4 libssl3 libproxy1v5; do
  check "the package depends on $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
for dep in libproxy1-plugin-gsettings libproxy1-plugin-webkit; do
  check "the package recommends $dep" grep -qE "(^|, )$dep( |,|$)" <<<"$recommends"
done

dpkg -i "$deb" >/dev/null || { echo "package_test: dpkg -i failed"; exit 1; }
installed=1
launcher=$(dpkg -L tarvo-launcher | grep -x '.*/bin/tarvo-launcher')
check "the launcher is installed in /usr/bin" test "$launcher" = /usr/bin/tarvo-launcher -a -x "$launcher"
for program in tarvo-publish tarvo-status; do
  check "$program is installed in /usr/bin with its manual page" \
    test -x "/usr/bin/$program" -a -f "/usr/share/man/man1/$program.1.gz"
done
check "the menu starts the installed launcher" \
  grep -qx "Exec=tarvo-launcher" /usr/share/applications/app.tarvo.TARVO.desktop

"$root/scripts/update-service" start "$svc" "$port" "$pki/server.pem" "$pki/server.key" ||
  { echo "package_test: nginx did not start"; exit 1; }
"$root/scripts/make-payload" --app 1.0.0 "$work/tarvo-1.0.0.zip"
"$root/scripts/update-service" publish "$svc" "$pki/test-only-signing.pem" /usr/bin/tarvo-publish \
  1.0.0 "$work/tarvo-1.0.0.zip" >/dev/null || { echo "package_test: publishing failed"; exit 1; }
xvfb_start || exit 1
home=$work/home
mkdir -p "$home" "$work/tmp"
start() { env -u LC_ALL HOME="$home" TMPDIR="$work/tmp" timeout 60 "$launcher" >"$work/launcher.log" 2>&1; }
start
rc=$?
check "the installed launcher installs and opens the application (exit $rc)" \
  test "$rc" -eq 0 -a "$(tail -n 1 "$home/opened" 2>/dev/null)" = 1.0.0
start
rc=$?
check "the installed road opens the installed copy (exit $rc)" \
  test "$rc" -eq 0 -a "$(wc -l < "$home/opened")" -eq 2 -a "$(grep -c 'GET /payloads/' "$svc/logs/access.log")" -eq 1
status=$(env -u LC_ALL HOME="$home" /usr/bin/tarvo-status 2>&1)
check "the installed status tool reports the installed copy" grep -qx "Kurulu sürüm: 1.0.0" <<<"$status"
[ "$failures" -eq 0 ] || { cat "$work/launcher.log"; echo "$status"; exit 1; }
