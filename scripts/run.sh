#!/usr/bin/env bash
# Sets up and builds Norvale, then starts it. Without deployment values (the
# identity service's web API key), it first starts the local stand-ins of the
# cloud services and points the app at them, so any e-mail and password sign in.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" norvale norvale-standin

configured() {
  [ -n "${FIREBASE_API_KEY:-}" ] && return 0
  grep -qsE '^[[:space:]]*(export[[:space:]]+)?FIREBASE_API_KEY[[:space:]]*=[[:space:]]*[^[:space:]]' "$root/.env" && return 0
  grep -qs '"FIREBASE_API_KEY"' "$root/deployment.json" && return 0
  return 1
}

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no graphical display (DISPLAY or WAYLAND_DISPLAY) - start Norvale from a desktop session." >&2
  exit 1
fi

if configured; then
  exec "$root/build/norvale" "$@"
fi

standin_out="$(mktemp)"
"$root/build/standin/norvale-standin" >"$standin_out" &
standin_pid=$!
trap 'kill "$standin_pid" 2>/dev/null; rm -f "$standin_out"' EXIT
for _ in $(seq 100); do
  grep -q '^# ready' "$standin_out" && break
  sleep 0.1
done
echo "run: no deployment values configured; using the local stand-ins (norvale-standin, pid $standin_pid):"
grep '^export ' "$standin_out" | sed 's/^/  /'
echo "run: sign in with any e-mail and password."
set -a
# shellcheck disable=SC1090
. <(grep '^export ' "$standin_out")
set +a
"$root/build/norvale" "$@"
