#!/usr/bin/env bash
# The run command's choice of stand-ins (scripts/run-plan.sh) for each
# configuration: deployment values, a developer's own provider keys in the
# environment or the project's .env, and neither.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=scripts/run-plan.sh
. "$root/scripts/run-plan.sh"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
passed=0 failed=0

# check NAME WANT ENV_FILE_TEXT SETTINGS_TEXT [VAR=value...]
check() {
  local name="$1" want="$2" env_text="$3" settings="$4" got
  shift 4
  rm -f "$dir/.env" "$dir/settings.json" "$dir/deployment.json"
  [ -n "$env_text" ] && printf '%b' "$env_text" >"$dir/.env"
  [ -n "$settings" ] && printf '%s\n' "$settings" >"$dir/settings.json"
  got="$(env -u FIREBASE_API_KEY -u OPENAI_API_KEY -u DEEPGRAM_API_KEY -u STT_PROVIDER "$@" \
    bash -c '. "$1"; run_plan "$2"' _ "$root/scripts/run-plan.sh" "$dir")"
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name: got '$got', want '$want'"
  fi
}

check "nothing configured" all "" ""
check "keys in the environment" identity "" "" OPENAI_API_KEY=sk-1 DEEPGRAM_API_KEY=dg-1
check "keys in .env" identity 'OPENAI_API_KEY=sk-1\nDEEPGRAM_API_KEY=dg-1\n' ""
check "export prefix, quotes and a comment" identity \
  'export OPENAI_API_KEY="sk-1" # mine\n  DEEPGRAM_API_KEY = dg-1 # mine\n' ""
check "only an OpenAI key: not developer mode" all 'OPENAI_API_KEY=sk-1\n' ""
check "only a Deepgram key: not developer mode" all "" "" DEEPGRAM_API_KEY=dg-1
check "the OpenAI recognizer needs no Deepgram key" identity \
  'OPENAI_API_KEY=sk-1\nSTT_PROVIDER=openai\n' ""
check "the saved recognizer choice wins" identity 'OPENAI_API_KEY=sk-1\nSTT_PROVIDER=deepgram\n' \
  '{
 "stt_provider": "openai"
}'
check "an empty variable in the environment hides the .env key" all \
  'OPENAI_API_KEY=sk-1\nDEEPGRAM_API_KEY=dg-1\n' "" OPENAI_API_KEY=
check "a later .env line wins" all 'OPENAI_API_KEY=sk-1\nDEEPGRAM_API_KEY=dg-1\nOPENAI_API_KEY=\n' ""
check "an unclosed quote is no key" all "OPENAI_API_KEY='sk-1\nDEEPGRAM_API_KEY=dg-1\n" ""
check "a commented-out key is no key" all '# OPENAI_API_KEY=sk-1\nDEEPGRAM_API_KEY=dg-1\n' ""
check "an identity project in .env: everything real" none \
  'FIREBASE_API_KEY=AIza-1\nOPENAI_API_KEY=sk-1\nDEEPGRAM_API_KEY=dg-1\n' ""
check "an identity project in the environment" none "" "" FIREBASE_API_KEY=AIza-1

# deployment.json names the identity project too.
rm -f "$dir/.env" "$dir/settings.json"
printf '{"FIREBASE_API_KEY": "AIza-2"}\n' >"$dir/deployment.json"
got="$(env -u FIREBASE_API_KEY bash -c '. "$1"; run_plan "$2"' _ "$root/scripts/run-plan.sh" "$dir")"
if [ "$got" = none ]; then passed=$((passed + 1)); else
  failed=$((failed + 1)); echo "FAILED: deployment.json: got '$got', want 'none'"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
