#!/usr/bin/env bash
# Idle control panel benchmark: the real program's panel, signed in against
# norvale-standin, with its level monitor on a real-time virtual microphone
# (a private PulseAudio null sink fed by pacat with paced speech and pauses,
# its monitor captured through ALSA's pulse plugin). After a settling pause it
# samples the process for [seconds] (default 60) and prints its CPU use in % of
# one core, its resident memory, and the CPU and wake-ups (context switches) of
# each thread. Needs an X display (the test session's:
# scripts/test-session.sh tests/bench/idle_bench.sh).
# Not part of the pass/fail run.
#   tests/bench/idle_bench.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NORVALE_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
work="$(mktemp -d)"
pulse_pid="" feeder_pid="" app=""
. "$root/tests/bench/panel_common.sh"
trap 'bench_cleanup app feeder_pid pulse_pid' EXIT

start_paced_microphone
start_paced_speech

start_standin_and_sign_in
"$norvale_exe" >/dev/null 2>>"$work/norvale.err" &
app=$!
until [ -n "$(shown "$panel_title")" ]; do sleep 0.05; done
sleep 5  # device listing, monitor open, first blocks

sample_threads "$app" >"$work/before"
sleep "$seconds"
sample_threads "$app" >"$work/after"
report_threads "$app" "$work/before" "$work/after"
echo "idle panel: CPU $process_cpu % of one core (goal <= 0.5), resident memory $(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$app/status") MB"
