/*
 * GPU frames: the two screen targets with their framebuffers, the display
 * refresh that paces frames, and the frame end that rasterises what 2D
 * drawing recorded and hands the result to the shell.
 *
 * Drawing is recorded per target in call order with its depth. At the frame
 * end each target's primitives are sorted stably by depth and painted from
 * the smallest depth up, so a larger depth covers a smaller one and, at equal
 * depth, later drawing covers earlier. Only the console's UI thread draws.
 *
 * Most frames repeat the one before. A screen whose frame clears it to the
 * same colour and records the same primitives over the same sprite sheets
 * would come out exactly as its framebuffer already is, so it is not
 * rasterised again; when neither screen changed and the shell still holds
 * our last frame, it is not handed over again either.
 */
#include <algorithm>
#include <cstring>

#include "gpu.h"
#include "layer.h"

struct C3D_RenderTarget_tag {
  gfxScreen_t screen;
  int width;
  int height;
  std::vector<u32> fb;
  std::vector<GpuPrim> prims; /* recorded in this frame */
  bool clear_pending;
  u32 clear_color;
  std::vector<GpuPrim> last; /* what the last finished frame recorded */
  /* fb is exactly a clear in shown_color with `last` drawn over it, with the
     sprite sheets as they were at shown_sheets. False while it may hold
     more: nothing drawn yet, or a frame drawn over the one before. */
  bool shown_known;
  u32 shown_color;
  u64 shown_sheets;
};

namespace {

C3D_RenderTarget g_targets[2] = {
  {GFX_TOP, 400, 240, {}, {}, false, 0, {}, false, 0, 0},
  {GFX_BOTTOM, 320, 240, {}, {}, false, 0, {}, false, 0, 0},
};
bool g_ready;
bool g_in_frame;
size_t g_budget = C2D_DEFAULT_MAX_OBJECTS;
size_t g_used;
size_t g_dropped;
size_t g_seq;
u64 g_frames;
u64 g_rasterised[2];
/* The shell's frame serial right after our last present. */
u64 g_presented_serial;
bool g_presented;

/* What the last finished frame drew on both screens, in call order, for the
   test hooks; the primitives themselves are the targets' `last`. */
std::vector<const GpuPrim*> g_last;
size_t g_last_dropped;

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_glyph(const GpuGlyph& a, const GpuGlyph& b) {
  return a.face == b.face && a.index == b.index && a.pen_x == b.pen_x && a.baseline_y == b.baseline_y;
}

/* Whether two primitives paint the same pixels over the same picture: every
   value the rasteriser reads, floats bit for bit. */
bool draws_same(const GpuPrim& a, const GpuPrim& b) {
  return a.kind == b.kind && same_bits(a.x, b.x) && same_bits(a.y, b.y) && same_bits(a.w, b.w) &&
         same_bits(a.h, b.h) && same_bits(a.depth, b.depth) && std::equal(a.colors, a.colors + 4, b.colors) &&
         a.tex == b.tex && a.src_x == b.src_x && a.src_y == b.src_y && a.src_w == b.src_w && a.src_h == b.src_h &&
         same_bits(a.scale_x, b.scale_x) && same_bits(a.scale_y, b.scale_y) && same_bits(a.em_x, b.em_x) &&
         same_bits(a.em_y, b.em_y) &&
         std::equal(a.glyphs.begin(), a.glyphs.end(), b.glyphs.begin(), b.glyphs.end(), same_glyph);
}

void render(C3D_RenderTarget& t, bool cleared) {
  if (cleared) raster_fill(t.fb.data(), t.width, t.height, t.clear_color);
  std::vector<const GpuPrim*> order;
  order.reserve(t.prims.size());
  for (const GpuPrim& p : t.prims) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](const GpuPrim* a, const GpuPrim* b) { return a->depth < b->depth; });
  for (const GpuPrim* p : order) raster_draw(t.fb.data(), t.width, t.height, *p);
}

/* Brings the target's framebuffer up to this frame, rasterising only when
   the result would differ from what it holds; true when it changed. */
bool finish(C3D_RenderTarget& t) {
  const bool cleared = t.clear_pending;
  const u64 sheets = spritesheet_generation();
  t.clear_pending = false;
  bool unchanged = cleared ? t.shown_known && t.shown_color == t.clear_color && t.shown_sheets == sheets &&
                                 std::equal(t.prims.begin(), t.prims.end(), t.last.begin(), t.last.end(), draws_same)
                           : t.prims.empty();
  if (!unchanged) {
    render(t, cleared);
    ++g_rasterised[t.screen];
  }
  t.shown_known = cleared;
  t.shown_color = t.clear_color;
  t.shown_sheets = sheets;
  t.last.swap(t.prims);
  t.prims.clear();
  return !unchanged;
}

}  // namespace

bool C3D_Init(size_t cmdBufSize) {
  (void)cmdBufSize;  // primitives are kept in growing lists, not a fixed buffer
  g_last.clear();
  for (C3D_RenderTarget& t : g_targets) {
    t.fb.assign(size_t(t.width) * t.height, 0xFF000000u);
    t.prims.clear();
    t.last.clear();
    t.clear_pending = false;
    t.shown_known = false;
  }
  g_presented = false;
  g_ready = true;
  g_in_frame = false;
  return true;
}

void C3D_Fini(void) {
  for (C3D_RenderTarget& t : g_targets) {
    std::vector<u32>().swap(t.fb);
    std::vector<GpuPrim>().swap(t.prims);
    std::vector<GpuPrim>().swap(t.last);
  }
  std::vector<const GpuPrim*>().swap(g_last);
  g_ready = false;
  g_in_frame = false;
}

bool C3D_FrameBegin(u8 flags) {
  if (!g_ready) return false;
  if (flags & C3D_FRAME_SYNCDRAW) layer_clock_sleep_until(layer_clock_next_refresh(layer_clock_ns()));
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
  bool changed = false;
  for (C3D_RenderTarget& t : g_targets) changed |= finish(t);
  // The shell keeps the last frame (a window draws it again when asked), so
  // it needs only the frames that differ from it.
  if (changed || !g_presented || shell_frame_serial() != g_presented_serial) {
    shell_present(g_targets[GFX_TOP].fb.data(), g_targets[GFX_BOTTOM].fb.data());
    g_presented_serial = shell_frame_serial();
    g_presented = true;
  }

  g_last.clear();
  for (const C3D_RenderTarget& t : g_targets)
    for (const GpuPrim& p : t.last) g_last.push_back(&p);
  std::sort(g_last.begin(), g_last.end(), [](const GpuPrim* a, const GpuPrim* b) { return a->seq < b->seq; });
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
  const GpuPrim& p = *g_last[index];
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

u64 gpu_hook_rasterised(gfxScreen_t screen) {
  return screen == GFX_TOP || screen == GFX_BOTTOM ? g_rasterised[screen] : 0;
}
