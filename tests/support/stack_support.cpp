/*
 * Asks the pthread library for the calling thread's real stack bounds; low stays null when either
 * query fails.
 */
#include "stack_support.hpp"

#include <pthread.h>

namespace stack_support {

Stack Current() {
    Stack s;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return s;
    void* low = nullptr;
    if (pthread_attr_getstack(&attr, &low, &s.size) == 0) s.low = static_cast<char*>(low);
    pthread_attr_destroy(&attr);
    return s;
}

}  // namespace stack_support
