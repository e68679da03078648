// Console threads, their priorities and stacks, and one-shot light events.
#include "3ds.h"
#include "layer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Polls cond for up to five seconds of host time.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

struct SpeedUp {
    explicit SpeedUp(double f) { layer_clock_set_speed(f); }
    ~SpeedUp() { layer_clock_set_speed(1.0); }
};

}  // namespace

TEST(PlatformThreads, PriorityAndStackAsCreated) {
    s32 prio = 0;
    ASSERT_EQ(svcGetThreadPriority(&prio, CUR_THREAD_HANDLE), 0);
    EXPECT_EQ(prio, 0x30);
    struct Seen {
        s32 prio = 0;
        size_t stack = 0;
        bool console = false;
        Thread self = nullptr;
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
            s->self = threadGetCurrent();
        },
        &seen, 32 * 1024, prio - 1, -2, false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(threadJoin(t, UINT64_MAX), 0);
    EXPECT_EQ(seen.prio, 0x2F);
    EXPECT_GE(seen.stack, 32u * 1024);
    EXPECT_TRUE(seen.console);
    EXPECT_EQ(seen.self, t);
    threadFree(t);

    // Outside the console's priority range nothing starts.
    EXPECT_EQ(threadCreate([](void*) {}, nullptr, 4096, 0x10, -2, false), nullptr);
    EXPECT_EQ(threadCreate([](void*) {}, nullptr, 4096, 0x40, -2, false), nullptr);
}

TEST(PlatformThreads, JoinFreeAndExit) {
    EXPECT_EQ(threadJoin(nullptr, UINT64_MAX), 0);
    threadFree(nullptr);

    static LightEvent go;
    LightEvent_Init(&go, RESET_ONESHOT);
    static std::atomic<int> reached{0};
    reached = 0;
    Thread t = threadCreate(
        [](void*) {
            LightEvent_Wait(&go);
            reached = 1;
            threadExit(0);
            reached = 2;  // never runs
        },
        nullptr, 16 * 1024, 0x30, -2, false);
    ASSERT_NE(t, nullptr);
    SpeedUp fast(100);
    EXPECT_EQ(threadJoin(t, 10000000ull), ORV_RES_TIMEOUT);  // 10 ms: still waiting
    LightEvent_Signal(&go);
    EXPECT_EQ(threadJoin(t, UINT64_MAX), 0);
    EXPECT_EQ(reached, 1);
    threadFree(t);

    // A handle freed while its thread still runs: the thread finishes alone.
    static std::atomic<bool> done{false};
    done = false;
    LightEvent_Init(&go, RESET_ONESHOT);
    t = threadCreate(
        [](void*) {
            LightEvent_Wait(&go);
            done = true;
        },
        nullptr, 16 * 1024, 0x30, -2, false);
    ASSERT_NE(t, nullptr);
    threadFree(t);
    LightEvent_Signal(&go);
    EXPECT_TRUE(eventually([] { return done.load(); }));
}

TEST(PlatformThreads, OneShotSignalStaysUntilOneWaitTakesIt) {
    SpeedUp fast(1000);  // the time-outs below are console seconds
    LightEvent e;
    LightEvent_Init(&e, RESET_ONESHOT);
    EXPECT_EQ(LightEvent_WaitTimeout(&e, 1000000000), 0);

    LightEvent_Signal(&e);
    EXPECT_EQ(LightEvent_WaitTimeout(&e, 1000000000), 1);
    EXPECT_EQ(LightEvent_WaitTimeout(&e, 1000000000), 0);  // taken by the wait before

    // Several signals before a wait count as one.
    LightEvent_Signal(&e);
    LightEvent_Signal(&e);
    LightEvent_Signal(&e);
    LightEvent_Wait(&e);
    EXPECT_EQ(LightEvent_WaitTimeout(&e, 1000000000), 0);

    LightEvent_Signal(&e);
    LightEvent_Clear(&e);
    EXPECT_EQ(LightEvent_WaitTimeout(&e, 1000000000), 0);
}

TEST(PlatformThreads, OneSignalReleasesOneWaiter) {
    struct Shared {
        LightEvent e;
        std::atomic<int> released{0};
    } s;
    LightEvent_Init(&s.e, RESET_ONESHOT);
    auto waiter = [](void* p) {
        Shared* sh = static_cast<Shared*>(p);
        LightEvent_Wait(&sh->e);
        ++sh->released;
    };
    Thread a = threadCreate(waiter, &s, 16 * 1024, 0x30, -2, false);
    Thread b = threadCreate(waiter, &s, 16 * 1024, 0x30, -2, false);
    ASSERT_TRUE(a && b);
    LightEvent_Signal(&s.e);
    EXPECT_TRUE(eventually([&] { return s.released == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(s.released, 1);
    LightEvent_Signal(&s.e);
    threadJoin(a, UINT64_MAX);
    threadJoin(b, UINT64_MAX);
    threadFree(a);
    threadFree(b);
    EXPECT_EQ(s.released, 2);
}
