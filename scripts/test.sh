#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds Orvanta and runs the whole
# test suite. With --sanitize the build and the suite run under
# AddressSanitizer and UndefinedBehaviorSanitizer in a build directory of
# their own; with --tsan the engine and network tests run under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
flags=()
targets=()
tests=""
case "${1:-}" in
  --sanitize)
    build=build-asan
    flags+=(-DORVANTA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan)
    # The threads that meet in the playback engine and the network client.
    build=build-tsan
    flags+=(-DORVANTA_SANITIZE=thread)
    targets=(--target player_test ndsp_test httpc_test net_test nettransport_test)
    tests="^(player|ndsp|httpc|net|nettransport)_test$" ;;
esac
if [ -n "${CI:-}" ]; then flags+=(-DORVANTA_WERROR=ON); fi

bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cd "$build" && ctest --output-on-failure -j"$(nproc)" ${tests:+-R "$tests"}
