#!/usr/bin/env bash
# Crash consistency of the payload store, on the real launcher.
#
#   tests/crash_suite.sh BUILD_DIR [install] [update] [swap] [reswap] [reinstall] [rollback] [legacy] [serial]
#                        [delta] [concurrency]
#
# For each scenario the launcher runs once to count N, the calls that change
# the file system (the preloaded killshim counts them across the launcher and
# its archiver), then once per K = 1..N with a SIGKILL just before call K.
# Every state a kill leaves is then started twice, with the update service down
# and up, and must keep the promise: the start opens one complete payload whose
# version the installed-version marker names (the application records what it
# is), or, with nothing installed yet, it stops on the first-installation road;
# a kill during an update, a swap or a reinstallation never costs a working
# installed copy, and nothing a kill left behind outlives the next start.
#
#   install      a first installation
#   update       a background update ("--bg-update")
#   swap         a start that swaps in a pending update
#   reswap       a start that finds the state a swap killed after its second
#                rename leaves (new payload, old marker), itself killed at each call
#   reinstall    a start whose installed copy is older than the manifest's
#                min_version, replacing it before it opens (the forced road)
#   rollback     a start that swaps in a staged release whose AppRun fails at
#                once, puts the copy it replaced back and opens that; the
#                service goes on publishing the failed release
#   legacy       rollback over a copy that an earlier launcher installed,
#                without a stamp: it is stamped from the marker, kept by the
#                swap and put back
#   serial       a background update from a manifest with a higher serial than
#                the one recorded: the record of the highest serial seen is
#                whole after every kill, the old serial or the new one, and
#                never ahead of the kept manifest
#   delta        a background update by the delta road: 1.5.0 installed, 2.5.0
#                published with its index, sharing the large file, the
#                program and its version file changed
#   concurrency  two updaters and a launcher at once; two first installations
#                at once; the lock holder killed
#
# Uses the port of the build's test settings: never beside other tests using it
# in one network (ctest runs each scenario in a network namespace of its own).
set -uo pipefail

build=$(cd "${1:?usage: crash_suite.sh BUILD_DIR [scenario...]}" && pwd)
shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(install update swap reswap reinstall rollback legacy serial delta concurrency)

root=$(cd "$(dirname "$0")/.." && pwd)
launcher=$build/tests/tarvo-launcher-test
shim=$build/tests/libtarvo_killshim.so
publish_tool=$build/tarvo-publish
pki=$build/test-pki
port=$(sed -n 's/^TARVO_TEST_PORT:STRING=//p' "$build/CMakeCache.txt")
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-crash.XXXXXX")
svc=$work/service
failures=0
started=$SECONDS

