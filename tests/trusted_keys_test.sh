#!/usr/bin/env bash
# The build's check of TARVO_PUBLIC_KEY (cmake/trusted_keys.cmake), run in
# CMake's script mode on a table of lists: what builds, with which keys, and
# what stops the build with which message.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-keys.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/run.cmake" <<'CMAKE'
include("${ROOT}/cmake/trusted_keys.cmake")
tarvo_trusted_keys(count init "${KEYS}")
message(STATUS "${count}: ${init}")
CMAKE

a=QpC9UH0LpeZ+sJ0UbMm1RQY0kdwVsd6Es5LXzQane50=
b=/u9mx0cH/IZ459SoBj6a2gf2u+z3mE4IYukfW2KtAt0=
failures=0
# KEYS | expected: "0: ", "2: ..." on success, or a piece of the build's error
cases=(
  "|0: "
  "$a|1: \"$a\""
  "$a;$b|2: \"$a\", \"$b\""
  "$a;;$b|has an empty item"
  "$a;|has an empty item"
  ";$a|has an empty item"
  "$a;QpC9UH0LpeZ+sJ0UbMm1RQY0kdwVsd6Es5LXzQane5=|is not an Ed25519 public key"
  "$a; $b|is not an Ed25519 public key"
  "QpC9UH0LpeZ-sJ0UbMm1RQY0kdwVsd6Es5LXzQane50=|is not an Ed25519 public key"
  "QpC9UH0LpeZ+sJ0UbMm1RQY0kdwVsd6Es5LXzQane51=|is not an Ed25519 public key"
  "QpC9UH0LpeZ+sJ0UbMm1RQY0kdwVsd6Es5LXzQane50|is not an Ed25519 public key"
)
for c in "${cases[@]}"; do
  keys=${c%%|*} want=${c#*|}
  out=$(cmake -DROOT="$root" -DKEYS="$keys" -P "$work/run.cmake" 2>&1)
  rc=$?
  if [[ "$want" == [0-9]:* ]]; then
    ok=$([ $rc -eq 0 ] && grep -qxF -- "-- $want" <<<"$out" && echo 1)
  else
    # CMake wraps its messages: compare with the lines joined.
    ok=$([ $rc -ne 0 ] && tr -s '\n ' '  ' <<<"$out" | grep -qF -- "$want" && echo 1)
  fi
  if [ -n "$ok" ]; then
    echo "ok: \"$keys\" -> $want"
  else
    echo "FAILED: \"$keys\": wanted $want, got (exit $rc):"
    echo "$out"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ]
