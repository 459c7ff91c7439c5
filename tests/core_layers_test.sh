#!/usr/bin/env bash
# The build's check of the core's layers (cmake/core_layers.cmake), run in
# CMake's script mode on the real core and on small trees made here: what
# passes, and what stops the build with which message.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/run.cmake" <<'CMAKE'
include("${ROOT}/cmake/core_layers.cmake")
tarvo_check_core_layers("${CORE}")
message(STATUS "layers hold")
CMAKE

failures=0
# name | files, each "file:included header,..." (space between files) |
# expected: "layers hold", or a piece of the build's error
cases=(
  "downward, a seam, base|store.h: flow.cpp:flow.h,store.h,platform/fs.h,error.h flow.h:store.h|layers hold"
  "an upward include|store.h:flow.h flow.h:|store.h: includes \"flow.h\", which is not below \"store\" in the flow"
  "the next line up|datadir.cpp:datadir.h,event_log.h datadir.h: event_log.h:|datadir.cpp: includes \"event_log.h\""
  "a unit without a line|stray.cpp:store.h store.h:|the core unit \"stray\" has no layer"
)
run() {  # dir -> output; exit status of cmake
  cmake -DROOT="$root" -DCORE="$1" -P "$work/run.cmake" 2>&1
}
check() {  # name, output, status, wanted
  local name=$1 out=$2 rc=$3 want=$4 ok=
  if [ "$want" = "layers hold" ]; then
    ok=$([ "$rc" -eq 0 ] && grep -qxF -- "-- layers hold" <<<"$out" && echo 1)
  else
    # CMake wraps its messages: compare with the lines joined.
    ok=$([ "$rc" -ne 0 ] && tr -s '\n ' '  ' <<<"$out" | grep -qF -- "$want" && echo 1)
  fi
  if [ -n "$ok" ]; then
    echo "ok: $name -> $want"
  else
    echo "FAILED: $name: wanted $want, got (exit $rc):"
    echo "$out"
    failures=$((failures + 1))
  fi
}

out=$(run "$root/wrapper/core")
check "the core as it stands" "$out" $? "layers hold"

for c in "${cases[@]}"; do
  IFS='|' read -r name files want <<<"$c"
  dir="$work/${name// /_}"
  mkdir -p "$dir"
  for f in $files; do
    file=${f%%:*} headers=${f#*:}
    : > "$dir/$file"
    IFS=',' read -ra list <<<"$headers"
    for h in "${list[@]}"; do echo "#include \"$h\"" >> "$dir/$file"; done
  done
  out=$(run "$dir")
  check "$name" "$out" $? "$want"
done
[ "$failures" -eq 0 ]
