#!/usr/bin/env bash
# Sets up and builds Norvale, then runs every test (CTest) in a private test session.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
exec "$root/scripts/test-session.sh" ctest --test-dir "$root/build" --output-on-failure -j2 "$@"
