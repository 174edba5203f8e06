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
cleanup() {
  for pid in $app $feeder_pid $pulse_pid; do kill "$pid" 2>/dev/null || true; done
  stop_standin
  [ -s "$work/norvale.err" ] && sed "s/^/norvale: /" "$work/norvale.err" >&2
  rm -rf "$work"
}
trap cleanup EXIT

start_paced_microphone

# Paced speech: a sentence, then a pause, over and over, played in real time.
espeak-ng -v ko -w "$work/speech.wav" "안녕하세요. 오늘 회의를 시작하겠습니다. 질문은 끝에 받겠습니다." 2>/dev/null
sox "$work/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/once.raw" pad 0 4
for _ in $(seq 40); do cat "$work/once.raw"; done >"$work/talk.raw"
pacat --server="$paced_server" --device=bench_mic --format=s16le --rate=16000 --channels=1 \
  --raw "$work/talk.raw" &
feeder_pid=$!

start_standin_and_sign_in
"$build/norvale" >/dev/null 2>>"$work/norvale.err" &
app=$!
until [ -n "$(shown "$panel_title")" ]; do sleep 0.05; done
sleep 5  # device listing, monitor open, first blocks

hz=$(getconf CLK_TCK)
# thread id, name, user+system ticks and context switches (its wake-ups) of every thread
threads() {
  for f in /proc/"$app"/task/*/stat; do
    awk '{ match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2);
           n = split(substr($0, RSTART + RLENGTH + 1), a, " ");
           printf "%s\t%s\t%d\t", FILENAME, name, a[12] + a[13] }' "$f" 2>/dev/null &&
      awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "${f%/stat}/status" 2>/dev/null || true
  done
}
total() { awk '{ sub(/.*\) /, ""); split($0, a, " "); print a[12] + a[13] }' "/proc/$app/stat"; }
threads >"$work/before"; t0=$(total); s0=$(date +%s%N)
sleep "$seconds"
threads >"$work/after"; t1=$(total); s1=$(date +%s%N)
rss=$(awk '/VmRSS/ {print $2}' "/proc/$app/status")
wall=$(( (s1 - s0) / 1000000 ))

echo "per thread (CPU % of one core, wake-ups a second, over ${seconds} s):"
join -t $'\t' <(sort "$work/before") <(sort "$work/after") |
  awk -F'\t' -v hz="$hz" -v ms="$wall" -v main="/proc/$app/task/$app/stat" '{
    printf "%6.2f %%  %6.1f/s  %s%s\n", 100 * ($6 - $3) / hz / (ms / 1000), ($7 - $4) / (ms / 1000), $2,
      ($1 == main ? " (GUI thread)" : "") }' |
  sort -rn | sed 's/^/  /'
# Wake-ups vary far less with the machine's load than CPU time does.
join -t $'\t' <(sort "$work/before") <(sort "$work/after") |
  awk -F'\t' -v ms="$wall" '{ n += $7 - $4 } END {
    printf "wake-ups, all threads: %.1f a second\n", n / (ms / 1000) }'
awk -v d="$((t1 - t0))" -v hz="$hz" -v ms="$wall" -v rss="$rss" 'BEGIN {
  printf "idle panel: CPU %.2f %% of one core (goal <= 0.5), resident memory %.1f MB\n", 100 * d / hz / (ms / 1000), rss / 1024
}'
