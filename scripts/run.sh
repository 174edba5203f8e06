#!/usr/bin/env bash
# Sets up and builds Norvale, then starts it, and says which services are real
# and which are local stand-ins (scripts/run-plan.sh decides):
# - deployment values configured: every service is the real one;
# - no identity project, but your own provider keys (developer mode, in .env
#   or the environment): only sign-in is a stand-in (any e-mail and password);
#   Deepgram and OpenAI stay at their real addresses with your keys;
# - neither: every service is a stand-in, and the captions are canned text.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/run-plan.sh
. "$root/scripts/run-plan.sh"
# shellcheck source=scripts/paths.sh
. "$root/scripts/paths.sh"
norvale_exe="$(norvale_exe_in "$root/build")"
standin_exe="$(standin_exe_in "$root/build")"
"$root/scripts/setup.sh" norvale norvale-standin

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no graphical display (DISPLAY or WAYLAND_DISPLAY) - start Norvale from a desktop session." >&2
  exit 1
fi

# The app's folder: its .env, settings.json and deployment.json.
app_folder="${NORVALE_APP_DIR:-$root}"
plan="$(run_plan "$app_folder")"
if [ "$plan" = none ]; then
  echo "run: deployment values configured; every service is the real one."
  exec "$norvale_exe" "$@"
fi

standin_args=()
[ "$plan" = identity ] && standin_args=(--only identity)
standin_out="$(mktemp)"
"$standin_exe" "${standin_args[@]}" >"$standin_out" &
standin_pid=$!
# Waits for the stand-in to be gone, so none is left when the command ends.
trap 'kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null; rm -f "$standin_out"' EXIT
for _ in $(seq 100); do
  grep -q '^# ready' "$standin_out" && break
  sleep 0.1
done
grep -q '^# ready' "$standin_out" || { echo "run: norvale-standin did not start" >&2; exit 1; }

if [ "$plan" = identity ]; then
  backend="not configured (SERVER_URL): quota and paid subtitles are unavailable"
  [ -n "$(app_env_value "$app_folder" SERVER_URL)" ] && backend="real (SERVER_URL)"
  echo "run: no identity project configured, but your own provider keys are:"
  echo "  stand-in: sign-in (norvale-standin, pid $standin_pid); sign in with any e-mail and password"
  echo "  real:     Deepgram, OpenAI Realtime, OpenAI Chat Completions, with your keys"
  echo "  backend:  $backend"
else
  echo "run: no deployment values and no provider keys configured:"
  echo "  stand-in: sign-in, Google sign-in, backend, Deepgram, OpenAI Realtime, OpenAI Chat"
  echo "            Completions (norvale-standin, pid $standin_pid); sign in with any e-mail and"
  echo "            password; captions are canned text, not your speech"
  echo "  real:     none"
fi
echo "run: environment for the app:"
grep '^export ' "$standin_out" | sed 's/^/  /'
set -a
# shellcheck disable=SC1090
. <(grep '^export ' "$standin_out")
set +a
"$norvale_exe" "$@"
