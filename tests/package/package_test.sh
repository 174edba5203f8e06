#!/usr/bin/env bash
# Builds the desktop package from the build tree, checks it as a distribution
# would (lintian, desktop-file-validate, appstreamcli), installs it with apt,
# starts the installed program from its menu entry against norvale-standin,
# then removes and purges it and checks that nothing of it is left.
# usage: package_test.sh SOURCE_DIR BUILD_DIR STANDIN X11_CLOSE X11_SHOT
set -euo pipefail
src="$1" build="$2" standin_exe="$3" x11_close="$4" x11_shot="$5"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: installing the package with apt needs root (the test command runs as root in CI)"
  exit 77
fi
[ -n "${DISPLAY:-}" ] || { echo "FAIL: needs the test session's X display" >&2; exit 1; }

# One package test on the machine at a time: it installs into the system.
exec {lock}>/var/lock/norvale-package-test.lock
flock "$lock"

work="$(mktemp -d /tmp/norvale-package.XXXXXX)"
standin_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  dpkg-query -W -f='${Status}' norvale 2>/dev/null | grep -q installed &&
    apt-get purge -y -qq -o DPkg::Lock::Timeout=600 norvale >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== [${SECONDS}s] $*"; }
shot() {
  if [ -n "${NORVALE_SHOT_DIR:-}" ]; then
    mkdir -p "$NORVALE_SHOT_DIR" && "$x11_shot" "$NORVALE_SHOT_DIR/$1.png" ${2:+"$2"}
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.1; done
}
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shown() { [ -n "$(window "$1")" ]; }
gone() { [ -z "$(window "$1")" ]; }

# A package left by an interrupted run would spoil the comparison.
if dpkg-query -W -f='${Status}' norvale 2>/dev/null | grep -q installed; then
  apt-get purge -y -qq -o DPkg::Lock::Timeout=600 norvale >/dev/null
fi

step "package from the build tree"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb="$(ls "$build"/packages/norvale_*.deb)"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#; s#/$##' | grep -v '^$' | sort >"$work/contents"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Installed-Size

step "contents: one program, no stand-ins, tests or benchmarks"
programs="$(dpkg-deb -c "$deb" | awk '$1 ~ /^-..x/ {print $6}')"
[ "$programs" = "./usr/bin/norvale" ] || fail "programs in the package: $programs"
grep -Eiq 'standin|test|bench|x11_' "$work/contents" && fail "$(grep -Ei 'standin|test|bench|x11_' "$work/contents")"
dpkg-deb -x "$deb" "$work/root"
file -b "$work/root/usr/bin/norvale" | grep -q ", stripped" || fail "the program is not stripped"

step "lintian"
lintian --fail-on error,warning --tag-display-limit 0 --display-info "$deb" || fail "lintian"

step "desktop entry and AppStream metadata"
desktop="$(ls "$work"/root/usr/share/applications/*.desktop)"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$work"/root/usr/share/metainfo/*.metainfo.xml || fail "appstreamcli"

step "fonts for every listed language come with the package"
# What the package pulls in, down to the font files' own packages (a font
# metapackage names one package per family).
names() { sed 's/^[A-Za-z-]*: //' | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u; }
wanted="$(dpkg-deb -f "$deb" Depends Recommends | names)"
for _ in 1 2 3; do
  wanted="$( (echo "$wanted"; for p in $(grep '^fonts-' <<<"$wanted"); do
    dpkg-query -W -f='${Depends}\n' "$p" 2>/dev/null; done | names) | sort -u)"
done
{ dpkg -L $wanted 2>/dev/null || true; } | sort -u >"$work/wanted-files"
for code in $(grep -oP '^\s*\{"\K[a-z]{2}(?=", ")' "$src/app/config.h"); do
  fc-list ":lang=$code" file | sed 's/: *$//' | sort -u | comm -12 - "$work/wanted-files" | grep -q . ||
    fail "no font of the package's dependencies covers '$code'"
done

step "install with apt"
parents="$(xargs -r -n1 dirname <"$work/contents" | sort -u)"
snapshot() { for d in $parents; do if [ -d "$d" ]; then find "$d" -mindepth 1 -maxdepth 1; fi; done | sort; }
snapshot >"$work/before"
existed="$(while read -r p; do if [ -e "$p" ]; then echo "$p"; fi; done <"$work/contents")"
apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; exit 1; }
dpkg-query -W -f='${Status}\n' norvale | grep -q 'install ok installed' || fail "not installed"

