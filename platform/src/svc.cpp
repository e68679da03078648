// Kernel calls the program makes: thread priority, sleeping, breaking.
#include "3ds.h"
#include "layer.h"

#include <stdio.h>
#include <unistd.h>

extern "C" Result svcGetThreadPriority(s32* out, Handle handle) {
  if (!out || handle != CUR_THREAD_HANDLE) return ORV_RES_INVALID_ARG;
  *out = layer_thread_priority();
  return 0;
}

// The console stops the application on the spot: no destructors, no
// buffered output, no exit handlers.
extern "C" void svcBreak(u32 breakReason) {
  static const char* const kinds[] = {"panic", "assertion", "user"};
  const char* kind = breakReason < 3 ? kinds[breakReason] : "unknown";
  fprintf(stderr, "svcBreak: the program stopped itself (%s, reason %u)\n", kind, breakReason);
  fflush(stderr);
  _exit(1);
}
