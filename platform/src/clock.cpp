// The console clock: one time base for osGetTime, the display refresh, DSP
// frames and time(), and the waits of console threads that are paced by it.
//
// On the host clock console time runs `speed` times as fast as the host's
// monotonic clock; changing the speed keeps the console time continuous.
//
// On the simulated clock console time stands still while any clock thread
// (the program's main thread, every threadCreate thread and the DSP service)
// runs. Once every one of them waits in a wait of this file, time jumps to
// the earliest deadline and releases the waiters due then, in deadline order.
// While a thread waits on the host (a network transfer) and no clock thread
// runs, time flows at host time x speed, but never past the earliest
// deadline before its waiter is released, so no waiter is ever late.
// Threads that are not clock threads (a test's main thread, host threads)
// may wait and signal too; they are released at their deadlines but never
// hold time still.
#include "layer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

struct LayerClockThread {
  std::string name;
  const char* waits_on = nullptr;  // nullptr while it runs
  uint64_t deadline = UINT64_MAX;
  // The thread's CPU clock, from the moment it adopts this record, and
  // its reading when console time last began to stand still.
  bool has_cpu = false;
  clockid_t cpu;
  uint64_t cpu_still = 0;
  LayerClockThread* next = nullptr;
};

namespace {

constexpr uint64_t kNone = UINT64_MAX;
constexpr uint64_t kWatchdogTickNs = 100000000;  // 100 ms
// CPU time above which a thread that stood outside every wait of the clock
// was working (a busy loop, slow work) rather than blocked on the host.
constexpr uint64_t kBusyCpuNs = 10000000;

uint64_t host_ns(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

int64_t host_unix_ms() { return int64_t(host_ns(CLOCK_REALTIME) / 1000000ull); }

struct Waiter {
  const void* channel;
  const char* what;
  uint64_t deadline;
  LayerClockThread* thread;  // the clock thread waiting, or none
  bool released = false;
  std::condition_variable cv;
  Waiter* next = nullptr;
};

struct Clock {
  std::mutex lock;
  bool simulated = false;
  double speed = 1.0;
  // Host clock: console ns at the last rebase and the host ns then.
  // Simulated clock: console ns when time last stood still, and the host ns
  // at which it began to flow (while it flows).
  uint64_t host_base;
  uint64_t console_base = 0;
  bool flowing = false;
  int running = 0;       // clock threads not in a wait of this file
  int host_waiters = 0;  // threads waiting on the host
  Waiter* waiters = nullptr;
  LayerClockThread* threads = nullptr;
  uint64_t progress_serial = 0;  // counts the changes clock threads make
  uint64_t watchdog_ns = 120ull * 1000000000ull;
  bool watchdog_started = false;
  unsigned watchdog_ticks = 0;
  int64_t unix_start_ms;   // host unix milliseconds when console time was 0
  int64_t day_offset = 0;  // seconds added by "set the time of day"

  Clock() : host_base(host_ns(CLOCK_MONOTONIC)), unix_start_ms(host_unix_ms()) {}

  uint64_t earliest_deadline() const {
    uint64_t e = kNone;
    for (Waiter* w = waiters; w; w = w->next)
      if (!w->released && w->deadline < e) e = w->deadline;
    return e;
  }

  uint64_t now_locked() const {
    uint64_t elapsed = host_ns(CLOCK_MONOTONIC) - host_base;
    if (!simulated) return console_base + uint64_t(double(elapsed) * speed);
    if (!flowing) return console_base;
    uint64_t t = console_base + uint64_t(double(elapsed) * speed);
    uint64_t cap = earliest_deadline();
    return t < cap ? t : cap;
  }

  // Folds flowing time into the base. Done before anyone is released, while
  // every waiter still caps the flow, so nobody wakes past its deadline.
  void fold() {
    console_base = now_locked();
    host_base = host_ns(CLOCK_MONOTONIC);
  }

  // Starts or stops the flow as the threads' states now ask; right after a
  // fold, so a flow that starts counts from now.
  void set_flow() {
    bool flow = simulated && running == 0 && host_waiters > 0;
    if (flow && !flowing) wake_all();  // deadline waiters now wait on host time
    flowing = flow;
  }

  void rebase() {
    fold();
    set_flow();
  }

  void progress() { ++progress_serial; }

  void wake_all() {
    for (Waiter* w = waiters; w; w = w->next) w->cv.notify_one();
  }

  void release(Waiter* w) {
    if (w->released) return;
    w->released = true;
    if (w->thread) {
      ++running;
      w->thread->waits_on = nullptr;
    }
    w->cv.notify_one();
  }

  void release_due(uint64_t now) {
    for (Waiter* w = waiters; w; w = w->next)
      if (w->deadline <= now) release(w);
  }

  // Jumps to the earliest deadline while every clock thread waits.
  void advance() {
    fold();
    if (simulated) {
      release_due(console_base);
      while (running == 0 && host_waiters == 0) {
        uint64_t next = earliest_deadline();
        if (next == kNone) break;
        console_base = next;
        release_due(next);
      }
    }
    set_flow();
  }

  void unlink(Waiter* w) {
    for (Waiter** p = &waiters; *p; p = &(*p)->next)
      if (*p == w) {
        *p = w->next;
        return;
      }
  }

  void start_watchdog();
  void note_cpu_still();
  void report_and_exit(uint64_t stood_ns);
};

Clock& clock_state() {
  static Clock* c = new Clock;  // outlives every thread that still waits at exit
  return *c;
}

void Clock::note_cpu_still() {
  for (LayerClockThread* t = threads; t; t = t->next)
    if (t->has_cpu) t->cpu_still = host_ns(t->cpu);
}

void Clock::report_and_exit(uint64_t stood_ns) {
  fprintf(stderr,
          "clock: console time stood still at %.3f s for %.1f s of running time with no console thread moving on:\n",
          double(console_base) / 1e9, double(stood_ns) / 1e9);
  for (LayerClockThread* t = threads; t; t = t->next) {
    if (!t->waits_on) {
      uint64_t used = t->has_cpu ? host_ns(t->cpu) - t->cpu_still : 0;
      if (used > kBusyCpuNs)
        fprintf(stderr, "  %s: running outside the console layer, %.2f s of CPU time meanwhile (a busy loop?)\n",
                t->name.c_str(), double(used) / 1e9);
      else
        fprintf(stderr, "  %s: blocked outside the console layer (a lock held across a wait?)\n", t->name.c_str());
    } else if (t->deadline == kNone) {
      fprintf(stderr, "  %s: waits in %s, no deadline\n", t->name.c_str(), t->waits_on);
    } else {
      fprintf(stderr, "  %s: waits in %s until %.3f s\n", t->name.c_str(), t->waits_on, double(t->deadline) / 1e9);
    }
  }
  fflush(stderr);
  _exit(70);
}

// Ends a run that cannot go on instead of letting it hang: a clock thread
// blocked where the layer cannot see it holds console time still for good.
// It counts its own ticks rather than host time, so time in which the
// process did not run (stopped, or at a debugger's breakpoint) does not
// count towards the limit.
void Clock::start_watchdog() {
  if (watchdog_started) return;
  watchdog_started = true;
  std::thread([this] {
    uint64_t seen = kNone;  // the first tick takes its readings
    uint64_t still_ticks = 0;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(kWatchdogTickNs));
      std::lock_guard<std::mutex> g(lock);
      ++watchdog_ticks;
      if (!simulated || flowing || !threads || progress_serial != seen) {
        seen = progress_serial;
        still_ticks = 0;
        note_cpu_still();
        continue;
      }
      ++still_ticks;
      if (still_ticks * kWatchdogTickNs > watchdog_ns) report_and_exit(still_ticks * kWatchdogTickNs);
    }
  }).detach();
}

}  // namespace

