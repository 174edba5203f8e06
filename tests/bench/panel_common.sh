# Sourced by the panel benchmarks: starts norvale-standin, points the app at it
# with its own application folder, and leaves a saved sign-in behind so the
# measured starts sign in automatically. Expects $root, $build and $work.

# shellcheck source=scripts/paths.sh
. "$root/scripts/paths.sh"
# NORVALE_BENCH_EXE: another build of the program, to compare two back to back.
norvale_exe="${NORVALE_BENCH_EXE:-$(norvale_exe_in "$build")}"
panel_title='Norvale 1\.0\.0'
shown() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }

standin_pid=""
stop_standin() { [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null; standin_pid=""; }

# The benchmarks' EXIT trap: ends the processes whose pids the named variables
# hold (in that order) and the stand-in, shows the program's errors and removes
# the work folder (KEEP_WORK=1 keeps it).
bench_cleanup() {
  local name
  for name in "$@"; do
    [ -n "${!name:-}" ] && kill "${!name}" 2>/dev/null || true
  done
  stop_standin
  [ -s "$work/norvale.err" ] && sed "s/^/norvale: /" "$work/norvale.err" >&2
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

# Arguments go to norvale-standin.
start_standin_and_sign_in() {
  "$(standin_exe_in "$build")" "$@" >"$work/standin.env" &
  standin_pid=$!
  for _ in $(seq 100); do grep -q '^# ready' "$work/standin.env" && break; sleep 0.1; done
  set -a
  . <(grep '^export ' "$work/standin.env")
  set +a
  export NORVALE_APP_DIR="$work/app"
  mkdir -p "$NORVALE_APP_DIR"
  local app dialog
  "$norvale_exe" >/dev/null 2>>"$work/norvale.err" &
  app=$!
  dialog=$(xdotool search --sync --onlyvisible --name 'Norvale 로그인' | head -1)
  xdotool windowfocus --sync "$dialog"
  xdotool type --delay 10 "bench@example.com"; xdotool key Tab
  xdotool type --delay 10 "secret-123"; xdotool key Return
  for _ in $(seq 200); do [ -n "$(shown "$panel_title")" ] && break; sleep 0.05; done
  kill "$app"; wait "$app" 2>/dev/null || true
}

# The default microphone becomes the monitor of a private PulseAudio null sink,
# which delivers in real time as a real microphone does (the test session's
# default device delivers as fast as it is read, so a level monitor on it would
# spin). Sets pulse_pid and paced_server; the caller stops pulse_pid.
start_paced_microphone() {
  export HOME="$work/home" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse"
  mkdir -p "$HOME" "$PULSE_RUNTIME_PATH"
  paced_server="unix:$PULSE_RUNTIME_PATH/native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes \
    --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
    --load="module-null-sink sink_name=bench_mic rate=16000 channels=1" >"$work/pulse.log" 2>&1 &
  pulse_pid=$!
  for _ in $(seq 100); do pactl --server="$paced_server" info >/dev/null 2>&1 && break; sleep 0.05; done
  cat >"$HOME/.asoundrc" <<ASOUND
pcm.!default { type pulse server "$paced_server" device "bench_mic.monitor" }
ctl.!default { type pulse server "$paced_server" }
ASOUND
}

# Paced speech into the paced microphone: a sentence, then a pause, over and
# over, played in real time. Sets feeder_pid; the caller stops it.
start_paced_speech() {
  espeak-ng -v ko -w "$work/speech.wav" "안녕하세요. 오늘 회의를 시작하겠습니다. 질문은 끝에 받겠습니다." 2>/dev/null
  sox "$work/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/once.raw" pad 0 4
  for _ in $(seq 40); do cat "$work/once.raw"; done >"$work/talk.raw"
  pacat --server="$paced_server" --device=bench_mic --format=s16le --rate=16000 --channels=1 \
    --raw "$work/talk.raw" 2>/dev/null &
  feeder_pid=$!
}

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# sample_threads PID: a line per thread (stat file, name, user+system ticks,
# context switches: its wake-ups), then the process's own line (ticks) and the
# monotonic time in nanoseconds.
sample_threads() {
  local f
  for f in /proc/"$1"/task/*/stat; do
    awk '{ match($0, /\(.*\)/); name = substr($0, RSTART + 1, RLENGTH - 2);
           n = split(substr($0, RSTART + RLENGTH + 1), a, " ");
           printf "%s\t%s\t%d\t", FILENAME, name, a[12] + a[13] }' "$f" 2>/dev/null &&
      awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "${f%/stat}/status" 2>/dev/null || true
  done
  awk '{ sub(/.*\) /, ""); split($0, a, " "); printf "#process\t\t%d\t0\n", a[12] + a[13] }' "/proc/$1/stat"
  printf '#time\t\t%s\t0\n' "$(date +%s%N)"
}

# report_threads PID BEFORE AFTER: CPU in % of one core and wake-ups a second,
# per thread and for all threads; sets process_cpu (the whole process's CPU %).
report_threads() {
  local hz ms
  hz=$(getconf CLK_TCK)
  ms=$(( ($(awk -F'\t' '$1 == "#time" { print $3 }' "$3") - $(awk -F'\t' '$1 == "#time" { print $3 }' "$2")) / 1000000 ))
  echo "per thread (CPU % of one core, wake-ups a second, over $((ms / 1000)) s):"
  join -t $'\t' <(grep -v '^#' "$2" | sort) <(grep -v '^#' "$3" | sort) |
    awk -F'\t' -v hz="$hz" -v ms="$ms" -v main="/proc/$1/task/$1/stat" '{
      printf "%6.2f %%  %6.1f/s  %s%s\n", 100 * ($6 - $3) / hz / (ms / 1000), ($7 - $4) / (ms / 1000), $2,
        ($1 == main ? " (GUI thread)" : "") }' |
    sort -rn | sed 's/^/  /'
  # Wake-ups vary far less with the machine's load than CPU time does.
  join -t $'\t' <(grep -v '^#' "$2" | sort) <(grep -v '^#' "$3" | sort) |
    awk -F'\t' -v ms="$ms" '{ n += $7 - $4 } END {
      printf "wake-ups, all threads: %.1f a second\n", n / (ms / 1000) }'
  process_cpu=$(awk -F'\t' -v hz="$hz" -v ms="$ms" '$1 == "#process" { t[FILENAME] = $3 }
    END { for (f in t) if (f == ARGV[2]) a = t[f]; else b = t[f]; printf "%.2f", 100 * (a - b) / hz / (ms / 1000) }' "$2" "$3")
}
