/*
 * GPU frames: the two screen targets with their framebuffers, the display
 * refresh that paces frames, and the frame end that rasterises what 2D
 * drawing recorded and hands the result to the shell.
 *
 * Drawing is recorded per target in call order with its depth. At the frame
 * end each target's primitives are sorted stably by depth and painted from
 * the smallest depth up, so a larger depth covers a smaller one and, at equal
 * depth, later drawing covers earlier. Only the console's UI thread draws.
 */
#include <algorithm>

#include "gpu.h"
#include "layer.h"

struct C3D_RenderTarget_tag {
  gfxScreen_t screen;
  int width;
  int height;
  std::vector<u32> fb;
  std::vector<GpuPrim> prims;
  bool clear_pending;
  u32 clear_color;
};

namespace {

constexpr u64 kRefreshHz = 60;
constexpr u64 kNsPerSecond = 1000000000ULL;

C3D_RenderTarget g_targets[2] = {
  {GFX_TOP, 400, 240, {}, {}, false, 0},
  {GFX_BOTTOM, 320, 240, {}, {}, false, 0},
};
bool g_ready;
bool g_in_frame;
size_t g_budget = C2D_DEFAULT_MAX_OBJECTS;
size_t g_used;
size_t g_dropped;
size_t g_seq;
u64 g_frames;

/* What the last finished frame drew, for the test hooks. */
std::vector<GpuPrim> g_last;
size_t g_last_dropped;

/* The first display refresh strictly after `now`. */
u64 next_refresh(u64 now) {
  u64 k = now * kRefreshHz / kNsPerSecond + 1;
  return (k * kNsPerSecond + kRefreshHz - 1) / kRefreshHz;
}

void render(C3D_RenderTarget& t) {
  if (t.clear_pending) raster_fill(t.fb.data(), t.width, t.height, t.clear_color);
  t.clear_pending = false;
  std::vector<const GpuPrim*> order;
  order.reserve(t.prims.size());
  for (const GpuPrim& p : t.prims) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const GpuPrim* a, const GpuPrim* b) { return a->depth < b->depth; });
  for (const GpuPrim* p : order) raster_draw(t.fb.data(), t.width, t.height, *p);
}

}  // namespace

bool C3D_Init(size_t cmdBufSize) {
  (void)cmdBufSize;  // primitives are kept in growing lists, not a fixed buffer
  for (C3D_RenderTarget& t : g_targets) {
    t.fb.assign(size_t(t.width) * t.height, 0xFF000000u);
    t.prims.clear();
    t.clear_pending = false;
  }
  g_ready = true;
  g_in_frame = false;
  return true;
}

void C3D_Fini(void) {
  for (C3D_RenderTarget& t : g_targets) {
    std::vector<u32>().swap(t.fb);
    std::vector<GpuPrim>().swap(t.prims);
  }
  std::vector<GpuPrim>().swap(g_last);
  g_ready = false;
  g_in_frame = false;
}

bool C3D_FrameBegin(u8 flags) {
  if (!g_ready) return false;
  if (flags & C3D_FRAME_SYNCDRAW) layer_clock_sleep_until(next_refresh(layer_clock_ns()));
  for (C3D_RenderTarget& t : g_targets) t.prims.clear();
  g_used = 0;
  g_dropped = 0;
  g_seq = 0;
  g_in_frame = true;
  return true;
}

void C3D_FrameEnd(u8 flags) {
  (void)flags;
  if (!g_in_frame) return;
  g_in_frame = false;
  for (C3D_RenderTarget& t : g_targets) render(t);
  shell_present(g_targets[GFX_TOP].fb.data(), g_targets[GFX_BOTTOM].fb.data());

  g_last.clear();
  for (C3D_RenderTarget& t : g_targets) {
    for (GpuPrim& p : t.prims) g_last.push_back(std::move(p));
    t.prims.clear();
  }
  std::sort(g_last.begin(), g_last.end(), [](const GpuPrim& a, const GpuPrim& b) { return a.seq < b.seq; });
  g_last_dropped = g_dropped;
  ++g_frames;
}

C3D_RenderTarget* gpu_screen_target(gfxScreen_t screen) {
  if (screen != GFX_TOP && screen != GFX_BOTTOM) return nullptr;
  return &g_targets[screen];
}

void gpu_target_clear(C3D_RenderTarget* target, u32 color) {
  if (!target || !g_in_frame) return;
  // Whatever this frame drew on the target so far is painted over.
  target->prims.clear();
  target->clear_pending = true;
  target->clear_color = color;
}

void gpu_set_object_budget(size_t objects) { g_budget = objects; }

size_t gpu_reserve(size_t objects) {
  if (!g_in_frame) return 0;
  size_t granted = std::min(objects, g_budget - g_used);
  g_used += granted;
  g_dropped += objects - granted;
  return granted;
}

void gpu_record(C3D_RenderTarget* target, GpuPrim&& prim) {
  prim.screen = target->screen;
  prim.seq = g_seq++;
  target->prims.push_back(std::move(prim));
}

/* ---- Test hooks ---------------------------------------------------------- */

size_t gpu_hook_prim_count(void) { return g_last.size(); }

bool gpu_hook_prim(size_t index, GpuPrimInfo* out) {
  if (index >= g_last.size() || !out) return false;
  const GpuPrim& p = g_last[index];
  out->kind = p.kind;
  out->screen = p.screen;
  out->x = p.x;
  out->y = p.y;
  out->w = p.w;
  out->h = p.h;
  out->depth = p.depth;
  out->color = p.colors[0];
  out->text = p.text.c_str();
  out->image = p.image;
  out->scale_x = p.scale_x;
  out->scale_y = p.scale_y;
  return true;
}

const u32* gpu_hook_pixels(gfxScreen_t screen) {
  C3D_RenderTarget* t = gpu_screen_target(screen);
  return t && !t->fb.empty() ? t->fb.data() : nullptr;
}

size_t gpu_hook_dropped(void) { return g_last_dropped; }

u64 gpu_hook_frames(void) { return g_frames; }
