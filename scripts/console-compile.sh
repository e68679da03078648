#!/usr/bin/env bash
# Checks that the program in src/ builds for the console unchanged:
#  1. it uses no name that only the desktop layer has (those carry the
#     prefixes ORV_, layer_ and shell_);
#  2. every src/**/*.cpp compiles, syntax only and with warnings as errors,
#     for the console's 32-bit ARM target (4-byte long, size_t and pointers,
#     unsigned char), against the console layer's public headers, copies of
#     the dependency libraries' headers and the stand-ins in
#     scripts/console-sysroot/ for what the console's C library has beyond
#     the bare one. The host's own C library never takes part.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

status=0

if grep -rnE '\b(ORV_|layer_|shell_)[A-Za-z0-9_]*' src/; then
  echo "console-compile: src/ uses names that only the desktop layer has (above)" >&2
  status=1
fi

# Only the dependencies' own headers, in the layout their pkg-config flags
# give the desktop build (opusfile's folder is on the include path).
deps=$(mktemp -d)
trap 'rm -rf "$deps"' EXIT
multiarch=$(gcc -print-multiarch)
for h in mpg123.h fmt123.h opus ogg tremor FLAC wildmidi_lib.h sndfile.h jansson.h jansson_config.h INIReader.h ini.h; do
  found=""
  for dir in "/usr/include/$multiarch" /usr/include; do
    if [ -e "$dir/$h" ]; then found="$dir/$h"; break; fi
  done
  if [ -z "$found" ]; then
    echo "console-compile: dependency header $h not found" >&2
    exit 1
  fi
  cp -r "$found" "$deps/"
done

flags=(
  -march=armv6k -mtune=mpcore -mfloat-abi=hard -mfpu=vfp -mtp=soft
  -std=gnu++17 -D__3DS__ -fsyntax-only -Wall -Wextra -Werror
  -DORVANTA_VERSION='"console-check"'
  -Isrc -Iscripts/console-sysroot/platform -Iplatform/include
  -isystem scripts/console-sysroot -isystem "$deps" -isystem "$deps/opus"
)

mapfile -t sources < <(find src -name '*.cpp' | sort)
failed=()
for f in "${sources[@]}"; do
  # One compile per file, eight at a time; each leaves its diagnostics
  # beside the copied headers.
  while [ "$(jobs -rp | wc -l)" -ge 8 ]; do wait -n || true; done
  log="$deps/$(echo "$f" | tr / _).log"
  ( arm-none-eabi-g++ "${flags[@]}" "$f" >"$log" 2>&1 || echo "$f" >"$log.failed" ) &
done
wait

for f in "${sources[@]}"; do
  log="$deps/$(echo "$f" | tr / _).log"
  if [ -e "$log.failed" ]; then
    failed+=("$f")
    cat "$log" >&2
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "console-compile: ${#failed[@]} of ${#sources[@]} files do not compile for the console: ${failed[*]}" >&2
  status=1
else
  echo "console-compile: ${#sources[@]} files compile for the console"
fi
exit $status
