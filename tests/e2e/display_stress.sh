#!/usr/bin/env bash
# Starts a private Xvfb as the test session does and runs three chains of
# short-lived X clients beside it for SECONDS (default 60), each started the
# way the end-to-end tests start xdotool, then prints how many clients could
# not connect. Extra arguments replace the session's server options, to compare:
#   tests/e2e/display_stress.sh 60              # the session's options
#   tests/e2e/display_stress.sh 60 -nolisten tcp   # without -noreset
set -euo pipefail
seconds="${1:-60}"
shift || true
options=("$@")
((${#options[@]})) || options=(-nolisten tcp -noreset)

work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 640x480x24 "${options[@]}" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 display_number <&"$displayfd" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"

# One chain: the command again and again, 50 ms apart (the tests' polling step).
chain() {
  local name="$1" end=$((SECONDS + seconds)) runs=0
  shift
  while ((SECONDS < end)); do
    runs=$((runs + 1))
    "$@" >/dev/null 2>>"$work/$name.err" || true
    sleep 0.05
  done
  echo "$runs" >"$work/$name.runs"
}
# A client that holds its connection a moment (a program that starts and
# quits) beside two that only ask and leave (window searches).
chains=()
chain holder xdotool sleep 0.1 &
chains+=($!)
chain search xdotool search --name no-such-window &
chains+=($!)
chain mouse xdotool getmouselocation &
chains+=($!)
wait "${chains[@]}"

total=0 failed=0
for name in holder search mouse; do
  total=$((total + $(cat "$work/$name.runs")))
  failed=$((failed + $(grep -c "open display" "$work/$name.err" || true)))
done
echo "Xvfb ${options[*]}: $total clients, $failed could not connect"
