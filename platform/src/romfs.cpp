// The read-only image: the build's romfs directory, reachable as "<name>:/"
// only between mounting and unmounting.
#include "3ds.h"
#include "layer.h"

#include <mutex>
#include <string.h>
#include <sys/stat.h>

namespace {
std::mutex lock;
// Guarded by lock; an empty first byte means nothing is mounted, so one mount exists at a time.
char mounted[32];
}  // namespace

extern "C" Result romfsMountSelf(const char* name) {
  // The terminator needs a byte too: 31 characters fit, 32 are refused, keeping the strcpy below
  // in bounds.
  if (!name || !*name || strlen(name) >= sizeof mounted) return ORV_RES_INVALID_ARG;
  std::lock_guard<std::mutex> g(lock);
  if (mounted[0]) return ORV_RES_BUSY;
  struct stat st;
  {
    LayerHostScope host;
    if (stat(layer_fs_romfs_dir(), &st) != 0 || !S_ISDIR(st.st_mode)) return ORV_RES_NOT_FOUND;
  }
  // Set only after the directory check, so a failed mount can be retried.
  strcpy(mounted, name);
  layer_fs_set_romfs_mount(mounted);
  return 0;
}

extern "C" Result romfsUnmount(const char* name) {
  std::lock_guard<std::mutex> g(lock);
  if (!name || strcmp(name, mounted) != 0) return ORV_RES_NOT_FOUND;
  mounted[0] = '\0';
  layer_fs_set_romfs_mount(nullptr);
  return 0;
}

// Drops the current mount without needing its name.
extern "C" void layer_romfs_reset(void) {
  std::lock_guard<std::mutex> g(lock);
  mounted[0] = '\0';
  layer_fs_set_romfs_mount(nullptr);
}
