#!/usr/bin/env bash
# Runs a command inside a private test desktop: its own HOME and XDG_RUNTIME_DIR,
# an Xvfb display, a private D-Bus session bus with an unlocked gnome-keyring
# (the real Secret Service), an ALSA virtual microphone fed with speech as fast as
# it is read, and a real-time one behind a private PulseAudio daemon. Everything
# is stopped and removed afterwards; the command's exit code is returned.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "${1:-}" = "--inside-bus" ]; then
  shift
  # An empty password would leave no login collection, so every store would fail.
  printf 'norvale-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$NORVALE_SESSION_DIR/keyring.env" 2>"$NORVALE_SESSION_DIR/keyring.log" &
  keyring_pid=$!
  # Wait for our daemon to own the name; asking the service itself would make
  # the bus start a second, locked keyring.
  for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
         grep -q 'boolean true'; then break; fi
    sleep 0.05
  done
  export NORVALE_TEST_KEYRING=1
  status=0
  "$@" || status=$?
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
  exit "$status"
fi

session="$(mktemp -d /tmp/norvale-session.XXXXXX)"
export NORVALE_SESSION_DIR="$session"
export HOME="$session/home" XDG_RUNTIME_DIR="$session/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

xvfb_pid="" pulse_pid="" pg_ctl="" emulator_pid=""
# Runs as the EXIT trap: its own failures must never replace the command's exit
# code, and a daemon the bus started (dconf, at-spi) may still be writing into
# the session folder while it goes away, so removing it is retried.
cleanup() {
  local rc=$?
  set +e
  if [ -n "$emulator_pid" ]; then
    kill -TERM -- "-$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
    kill -KILL -- "-$emulator_pid" 2>/dev/null
  fi
  [ -n "$pg_ctl" ] && $pg_ctl stop -m fast >/dev/null 2>&1
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  for _ in $(seq 50); do
    rm -rf "$session" 2>/dev/null && break
    sleep 0.1
  done
  [ -e "$session" ] && echo "test-session: could not remove $session" >&2
  exit "$rc"
}
trap cleanup EXIT

# Real-time virtual microphone: a private PulseAudio daemon whose null sink
# plays silence until a test plays the speech into it with pacat (paced at real
# time); ALSA's pulse plugin captures the sink's monitor. The first block
# arrives 1-2 s after a capture starts: tests wait for blocks, never for time.
# The daemon listens on a socket of its own, not the default one, so ALSA's
# "pulse when running" hook leaves the default device on virtual_mic.
export NORVALE_TEST_SPEECH_SINK=norvale_speech NORVALE_TEST_REALTIME_MIC_NAME=realtime_mic
export NORVALE_TEST_PULSE_SERVER="unix:$session/pulse-native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$session/pulse-native" \
  -L "module-null-sink sink_name=$NORVALE_TEST_SPEECH_SINK rate=16000 channels=1 format=s16le" \
  >"$session/pulse.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 100); do
  pactl --server="$NORVALE_TEST_PULSE_SERVER" info >/dev/null 2>&1 && break
  sleep 0.05
done

# The server's database: a private PostgreSQL cluster in the session folder,
# reachable only through a Unix socket of its own (no TCP). PostgreSQL refuses
# to run as root; then the cluster belongs to the postgres account.
pg_bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
if [ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ]; then
  pg_dir="$session/pg"
  mkdir -p "$pg_dir"
  as_pg=()
  if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$session"
    chown postgres: "$pg_dir"
    as_pg=(runuser -u postgres --)
  fi
  "${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -A trust -U norvale -E UTF8 --no-locale \
    >"$session/pg-init.log" 2>&1
  # Tests make and drop databases of their own; fsync is off for speed (the
  # cluster is thrown away with the session).
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
    -o "-c listen_addresses='' -k $pg_dir -c fsync=off -c max_connections=300" start >/dev/null
  pg_ctl="${as_pg[*]} $pg_bin/pg_ctl -D $pg_dir/data"
  export NORVALE_TEST_PG_URL="host=$pg_dir user=norvale dbname=postgres"
  export NORVALE_TEST_PG_DIR="$pg_dir" NORVALE_TEST_PG_BIN="$pg_bin"