extern "C" uint64_t layer_clock_ns(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.now_locked();
}

extern "C" uint64_t layer_clock_deadline_after(uint64_t after_ns) {
  uint64_t now = layer_clock_ns();
  return after_ns >= kNone - now ? kNone : now + after_ns;
}

void layer_clock_host_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                 uint64_t deadline_ns) {
  // The clock's speed may change during the wait, so it looks again at
  // least this often.
  constexpr uint64_t kSliceNs = 50000000;
  LayerHostWait host;
  uint64_t slice = kSliceNs;
  if (deadline_ns != kNone) {
    uint64_t now = layer_clock_ns();
    if (now >= deadline_ns) return;
    double host_left = double(deadline_ns - now) / layer_clock_speed();
    if (host_left < double(slice)) slice = uint64_t(host_left) + 1;
  }
  cv.wait_for(lock, std::chrono::nanoseconds(slice));
}

bool layer_clock_wait(const void* channel, uint64_t deadline_ns, const char* what, bool (*ready)(void*),
                      void* ctx) {
  Clock& c = clock_state();
  LayerClockThread* const self = layer_thread_self()->clock;
  std::unique_lock<std::mutex> g(c.lock);
  Waiter w;
  w.channel = channel;
  w.what = what;
  w.deadline = deadline_ns;
  w.thread = self;
  for (;;) {
    if (ready && ready(ctx)) return true;
    if (c.now_locked() >= deadline_ns) return false;
    w.released = false;
    w.next = c.waiters;
    c.waiters = &w;
    if (self) {
      --c.running;
      self->waits_on = what;
      self->deadline = deadline_ns;
      c.progress();
    }
    c.advance();
    while (!w.released) {
      uint64_t now = c.now_locked();
      if (now >= deadline_ns) {
        c.fold();
        c.release_due(c.console_base);
        c.set_flow();
        break;
      }
      bool paced = !c.simulated || c.flowing;
      if (paced && deadline_ns != kNone)
        w.cv.wait_for(g, std::chrono::nanoseconds(uint64_t(double(deadline_ns - now) / c.speed) + 1));
      else
        w.cv.wait(g);
    }
    c.unlink(&w);
    if (self) c.progress();
  }
}

