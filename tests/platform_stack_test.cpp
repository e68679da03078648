// A console thread's stack: the room below its entry is at least what it
// asked for, whatever the host keeps at the stack's top for itself.
#include <3ds.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "stack_support.hpp"

namespace {

struct Room {
    size_t room = 0;  // bytes from the entry's frame down to the stack's end
};

void MeasureRoom(void* arg) {
    static_cast<Room*>(arg)->room =
        static_cast<const char*>(__builtin_frame_address(0)) - stack_support::Current().low;
}

}  // namespace

TEST(PlatformThreadStack, RoomBelowTheEntryIsAtLeastTheRequest) {
    for (size_t asked : {size_t(32 * 1024), size_t(64 * 1024), size_t(100 * 1024 + 123)}) {
        SCOPED_TRACE(asked);
        Room r;
        Thread t = threadCreate(MeasureRoom, &r, asked, 0x2F, -2, false);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(threadJoin(t, UINT64_MAX), 0);
        threadFree(t);
        EXPECT_GE(r.room, asked);
    }
}
