// Applet service: the application's loop runs until the system closes it
// (window closed, script over or quit, SIGINT/SIGTERM).
#include "3ds.h"
#include "layer.h"

#include <atomic>

namespace {
std::atomic<bool> sleep_allowed{true};
std::atomic<bool> close_requested{false};
}  // namespace

extern "C" bool aptMainLoop(void) { return !close_requested && shell_running(); }

extern "C" void aptSetSleepAllowed(bool allowed) { sleep_allowed = allowed; }

extern "C" bool layer_apt_sleep_allowed(void) { return sleep_allowed; }

// Async-signal-safe: a lock-free atomic store.
extern "C" void layer_apt_request_close(void) { close_requested = true; }

extern "C" bool layer_apt_close_requested(void) { return close_requested; }

extern "C" void layer_apt_reset(void) {
  close_requested = false;
  sleep_allowed = true;
}
