// Console threads, their priorities and stacks, one-shot light events, and
// the simulated console clock that their waits drive.
#include "3ds.h"
#include "console_support.hpp"
#include "layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Polls cond for up to five seconds of host time.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}

constexpr uint64_t kMs = 1000000;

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
    console::SimulatedClock clock;
    const uint64_t t0 = layer_clock_ns();
    EXPECT_EQ(threadJoin(t, 10 * kMs), ORV_RES_TIMEOUT);  // still waiting
    EXPECT_EQ(layer_clock_ns(), t0 + 10 * kMs);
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
    console::SimulatedClock clock;  // the time-outs below are console seconds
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
    console::SimulatedClock clock;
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
    ASSERT_TRUE(eventually([] { return layer_clock_waiters_in("LightEvent_Wait") == 2; }));
    // A signal lets its waiter go before it returns: one left, one waiting.
    LightEvent_Signal(&s.e);
    EXPECT_EQ(layer_clock_waiters_in("LightEvent_Wait"), 1);
    EXPECT_TRUE(eventually([&] { return s.released == 1; }));
    EXPECT_EQ(layer_clock_waiters_in("LightEvent_Wait"), 1);
    LightEvent_Signal(&s.e);
    threadJoin(a, UINT64_MAX);
    threadJoin(b, UINT64_MAX);
    threadFree(a);
    threadFree(b);
    EXPECT_EQ(s.released, 2);
}

// Console time on the simulated clock: it stands still while a clock thread
// runs, a new thread counts from threadCreate and a woken one from its
// signal, and once all wait it jumps to each deadline in turn.
TEST(SimulatedClock, TimeMovesOnlyWhenEveryConsoleThreadWaits) {
    console::SimulatedClock clock;
    struct Shared {
        LightEvent go;
        uint64_t started = 0, woken = 0;
        std::mutex order;
        std::vector<std::pair<int, uint64_t>> wakes;
    } sh;
    LightEvent_Init(&sh.go, RESET_ONESHOT);
    const uint64_t t0 = layer_clock_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(layer_clock_ns(), t0) << "time moved while the test ran";

    // The new thread reads the clock before the test's sleep can pass.
    Thread t = threadCreate(
        [](void* p) {
            Shared* s = static_cast<Shared*>(p);
            s->started = layer_clock_ns();
            LightEvent_Wait(&s->go);
            s->woken = layer_clock_ns();
        },
        &sh, 16 * 1024, 0x30, -2, false);
    ASSERT_NE(t, nullptr);
    layer_clock_sleep_until(t0 + 3600000 * kMs);  // an hour, at once
    EXPECT_EQ(layer_clock_ns(), t0 + 3600000 * kMs);
    EXPECT_EQ(sh.started, t0);
    LightEvent_Signal(&sh.go);
    layer_clock_sleep_until(layer_clock_ns() + 1000 * kMs);
    EXPECT_EQ(sh.woken, t0 + 3600000 * kMs) << "time passed a signalled waiter";
    EXPECT_EQ(threadJoin(t, UINT64_MAX), 0);
    threadFree(t);

    // Sleepers made in any order wake in deadline order, each on its time.
    const uint64_t t1 = layer_clock_ns();
    struct Sleeper {
        Shared* sh;
        int id;
        uint64_t until;
    };
    std::vector<Sleeper> sleepers;
    for (int id : {3, 1, 4, 2}) sleepers.push_back({&sh, id, t1 + uint64_t(id) * 7 * kMs});
    std::vector<Thread> threads;
    for (Sleeper& s : sleepers)
        threads.push_back(threadCreate(
            [](void* p) {
                Sleeper* me = static_cast<Sleeper*>(p);
                layer_clock_sleep_until(me->until);
                std::lock_guard<std::mutex> g(me->sh->order);
                me->sh->wakes.push_back({me->id, layer_clock_ns()});
            },
            &s, 16 * 1024, 0x30, -2, false));
    for (Thread th : threads) {
        EXPECT_EQ(threadJoin(th, UINT64_MAX), 0);
        threadFree(th);
    }
    EXPECT_EQ(sh.wakes, (std::vector<std::pair<int, uint64_t>>{
                            {1, t1 + 7 * kMs}, {2, t1 + 14 * kMs}, {3, t1 + 21 * kMs}, {4, t1 + 28 * kMs}}));
    EXPECT_EQ(layer_clock_ns(), t1 + 28 * kMs);
}

// The display refresh is the same 60 Hz grid for every wait on it: refresh
// k at exactly k/60 s, so frames line up with the clock over any length.
TEST(SimulatedClock, DisplayRefreshesSitAtExactSixtiethsOfASecond) {
    console::SimulatedClock clock;
    const uint64_t s = (layer_clock_ns() / 1000000000 + 1) * 1000000000;
    layer_clock_sleep_until(s);
    gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
    EXPECT_EQ(layer_clock_ns(), s + 16666667);
    for (int i = 1; i < 60; i++) gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
    EXPECT_EQ(layer_clock_ns(), s + 1000000000);
    EXPECT_EQ(layer_clock_next_refresh(s + 16666666), s + 16666667);
    EXPECT_EQ(layer_clock_next_refresh(s + 16666667), s + 33333334);
}

