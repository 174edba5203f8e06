#!/usr/bin/env bash
# Whole-run benchmark: the real program signed in against norvale-standin,
# a captioning run of [seconds] (default 60) on a real-time virtual microphone
# (the idle benchmark's private PulseAudio null sink fed with paced speech),
# the stand-in's recognizer ending a sentence every 4 s of audio with interim
# results in between, the overlay shown with source lines. Prints the CPU (in
# % of one core) and wake-ups a second of the process and of each thread, the
# peak resident memory, and each caption's way from the backend's translation
# answer to the overlay's image at the X server: from outside (the stand-in
# stamps each answer as written, bench_damage_watch reads the X server's
# damage events on the overlay window) and from inside (the program's stamps,
# asked for with NORVALE_TEST_CAPTION_TIMING). NORVALE_BENCH_PERF=FILE also
# records a perf profile of the program over the measured window (the CPU
# figures then include perf's own sampling). Needs an X display (the test
# session's: scripts/test-session.sh tests/bench/run_bench.sh). The program
# captures through the sound server; NORVALE_BENCH_CAPTURE=portaudio hides the
# server from it, so it captures through PortAudio and ALSA's pulse plugin
# (which names the server itself), as before the sound server path.
# Not part of the pass/fail run.
#   tests/bench/run_bench.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${NORVALE_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
work="$(mktemp -d)"
pulse_pid="" feeder_pid="" app="" watch_pid=""
. "$root/tests/bench/panel_common.sh"
trap 'bench_cleanup watch_pid app feeder_pid pulse_pid' EXIT

start_paced_microphone
start_paced_speech
start_standin_and_sign_in --sentence-sec 4 --answer-log "$work/answers"
# Source lines on; the rest as the user left it (the defaults).
settings="$NORVALE_APP_DIR/settings.json"
if [ -s "$settings" ]; then
  sed -i 's/"show_source": *false/"show_source": true/' "$settings"
else
  echo '{"show_source": true}' >"$settings"
fi

capture_env=()
[ "${NORVALE_BENCH_CAPTURE:-}" = portaudio ] && capture_env=(PULSE_SERVER="unix:$work/no-server")
env "${capture_env[@]}" NORVALE_TEST_CAPTION_TIMING="$work/timing" "$norvale_exe" >/dev/null 2>>"$work/norvale.err" &
app=$!
until panel=$(shown "$panel_title") && [ -n "$panel" ]; do sleep 0.05; done
sleep 2  # device listing, monitor open
# Start: the button before the log, the panel's last control.
xdotool windowfocus --sync "$panel"
height=$(xdotool getwindowgeometry "$panel" | awk -F'[x ]' '/Geometry/ { print $NF }')
xdotool mousemove --window "$panel" 40 $((height - 30)) click 1
xdotool key shift+Tab space
# The overlay: the program's other visible window.
overlay=""
for _ in $(seq 200); do
  overlay=$(xdotool search --onlyvisible --pid "$app" 2>/dev/null | grep -vx "$panel" | head -1 || true)
  [ -n "$overlay" ] && break
  sleep 0.05
