#!/usr/bin/env bash
# Start-up benchmark: time from process start to the control panel shown, with
# automatic sign-in against norvale-standin, and the idle panel's resident
# memory. Needs an X display (the test session's, or: scripts/test-session.sh
# tests/bench/startup_bench.sh). Not part of the pass/fail run.
#   tests/bench/startup_bench.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
runs="${1:-15}"
work="$(mktemp -d)"
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  [ -s "$work/norvale.err" ] && sed "s/^/norvale: /" "$work/norvale.err" >&2
  rm -rf "$work"
}
trap cleanup EXIT

"$root/build/standin/norvale-standin" >"$work/standin.env" &
standin_pid=$!
for _ in $(seq 100); do grep -q '^# ready' "$work/standin.env" && break; sleep 0.1; done
set -a
. <(grep '^export ' "$work/standin.env")
set +a
export NORVALE_APP_DIR="$work/app"
mkdir -p "$NORVALE_APP_DIR"

panel() { xdotool search --onlyvisible --name 'Norvale 1\.0\.0' 2>/dev/null | head -1; }

# One sign-in through the dialog leaves a saved sign-in for the measured starts.
"$root/build/norvale" >/dev/null 2>>"$work/norvale.err" &
app=$!
dialog=$(xdotool search --sync --onlyvisible --name 'Norvale 로그인' | head -1)
xdotool windowfocus --sync "$dialog"
xdotool type --delay 10 "bench@example.com"; xdotool key Tab; xdotool type --delay 10 "secret-123"; xdotool key Return
for _ in $(seq 200); do [ -n "$(panel)" ] && break; sleep 0.05; done
kill "$app"; wait "$app" 2>/dev/null || true

times=(); rss=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$root/build/norvale" >/dev/null 2>>"$work/norvale.err" &
  app=$!
  until [ -n "$(panel)" ]; do sleep 0.005; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  sleep 1  # idle
  rss+=($(awk '/VmRSS/ {print $2}' "/proc/$app/status"))
  kill "$app"; wait "$app" 2>/dev/null || true
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "start to panel shown (ms): ${times[*]}"
echo "median start to panel: $(median "${times[@]}") ms (goal <= 300)"
echo "median idle resident memory: $(( $(median "${rss[@]}") / 1024 )) MB (goal <= 50)"
