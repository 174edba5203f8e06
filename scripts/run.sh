#!/usr/bin/env bash
# Sets up and builds Norvale, then starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
exec "$root/build/norvale" "$@"