. "$root/scripts/lib/xvfb.sh"
cleanup() {
  "$root/scripts/update-service" stop "$svc" >/dev/null 2>&1
  xvfb_stop
  [ -n "${KEEP_CRASH_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# What a run may leave running besides the launcher: the archiver, and the
# shells of the test applications.
helpers=()
for f in bsdtar dash bash; do helpers+=("$(command -v "$f")"); done
for f in "$launcher" "$shim" "$publish_tool"; do
  [ -e "$f" ] || { echo "crash_suite: missing $f (build with -DTARVO_BUILD_TESTS=ON)" >&2; exit 2; }
done
# Window starts need a display.
xvfb_start || exit 2

# --- the update service ------------------------------------------------------

service_up() {  # VERSION [rate [tarvo-publish manifest options...]]
  local version=$1 rate=${2:-}
  shift $(($# < 2 ? $# : 2))
  "$root/scripts/update-service" stop "$svc" >/dev/null 2>&1
  TARVO_SERVICE_RATE=$rate "$root/scripts/update-service" start "$svc" "$port" \
    "$pki/server.pem" "$pki/server.key" || { echo "crash_suite: nginx did not start" >&2; exit 2; }
  "$root/scripts/update-service" publish "$svc" "$pki/test-only-signing.pem" "$publish_tool" \
    "$version" "$work/tarvo-$version.zip" "$@" >/dev/null || { echo "crash_suite: publishing $version failed" >&2; exit 2; }
}
service_down() { "$root/scripts/update-service" stop "$svc" >/dev/null 2>&1; }
# Serves VERSION (published already) under a manifest with SERIAL.
serve_serial() {  # VERSION SERIAL
  local m=$work/manifest-$1-$2.json
  "$publish_tool" manifest --version "$1" --url "https://127.0.0.1:$port/payloads/tarvo-$1.zip" \
    --archive "$work/tarvo-$1.zip" > "$m"
  sed -i "1a\\  \"serial\": $2," "$m"
  "$root/scripts/update-service" raw "$svc" "$m" "$("$publish_tool" sign "$pki/test-only-signing.pem" "$m")" \
    >/dev/null || { echo "crash_suite: serving serial $2 failed" >&2; exit 2; }
}
# The highest serial seen, as recorded: "SERIAL" when the record is one whole
# line of a serial and a digest, else "torn", or "none".
serial_seen() {  # STATE
  local f
  f=$(data "$1")/.manifest_serial
  [ -e "$f" ] || { echo none; return; }
  grep -qxE '[0-9]+ [0-9a-f]{64}' "$f" && [ "$(wc -l < "$f")" -eq 1 ] && cut -d' ' -f1 "$f" || echo torn
}
# The kept manifest's serial; 0 when none is kept or it has none.
serial_kept() {  # STATE
  sed -n 's/^  "serial": \([0-9]*\),$/\1/p' "$(data "$1")/.kept_manifest" 2>/dev/null | grep . || echo 0
}
payload_fetches() { grep -c "GET /payloads/" "$svc/logs/access.log" 2>/dev/null || true; }

# A payload whose application records its version and reports ready at once.
# Its tree stays in $work/payload-VERSION, the reference of payload_of.
make_payload() {  # VERSION [filler KiB]
  "$root/scripts/make-payload" --dir "$work/payload-$1" --app "$1" ${2:+--filler "$2"} "$work/tarvo-$1.zip"
}

# A release whose application fails at once, before it reports ready.
make_broken_payload() {  # VERSION
  local dir=$work/payload-$1
  mkdir -p "$dir/tarvo.app"
  printf '#!/bin/sh\necho %s >> "$HOME/opened"\nexit 1\n' "$1" > "$dir/tarvo.app/AppRun"
  chmod 755 "$dir/tarvo.app/AppRun"
  echo "$1" > "$dir/tarvo.app/VERSION"
  (cd "$dir" && rm -f "$work/tarvo-$1.zip" && zip -qr "$work/tarvo-$1.zip" tarvo.app)
}

# --- running the launcher ----------------------------------------------------

# Runs the launcher in STATE (STATE/home, STATE/tmp); prints nothing, returns its
# exit status. Every process it leaves behind carries TARVO_CRASH_RUN=STATE.
run_launcher() {  # STATE [launcher arguments...]
  local state=$1
  shift
  (
    export HOME="$state/home" TMPDIR="$state/tmp" TARVO_CRASH_RUN="$state" "${armed[@]}"
    exec timeout -s KILL 60 "$launcher" "$@" >/dev/null 2>&1
  )
}
armed=()
arm() {  # K MODE STATE: the next run_launcher dies before call K (0: counts only)
  : > "$3/counter"
  truncate -s 8 "$3/counter"
  armed=(LD_PRELOAD="$shim" TARVO_CRASH_COUNTER="$3/counter" TARVO_CRASH_AT="$1" TARVO_CRASH_MODE="$2"
         TARVO_CRASH_LOG="$3/calls")
}
disarm() { armed=(); }

# Waits until no process started for STATE is left (the detached updater, the
# application, the archiver of a killed launcher).
wait_gone() {  # STATE
  local i e exe busy
  for ((i = 0; i < 600; i++)); do
    busy=
    # Only ours: a session bus that the window autolaunched keeps the
    # environment of its first client and outlives every run.
    for e in $(grep -lzxs "TARVO_CRASH_RUN=$1" /proc/[0-9]*/environ); do
      for exe in "$launcher" "${helpers[@]}"; do
        [ "${e%/environ}/exe" -ef "$exe" ] && busy=1
      done
    done
    [ -n "$busy" ] || return 0
    sleep 0.1
  done
  echo "crash_suite: processes of $1 did not end" >&2
}

new_state() {  # STATE [FROM]: a fresh or copied home and temporary directory
  [ ! -e "$1" ] || rm -rf "$1"
  if [ -n "${2:-}" ]; then cp -a "$2" "$1"; else mkdir -p "$1/home" "$1/tmp"; fi
  local f
  for f in "$1/calls" "$1/counter" "$1/opened.before"; do
    [ ! -e "$f" ] || rm -f "$f"
  done
}

# The states are inspected thousands of times a run: the readers below set R
# with the shell's own means rather than print for a command substitution, whose
# fork and programs cost more processor time than the launcher runs they check.
# The *_of forms print R, for the messages.
D="home/Library/Application Support/TARVO"
data() { echo "$1/$D"; }

# Which payload the payload directory holds: a version whose files are all
# there byte for byte, "none", or "broken".
read_payload() {  # STATE
  local app=$1/$D/app/tarvo.app v=
  [ -e "$1/$D/app" ] || { R=none; return; }
  { read -r v < "$app/VERSION"; } 2>/dev/null || { R=broken; return; }
  if diff -rq "$app" "$work/payload-$v/tarvo.app" >/dev/null 2>&1; then R=$v; else R=broken; fi
}
read_marker() {  # STATE
  local m=
  [ -e "$1/$D/.installed_version" ] || { R=none; return; }
  { read -r m < "$1/$D/.installed_version"; } 2>/dev/null
  R=${m:-empty}
}
read_opened() {  # STATE: R the number of openings, LAST the last version opened
  local lines=()
  [ -e "$1/home/opened" ] && mapfile -t lines < "$1/home/opened"
  R=${#lines[@]}
  LAST=${lines[-1]:-}
}
payload_of() { read_payload "$1"; echo "$R"; }
marker_of() { read_marker "$1"; echo "$R"; }
opened_count() { read_opened "$1"; echo "$R"; }
last_opened() { read_opened "$1"; echo "$LAST"; }
# Leftovers a kill may leave; the start after it must have cleared them. Every
# application here reports ready at once or fails, so the start after a kill
# also ends any trial: no previous copy, no trial record. R: their names, a
# temporary file's number made "*", sorted, each followed by a space.
read_litter() {  # STATE
  local f n found=()
  R=
  for f in "$1/$D"/*.tmp-* "$1/$D"/.*.tmp-* "$1/$D"/tarvo-payload-* "$1/$D"/app.new "$1/$D"/app.old \
           "$1/$D"/app.previous "$1/$D"/.trial_version "$1"/tmp/*.tmp-* "$1"/tmp/.*.tmp-* "$1"/tmp/tarvo-payload-* \
           "$1"/tmp/app.new "$1"/tmp/app.old "$1"/tmp/app.previous "$1"/tmp/.trial_version; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    n=${f##*/}
    [[ $n =~ ^([^-]*(-[^-]*)*)-[0-9]*(\.zip)?$ ]] && n="${BASH_REMATCH[1]}-*${BASH_REMATCH[3]}"
    found+=("$n")
  done
  [ ${#found[@]} -eq 0 ] || R="$(printf '%s\n' "${found[@]}" | sort -u | tr '\n' ' ')"
}
litter() { read_litter "$1"; printf '%s' "$R"; }

# --- the promise ---------------------------------------------------------------

# One start of a state a kill left; records the outcome in $verdict ("held",
# "accepted: ..." or "FAILED: ...").
verdict=
recover() {  # STATE SERVICE(up|down) SCENARIO
  local state=$1 service=$2 scenario=$3
  local before_marker before_payload n0 rc marker payload opened
  read_marker "$state"; before_marker=$R
  read_payload "$state"; before_payload=$R
  read_opened "$state"; n0=$R
  disarm
  run_launcher "$state"
  rc=$?
  wait_gone "$state"
  read_marker "$state"; marker=$R
  read_payload "$state"; payload=$R
  read_opened "$state"
  opened=none
  [ "$R" -gt "$n0" ] && opened=$LAST
  local seen="exit $rc, marker $marker, payload $payload, opened $opened (before: marker $before_marker, payload $before_payload)"

  if [ "$rc" -eq 0 ] && [ "$opened" != none ] && [ "$opened" = "$marker" ] && [ "$payload" = "$marker" ]; then
    verdict=held
  elif [ "$service" = down ] && [ "$rc" -eq 1 ] && [ "$opened" = none ] &&
       { [ "$before_marker" = none ] || [ "$before_marker" = empty ]; } && [ "$scenario" = install ]; then
    # Nothing was installed yet: the first-installation road stops.
    verdict=held
  else
    verdict="FAILED: $seen"
  fi
  read_litter "$state"
  [ -z "$R" ] || [ "$verdict" != held ] || verdict="FAILED: left behind: $R($seen)"
}

# After a start with the service up, what it started has ended; one more start
# must then open the version the service publishes.
converge() {  # STATE VERSION
  disarm
  local n0 rc
  read_opened "$1"; n0=$R
  run_launcher "$1"
  rc=$?
  wait_gone "$1"
  read_opened "$1"
  local n=$R last=$LAST marker payload
  read_marker "$1"; marker=$R
  read_payload "$1"; payload=$R
  if [ "$rc" -ne 0 ] || [ "$n" -le "$n0" ] || [ "$last" != "$2" ] || [ "$marker" != "$2" ] || [ "$payload" != "$2" ]; then
    verdict="FAILED: no convergence to $2 (exit $rc, marker $marker, payload $payload, opened $last)"
  fi
}

# Runs at most $jobs functions at once (each state has a home of its own; the
# service serves them all). Every function started is counted, and a slot
# frees when any of them ends.
jobs=${CRASH_JOBS:-4}
running=0
throttle() {
  while [ "$running" -ge "$jobs" ]; do
    wait -n
    running=$((running - 1))
  done
  running=$((running + 1))
}
wait_all() { wait; running=0; }

# The call a kill hit: the one logged last.
killed_at() {  # STATE
  local lines=()
  mapfile -t lines < "$1/calls" 2>/dev/null
  local last=${lines[-1]:-}
  last=${last#* * }
  echo "${last//"$1/"/}"
}

kill_one() {  # STATE BASE MODE K [launcher arguments...]
  local state=$1 base=$2 mode=$3 k=$4
  shift 4
  new_state "$state" "$base"
  arm "$k" "$mode" "$state"
  run_launcher "$state" "$@"
  echo $? > "$state/kill-status"
  disarm
  wait_gone "$state"
  new_state "$state.down" "$state"
}

# Counts N for a scenario from BASE, then kills at each K into $work/SCENARIO/K.
kill_runs() {  # SCENARIO BASE MODE [launcher arguments...]
  local scenario=$1 base=$2 mode=$3
  shift 3
  local count=$work/$scenario/count lines=()
  mkdir -p "$work/$scenario"
  new_state "$count" "$base"
  arm 0 "$mode" "$count"
  run_launcher "$count" "$@"
  disarm
  wait_gone "$count"
  mapfile -t lines < "$count/calls"
  N=${#lines[@]}
  local k
  for ((k = 1; k <= N; k++)); do
    throttle
    kill_one "$work/$scenario/$k" "$base" "$mode" "$k" "$@" 2>/dev/null &
  done
  wait_all
  for ((k = 1; k <= N; k++)); do
    local rc
    read -r rc < "$work/$scenario/$k/kill-status"
    if [ "$rc" -ne 137 ]; then
      echo "  K=$k: not killed (exit $rc)"
      failures=$((failures + 1))
    fi
  done
}

recover_one() {  # STATE SERVICE SCENARIO CONVERGE_VERSION|-
  recover "$1" "$2" "$3"
  [ "$verdict" != "${verdict#FAILED}" ] || [ "$4" = - ] || converge "$1" "$4"
  echo "$verdict" > "$1/verdict"
}

# Starts each killed state with the service as it is now.
recover_all() {  # SCENARIO SERVICE CONVERGE_VERSION|-
  local scenario=$1 service=$2 conv=$3 k held=0 failed=0 n lines=()
  local suffix=""
  [ "$service" = down ] && suffix=.down
  mapfile -t lines < "$work/$scenario/count/calls"
  n=${#lines[@]}
  for ((k = 1; k <= n; k++)); do
    throttle
    recover_one "$work/$scenario/$k$suffix" "$service" "$scenario" "$conv" &
  done
  wait_all
  for ((k = 1; k <= n; k++)); do
    local state=$work/$scenario/$k$suffix
    read -r verdict < "$state/verdict"
    case $verdict in
      held) held=$((held + 1)) ;;
      *) failed=$((failed + 1)); echo "  K=$k $service [killed at: $(killed_at "$work/$scenario/$k")]: $verdict" ;;
    esac
  done
  failures=$((failures + failed))
  printf '  service %-4s: %d runs, %d held, %d failed\n' "$service" "$((held + failed))" "$held" "$failed"
}

scenario_start() { S0=$SECONDS; echo "== $1"; }
scenario_end() { echo "  N=$N, $((SECONDS - S0)) s"; }

# --- scenarios -----------------------------------------------------------------

make_payload 1.0.0
make_payload 2.0.0
service_up 1.0.0

# Bases: nothing installed; 1.0.0 installed; 1.0.0 installed with 2.0.0 pending.
new_state "$work/base0"
new_state "$work/base1"
run_launcher "$work/base1" || { echo "crash_suite: the first installation failed" >&2; exit 2; }
wait_gone "$work/base1"

want() { for s in "${scenarios[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

if want install; then
  scenario_start "install: first installation (window mode), killed at each call"
  kill_runs install "$work/base0" window
  recover_all install up 1.0.0
  scenario_end
fi

service_up 2.0.0
new_state "$work/base2" "$work/base1"
run_launcher "$work/base2" --bg-update
[ "$(cat "$(data "$work/base2")/app.pending.ready" 2>/dev/null)" = 2.0.0 ] ||
  { echo "crash_suite: the background update staged nothing" >&2; exit 2; }

if want update; then
  scenario_start "update: background update (--bg-update), killed at each call"
  kill_runs update "$work/base1" bg --bg-update
  recover_all update up 2.0.0
  scenario_end
fi

if want swap; then
  scenario_start "swap: start with a pending update (window mode), killed at each call"
  kill_runs swap "$work/base2" window
  recover_all swap up 2.0.0
  scenario_end
fi

if want reswap; then
  # What a swap killed between its second rename and the marker leaves.
  new_state "$work/base3" "$work/base2"
  d=$(data "$work/base3")
  mv "$d/app" "$d/app.old" && mv "$d/app.pending" "$d/app" && rm -rf "$d/app.old"
  scenario_start "reswap: start after a swap killed before its marker, killed at each call"
  kill_runs reswap "$work/base3" window
  recover_all reswap up 2.0.0
  scenario_end
fi

if want reinstall; then
  # 1.0.0 installed, the service demanding at least 2.0.0.
  service_up 2.0.0 "" --min-version 2.0.0
  scenario_start "reinstall: start whose copy is older than min_version (window mode), killed at each call"
  kill_runs reinstall "$work/base1" window
  recover_all reinstall up 2.0.0
  scenario_end
fi

if want rollback || want legacy; then
  # 1.0.0 installed, 2.1.0 staged by the updater: its AppRun fails at once.
  make_broken_payload 2.1.0
  service_up 2.1.0
  new_state "$work/base4" "$work/base1"
  run_launcher "$work/base4" --bg-update
  [ "$(cat "$(data "$work/base4")/app.pending.ready" 2>/dev/null)" = 2.1.0 ] ||
    { echo "crash_suite: the background update staged nothing" >&2; exit 2; }
fi

if want rollback; then
  scenario_start "rollback: start whose swapped-in release fails at once (window mode), killed at each call"
  kill_runs rollback "$work/base4" window
  # The failed release stays published: the start stays on 1.0.0.
  recover_all rollback up 1.0.0
  scenario_end
fi

if want legacy; then
  # The same, but 1.0.0 as an earlier launcher left it: no stamp, no checksum.
  new_state "$work/base5" "$work/base4"
  rm -f "$(data "$work/base5")/app/.payload_version" "$(data "$work/base5")/app/.payload_checksum"
  scenario_start "legacy: the same over a copy without a stamp (window mode), killed at each call"
  kill_runs legacy "$work/base5" window
  recover_all legacy up 1.0.0
  scenario_end
fi

if want serial; then
  # 1.0.0 installed, serial 10 seen and kept; the service then serves 2.0.0
  # under serial 20.
  service_up 1.0.0
  serve_serial 1.0.0 10
  new_state "$work/base6" "$work/base1"
  run_launcher "$work/base6" --bg-update
  [ "$(serial_seen "$work/base6")" = 10 ] || { echo "crash_suite: serial 10 was not recorded" >&2; exit 2; }
  service_up 2.0.0
  serve_serial 2.0.0 20
  scenario_start "serial: background update under a higher serial (--bg-update), killed at each call"
  kill_runs serial "$work/base6" bg --bg-update
  for ((k = 1; k <= N; k++)); do
    seen=$(serial_seen "$work/serial/$k") kept=$(serial_kept "$work/serial/$k")
    if { [ "$seen" != 10 ] && [ "$seen" != 20 ]; } || [ "$seen" -gt "$kept" ]; then
      echo "  K=$k [killed at: $(killed_at "$work/serial/$k")]: serial seen $seen, kept $kept"
      failures=$((failures + 1))
    fi
  done
  recover_all serial up 2.0.0
  for ((k = 1; k <= N; k++)); do
    seen=$(serial_seen "$work/serial/$k")
    [ "$seen" = 20 ] || { echo "  K=$k: after the service's next runs, serial seen $seen"; failures=$((failures + 1)); }
  done
  scenario_end
fi

if want delta; then
  make_payload 1.5.0 256
  make_payload 2.5.0
  cp "$work/payload-1.5.0/tarvo.app/filler" "$work/payload-2.5.0/tarvo.app/filler"
  service_up 1.5.0
  new_state "$work/base7"
  run_launcher "$work/base7" || { echo "crash_suite: installing 1.5.0 failed" >&2; exit 2; }
  wait_gone "$work/base7"
  # 2.5.0 as the publisher releases it: the archive with its index, the
  # manifest that signs both.
  "$publish_tool" release --key "$pki/test-only-signing.pem" --version 2.5.0 \
    --base-url "https://127.0.0.1:$port/payloads" "$work/payload-2.5.0" "$work/release-2.5.0" >/dev/null ||
    { echo "crash_suite: releasing 2.5.0 failed" >&2; exit 2; }
  cp "$work/release-2.5.0/tarvo-2.5.0.zip" "$svc/www/payloads/"
  "$root/scripts/update-service" raw "$svc" "$work/release-2.5.0/latest.json" "$(cat "$work/release-2.5.0/latest.sig")" \
    >/dev/null || { echo "crash_suite: serving 2.5.0 failed" >&2; exit 2; }
  scenario_start "delta: background update by the delta road (--bg-update), killed at each call"
  kill_runs delta "$work/base7" bg --bg-update
  grep '"event":"delta"' "$(data "$work/delta/count")/events.jsonl" | grep -q '"outcome":"staged"' ||
    { echo "  the count run did not take the delta road"; failures=$((failures + 1)); }
  recover_all delta up 2.5.0
  scenario_end
fi

service_down
for s in install update swap reswap reinstall rollback legacy serial delta; do
  want "$s" || continue
  S0=$SECONDS
  echo "== $s, service down"
  recover_all "$s" down -
  echo "  $((SECONDS - S0)) s"
done

# --- concurrency -----------------------------------------------------------------

# Whether a process holds the update lock, read from /proc/locks: asking with
# flock would take the lock for a moment and make an updater starting in that
# moment skip its work.
lock_held() {  # STATE
  local inode
  inode=$(stat -c %i "$(data "$1")/.update.lock" 2>/dev/null) || return 1
  grep -Eq "^[0-9]+: FLOCK +ADVISORY +WRITE +[0-9]+ [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks
}
check() {  # DESCRIPTION CONDITION...
  local what=$1
  shift
  if "$@"; then echo "  ok: $what"; else echo "  FAILED: $what"; failures=$((failures + 1)); fi
}

staged_completely() {  # STATE
  [ "$(cat "$(data "$1")/app.pending.ready" 2>/dev/null)" = 2.0.0 ] &&
    diff -rq "$(data "$1")/app.pending/tarvo.app" "$work/payload-2.0.0/tarvo.app" >/dev/null
}
launchers_of() {  # STATE: the launcher processes started for STATE
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$launcher" ] && grep -qzx "TARVO_CRASH_RUN=$1" "$p/environ" 2>/dev/null &&
      echo "${p#/proc/}"
  done
}

if want concurrency; then
  echo "== concurrency"
  # A payload that takes a few seconds to arrive, so the lock is held meanwhile.
  make_payload 2.0.0 512
  service_up 2.0.0 200k

  # Two updaters and a launcher started together.
  c=$work/conc1
  new_state "$c" "$work/base1"
  fetches0=$(payload_fetches)
  run_launcher "$c" --bg-update & u1=$!
  run_launcher "$c" --bg-update & u2=$!
  n0=$(opened_count "$c")
  run_launcher "$c"; rc=$?
  marker_during=$(marker_of "$c")
  wait $u1 $u2
  wait_gone "$c"
  check "the launcher beside two updaters opens the installed copy (exit $rc, opened $(last_opened "$c"))" \
    test "$rc" -eq 0 -a "$(last_opened "$c")" = 1.0.0 -a "$(opened_count "$c")" -gt "$n0"
  check "no swap while an update is being staged (marker $marker_during)" test "$marker_during" = 1.0.0
  check "one writer: one download among three updaters ($(( $(payload_fetches) - fetches0 )))" \
    test "$(( $(payload_fetches) - fetches0 ))" -eq 1
  check "the update is staged completely" staged_completely "$c"
  n0=$(opened_count "$c")
  run_launcher "$c"; rc=$?
  wait_gone "$c"
  check "the next start swaps it in (exit $rc, marker $(marker_of "$c"), payload $(payload_of "$c"))" \
    test "$rc" -eq 0 -a "$(marker_of "$c")" = 2.0.0 -a "$(payload_of "$c")" = 2.0.0 -a "$(last_opened "$c")" = 2.0.0

  # Two first installations started together: one installs, the other waits
  # for it and opens what it installed.
  c=$work/conc-first
  new_state "$c" "$work/base0"
  fetches0=$(payload_fetches)
  run_launcher "$c" & l1=$!
  run_launcher "$c" & l2=$!
  wait $l1; rc1=$?
  wait $l2; rc2=$?
  wait_gone "$c"
  check "two first installations at once both open the application (exit $rc1 and $rc2, opened $(opened_count "$c"), payload $(payload_of "$c"), marker $(marker_of "$c"))" \
    test "$rc1" -eq 0 -a "$rc2" -eq 0 -a "$(opened_count "$c")" -eq 2 -a "$(payload_of "$c")" = 2.0.0 -a "$(marker_of "$c")" = 2.0.0
  check "one download for both ($(( $(payload_fetches) - fetches0 )))" test "$(( $(payload_fetches) - fetches0 ))" -eq 1
  [ -z "$(litter "$c")" ]; check "nothing left beside them ($(litter "$c"))" test $? -eq 0

  # The lock holder killed with SIGKILL: the next run gets the lock. Served
  # slower, so that the kill finds the holder still downloading however
  # loaded the machine is (at 200k a busy machine saw it finish first).
  service_up 2.0.0 50k
  c=$work/conc2
  new_state "$c" "$work/base1"
  run_launcher "$c" --bg-update 2>/dev/null & holder=$!
  for ((i = 0; i < 100; i++)); do ! lock_held "$c" || break; sleep 0.05; done
  check "the updater holds the lock while it downloads" lock_held "$c"
  kill -KILL $(launchers_of "$c") 2>/dev/null
  wait $holder 2>/dev/null
  lock_held "$c"; check "the lock is free once its holder is killed" test $? -ne 0
  fetches0=$(payload_fetches)
  run_launcher "$c" --bg-update
  check "the next updater gets the lock and stages the update" \
    test "$(cat "$(data "$c")/app.pending.ready" 2>/dev/null)" = 2.0.0 -a "$(( $(payload_fetches) - fetches0 ))" -eq 1
  run_launcher "$c"; rc=$?
  wait_gone "$c"
  check "and the next start swaps it in (exit $rc, marker $(marker_of "$c"))" \
    test "$rc" -eq 0 -a "$(marker_of "$c")" = 2.0.0 -a "$(payload_of "$c")" = 2.0.0
fi

echo "== $((SECONDS - started)) s in all, $failures failure(s)"
[ "$failures" -eq 0 ]
