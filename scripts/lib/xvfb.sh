# The virtual X server of the scripts and the tests: whatever opens the splash
# window where there may be no display. Sourced, not run:
#
#   . "$root/scripts/lib/xvfb.sh"
#   xvfb_run COMMAND...   COMMAND under a fresh server of its own, even where a
#                         display exists (test runs never open windows on the
#                         user's screen); the server ends with COMMAND
#   xvfb_start [SCREEN]   where there is no display, starts a server in the
#                         background and exports DISPLAY; a no-op otherwise
#   xvfb_stop             ends what xvfb_start started (call it on exit)
#
# SCREEN is WIDTHxHEIGHTxDEPTH, by default the window tests' 1280x800x24.

xvfb_screen=1280x800x24
# An X server resets itself whenever its last client leaves, and drops the
# connections that arrive meanwhile: with starts coming and going side by side,
# one now and then found no display and ended at once. Ours never reset.
xvfb_options=-noreset
xvfb_pid=

xvfb_run() {
  xvfb-run -a -s "-screen 0 $xvfb_screen $xvfb_options" "$@"
}

xvfb_start() {
  [ -z "${DISPLAY:-}" ] || return 0
  local ready n
  ready=$(mktemp "${TMPDIR:-/tmp}/tarvo-xvfb.XXXXXX")
  # The server picks a free display itself and writes its number once it
  # accepts clients (-displayfd): no guessed numbers, no race with another run.
  # Started from a subshell, so it is no job of the caller's: a plain "wait"
  # there does not wait for it.
  xvfb_pid=$(Xvfb -displayfd 3 -screen 0 "${1:-$xvfb_screen}" -nolisten tcp $xvfb_options 3>"$ready" >/dev/null 2>&1 &
             echo $!)
  for _ in $(seq 1 200); do
    [ -s "$ready" ] && break
    sleep 0.05
  done
  n=$(head -n 1 "$ready")
  rm -f "$ready"
  if [ -z "$n" ]; then
    xvfb_stop
    echo "xvfb: the X server did not start" >&2
    return 1
  fi
  export DISPLAY=":$n"
}

xvfb_stop() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  xvfb_pid=
}