void layer_clock_signal(const void* channel, int count, void (*change)(void*), void* ctx) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.fold();
  if (change) change(ctx);
  // Oldest waiters first: the list is newest first, so count from its end.
  int waiting = 0;
  for (Waiter* w = c.waiters; w; w = w->next)
    if (w->channel == channel && !w->released) ++waiting;
  int skip = waiting > count ? waiting - count : 0;
  for (Waiter* w = c.waiters; w; w = w->next) {
    if (w->channel != channel || w->released) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    c.release(w);
  }
  c.set_flow();
}

// Refresh k is at k/60 s, rounded up to the nanosecond: exact, so refreshes
// sit at the same console times however they are reached.
extern "C" uint64_t layer_clock_next_refresh(uint64_t console_ns) {
  const uint64_t k = console_ns / 1000000000ull * 60 + console_ns % 1000000000ull * 60 / 1000000000ull + 1;
  return k / 60 * 1000000000ull + (k % 60 * 1000000000ull + 59) / 60;
}

extern "C" void layer_clock_sleep_until(uint64_t console_ns) {
  layer_clock_wait(nullptr, console_ns, "a sleep", nullptr, nullptr);
}

extern "C" LayerClockThread* layer_clock_thread_new(const char* name) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  LayerClockThread* t = new LayerClockThread;
  t->name = name;
  t->next = c.threads;
  c.threads = t;
  ++c.running;
  c.progress();
  c.rebase();
  return t;
}

extern "C" void layer_clock_thread_adopt(LayerClockThread* t) {
  layer_thread_self()->clock = t;
  if (!t) return;
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  t->has_cpu = pthread_getcpuclockid(pthread_self(), &t->cpu) == 0;
  c.progress();
}

extern "C" void layer_clock_thread_end(LayerClockThread* t) {
  if (!t) return;
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  for (LayerClockThread** p = &c.threads; *p; p = &(*p)->next)
    if (*p == t) {
      *p = t->next;
      break;
    }
  LayerThreadSelf* me = layer_thread_self();
  if (me->clock == t) me->clock = nullptr;
  --c.running;
  delete t;
  c.progress();
  c.advance();
}

extern "C" void layer_clock_host_wait_begin(void) {
  Clock& c = clock_state();
  LayerClockThread* const self = layer_thread_self()->clock;
  std::lock_guard<std::mutex> g(c.lock);
  ++c.host_waiters;
  if (self) {
    --c.running;
    self->waits_on = "a wait on the host";
    self->deadline = kNone;
  }
  c.advance();
}

extern "C" void layer_clock_host_wait_end(void) {
  Clock& c = clock_state();
  LayerClockThread* const self = layer_thread_self()->clock;
  std::lock_guard<std::mutex> g(c.lock);
  --c.host_waiters;
  if (self) {
    ++c.running;
    self->waits_on = nullptr;
    c.progress();
  }
  c.advance();
}

extern "C" void layer_clock_set_simulated(bool on) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.rebase();
  c.simulated = on;
  c.flowing = false;
  c.progress();
  if (on) c.start_watchdog();
  c.advance();
  c.wake_all();
}

extern "C" void layer_clock_restart(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.console_base = 0;
  c.host_base = host_ns(CLOCK_MONOTONIC);
  c.unix_start_ms = host_unix_ms();
  c.day_offset = 0;
  c.flowing = false;
  c.rebase();
  c.progress();
}

extern "C" void layer_clock_set_watchdog(double seconds) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  c.watchdog_ns = uint64_t(seconds * 1e9);
  c.progress();
}

extern "C" unsigned layer_clock_watchdog_ticks(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.watchdog_ticks;
}

extern "C" int layer_clock_waiters_in(const char* what) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  int n = 0;
  for (Waiter* w = c.waiters; w; w = w->next)
    if (!w->released && strcmp(w->what, what) == 0) ++n;
  return n;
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
  c.rebase();
  c.speed = factor;
  c.wake_all();  // paced waiters recompute their host time-outs
}

extern "C" int64_t layer_clock_unix_ms(void) {
  Clock& c = clock_state();
  std::lock_guard<std::mutex> g(c.lock);
  return c.unix_start_ms + int64_t(c.now_locked() / 1000000ull) + c.day_offset * 1000;
}

extern "C" void layer_clock_set_time_of_day(int hh, int mm, int ss) {
  int64_t now = layer_clock_unix_ms() / 1000;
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
    t = time_t(layer_clock_unix_ms() / 1000);
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t = ts.tv_sec;
  }
  if (out) *out = t;
  return t;
}
