# Sourced by run.sh (and its test): which services the run command replaces by
# local stand-ins. `run_plan ROOT` prints one word:
#   none      deployment values are configured: every service is the real one
#   identity  no identity project, but the user's own provider keys for developer
#             mode: only sign-in is a stand-in, the providers stay real
#   all       neither: every service is a stand-in and captions are canned text
# The app's own rules: a variable in the environment wins over the project's
# .env; developer mode needs an OpenAI key and a Deepgram key (or the OpenAI
# recognizer).

# The value the app would see for KEY: the environment's when set, else the
# last KEY= line of ROOT/.env (export prefix, quotes and "# comment" handled).
app_env_value() {
  local root="$1" key="$2" line value=""
  if [ -n "${!key+set}" ]; then
    printf '%s' "${!key}"
    return
  fi
  [ -r "$root/.env" ] || return 0
  local q rest after
  while IFS= read -r line || [ -n "$line" ]; do
    line="${line%$'\r'}"
    line="${line#"${line%%[![:space:]]*}"}"
    [[ "$line" =~ ^export[[:space:]]+(.*)$ ]] && line="${BASH_REMATCH[1]}"
    [[ "$line" =~ ^$key[[:space:]]*=[[:space:]]*(.*)$ ]] || continue
    rest="${BASH_REMATCH[1]}"
    rest="${rest%"${rest##*[![:space:]]}"}"
    q="${rest:0:1}"
    if [ "$q" = '"' ] || [ "$q" = "'" ]; then
      rest="${rest:1}"
      [[ "$rest" == *"$q"* ]] || continue # no closing quote: the line is skipped
      after="${rest#*"$q"}"
      after="${after#"${after%%[![:space:]]*}"}"
      [ -z "$after" ] || [ "${after:0:1}" = "#" ] || continue
      value="${rest%%"$q"*}"
    else
      value="${rest%% #*}"
      value="${value%"${value##*[![:space:]]}"}"
    fi
  done <"$root/.env"
  printf '%s' "$value"
}

identity_configured() {
  local root="$1"
  [ -n "$(app_env_value "$root" FIREBASE_API_KEY)" ] && return 0
  grep -qsE '"FIREBASE_API_KEY"[[:space:]]*:[[:space:]]*"[^"]' "$root/deployment.json"
}

# The recognizer: settings.json's choice, else STT_PROVIDER, else Deepgram.
stt_provider() {
  local root="$1" saved
  saved="$(sed -nE 's/^[[:space:]]*"stt_provider":[[:space:]]*"([^"]*)".*/\1/p' \
    "$root/settings.json" 2>/dev/null | head -n1)"
  [ -n "$saved" ] && { printf '%s' "$saved"; return; }
  app_env_value "$root" STT_PROVIDER
}

developer_keys() {
  local root="$1"
  [ -n "$(app_env_value "$root" OPENAI_API_KEY)" ] || return 1
  [ -n "$(app_env_value "$root" DEEPGRAM_API_KEY)" ] && return 0
  [ "$(stt_provider "$root")" = "openai" ]
}

run_plan() {
  local root="$1"
  if identity_configured "$root"; then
    echo none
  elif developer_keys "$root"; then
    echo identity
  else
    echo all
  fi
}
