#!/usr/bin/env bash
# The README's run command as a newcomer meets it: a fresh copy of the tree
# (its tracked files as they are now, as a clone has them, so a file git does
# not know, or a stale one in build/, cannot hide a missing step), `./scripts/run.sh` with no keys
# and no deployment values on the session's display. Any e-mail and password
# sign in, the control panel opens, closing it ends the command with 0 and no
# stand-in left. Then with developer keys: only the identity stand-in, and the
# app keeps the providers' real addresses (it is never started, so nothing
# goes to them).
# usage: test_run_command.sh SOURCE_DIR BUILD_DIR NORVALE_EXE STANDIN_EXE X11_CLOSE
set -euo pipefail
src="$1" build="$2" built_norvale="$3" built_standin="$4" x11_close="$5"
[ -n "${DISPLAY:-}" ] || { echo "FAIL: needs the test session's X display" >&2; exit 1; }
[ -e "$src/.git" ] || { echo "SKIPPED: $src is no git checkout"; exit 77; }
# The checkout may belong to another user than the one the tests run as (CI).
src_git() { git -c safe.directory="$src" -C "$src" "$@"; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== [${SECONDS}s] $*"; }

step "scripts/paths.sh names the programs where CMake builds them"
# shellcheck source=scripts/paths.sh
. "$src/scripts/paths.sh"
[ "$(norvale_exe_in "$build")" = "$built_norvale" ] ||
  fail "paths.sh: $(norvale_exe_in "$build"), the build: $built_norvale"
[ "$(standin_exe_in "$build")" = "$built_standin" ] ||
  fail "paths.sh: $(standin_exe_in "$build"), the build: $built_standin"

work="$(mktemp -d /tmp/norvale-run-command.XXXXXX)"
fresh="$work/norvale"
run_pid=""
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
  local p
  for p in $(programs_of_fresh_tree); do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
# Processes whose program lies in the fresh tree (the app, its stand-ins).
programs_of_fresh_tree() {
  local exe p
  for exe in /proc/[0-9]*/exe; do
    [[ "$(readlink "$exe" 2>/dev/null)" == "$fresh/"* ]] && { p="${exe#/proc/}"; echo "${p%/exe}"; }
  done
  return 0
}
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
  local until=$((SECONDS + $1)); shift
  until "$@"; do ((SECONDS < until)) || return 1; sleep 0.2; done
}
window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
shown() { [ -n "$(window "$1")" ]; }
running() { kill -0 "$run_pid" 2>/dev/null; }
# Until the window shows; fails at once when the command has ended before.
wait_for_window() {
  local until=$((SECONDS + $1))
  until shown "$2"; do
    if ! running; then
      local code=0
      wait "$run_pid" || code=$?
      run_pid=""
      echo "--- the run command's output:" >&2
      cat "$work/run.out" >&2
      fail "the run command ended (exit code $code) before \"$2\" showed"
      return 1
    fi
    ((SECONDS < until)) || { fail "\"$2\" did not show within $1 s"; return 1; }
    sleep 0.2
  done
}

step "a fresh copy of the tree"
mkdir "$fresh"
src_git archive HEAD | tar -x -C "$fresh"
# Changes not committed yet count, as they would once committed.
src_git diff HEAD --binary | (cd "$fresh" && git apply --allow-empty)

# What a newcomer's shell has: none of the app's variables (the session's own
# test seams included), nothing of this build.
newcomer_env=(env)
while read -r name; do newcomer_env+=(-u "$name"); done < <(compgen -e |
  grep -E '^(NORVALE_|FIREBASE_|OPENAI_|DEEPGRAM_|GOOGLE_OAUTH_|SERVER_URL$|STT_PROVIDER$|TRANSLATE_MODEL$|QT_QPA_PLATFORM$)')
# The panel's log in debug.log, to read the stand-in notice.
newcomer_env+=(NORVALE_DEBUG=1)

