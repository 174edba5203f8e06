#!/usr/bin/env bash
# Installs the Debian packages Norvale needs to build and test (only the missing
# ones, so a second run is quick), then configures and builds into build/:
# everything, or only the targets named as arguments (--packages-only: install, no build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git clang-format
  # libraries
  qt6-base-dev libx11-dev libxdamage-dev qt6-base-private-dev portaudio19-dev libpulse-dev libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev
  libsecret-1-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev
  # test-time services: display, session bus with a keyring, virtual microphone, speech, fonts
  xvfb xcompmgr xdotool x11-utils dbus gnome-keyring pulseaudio pulseaudio-utils libasound2-plugins
  espeak-ng sox fonts-noto-cjk openssl ca-certificates iproute2
  # a QR code reader, to read back the audience page's code
  zbar-tools
  # a real browser for the caption page tests (headless screenshots)
  chromium
  # the desktop package: icons drawn from the SVG, the distribution's checks, the
  # fonts it recommends (so installing it pulls in nothing else here), and a
  # Wayland compositor with Xwayland for the overlay's check there
  librsvg2-bin file lintian desktop-file-utils appstream fonts-thai-tlwg fonts-dejavu-core
  weston xwayland
  # the server: PostgreSQL client libraries, and a private cluster in tests
  libpq-dev libpqxx-dev postgresql
)
# The Firebase Auth Emulator runs on Node (a newer Node from elsewhere serves too).
command -v npm >/dev/null || packages+=(nodejs npm)
# The fuzz targets (scripts/fuzz.sh, CI) also need clang and its libFuzzer runtime.
[ -n "${NORVALE_WITH_FUZZ:-}" ] && packages+=(clang libclang-rt-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: installing ${missing[*]}"
  # Another apt run (a second checkout's setup) holds the lock for a while: wait for it.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# The Firebase Auth Emulator for the server's tests, pinned by tests/emulator/package-lock.json;
# a build of named targets (the run command's) needs none.
# Optional dependencies are left out: one of them (re2, for hosting rules) builds
# from source for minutes, and the auth emulator never uses it.
emulator="$root/tests/emulator"
if { [ "$#" -eq 0 ] || [ "$1" = --packages-only ]; } &&
   { [ ! -x "$emulator/node_modules/.bin/firebase" ] ||
     [ "$emulator/package-lock.json" -nt "$emulator/node_modules/.package-lock.json" ]; }; then
  echo "setup: installing the Firebase Auth Emulator (npm ci)"
  (cd "$emulator" && npm ci --omit=optional --no-audit --no-fund --loglevel=error >/dev/null)
fi
[ "${1:-}" = "--packages-only" ] && exit 0

# Paths relative to the project folder in ccache's hashes, so another checkout
# (a second clone, the run command's test on a fresh copy) reuses this one's objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR-1}"
build_type="${NORVALE_BUILD_TYPE:-RelWithDebInfo}"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$root/build" -j"$(nproc)" "${targets[@]}"
