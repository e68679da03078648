#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each one for a bounded time from its
# seeds (default 20 seconds each; FUZZ_SECONDS overrides). Exits non-zero on
# the first crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
build=build-fuzz
bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DORVANTA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANTA_SANITIZE=address,undefined,fuzzer-no-link >/dev/null
targets=()
for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
work="$(mktemp -d)"
trap 'rm -rf "$work" /tmp/orvanta-fuzz-*' EXIT
for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  dict=()
  [ -f "fuzz/seeds/$name.dict" ] && dict=(-dict="fuzz/seeds/$name.dict")
  echo "fuzz: $name for ${seconds}s"
  "$build/$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$work/$name-" "$corpus" "${seeds[@]}" 2>&1 | tail -12
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $name failed (exit $rc); reproducer:" "$work/$name-"*
    for f in "$work/$name-"*; do [ -f "$f" ] && cp "$f" . && echo "  kept as ./$(basename "$f")"; done
    exit "$rc"
  fi
done
echo "fuzz: ${#targets[@]} targets ran clean"
