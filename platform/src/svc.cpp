// Kernel calls the program makes: thread priority, sleeping, breaking.
#include "3ds.h"
#include "layer.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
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
  // Mostly a program gives up when its own data is missing: a --romfs
  // folder that is empty or the wrong one. Say which file that was.
  char missed[PATH_MAX];
  int err = 0;
  if (layer_fs_romfs_miss(missed, sizeof missed, &err))
    fprintf(stderr, "orvanta: the program could not open %s (%s) in the read-only image, the folder %s\n", missed,
            strerror(err), layer_fs_romfs_dir());
  fflush(stderr);
  _exit(1);
}