step "start the installed program from its menu entry"
entry=/usr/share/applications/"$(basename "$desktop")"
exec_line="$(sed -n 's/^Exec=//p' "$entry" | head -n1)"
read -ra argv <<<"$exec_line"
command=()
for a in "${argv[@]}"; do [[ "$a" == %? ]] || command+=("$a"); done
echo "Exec=$exec_line"
"$standin_exe" >"$work/standin.out" 2>"$work/standin.err" &
standin_pid=$!
wait_for 20 grep -q '^# ready' "$work/standin.out" || { cat "$work/standin.err"; exit 1; }
home="$work/home" cwd="$work/cwd"
mkdir -p "$home" "$cwd"
touch "$work/stamp"
(
  cd "$cwd"
  set -a
  . <(grep '^export ' "$work/standin.out")
  set +a
  unset NORVALE_APP_DIR XDG_CONFIG_HOME XDG_DATA_HOME
  export HOME="$home"
  exec "${command[@]}"
) >"$work/app.log" 2>&1 &
app_pid=$!
dialog=""
wait_for 20 shown 'Norvale 로그인' && dialog="$(window 'Norvale 로그인')"
[ -n "$dialog" ] || { cat "$work/app.log"; fail "no sign-in dialog"; exit 1; }
xdotool windowfocus --sync "$dialog"
xdotool type --delay 20 'installed@example.com'
xdotool key --delay 30 Tab
xdotool type --delay 20 'secret-123'
xdotool key --delay 30 Return
panel_title='Norvale 1.0.0 – 실시간 번역 자막'
wait_for 20 shown "$panel_title" || { cat "$work/app.log"; fail "no control panel"; exit 1; }
panel="$(window "$panel_title")"
echo "control panel shown"
sleep 1  # the microphone list and quota fill in
shot installed-panel "$panel"

config="$home/.config/norvale" data="$home/.local/share/norvale"
for d in "$config" "$data"; do
  [ "$(stat -c %a "$d" 2>/dev/null)" = 700 ] || fail "$d: mode $(stat -c %a "$d" 2>&1)"
done
[ -f "$config/auth.json" ] || fail "no auth.json in $config"

# A recorded session in the data folder shows in the subtitle dialog, with a
# box for every language.
mkdir -p "$data/sessions"
cat >"$data/sessions/20261215-101500.json" <<'JSON'
{
 "started": "2026-12-15T10:15:00",
 "source_lang": "ko",
 "segments": [
  {
   "start": 0.0,
   "end": 2.5,
   "text": "안녕하세요. 오늘 회의를 시작하겠습니다."
  }
 ]
}
JSON
xdotool windowfocus --sync "$panel"
height="$(xdotool getwindowgeometry "$panel" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')"
xdotool mousemove --window "$panel" 40 $((height - 30)) click 1
# Back from the log: Start, the sharing panel's button, the subtitles.
xdotool key --delay 30 shift+Tab shift+Tab shift+Tab space
subtitles_title='다국어 자막 생성'
if wait_for 10 shown "$subtitles_title"; then
  subtitles="$(window "$subtitles_title")"
  sleep 0.5
  shot installed-subtitles "$subtitles"
  xdotool windowfocus --sync "$subtitles"
  xdotool key Escape
  wait_for 5 gone "$subtitles_title" || fail "the subtitle dialog did not close"
else
  fail "no subtitle dialog"
fi

"$x11_close" "$panel"
wait "$app_pid" && status=0 || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "exit code $status"
[ -f "$config/settings.json" ] || fail "no settings.json in $config"
beside="$(find /usr/bin /usr/share/norvale "$cwd" -newer "$work/stamp" 2>/dev/null | grep -v "^$cwd\$" || true)"
[ -z "$beside" ] || fail "written outside the user's folders: $beside"
echo "files: $(cd "$home" && find . -type f | sort | tr '\n' ' ')"

step "remove and purge"
apt-get remove -y -qq -o DPkg::Lock::Timeout=600 norvale >/dev/null
# A package without configuration files is forgotten at removal already.
if dpkg-query -W norvale >/dev/null 2>&1; then
  apt-get purge -y -qq -o DPkg::Lock::Timeout=600 norvale >/dev/null
fi
if dpkg-query -W norvale >/dev/null 2>&1; then
  fail "dpkg still knows norvale: $(dpkg-query -W -f='${Status}' norvale)"
fi
while read -r p; do
  if [ -e "$p" ] && ! grep -qxF "$p" <<<"$existed"; then fail "left behind: $p"; fi
done <"$work/contents"
# Caches the desktop's triggers rebuild belong to the system, not to the package.
diff <(grep -Ev '/(mimeinfo|icon-theme)\.cache$' "$work/before") \
     <(snapshot | grep -Ev '/(mimeinfo|icon-theme)\.cache$') || fail "the file lists differ after the purge"

((failures == 0)) || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package test passed"
