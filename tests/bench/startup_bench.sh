#!/usr/bin/env bash
# Start-up benchmark: time from process start to the control panel shown, with
# automatic sign-in against norvale-standin and a microphone that delivers in
# real time, and the idle panel's resident memory, side by side with a bare Qt
# window (label, combo box, button, text view) and with the floor of a start
# (bench_start_floor: the automatic sign-in's Secret Service lookup and two
# identity calls, then a window with Korean text) started the same way, so the
# ratios are printed. Runs alternate between the two so both see the same machine
# load. Needs an X display (the test session's:
# scripts/test-session.sh tests/bench/startup_bench.sh 15).
# Not part of the pass/fail run.
#   tests/bench/startup_bench.sh [runs]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NORVALE_BUILD_DIR:-$root/build}"
runs="${1:-15}"
work="$(mktemp -d)"
. "$root/tests/bench/panel_common.sh"
pulse_pid=""
trap 'bench_cleanup pulse_pid' EXIT
start_paced_microphone
start_standin_and_sign_in

# measure <program> <window title pattern>: appends to times_<tag> and rss_<tag>.
measure() {
  local tag="$1" program="$2" title="$3" start end app
  start=$(date +%s%N)
  "$program" >/dev/null 2>>"$work/norvale.err" &
  app=$!
  until [ -n "$(shown "$title")" ]; do
    kill -0 "$app" 2>/dev/null || { echo "$program ended before its window showed" >&2; exit 1; }
    sleep 0.005
  done
  end=$(date +%s%N)
  eval "times_$tag+=($(( (end - start) / 1000000 )))"
  sleep 1  # idle
  eval "rss_$tag+=($(awk '/VmRSS/ {print $2}' "/proc/$app/status"))"
  # Most resident pages are clean pages of shared libraries and fonts, which the
  # page cache shares with every other process; the anonymous part is the
  # program's own.
  eval "anon_$tag+=($(awk '/RssAnon/ {print $2}' "/proc/$app/status"))"
  kill "$app"; wait "$app" 2>/dev/null || true
}

times_app=(); rss_app=(); anon_app=(); times_bare=(); rss_bare=(); anon_bare=()
times_floor=(); rss_floor=(); anon_floor=()
for _ in $(seq "$runs"); do
  measure bare "$build/tests/bench/bench_bare_window" 'Bare Qt window'
  measure floor "$build/tests/bench/bench_start_floor" 'Norvale start floor'
  measure app "$norvale_exe" "$panel_title"
done
t_app=$(median "${times_app[@]}"); t_bare=$(median "${times_bare[@]}"); t_floor=$(median "${times_floor[@]}")
m_app=$(median "${rss_app[@]}"); m_bare=$(median "${rss_bare[@]}")
a_app=$(median "${anon_app[@]}"); a_bare=$(median "${anon_bare[@]}")
m_floor=$(median "${rss_floor[@]}"); a_floor=$(median "${anon_floor[@]}")
echo "bare Qt window, start to shown (ms): ${times_bare[*]}"
echo "start floor, start to shown (ms):    ${times_floor[*]}"
echo "Norvale, start to panel shown (ms):  ${times_app[*]}"
awk -v ta="$t_app" -v tb="$t_bare" -v tf="$t_floor" -v mf="$m_floor" -v af="$a_floor" -v ma="$m_app" -v mb="$m_bare" -v aa="$a_app" -v ab="$a_bare" 'BEGIN {
  printf "median start:    Norvale %d ms, bare window %d ms, ratio %.2f (goal <= 1.3)\n", ta, tb, ta / tb
  printf "                 Norvale %d ms, start floor %d ms, ratio %.2f (goal <= 1.2)\n", ta, tf, ta / tf
  printf "median idle RSS: Norvale %.1f MB, bare window %.1f MB, ratio %.2f (goal <= 1.5)\n", ma / 1024, mb / 1024, ma / mb
  printf "  of which anonymous: Norvale %.1f MB, bare window %.1f MB; file-backed (libraries, fonts): %.1f / %.1f MB\n", aa / 1024, ab / 1024, (ma - aa) / 1024, (mb - ab) / 1024
  printf "  start floor: %.1f MB, of which anonymous %.1f MB, file-backed %.1f MB\n", mf / 1024, af / 1024, (mf - af) / 1024
}'
