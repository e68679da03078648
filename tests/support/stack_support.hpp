// The calling thread's stack as the host gave it, for tests and benchmarks
// that measure how much of it a thread uses or has left.
#pragma once

#include <cstddef>

namespace stack_support {

struct Stack {
    char* low = nullptr;  // the lowest usable byte; the stack grows down to it
    size_t size = 0;      // from low to the top, the host's own thread data included
};

// Empty when the host cannot tell.
Stack Current();

}  // namespace stack_support