done
[ -n "$overlay" ] || { echo "the overlay did not show" >&2; exit 1; }
"$build/tests/bench/bench_damage_watch" "$overlay" >"$work/damage" &
watch_pid=$!
# The first captions open the connections (TLS, the recognizer's key): not the steady state.
for _ in $(seq 300); do [ "$(wc -l <"$work/answers" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.1; done

skip=$(wc -l <"$work/answers")
sample_threads "$app" >"$work/before"
if [ -n "${NORVALE_BENCH_PERF:-}" ]; then
  # A profile of the measured window (software clock: no counters needed).
  perf record -q -e cpu-clock -F 4000 --call-graph dwarf,16384 -p "$app" -o "$NORVALE_BENCH_PERF" \
    -- sleep "$seconds" 2>/dev/null
else
  sleep "$seconds"
fi
sample_threads "$app" >"$work/after"
report_threads "$app" "$work/before" "$work/after"
peak_kb=$(awk '/VmHWM/ { print $2 }' "/proc/$app/status")
rss_kb=$(awk '/VmRSS/ { print $2 }' "/proc/$app/status")
# Most resident pages are clean pages of libraries and fonts, shared with every
# other process through the page cache; the anonymous part is the program's own.
anon_kb=$(awk '/RssAnon/ { print $2 }' "/proc/$app/status")
kill "$app" 2>/dev/null || echo "the program ended before the end of the run" >&2
wait "$app" 2>/dev/null || true; app=""  # flushes the program's stamps
kill "$watch_pid" 2>/dev/null || true; wait "$watch_pid" 2>/dev/null || true; watch_pid=""
awk -v cpu="$process_cpu" -v peak="$peak_kb" -v rss="$rss_kb" -v anon="$anon_kb" 'BEGIN {
  printf "run: CPU %s %% of one core (goal <= 1.2), peak resident memory %.1f MB (goal <= 60), at the end %.1f MB\n", cpu, peak / 1024, rss / 1024
  printf "  of which anonymous %.1f MB, file-backed (libraries, fonts) %.1f MB\n", anon / 1024, (rss - anon) / 1024 }'

# One stream of events in time order: A (answer written), the program's
# stamps, D (damage read).
{
  awk '{ print $1, "A" }' "$work/answers"
  awk '{ print $1, $2 }' "$work/timing" 2>/dev/null || true
  grep -v '^#' "$work/damage" | awk '{ print $1, "D" }'
} | sort -n >"$work/events"
# Each answer opens a caption; the first of each stamp after it belongs to it,
# and the first damage after its paint ended (the server may report the image
# before the program's stamp after the flush; without stamps, after the answer).
# Answers before the measured window are left out.
awk -v skip="$skip" '
  function close_caption() {
    if (a == "") return
    if (d != "" && d - a < 1e9) {
      n++; total[n] = (d - a) / 1e6
      if (tr != "" && fl != "") {
        m++; to_gui[m] = (tr - a) / 1e6; to_add[m] = (ad - tr) / 1e6; to_paint[m] = (pa - ad) / 1e6
        painting[m] = (pd - pa) / 1e6; to_flush[m] = (fl - pd) / 1e6; to_server[m] = (d - pd) / 1e6
        inside[m] = (fl - a) / 1e6
      }
    } else missed++
    a = ""
  }
  $2 == "A" { answers++; close_caption(); if (answers > skip) { a = $1; tr = ad = pa = pd = fl = d = "" }; next }
  a == "" { next }
  $2 == "translated" && tr == "" { tr = $1 }
  $2 == "add_line" && ad == "" { ad = $1 }
  $2 == "paint" && pa == "" { pa = $1 }
  $2 == "painted" && pd == "" { pd = $1 }
  $2 == "flushed" && fl == "" { fl = $1 }
  $2 == "D" && d == "" && (pd != "" || tr == "") { d = $1 }
  function pct(v, k, p,   i, j, t, s) {
    for (i = 1; i <= k; i++) s[i] = v[i]
    for (i = 2; i <= k; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
    j = int(p * k + 0.999999); if (j < 1) j = 1; return s[j]
  }
  function row(name, v, k) { printf "  %-44s p50 %6.2f ms  p95 %6.2f ms\n", name, pct(v, k, 0.5), pct(v, k, 0.95) }
  END {
    close_caption()
    printf "captions: %d measured, %d without a paint seen within 1 s\n", n, missed + 0
    if (n == 0) exit 1
    print "caption path (from the stand-in writing the translation answer):"
    row("answer -> image at the X server (damage)", total, n)
    if (m == 0) exit 0
    row("answer -> flushed (the program'"'"'s own stamps)", inside, m)
    print "  breakdown:"
    row("answer -> translated on the GUI thread", to_gui, m)
    row("translated -> overlay add_line (log pane)", to_add, m)
    row("add_line -> paint starts", to_paint, m)
    row("paint", painting, m)
    row("painted -> backing store flushed", to_flush, m)
    row("painted -> damage read from the X server", to_server, m)
  }' "$work/events"
