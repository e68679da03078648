// Threads and light events. A console thread is a real host thread that
// remembers the priority it was made with and lives on the console's file
// system. Light events keep their whole state inside the LightEvent itself
// (a futex word), so they need no allocation and no teardown.
#include "3ds.h"
#include "layer.h"

#include <atomic>
#include <climits>
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct ThreadRec {
  pthread_t handle;
  ThreadFunc entry;
  void* arg;
  int priority;
  size_t stack_request;
  std::atomic<int> refs;  // the creator's handle and the running thread
  bool joined = false;
};

namespace {

constexpr int kMainPriority = 0x30;

thread_local ThreadRec* current = nullptr;

// A 64-bit host and its libraries need more stack than the console's 32-bit
// code for the same work; the address sanitizer's red zones need far more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStackFactor = 8;
#else
constexpr size_t kHostStackFactor = 2;
#endif

void release(ThreadRec* t) {
  if (t->refs.fetch_sub(1) == 1) delete t;
}

void* trampoline(void* p) {
  ThreadRec* t = static_cast<ThreadRec*>(p);
  current = t;
  layer_thread_mark_console(true);
  t->entry(t->arg);
  release(t);
  return nullptr;
}

// The host deadline on `id` that lies console_ns of console time ahead.
timespec deadline_after(clockid_t id, uint64_t console_ns) {
  uint64_t host = uint64_t(double(console_ns) / layer_clock_speed());
  timespec d;
  clock_gettime(id, &d);
  uint64_t ns = uint64_t(d.tv_nsec) + host % 1000000000ull;
  d.tv_sec += time_t(host / 1000000000ull + ns / 1000000000ull);
  d.tv_nsec = long(ns % 1000000000ull);
  return d;
}

size_t host_stack_size(size_t requested) {
  size_t page = size_t(sysconf(_SC_PAGESIZE));
  size_t want = requested * kHostStackFactor;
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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, host_stack_size(stack_size));
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&t->handle, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

extern "C" Result threadJoin(Thread thread, u64 timeout_ns) {
  if (!thread) return 0;
  if (thread->joined) return 0;
  int rc;
  if (timeout_ns == UINT64_MAX) {
    rc = pthread_join(thread->handle, nullptr);
  } else {
    timespec ts = deadline_after(CLOCK_REALTIME, timeout_ns);
    rc = pthread_timedjoin_np(thread->handle, nullptr, &ts);
  }
  if (rc == ETIMEDOUT) return ORV_RES_TIMEOUT;
  if (rc != 0) return ORV_RES_INVALID_ARG;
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
  if (current) release(current);
  pthread_exit(nullptr);
}

extern "C" Thread threadGetCurrent(void) { return current; }

extern "C" int layer_thread_priority(void) { return current ? current->priority : kMainPriority; }

extern "C" size_t layer_thread_stack_request(void) { return current ? current->stack_request : 0; }

// ---- Light events -------------------------------------------------------

namespace {

// The event's state lives in the storage of its impl field: word 0 is the
// signalled flag (one-shot and sticky), word 1 the pulse generation.
uint32_t* event_word(LightEvent* e, int i) { return reinterpret_cast<uint32_t*>(&e->impl) + i; }

long futex(uint32_t* addr, int op, uint32_t val, const timespec* ts) {
  return syscall(SYS_futex, addr, op | FUTEX_PRIVATE_FLAG, val, ts, nullptr, 0);
}

// Waits while *word == val, at most until the host monotonic deadline (when
// given). False once the deadline passed.
bool wait_while(uint32_t* word, uint32_t val, const timespec* deadline) {
  if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != val) return true;
  timespec rel;
  const timespec* tsp = nullptr;
  if (deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = (deadline->tv_sec - now.tv_sec) * 1000000000ll + (deadline->tv_nsec - now.tv_nsec);
    if (left <= 0) return false;
    rel.tv_sec = time_t(left / 1000000000ll);
    rel.tv_nsec = long(left % 1000000000ll);
    tsp = &rel;
  }
  futex(word, FUTEX_WAIT, val, tsp);
  return true;
}

int event_wait(LightEvent* e, const timespec* deadline) {
  uint32_t* flag = event_word(e, 0);
  if (e->type == RESET_PULSE) {
    uint32_t* gen = event_word(e, 1);
    uint32_t seen = __atomic_load_n(gen, __ATOMIC_ACQUIRE);
    while (__atomic_load_n(gen, __ATOMIC_ACQUIRE) == seen)
      if (!wait_while(gen, seen, deadline)) return 0;
    return 1;
  }
  for (;;) {
    if (e->type == RESET_ONESHOT) {
      uint32_t one = 1;
      if (__atomic_compare_exchange_n(flag, &one, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return 1;
    } else if (__atomic_load_n(flag, __ATOMIC_ACQUIRE) == 1) {
      return 1;
    }
    if (!wait_while(flag, 0, deadline)) return 0;
  }
}

}  // namespace

extern "C" void LightEvent_Init(LightEvent* event, ResetType reset_type) {
  event->impl = nullptr;
  event->type = reset_type;
}

extern "C" void LightEvent_Clear(LightEvent* event) { __atomic_store_n(event_word(event, 0), 0, __ATOMIC_RELEASE); }

extern "C" void LightEvent_Signal(LightEvent* event) {
  if (event->type == RESET_PULSE) {
    __atomic_add_fetch(event_word(event, 1), 1, __ATOMIC_ACQ_REL);
    futex(event_word(event, 1), FUTEX_WAKE, INT_MAX, nullptr);
    return;
  }
  __atomic_store_n(event_word(event, 0), 1, __ATOMIC_RELEASE);
  futex(event_word(event, 0), FUTEX_WAKE, event->type == RESET_ONESHOT ? 1 : INT_MAX, nullptr);
}

extern "C" void LightEvent_Wait(LightEvent* event) { event_wait(event, nullptr); }

extern "C" int LightEvent_WaitTimeout(LightEvent* event, s64 timeout_ns) {
  if (timeout_ns < 0) return event_wait(event, nullptr);
  timespec d = deadline_after(CLOCK_MONOTONIC, uint64_t(timeout_ns));
  return event_wait(event, &d);
}
