// System clock service: console milliseconds and the faster-CPU switch.
#include "3ds.h"
#include "layer.h"

#include <atomic>

namespace {
std::atomic<bool> speedup{false};
}  // namespace

// The console counts milliseconds since 1900, so a program never sees a
// small time, as it would right after start if counting began at zero. The
// wall clock is the one time() reads, so the two never disagree.
extern "C" u64 osGetTime(void) { return u64(layer_clock_unix_ms()) + 2208988800000ull; }

extern "C" void osSetSpeedupEnable(bool enable) { speedup = enable; }

extern "C" bool layer_os_speedup_enabled(void) { return speedup; }
