// System clock service: console milliseconds and the faster-CPU switch.
#include "3ds.h"
#include "layer.h"

#include <atomic>

namespace {
std::atomic<bool> speedup{false};
}

extern "C" u64 osGetTime(void) { return layer_clock_ns() / 1000000u; }

extern "C" void osSetSpeedupEnable(bool enable) { speedup = enable; }

extern "C" bool layer_os_speedup_enabled(void) { return speedup; }
