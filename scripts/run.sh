#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds Orvanta and starts the player
# in a window on the demo SD card. Extra arguments go to the player, e.g.
#   bash scripts/run.sh --sd ~/my-card
# The demo card's station file plays a loopback stream that this script
# serves while the player runs.
set -euo pipefail
# The player runs in the folder the script was started from, so that a
# relative path among the arguments means what it means there.
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvanta romfs demo-sd

headless=0
for arg in "$@"; do
  [ "$arg" = "--headless" ] && headless=1
done
# Without a display there is no window to start: refuse, as the player
# itself does, and say how to run it headless.
if [ $headless = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<EOM
There is no display to open the player's window on. Run it headless with an
input script instead, for example:

  printf 'wait 30\npress A\nwait 30\nscreenshot browser\nquit\n' > /tmp/orvanta.script
  $build/orvanta --headless --script /tmp/orvanta.script --screenshots /tmp

or inside a virtual display: xvfb-run -a bash scripts/run.sh
EOM
  exit 2
fi

server=""
if python3 -m http.server --help >/dev/null 2>&1; then
  python3 -m http.server --bind 127.0.0.1 --directory "$build/demo-stream" 8765 >/dev/null 2>&1 &
  server=$!
fi
stop_server() { if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi; }
trap stop_server EXIT

"$build/orvanta" "$@"
