#!/usr/bin/env bash
# Exit benchmark: the real program, signed in automatically, with a backend
# that takes connections and never answers, so the panel's quota and update
# calls hang. Measures from the request to end (the panel's close button, and
# SIGTERM) to the process gone, and checks the exit code. Needs an X display
# (the test session's: scripts/test-session.sh tests/bench/exit_bench.sh 10).
# Not part of the pass/fail run.
#   tests/bench/exit_bench.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NORVALE_BUILD_DIR:-$root/build}"
runs="${1:-10}"
work="$(mktemp -d)"
. "$root/tests/bench/panel_common.sh"
pulse_pid="" hang_pid=""
trap 'bench_cleanup pulse_pid hang_pid' EXIT
start_paced_microphone
start_standin_and_sign_in
"$build/tests/bench/bench_hang_listener" >"$work/hang.port" &
hang_pid=$!
for _ in $(seq 100); do [ -s "$work/hang.port" ] && break; sleep 0.05; done
hang_port=$(cat "$work/hang.port")
export SERVER_URL="https://127.0.0.1:$hang_port"
# Connections waiting in the silent backend's queue.
waiting() { ss -Hltn "sport = :$hang_port" | awk '{print $2}'; }

# measure <close|term>: appends the milliseconds from the request to the exit.
measure() {
  local how="$1" app window start end code=0 before
  before=$(waiting)
  "$norvale_exe" >/dev/null 2>>"$work/norvale.err" &
  app=$!
  until window=$(shown "$panel_title") && [ -n "$window" ]; do
    kill -0 "$app" 2>/dev/null || { echo "norvale ended before its panel showed" >&2; exit 1; }
    sleep 0.01
  done
  sleep 1
  [ "$(waiting)" -gt "$before" ] || { echo "no call waits on the silent backend" >&2; exit 1; }
  start=$(date +%s%N)
  if [ "$how" = close ]; then "$build/tests/e2e/x11_close" "$window"; else kill -TERM "$app"; fi
  wait "$app" || code=$?
  end=$(date +%s%N)
  [ "$code" -eq 0 ] || { echo "norvale exited with $code after $how" >&2; exit 1; }
  eval "times_$how+=($(( (end - start) / 1000000 )))"
}

times_close=(); times_term=()
for _ in $(seq "$runs"); do
  measure close
  measure term
done
max() { printf '%s\n' "$@" | sort -n | tail -1; }
echo "panel closed, request to exit (ms): ${times_close[*]}"
echo "SIGTERM, request to exit (ms):      ${times_term[*]}"
echo "median / max: close $(median "${times_close[@]}") / $(max "${times_close[@]}") ms, SIGTERM $(median "${times_term[@]}") / $(max "${times_term[@]}") ms (goal <= 2000 ms)"
