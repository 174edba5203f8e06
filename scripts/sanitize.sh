#!/usr/bin/env bash
# Builds Norvale with sanitizers and runs tests in the private test session:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                 the whole suite, in build-asan/ (which also
#                                 holds the fuzz targets: NORVALE_FUZZ_BUILD=
#                                 build-asan scripts/fuzz.sh reuses it)
#   scripts/sanitize.sh thread    ThreadSanitizer, the engine, net and stand-in
#                                 tests, in build-tsan/
# Extra arguments go to CTest. A finding stops the process that made it, so the
# test fails. Suppressions (third-party code only) are in scripts/sanitizers/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:?usage: scripts/sanitize.sh address|thread [ctest arguments]}"
shift
supp="$root/scripts/sanitizers"
# Names every frame right however long its template names are (see the script).
symbolizer="external_symbolizer_path=$supp/llvm-symbolizer"

# clang: GCC takes ten times longer over the Beast/Asio files with sanitizers.
NORVALE_WITH_FUZZ=1 "$root/scripts/setup.sh" --packages-only
case "$kind" in
  address)
    build="$root/build-asan" option=ON fuzz=ON
    dirs=(.) targets=(all)
    export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:$symbolizer"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:$symbolizer"
    ;;
  thread)
    build="$root/build-tsan" option=thread fuzz=OFF
    dirs=(tests/engine tests/net tests/standin)
    targets=(tests/engine/all tests/net/all tests/standin/all)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:$symbolizer"
    ;;
  *) echo "scripts/sanitize.sh: unknown kind '$kind' (address or thread)" >&2; exit 2 ;;
esac

# -O1 with line tables: findings still name file and line, at a fraction of the
# build time of -O2 with full debug information.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DNORVALE_SANITIZE="$option" -DNORVALE_FUZZ="$fuzz" -DNORVALE_BENCHMARKS=OFF >/dev/null
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${build_args[@]}"

status=0
for d in "${dirs[@]}"; do
  "$root/scripts/test-session.sh" ctest --test-dir "$build/$d" --output-on-failure -j2 "$@" ||
    status=1
done
exit "$status"
