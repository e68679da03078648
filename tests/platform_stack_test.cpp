// A console thread's stack: the room below its entry is what it asked for,
// and outside the sanitizer builds hardly more, so a thread that outgrows
// its request fails on the desktop as it would on the console.
#include <3ds.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "stack_support.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Room {
    size_t room = 0;  // bytes from the entry's frame down to the stack's end
};

void MeasureRoom(void* arg) {
    static_cast<Room*>(arg)->room =
        static_cast<const char*>(__builtin_frame_address(0)) - stack_support::Current().low;
}

// Uses `bytes` of stack, a kilobyte per call.
__attribute__((noinline)) size_t Dig(size_t bytes) {
    volatile char frame[1024];
    memset(const_cast<char*>(frame), 1, sizeof frame);
    return bytes <= sizeof frame ? frame[0] : frame[1] + Dig(bytes - sizeof frame);
}

void DigTwoPagesPastTheRequest(void* asked) {
    Dig(*static_cast<size_t*>(asked) + 2 * size_t(sysconf(_SC_PAGESIZE)));
}

}  // namespace

TEST(PlatformThreadStack, RoomBelowTheEntryIsTheRequest) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (size_t asked : {size_t(32 * 1024), size_t(64 * 1024), size_t(100 * 1024 + 123)}) {
        SCOPED_TRACE(asked);
        Room r;
        Thread t = threadCreate(MeasureRoom, &r, asked, 0x2F, -2, false);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(threadJoin(t, UINT64_MAX), 0);
        threadFree(t);
        EXPECT_GE(r.room, asked);
        if (!kSanitized) {
            EXPECT_LT(r.room, asked + page);
        }
    }
}

TEST(PlatformThreadStackDeathTest, OutgrowingTheRequestEndsTheProgram) {
    if (kSanitized) GTEST_SKIP() << "sanitizer builds give threads more stack than asked";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static size_t asked = 16 * 1024;
            Thread t = threadCreate(DigTwoPagesPastTheRequest, &asked, asked, 0x2F, -2, false);
            threadJoin(t, UINT64_MAX);
            fprintf(stderr, "the thread came back\n");
            _exit(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}
