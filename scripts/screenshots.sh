#!/usr/bin/env bash
# Takes the README's pictures anew: runs the tests that take them in the test
# session (the package test needs root) and copies them into docs/screenshots/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
shots="$(mktemp -d)"
trap 'rm -rf "$shots"' EXIT
NORVALE_SHOT_DIR="$shots" "$root/scripts/test-session.sh" ctest --test-dir "$root/build" \
  --output-on-failure -R '^(test_package|OverlayUnderWayland\..*|CaptionPageRunTest\..*|JourneyE2E\.LiveCaptions.*)$'
mkdir -p "$root/docs/screenshots"
declare -A pictures=(
  [panel.png]=installed-panel.png
  [subtitles.png]=installed-subtitles.png
  [captions.png]=live-overlay.png
  [overlay.png]=wayland-overlay-above-active.png
  [caption-page.png]=caption_page_chromium.png
)
for name in "${!pictures[@]}"; do
  cp "$shots/${pictures[$name]}" "$root/docs/screenshots/$name"
done
echo "screenshots: docs/screenshots/ refreshed"