# start_run [VAR=value...]: ./scripts/run.sh from the fresh tree, in the background.
start_run() {
  rm -f "$fresh/debug.log" "$fresh/auth.json"
  (cd "$fresh" && exec "${newcomer_env[@]}" "$@" ./scripts/run.sh) >"$work/run.out" 2>&1 &
  run_pid=$!
}
standin_pid() { sed -nE 's/.*norvale-standin, pid ([0-9]+).*/\1/p' "$work/run.out" | head -n1; }
app_pid() {
  local p
  for p in $(programs_of_fresh_tree); do
    [ "$(readlink "/proc/$p/exe")" = "$fresh/build/program/norvale" ] && echo "$p"
  done
  return 0
}
sign_in() {
  local dialog
  dialog="$(window 'Norvale 로그인')"
  xdotool windowfocus --sync "$dialog"
  xdotool type --delay 10 "newcomer@example.com"; xdotool key Tab
  xdotool type --delay 10 "any-password"; xdotool key Return
}
# The notice in the panel's log (Korean, the first start's language).
notice_lists() { grep -qF "로컬 대체 서비스(스탠드인)를 사용 중입니다: $1. " "$fresh/debug.log" 2>/dev/null; }
# close_panel: the panel's close button; the command must end with 0 and leave
# no stand-in running.
close_panel() {
  local standin="$1" code=0
  "$x11_close" "$(window 'Norvale 1\.0\.0')"
  wait_for 20 bash -c "! kill -0 $run_pid 2>/dev/null" || fail "the run command did not end after the panel closed"
  wait "$run_pid" || code=$?
  run_pid=""
  [ "$code" -eq 0 ] || { cat "$work/run.out" >&2; fail "the run command ended with $code"; }
  [ -n "$standin" ] && kill -0 "$standin" 2>/dev/null && fail "the stand-in ($standin) still runs"
  [ -z "$(programs_of_fresh_tree)" ] || fail "still running from the fresh tree: $(programs_of_fresh_tree)"
}

step "./scripts/run.sh without keys or deployment values: set-up, build, every stand-in"
start_run
if wait_for_window 900 'Norvale 로그인'; then
  step "the sign-in dialog shows"
  standin="$(standin_pid)"
  [ -n "$standin" ] || fail "the run command named no stand-in"
  grep -q -- '--only' "/proc/$standin/cmdline" 2>/dev/null && fail "only a part of the stand-ins started"
  grep -q '^  real:     none' "$work/run.out" || fail "the run command did not say that no service is real"
  sign_in
  if wait_for_window 30 'Norvale 1\.0\.0'; then
    step "the control panel opens"
    wait_for 20 notice_lists "로그인(ID 서비스), 백엔드, Google 로그인, Deepgram, OpenAI Realtime, OpenAI Chat Completions" ||
      fail "the panel's log did not name every service a stand-in: $(grep -a '스탠드인' "$fresh/debug.log" 2>/dev/null)"
    close_panel "$standin"
    step "closed: the command ended with 0, no stand-in left"
  fi
fi

step "./scripts/run.sh with developer keys: the identity stand-in only"
if ((failures == 0)); then
  start_run OPENAI_API_KEY=sk-dummy-run-command DEEPGRAM_API_KEY=dg-dummy-run-command
  if wait_for_window 300 'Norvale 로그인'; then
    standin="$(standin_pid)"
    tr '\0' ' ' <"/proc/$standin/cmdline" | grep -q -- '--only identity' ||
      fail "the stand-in was not started for sign-in only: $(tr '\0' ' ' <"/proc/$standin/cmdline")"
    app="$(app_pid)"
    [ -n "$app" ] || fail "no program of the fresh tree runs"
    tr '\0' '\n' <"/proc/$app/environ" >"$work/app.env"
    for name in DEEPGRAM_URL OPENAI_REALTIME_URL OPENAI_CHAT_URL SERVER_URL GOOGLE_OAUTH_BASE_URL NORVALE_EXTRA_CA_CERTS; do
      grep -q "^$name=" "$work/app.env" && fail "the app was given $(grep "^$name=" "$work/app.env")"
    done
    grep -qx 'OPENAI_API_KEY=sk-dummy-run-command' "$work/app.env" || fail "the app lost the OpenAI key"
    grep -qx 'DEEPGRAM_API_KEY=dg-dummy-run-command' "$work/app.env" || fail "the app lost the Deepgram key"
    grep -qE '^FIREBASE_AUTH_EMULATOR_HOST=127\.0\.0\.1:[0-9]+$' "$work/app.env" ||
      fail "the app was not pointed at the identity stand-in"
    sign_in
    if wait_for_window 30 'Norvale 1\.0\.0'; then
      wait_for 20 notice_lists "로그인(ID 서비스)" ||
        fail "the panel's log did not name sign-in alone: $(grep -a '스탠드인' "$fresh/debug.log" 2>/dev/null)"
      close_panel "$standin"
    fi
  fi
fi

((failures == 0)) || { echo "$failures failed" >&2; exit 1; }
echo "the run command works on a fresh tree"