fi

# The real Firebase Auth Emulator (installed by setup.sh into tests/emulator),
# started in the background: it takes seconds to come up, so tests that need
# it wait for it (NORVALE_TEST_AUTH_EMULATOR, host:port). A demo- project needs
# no credentials.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  return 1
}
firebase_cli="$root/tests/emulator/node_modules/.bin/firebase"
if [ -x "$firebase_cli" ] && command -v node >/dev/null; then
  auth_port="$(free_port)" hub_port="$(free_port)" log_port="$(free_port)"
  mkdir -p "$session/emulator" "$HOME/.config/configstore"
  # The CLI fetches its message of the day from the internet unless it has one
  # from today: give it an empty one, so nothing leaves the machine.
  printf '{"motd": {"fetched": %s000}}\n' "$(date +%s)" >"$HOME/.config/configstore/firebase-tools.json"
  printf '{"emulators": {"auth": {"host": "127.0.0.1", "port": %s}, "hub": {"host": "127.0.0.1", "port": %s}, "logging": {"host": "127.0.0.1", "port": %s}, "ui": {"enabled": false}}}\n' \
    "$auth_port" "$hub_port" "$log_port" >"$session/emulator/firebase.json"
  (cd "$session/emulator" && NO_UPDATE_NOTIFIER=1 exec setsid "$firebase_cli" emulators:start \
     --only auth --project demo-norvale --config "$session/emulator/firebase.json" \
     >"$session/emulator.log" 2>&1) &
  emulator_pid=$!
  export NORVALE_TEST_AUTH_EMULATOR="127.0.0.1:$auth_port" NORVALE_TEST_FIREBASE_PROJECT=demo-norvale
fi

# Virtual microphone: an ALSA capture device that reads a speech file, so
# PortAudio captures real audio without a sound card. It delivers as fast as it
# is read (not real time) and yields exact zeros after the file's end.
# `sox -D` keeps the padding silence exactly 0.
export NORVALE_TEST_MIC_RAW="$session/speech.raw" NORVALE_TEST_MIC_NAME=virtual_mic
espeak-ng -v ko -w "$session/speech.wav" "안녕하세요. 오늘 회의를 시작하겠습니다." 2>"$session/speech.log"
sox -D "$session/speech.wav" -r 16000 -c 1 -b 16 -e signed-integer -t raw "$NORVALE_TEST_MIC_RAW" \
  pad 0.3 0.5 2>>"$session/speech.log"
cat >"$HOME/.asoundrc" <<EOF
pcm.$NORVALE_TEST_MIC_NAME {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "$NORVALE_TEST_MIC_RAW"
  format "raw"
}
# A device without inputs, which the input listing must leave out.
pcm.virtual_speaker {
  type asym
  playback.pcm "null"
}
# The real-time microphone: the monitor of the private PulseAudio null sink.
pcm.$NORVALE_TEST_REALTIME_MIC_NAME {
  type pulse
  server "$NORVALE_TEST_PULSE_SERVER"
  device "$NORVALE_TEST_SPEECH_SINK.monitor"
}
pcm.!default $NORVALE_TEST_MIC_NAME
EOF

# Xvfb picks a free display number and writes it to the pipe. -noreset: by
# default the server resets whenever its last client leaves, and closes every
# connection it has accepted but not yet answered, so a program that connects
# just as the previous one quits fails with "could not connect to display"
# (tests/e2e/display_stress.sh shows it).
exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp -noreset \
  >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 10 display_number <&"$displayfd" || { echo "Xvfb did not start" >&2; exit 1; }
exec {displayfd}>&-
export DISPLAY=":$display_number"

status=0
dbus-run-session -- "$0" --inside-bus "$@" || status=$?
exit "$status"
