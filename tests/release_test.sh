#!/usr/bin/env bash
# tarvo-publish release and check, end to end: an application folder becomes
# a release (the same archive, byte for byte, when made twice), nginx serves it
# with the snippet the release wrote (gzip on), check accepts it, and check
# fails on a tampered archive and under a wrong key; the serial grows with every
# signing, halt and resign sign the release again, and check shows the serial,
# the expiry (failing when it is near), the ramp and the halt. Uses the port of the
# build's test settings: never beside other tests using it in one network
# (ctest gives it a network namespace of its own).
#
#   tests/release_test.sh BUILD_DIR
set -uo pipefail
build=$(cd "${1:?usage: release_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$build/tarvo-publish
pki=$build/test-pki
port=$(sed -n 's/^TARVO_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-release.XXXXXX")
chmod 755 "$work"
failures=0
cleanup() {
  [ -f "$work/nginx/nginx.pid" ] && nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -s quit 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
status_of() { "$@" >"$work/out" 2>&1; echo $?; }

# The application: the test payload's tree, with a symlink and a file of
# another mode, as application bundles have them.
"$root/scripts/make-payload" --dir "$work/app" --app 2.1.0 --filler 512 "$work/unused.zip"
ln -s AppRun "$work/app/tarvo.app/start"
install -m 640 /dev/null "$work/app/tarvo.app/private"
seq 1 20000 > "$work/app/tarvo.app/numbers"  # text, which deflates well; the filler is random bytes
"$tool" keygen "$work/key.pem" > "$work/key.pub"
base=https://127.0.0.1:$port/payloads
www=$work/www

check "release writes the archive, the manifest, the signature and the snippet" \
  test "$(status_of "$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base/" \
          --serve-dir "$www" "$work/app" "$work/out1")" -eq 0
cat "$work/out"
touch -d @1 "$work/app/tarvo.app/AppRun"  # times are not part of the archive
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --serve-dir "$www" \
  "$work/app" "$work/out2" >/dev/null
check "a second release of the same folder gives the same archive, byte for byte" \
  cmp "$work/out1/tarvo-2.1.0.zip" "$work/out2/tarvo-2.1.0.zip"
serial_of() { sed -n 's/^  "serial": \([0-9]*\).*/\1/p' "$1"; }
check "the same manifest but for its serial" \
  diff <(grep -v '"serial"' "$work/out1/latest.json") <(grep -v '"serial"' "$work/out2/latest.json")
check "the serial is the time of the signing at least" \
  test "$(serial_of "$work/out1/latest.json")" -ge "$(($(date +%s) - 600))"
mkdir "$work/unpacked"
bsdtar -xf "$work/out1/tarvo-2.1.0.zip" -C "$work/unpacked"
check "the archiver gives back the tree with its modes and symlinks, and the index beside it" \
  test -z "$(diff -r --no-dereference -x .payload_index "$work/app" "$work/unpacked")" \
       -a -s "$work/unpacked/.payload_index" \
       -a "$(stat -c %a "$work/unpacked/tarvo.app/private")" = 640 \
       -a "$(stat -c %a "$work/unpacked/tarvo.app/AppRun")" = 755 \
       -a "$(readlink "$work/unpacked/tarvo.app/start")" = AppRun
mkdir "$work/unzipped"
unzip -q "$work/out1/tarvo-2.1.0.zip" -d "$work/unzipped"
check "unzip gives back the same tree" test -z "$(diff -r --no-dereference "$work/unpacked" "$work/unzipped")"
unzip -v "$work/out1/tarvo-2.1.0.zip" > "$work/listing"
check "a file compressed already is stored, the others deflated" \
  eval 'grep -q " Stored .*tarvo.app/filler\$" "$work/listing" && grep -q " Defl:N .*tarvo.app/numbers\$" "$work/listing"'
index_of() { sed -n "s/.*\"$2\": \"\{0,1\}\([0-9a-f]*\)\"\{0,1\},\{0,1\}\$/\1/p" "$1" | tail -1; }
check "the manifest signs the index: its digest, offset and length in the archive" \
  test "$(tail -c +$(($(index_of "$work/out1/latest.json" offset) + 1)) "$work/out1/tarvo-2.1.0.zip" |
          head -c "$(index_of "$work/out1/latest.json" length)" | sha256sum | cut -d' ' -f1)" \
       = "$(sha256sum < "$work/unpacked/.payload_index" | cut -d' ' -f1)" \
       -a "$(index_of "$work/out1/latest.json" sha256)" = "$(sha256sum < "$work/unpacked/.payload_index" | cut -d' ' -f1)"
check "the signature verifies under the key's public half" \
  "$tool" verify "$(cat "$work/key.pub")" "$(cat "$work/out1/latest.sig")" "$work/out1/latest.json"
check "the manifest names the archive, its digest and its size" \
  test "$(sed -n 's/.*"download_url_mac": "\(.*\)",/\1/p' "$work/out1/latest.json")" = "$base/tarvo-2.1.0.zip" \
       -a "$(sed -n 's/.*"checksum_mac": "\(.*\)",/\1/p' "$work/out1/latest.json")" \
          = "$(sha256sum < "$work/out1/tarvo-2.1.0.zip" | cut -d' ' -f1)" \
       -a "$(sed -n 's/.*"size_mac": \([0-9]*\).*/\1/p' "$work/out1/latest.json")" \
          = "$(stat -c %s "$work/out1/tarvo-2.1.0.zip")"
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --platform linux \
  "$work/app" "$work/out-linux" >/dev/null
check "--platform names the members of that platform's archive, and only those" \
  test "$(sed -n 's/.*"checksum_linux": "\(.*\)",/\1/p' "$work/out-linux/latest.json")" \
       = "$(sha256sum < "$work/out-linux/tarvo-2.1.0.zip" | cut -d' ' -f1)" \
       -a -z "$(grep _mac "$work/out-linux/latest.json")"
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "HTTPS://127.0.0.1:$port/payloads" \
  "$work/app" "$work/out-capitals" >/dev/null 2>&1
check "a base URL whose scheme is in capitals is an https URL, and the snippet serves its path" \
  grep -qx 'location ^~ /payloads/ {' "$work/out-capitals/nginx.conf"

# The serial grows with every signing, also within one second; one given that
# does not grow is refused and changes nothing.
cp -r "$work/out1" "$work/life"
first=$(serial_of "$work/life/latest.json")
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --serve-dir "$www" \
  "$work/app" "$work/life" >/dev/null
second=$(serial_of "$work/life/latest.json")
check "a second signing grows the serial ($first, $second)" test "$second" -gt "$first"
cp "$work/life/latest.json" "$work/before.json"
got=$(status_of "$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --serial "$second" \
      "$work/app" "$work/life")
check "a --serial that does not grow is refused (exit $got)" \
  eval 'test "$got" -eq 1 && cmp -s "$work/before.json" "$work/life/latest.json"'
"$tool" halt --key "$work/key.pem" "$work/life" >/dev/null
check "halt sets halted under a new serial, the rest kept" \
  test "$(serial_of "$work/life/latest.json")" -gt "$second" -a "$(grep -c '"halted": true' "$work/life/latest.json")" -eq 1 \
       -a "$(grep -v '"serial"\|"halted"' "$work/life/latest.json")" = "$(grep -v '"serial"' "$work/before.json")"
check "halt rewrote the signature and the snippet, and they verify" \
  "$tool" verify "$(cat "$work/key.pub")" "$(cat "$work/life/latest.sig")" "$work/life/latest.json"
check "the snippet carries the new signature and the same place" \
  grep -qF "X-Signature-Ed25519 \"$(cat "$work/life/latest.sig")\"" "$work/life/nginx.conf"
check "the snippet serves from where it did" grep -qF "alias $www/latest.json;" "$work/life/nginx.conf"
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --expires-in 30 --rollout-hours 48 \
  "$work/app" "$work/ramp" >/dev/null
check "release writes the expiry and the ramp" \
  eval 'grep -q "\"expires\": \"20[0-9-]*T[0-9:]*Z\"" "$work/ramp/latest.json" && grep -q "\"hours\": 48" "$work/ramp/latest.json"'
got=$(status_of "$tool" resign --key "$work/key.pem" "$work/ramp")
check "resign of an expiring manifest needs --expires-in (exit $got)" test "$got" -eq 2
before_expiry=$(grep '"expires"' "$work/ramp/latest.json")
"$tool" resign --key "$work/key.pem" --expires-in 60 "$work/ramp" >/dev/null
check "resign renews the expiry and the serial, and keeps the ramp" \
  test "$(grep '"expires"' "$work/ramp/latest.json")" != "$before_expiry" -a \
       "$(grep -c '"hours": 48' "$work/ramp/latest.json")" -eq 1
for c in "2|an expiry of no days|--expires-in 0" "2|a ramp past a year|--rollout-hours 8761" \
         "2|a serial that is not a number|--serial 1e3"; do
  IFS='|' read -r want what rest <<<"$c"
  # shellcheck disable=SC2086
  got=$(status_of "$tool" release --key "$work/key.pem" --version 1.0.0 --base-url "$base" $rest "$work/app" \
        "$work/refused")
  check "release refuses $what (exit $got)" test "$got" -eq "$want" -a ! -e "$work/refused/latest.json"
done

# Refused before anything is written.
mkdir -p "$work/noprog/tarvo.app" "$work/noexec/tarvo.app"
echo '#!/bin/sh' > "$work/noexec/tarvo.app/AppRun"
for c in "1|no AppRun|--version 1.0.0 --base-url $base $work/noprog" \
         "1|AppRun not executable|--version 1.0.0 --base-url $base $work/noexec" \
         "2|a version that is a path|--version ../1.0.0 --base-url $base $work/app" \
         "2|a plain http base URL|--version 1.0.0 --base-url http://127.0.0.1/ $work/app" \
         "2|an https base URL without a host|--version 1.0.0 --base-url https:///payloads $work/app" \
         "2|a minimum above the version|--version 1.0.0 --min-version 2.0.0 --base-url $base $work/app" \
         "2|a platform tag that is not a plain word|--version 1.0.0 --platform mac/x --base-url $base $work/app"; do
  IFS='|' read -r want what rest <<<"$c"
  # shellcheck disable=SC2086
  got=$(status_of "$tool" release --key "$work/key.pem" $rest "$work/refused")
  check "release refuses $what (exit $got)" test "$got" -eq "$want" -a ! -e "$work/refused/latest.json"
done

# The update service: nginx with the snippet of the release, gzip on for the manifest.
mkdir -p "$www" "$work/nginx/logs" "$work/nginx/tmp"
cp "$work/out1/tarvo-2.1.0.zip" "$work/out1/latest.json" "$www/"
user=""
[ "$(id -u)" -eq 0 ] && user="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  log_format ratio '\$request \$gzip_ratio';
  access_log $work/nginx/logs/access.log ratio;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    include $work/out1/nginx.conf;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" || { echo "release_test: nginx did not start"; exit 1; }

manifest_url=https://127.0.0.1:$port/api/latest
# The tool of the launchers' own build trusts their roots (the test CA) unasked.
got=$(status_of "$build/tests/tarvo-publish-test" check --pubkey "$(cat "$work/key.pub")" "$manifest_url")
cat "$work/out"
check "check accepts the release as deployed (exit $got)" \
  test "$got" -eq 0 -a "$(grep -c "^ok  " "$work/out")" -eq 11 -a "$(grep -c '^skip' "$work/out")" -eq 0
serial1=$(serial_of "$work/out1/latest.json")
check "check shows the serial, the expiry, the ramp and the halt" \
  eval 'grep -q "^ok    serial: $serial1\$" "$work/out" && grep -q "^ok    expires: never\$" "$work/out" &&
        grep -q "^ok    rollout: none" "$work/out" && grep -q "^ok    halted: no\$" "$work/out"'
got=$(status_of "$build/tests/tarvo-publish-test" check --pubkey "$(cat "$work/key.pub")" \
  --ca-file /etc/ssl/certs/ca-certificates.crt "$manifest_url")
check "--ca-file replaces the build's roots (exit $got)" \
  test "$got" -eq 1 -a "$(grep -c '^FAIL  manifest' "$work/out")" -eq 1
got=$(status_of "$tool" check --pubkey "$(cat "$work/key.pub")" --ca-file "$pki/ca.pem" "$manifest_url")
check "check given the CA accepts it too (exit $got)" test "$got" -eq 0
check "the manifest went out gzip-encoded" grep -qE '^GET /api/latest\?.* [0-9.]+$' "$work/nginx/logs/access.log"

# A tampered archive: same size, one byte changed.
printf 'X' | dd of="$www/tarvo-2.1.0.zip" bs=1 seek=100 conv=notrunc status=none
got=$(status_of "$tool" check --pubkey "$(cat "$work/key.pub")" --ca-file "$pki/ca.pem" "$manifest_url")
check "check fails on a tampered archive (exit $got)" \
  test "$got" -eq 1 -a "$(grep -c '^FAIL  digest' "$work/out")" -eq 1
cp "$work/out1/tarvo-2.1.0.zip" "$www/"

got=$(status_of "$tool" check --pubkey "$(cat "$pki/signing.pub")" --ca-file "$pki/ca.pem" "$manifest_url")
check "check fails under another key (exit $got)" \
  test "$got" -eq 1 -a "$(grep -c '^FAIL  manifest' "$work/out")" -eq 1

# A release's life as a launcher's check sees it: ramped, expiring soon, halted.
serve() {  # OUTDIR: its manifest and snippet go live
  cp "$1/latest.json" "$www/"
  sed -i "s|include .*nginx.conf;|include $1/nginx.conf;|" "$work/nginx/nginx.conf"
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -s reload
  sleep 1
}
checked() { status_of "$tool" check --pubkey "$(cat "$work/key.pub")" --ca-file "$pki/ca.pem" "$manifest_url"; }
"$tool" release --key "$work/key.pem" --version 2.1.0 --base-url "$base" --serve-dir "$www" --rollout-hours 10 \
  --expires-in 2 "$work/app" "$work/live" >/dev/null
serve "$work/live"
got=$(checked)
cat "$work/out"
check "check shows a ramp begun now and fails on an expiry in 2 days (exit $got)" \
  test "$got" -eq 1 -a "$(grep -c '^ok    rollout: 0 % now' "$work/out")" -eq 1 \
       -a "$(grep -c '^FAIL  expires: .*re-sign' "$work/out")" -eq 1
"$tool" resign --key "$work/key.pem" --expires-in 30 "$work/live" >/dev/null
"$tool" halt --key "$work/key.pem" "$work/live" >/dev/null
serve "$work/live"
got=$(checked)
check "re-signed and halted, check passes and says so (exit $got)" \
  test "$got" -eq 0 -a "$(grep -c '^ok    halted: yes' "$work/out")" -eq 1
[ "$failures" -eq 0 ]
