// Threads and light events. A console thread is a real host thread that
// remembers the priority it was made with, lives on the console's file
// system and is a clock thread. Light events keep their whole state inside
// the LightEvent itself, so they need no allocation and no teardown; their
// waits are the clock's, so the simulated clock sees who waits on what.
#include "3ds.h"
#include "layer.h"

#include <atomic>
#include <climits>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

struct ThreadRec {
  pthread_t handle;
  ThreadFunc entry;
  void* arg;
  int priority;
  size_t stack_request;
  LayerClockThread* clock;
  std::atomic<int> refs;  // the creator's handle and the running thread
  bool finished = false;  // under the clock's lock
  bool joined = false;
};

namespace {

constexpr int kMainPriority = 0x30;

// Constant-initialised, so the file-system hooks may read it at any time.
thread_local LayerThreadSelf self = {nullptr, nullptr, false};

// A 64-bit host and its libraries need more stack than the console's 32-bit
// code for the same work: every file and stream the player plays in stereo
// stays within the 32 KiB its playback thread asks for, but multichannel
// Vorbis goes deeper on the host (bench_stack prints each source's use), so
// a thread gets twice its request. The address sanitizer's red zones need
// far more.
#if defined(__has_feature)
#define LAYER_HAS_FEATURE(x) __has_feature(x)
#else
#define LAYER_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || LAYER_HAS_FEATURE(address_sanitizer)
constexpr size_t kHostStackFactor = 8;
#else
constexpr size_t kHostStackFactor = 2;
#endif

void release(ThreadRec* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

// The thread's end as the clock sees it: joiners go on as it stops.
void finish(ThreadRec* t) {
  layer_clock_signal_with(t, INT_MAX, [t] { t->finished = true; });
  layer_console_thread_leave();
  release(t);
}

void* trampoline(void* p) {
  ThreadRec* t = static_cast<ThreadRec*>(p);
  self.thread = t;
  layer_console_thread_enter(t->clock);
  t->entry(t->arg);
  finish(t);
  return nullptr;
}

void* measure_host_thread_data(void* out) {
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
  }
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  if (low) *static_cast<size_t*>(out) = size_t(static_cast<const char*>(low) + size - here);
  return nullptr;
}

// What the host keeps at the top of every thread's stack (the thread's own
// record and its static thread-local storage): none of it is the stack the
// program asked for. Measured once on a thread of its own, with room for
// the layer's frame that calls the entry.
size_t host_thread_data() {
  static const size_t bytes = [] {
    size_t measured = PTHREAD_STACK_MIN;
    pthread_t probe;
    if (pthread_create(&probe, nullptr, measure_host_thread_data, &measured) == 0) pthread_join(probe, nullptr);
    return measured + 256;
  }();
  return bytes;
}

size_t host_stack_size(size_t requested) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t want = requested * kHostStackFactor + host_thread_data();
  if (want < size_t(PTHREAD_STACK_MIN)) want = PTHREAD_STACK_MIN;
  return (want + page - 1) / page * page;
}

}  // namespace

extern "C" Thread threadCreate(ThreadFunc entrypoint, void* arg, size_t stack_size, int prio, int core_id,
                               bool detached) {
  (void)core_id;
  if (!entrypoint || prio < 0x18 || prio > 0x3F) return nullptr;
  ThreadRec* t = new ThreadRec;
  t->entry = entrypoint;
  t->arg = arg;
  t->priority = prio;
  t->stack_request = stack_size;
  t->refs = detached ? 1 : 2;
  char name[48];
  snprintf(name, sizeof name, "thread %p (priority 0x%X)", static_cast<void*>(t), unsigned(prio));
  t->clock = layer_clock_thread_new(name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, host_stack_size(stack_size));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t->handle, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    layer_clock_thread_end(t->clock);
    delete t;
    return nullptr;
  }
  return t;
}

extern "C" Result threadJoin(Thread thread, u64 timeout_ns) {
  if (!thread) return 0;
  if (thread->joined) return 0;
  const uint64_t deadline = layer_clock_deadline_after(timeout_ns);
  if (!layer_clock_wait_for(thread, deadline, "threadJoin", [thread] { return thread->finished; }))
    return ORV_RES_TIMEOUT;
  // It has finished with the console; what is left of it is the host's.
  if (pthread_join(thread->handle, nullptr) != 0) return ORV_RES_INVALID_ARG;
  thread->joined = true;
  return 0;
}

extern "C" void threadFree(Thread thread) {
  if (!thread) return;
  // A thread still running when its handle goes cleans up after itself.
  if (!thread->joined) pthread_detach(thread->handle);
  release(thread);
}

extern "C" void threadExit(int rc) {
  (void)rc;
  if (self.thread) finish(self.thread);
  pthread_exit(nullptr);
}

extern "C" Thread threadGetCurrent(void) { return self.thread; }

extern "C" int layer_thread_priority(void) { return self.thread ? self.thread->priority : kMainPriority; }

extern "C" size_t layer_thread_stack_request(void) { return self.thread ? self.thread->stack_request : 0; }

extern "C" LayerThreadSelf* layer_thread_self(void) { return &self; }

extern "C" void layer_console_thread_enter(LayerClockThread* clock) {
  self.console = true;
  layer_clock_thread_adopt(clock);
}

extern "C" void layer_console_thread_leave(void) {
  self.console = false;
  layer_clock_thread_end(self.clock);
}

extern "C" void layer_thread_mark_console(bool console) { self.console = console; }

extern "C" bool layer_thread_is_console(void) { return self.console; }

// ---- Light events -------------------------------------------------------

namespace {

// The event's state lives in the storage of its impl field, under the
// clock's lock: word 0 is the signalled flag (one-shot and sticky), word 1
// the pulse generation. A signal with nobody waiting costs no system call.
uint32_t* event_word(LightEvent* e, int i) { return reinterpret_cast<uint32_t*>(&e->impl) + i; }

int event_wait(LightEvent* e, uint64_t deadline) {
  uint32_t* flag = event_word(e, 0);
  uint32_t* gen = event_word(e, 1);
  if (e->type == RESET_PULSE) {
    uint32_t seen = 0;
    bool first = true;
    return layer_clock_wait_for(e, deadline, "LightEvent_Wait", [&] {
      if (first) seen = *gen;
      first = false;
      return *gen != seen;
    });
  }
  return layer_clock_wait_for(e, deadline, "LightEvent_Wait", [e, flag] {
    if (*flag == 0) return false;
    if (e->type == RESET_ONESHOT) *flag = 0;
    return true;
  });
}

}  // namespace

extern "C" void LightEvent_Init(LightEvent* event, ResetType reset_type) {
  event->impl = nullptr;
  event->type = reset_type;
}

extern "C" void LightEvent_Clear(LightEvent* event) {
  layer_clock_signal_with(event, 0, [event] { *event_word(event, 0) = 0; });
}

extern "C" void LightEvent_Signal(LightEvent* event) {
  if (event->type == RESET_PULSE) {
    layer_clock_signal_with(event, INT_MAX, [event] { ++*event_word(event, 1); });
    return;
  }
  layer_clock_signal_with(event, event->type == RESET_ONESHOT ? 1 : INT_MAX,
                          [event] { *event_word(event, 0) = 1; });
}

extern "C" void LightEvent_Wait(LightEvent* event) { event_wait(event, UINT64_MAX); }

extern "C" int LightEvent_WaitTimeout(LightEvent* event, s64 timeout_ns) {
  if (timeout_ns < 0) return event_wait(event, UINT64_MAX);
  return event_wait(event, layer_clock_deadline_after(uint64_t(timeout_ns)));
}
