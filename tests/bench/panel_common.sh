# Sourced by the panel benchmarks: starts norvale-standin, points the app at it
# with its own application folder, and leaves a saved sign-in behind so the
# measured starts sign in automatically. Expects $root, $build and $work.

panel_title='Norvale 1\.0\.0'
shown() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1; }

standin_pid=""
stop_standin() { [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null; standin_pid=""; }

start_standin_and_sign_in() {
  "$build/standin/norvale-standin" >"$work/standin.env" &
  standin_pid=$!
  for _ in $(seq 100); do grep -q '^# ready' "$work/standin.env" && break; sleep 0.1; done
  set -a
  . <(grep '^export ' "$work/standin.env")
  set +a
  export NORVALE_APP_DIR="$work/app"
  mkdir -p "$NORVALE_APP_DIR"
  local app dialog
  "$build/norvale" >/dev/null 2>>"$work/norvale.err" &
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

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
