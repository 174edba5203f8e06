#!/usr/bin/env bash
# Sets up and builds Norvale, checks the layout of every C++ source against
# .clang-format, then runs every test (CTest) in a private test session.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

sources=()
for d in app account audience engine ui subtitles net standin server program tests; do
  [ -d "$root/$d" ] && sources+=("$root/$d")
done
format_status=0
# node_modules holds the emulator's packages, some with C++ of their own.
find "${sources[@]}" -name node_modules -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror || format_status=$?
((format_status == 0)) || echo "test: sources differ from .clang-format (see above)" >&2

"$root/scripts/test-session.sh" ctest --test-dir "$root/build" --output-on-failure -j2 "$@"
exit "$format_status"
