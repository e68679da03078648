// The console clock: one time base for osGetTime, the display refresh, DSP
// frames and time(). Console time runs `speed` times as fast as the host's
// monotonic clock; changing the speed keeps the console time continuous.
#include "layer.h"

#include <mutex>
#include <time.h>

namespace {

uint64_t host_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

struct Clock {
  std::mutex lock;
  uint64_t host_base;     // host monotonic ns at the last rebase
  uint64_t console_base;  // console ns at the last rebase
  double speed = 1.0;
  int64_t unix_start;     // host unix seconds when console time was 0
  int64_t day_offset = 0; // seconds added by "set the time of day"

  Clock() : host_base(host_ns(CLOCK_MONOTONIC)), console_base(0),
            unix_start(int64_t(host_ns(CLOCK_REALTIME) / 1000000000ull)) {}

  uint64_t now_locked() const {
    uint64_t elapsed = host_ns(CLOCK_MONOTONIC) - host_base;
    return console_base + uint64_t(double(elapsed) * speed);
  }
};

Clock& clock_state() {
  static Clock c;
  return c;
}

}  // namespace

extern "C" uint64_t layer_clock_ns(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.now_locked();
}

extern "C" void layer_clock_sleep_until(uint64_t console_ns) {
  Clock& c = clock_state();
  uint64_t host_deadline;
  {
    std::lock_guard<std::mutex> g(c.lock);
    uint64_t now = c.now_locked();
    if (console_ns <= now) return;
    host_deadline = host_ns(CLOCK_MONOTONIC) + uint64_t(double(console_ns - now) / c.speed);
  }
  timespec ts;
  ts.tv_sec = time_t(host_deadline / 1000000000ull);
  ts.tv_nsec = long(host_deadline % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

extern "C" double layer_clock_speed(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.speed;
}

extern "C" void layer_clock_set_speed(double factor) {
  if (!(factor > 0)) return;
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.console_base = c.now_locked();
  c.host_base = host_ns(CLOCK_MONOTONIC);
  c.speed = factor;
}

extern "C" int64_t layer_clock_unix_time(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.unix_start + int64_t(c.now_locked() / 1000000000ull) + c.day_offset;
}

extern "C" void layer_clock_set_time_of_day(int hh, int mm, int ss) {
  int64_t now = layer_clock_unix_time();
  time_t t = time_t(now);
  tm local;
  localtime_r(&t, &local);
  int64_t have = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int64_t want = hh * 3600 + mm * 60 + ss;
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.day_offset += want - have;
}

// time() as the program sees it: console threads live on the console's
// clock, host work (certificate checks among it) keeps the host's.
extern "C" time_t time(time_t* out) {
  time_t t;
  if (layer_thread_console_active()) {
    t = time_t(layer_clock_unix_time());
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t = ts.tv_sec;
  }
  if (out) *out = t;
  return t;
}
