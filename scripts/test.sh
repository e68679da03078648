#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds Orvanta and runs the whole
# test suite. With --sanitize the build and the suite run under
# AddressSanitizer and UndefinedBehaviorSanitizer in a build directory of
# their own.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags+=(-DORVANTA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug)
fi
if [ -n "${CI:-}" ]; then flags+=(-DORVANTA_WERROR=ON); fi

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build" && ctest --output-on-failure -j"$(nproc)"
