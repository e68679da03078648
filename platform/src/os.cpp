// System clock service: console milliseconds and the faster-CPU switch.
#include "3ds.h"
#include "layer.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<bool> speedup{false};

// The console counts milliseconds since 1900, so a program never sees a
// small time, as it would right after start if counting began at zero.
u64 epochMs() {
  static const u64 base = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const u64 unixMs = u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u;
    return unixMs + 2208988800000ull;  // 1900-01-01 to 1970-01-01
  }();
  return base;
}
}  // namespace

extern "C" u64 osGetTime(void) { return epochMs() + layer_clock_ns() / 1000000u; }

extern "C" void osSetSpeedupEnable(bool enable) { speedup = enable; }

extern "C" bool layer_os_speedup_enabled(void) { return speedup; }
