// Console threads, their priorities and stacks, and one-shot light events.
#include "3ds.h"
#include "layer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

TEST(PlatformThreads, PriorityAndStackAsCreated) {
  s32 prio = 0;
  ASSERT_EQ(svcGetThreadPriority(&prio, CUR_THREAD_HANDLE), 0);
  EXPECT_EQ(prio, 0x30);
  struct Seen {
    s32 prio = 0;
    size_t stack = 0;
    bool console = false;
  } seen;
  Thread t = threadCreate(
      [](void* p) {
        Seen* s = static_cast<Seen*>(p);
        svcGetThreadPriority(&s->prio, CUR_THREAD_HANDLE);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &s->stack);
        pthread_attr_destroy(&attr);
        s->console = layer_thread_is_console();
      },
      &seen, 32 * 1024, prio - 1, -2, false);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(threadJoin(t, UINT64_MAX), 0);
  threadFree(t);
  EXPECT_EQ(seen.prio, 0x2F);
  EXPECT_GE(seen.stack, 32u * 1024);
  EXPECT_TRUE(seen.console);
}