// time() and osGetTime read one wall clock, which console time moves and
// setting the time of day moves for both.
TEST(SimulatedClock, TimeAndOsGetTimeShareOneWallClock) {
    console::SimulatedClock clock;
    console::ConsoleThread console;  // time() as the program sees it
    auto agree = [] { return osGetTime() / 1000 - 2208988800ull == u64(time(nullptr)); };
    EXPECT_TRUE(agree());
    layer_clock_set_time_of_day(13, 45, 10);
    EXPECT_TRUE(agree());
    const u64 ms = osGetTime();
    layer_clock_sleep_until(layer_clock_ns() + 2000 * kMs);
    EXPECT_EQ(osGetTime(), ms + 2000);
    EXPECT_TRUE(agree());
    const time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    EXPECT_EQ(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, 13 * 3600 + 45 * 60 + 12);
}

// A thread that is not a clock thread (this test's own) waits and is woken
// on time but does not hold time still; waiting on the host lets time flow.
TEST(SimulatedClock, OtherThreadsAndHostWaitsDoNotStopTheClock) {
    layer_clock_set_simulated(true);
    const uint64_t t0 = layer_clock_ns();
    layer_clock_sleep_until(t0 + 5000 * kMs);
    EXPECT_EQ(layer_clock_ns(), t0 + 5000 * kMs);

    console::SimulatedClock clock;
    layer_clock_set_speed(1000);
    const uint64_t t1 = layer_clock_ns();
    {
        LayerHostWait host;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(layer_clock_ns(), t1 + 20000 * kMs);
    layer_clock_set_speed(1);
}

// While time flows (a thread waits on the host), a sleeper still wakes at
// exactly its deadline, however late the host wakes it: time is folded
// before the waiter is let go.
TEST(SimulatedClock, WaitersWakeOnTheirDeadlineWhileTimeFlows) {
    console::SimulatedClock clock;
    layer_clock_set_speed(20);
    struct Steps {
        uint64_t start = 0;
        std::vector<uint64_t> woke;
        std::atomic<bool> done{false};
    } st;
    st.start = layer_clock_ns();
    Thread t = threadCreate(
        [](void* p) {
            Steps* s = static_cast<Steps*>(p);
            for (int i = 1; i <= 100; i++) {
                layer_clock_sleep_until(s->start + uint64_t(i) * kMs);
                s->woke.push_back(layer_clock_ns());
            }
            s->done = true;
        },
        &st, 16 * 1024, 0x30, -2, false);
    ASSERT_NE(t, nullptr);
    {
        LayerHostWait host;
        while (!st.done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(threadJoin(t, UINT64_MAX), 0);
    threadFree(t);
    layer_clock_set_speed(1);
    ASSERT_EQ(st.woke.size(), 100u);
    for (size_t i = 0; i < st.woke.size(); i++)
        ASSERT_EQ(st.woke[i], st.start + (i + 1) * kMs) << "wake " << i;
}

// A console thread blocked where the layer cannot see it (a lock held by
// another thread) would hold console time still for good: the watchdog ends
// the process and says what each console thread was doing, telling a thread
// blocked on the host from one that spins.
TEST(SimulatedClockDeathTest, TheWatchdogReportsAStuckConsoleThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::mutex held;
            held.lock();
            static LightEvent never;
            LightEvent_Init(&never, RESET_ONESHOT);
            layer_clock_set_watchdog(1);
            console::SimulatedClock clock;
            threadCreate([](void*) { LightEvent_Wait(&never); }, nullptr, 16 * 1024, 0x30, -2, true);
            threadCreate([](void*) { std::lock_guard<std::mutex> g(held); }, nullptr, 16 * 1024, 0x2F, -2, true);
            threadCreate(
                [](void*) {
                    for (volatile unsigned spin = 0;; spin = spin + 1) {
                    }
                },
                nullptr, 16 * 1024, 0x2E, -2, true);
            layer_clock_sleep_until(layer_clock_ns() + 1000 * kMs);
            exit(0);
        },
        ::testing::ExitedWithCode(70),
        "console time stood still at [0-9.]+ s for [0-9.]+ s of running time(.|\n)*"
        "priority 0x2E.: running outside the console layer, [0-9.]+ s of CPU time(.|\n)*"
        "priority 0x2F.: blocked outside the console layer(.|\n)*"
        "priority 0x30.: waits in LightEvent_Wait, no deadline(.|\n)*"
        "the test: waits in a sleep until");
}

// Time in which the process did not run is no time stood still: stopped for
// longer than the watchdog's limit (as by a shell's job control or a
// debugger) and continued, a run goes on. The stop is made by the process
// itself; a helper process continues it once it has been stopped a while.
TEST(SimulatedClockDeathTest, AStoppedProcessIsNoHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            layer_clock_set_watchdog(1);
            console::SimulatedClock clock;  // this thread runs: time stands still
            const pid_t me = getpid();
            if (fork() == 0) {
                char path[64];
                snprintf(path, sizeof path, "/proc/%d/stat", int(me));
                for (;;) {
                    char stat[512] = {};
                    const int fd = open(path, O_RDONLY);
                    const ssize_t n = fd >= 0 ? read(fd, stat, sizeof stat - 1) : -1;
                    if (fd >= 0) close(fd);
                    const char* end = n > 0 ? strrchr(stat, ')') : nullptr;
                    if (end && end[1] == ' ' && end[2] == 'T') break;
                    usleep(1000);
                }
                usleep(1500000);  // longer than the limit
                kill(me, SIGCONT);
                _exit(0);
            }
            raise(SIGSTOP);
            // The watchdog looks a few times after the stop before the run ends.
            const unsigned ticks = layer_clock_watchdog_ticks();
            while (layer_clock_watchdog_ticks() < ticks + 3) usleep(1000);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
