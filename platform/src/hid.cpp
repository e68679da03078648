// Input service: one input frame per hidScanInput, taken from the shell.
#include "3ds.h"
#include "layer.h"

#include <mutex>

namespace {
// Each scan turns the shell's frame into held, pressed and released keys under one lock; key and
// touch reads repeat that snapshot until the next scan or reset.
std::mutex lock;
u32 held = 0, down = 0, up = 0;
touchPosition touch = {0, 0};
int volume = -1;  // -1: no frame scanned yet, ask the shell
}  // namespace

extern "C" void hidScanInput(void) {
  LayerInputFrame f = shell_next_input();
  // The touch bit is rebuilt from f.touching alone, so KEY_TOUCH and the stored position agree.
  u32 now = f.held & ~u32(KEY_TOUCH);
  if (f.touching) now |= KEY_TOUCH;
  std::lock_guard<std::mutex> g(lock);
  // Both edges need the previous held, so it is replaced last: held 0b011, now 0b110 gives down
  // 0b100, up 0b001.
  down = now & ~held;
  up = held & ~now;
  held = now;
  if (f.touching) touch = {f.touch_x, f.touch_y};
  volume = f.volume;
}

extern "C" u32 hidKeysDown(void) {
  std::lock_guard<std::mutex> g(lock);
  return down;
}

extern "C" u32 hidKeysHeld(void) {
  std::lock_guard<std::mutex> g(lock);
  return held;
}

extern "C" u32 hidKeysUp(void) {
  std::lock_guard<std::mutex> g(lock);
  return up;
}

extern "C" void hidTouchRead(touchPosition* pos) {
  if (!pos) return;
  std::lock_guard<std::mutex> g(lock);
  *pos = (held & KEY_TOUCH) ? touch : touchPosition{0, 0};
}

extern "C" Result HIDUSER_GetSoundVolume(u8* out) {
  if (!out) return ORV_RES_INVALID_ARG;
  int v;
  {
    // Copied out so that the lock is released before shell_volume() is called.
    std::lock_guard<std::mutex> g(lock);
    v = volume;
  }
  *out = u8(v >= 0 ? v : shell_volume());
  return 0;
}

extern "C" void layer_hid_reset(void) {
  std::lock_guard<std::mutex> g(lock);
  held = down = up = 0;
  touch = {0, 0};
  volume = -1;
}
