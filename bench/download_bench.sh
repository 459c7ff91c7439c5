#!/usr/bin/env bash
# Times downloadVerified against curl alone and curl + sha256sum, over HTTPS
# from nginx on loopback, for payloads of 64 MiB and 1 GiB (medians of 3), and
# reports peak memory. Not a test; run by hand:
#   cmake -S . -B build -DTARVO_BUILD_TESTS=ON -DTARVO_BUILD_BENCH=ON && cmake --build build -j2
#   bench/download_bench.sh [BUILD_DIR]       (PORT=18543 SIZES_MIB="64 1024" RUNS=3)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
port=${PORT:-18543}
sizes=${SIZES_MIB:-64 1024}
runs=${RUNS:-3}
pki=$build/test-pki
once=$build/bench/download_once
[ -x "$once" ] || { echo "build $once first (-DTARVO_BUILD_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-bench-XXXXXX")
chmod 755 "$work"
cleanup() {
  [ -s "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www" "$work/tmp" "$work/dl"

user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    root $work/www;
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.3

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Runs a command under /usr/bin/time; appends "seconds maxrss_kib" to $1.
timed() {
  local out=$1; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/stdout"
  cat "$work/time" >> "$out"
}

printf '%-8s %-22s %10s %14s\n' size method "median s" "peak RSS KiB"
for mib in $sizes; do
  payload=$work/www/payload-$mib.zip
  head -c "$((mib * 1024 * 1024))" /dev/urandom > "$payload"
  digest=$(sha256sum "$payload" | cut -d' ' -f1)
  url=https://127.0.0.1:$port/payload-$mib.zip
  : > "$work/ours"; : > "$work/curl"; : > "$work/curlsha"
  for _ in $(seq "$runs"); do
    TMPDIR=$work/dl timed "$work/ours" "$once" "$url" "$digest"
    rm -f "$(cat "$work/stdout")"
    timed "$work/curl" curl -sS --fail --cacert "$pki/ca.pem" -o "$work/dl/curl.out" "$url"
    rm -f "$work/dl/curl.out"
    timed "$work/curlsha" sh -c 'curl -sS --fail --cacert "$1" -o "$2" "$3" && sha256sum "$2" >/dev/null' \
      sh "$pki/ca.pem" "$work/dl/curl.out" "$url"
    rm -f "$work/dl/curl.out"
  done
  for m in ours curl curlsha; do
    t=$(cut -d' ' -f1 "$work/$m" | median)
    r=$(cut -d' ' -f2 "$work/$m" | sort -n | tail -1)
    eval "t_$m=$t"
    name=$m
    [ "$m" = ours ] && name=downloadVerified
    [ "$m" = curlsha ] && name="curl -o && sha256sum"
    printf '%-8s %-22s %10s %14s\n' "${mib}MiB" "$name" "$t" "$r"
  done
  awk -v o="$t_ours" -v c="$t_curl" -v s="$t_curlsha" -v m="$mib" \
    'BEGIN {printf "%-8s ratio downloadVerified / curl = %.2f, / (curl + sha256sum) = %.2f\n", m "MiB", o / c, o / s}'
  rm -f "$payload"
done
