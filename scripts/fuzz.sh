#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (only the libraries
# they call) and runs each over its seed corpus plus SECONDS of new inputs
# (default 30): `scripts/fuzz.sh [seconds per target] [target...]`.
# Inputs that found new paths are kept in build-fuzz/corpus/<target>/ for the
# next run; a crash, a leak, undefined behaviour or a hang leaves its input in
# build-fuzz/findings/ and fails the script. NORVALE_FUZZ_JOBS targets run at
# once (default 1). NORVALE_FUZZ_BUILD names a tree that scripts/sanitize.sh
# address already configured (build-asan), so CI builds the libraries once.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift || true
build="${NORVALE_FUZZ_BUILD:+$(cd "$NORVALE_FUZZ_BUILD" && pwd)}"

NORVALE_WITH_FUZZ=1 "$root/scripts/setup.sh" --packages-only
if [ -z "$build" ]; then
  build="$root/build-fuzz"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    -DNORVALE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
elif ! grep -q '^NORVALE_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "scripts/fuzz.sh: $build is not configured with the fuzz targets" >&2
  exit 2
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/tests/fuzz/fuzz_*.cpp; do
    name="$(basename "$f" .cpp)"
    [ "$name" = fuzz_support ] || targets+=("$name")
  done
fi
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${build_args[@]}"

mkdir -p "$build/findings" "$build/logs"
rm -f "$build"/logs/*.status
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target: its kept corpus and its seeds, then new inputs until the time is up.
run_one() {
  local t="$1" log="$build/logs/$1.log"
  mkdir -p "$build/corpus/$t"
  local status=0
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if ((status == 0)); then
    echo "fuzz: $t: ${runs:-?} runs in ${seconds} s, no finding"
  else
    echo "fuzz: $t: FINDING after ${runs:-?} runs (exit $status); log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*deadly signal|.*Test unit written)' "$log" |
      head -5 | sed 's/^/fuzz:   /'
  fi
  return "$status"
}

jobs_max="${NORVALE_FUZZ_JOBS:-1}"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  (s=0; run_one "$t" || s=$?; echo "$s" >"$build/logs/$t.status") &
done
wait
failed=0
for t in "${targets[@]}"; do
  [ "$(cat "$build/logs/$t.status" 2>/dev/null)" = 0 ] || failed=1
done
exit "$failed"
