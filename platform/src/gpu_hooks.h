/*
 * What tests can see of the GPU services: the pixels and the recorded
 * primitives of the last finished frame, the glyphs held by a text buffer
 * and the objects dropped beyond the per-frame budget.
 */
#ifndef ORVANTA_PLATFORM_GPU_HOOKS_H
#define ORVANTA_PLATFORM_GPU_HOOKS_H

#include "citro2d.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { GPU_PRIM_RECT = 0, GPU_PRIM_IMAGE = 1, GPU_PRIM_TEXT = 2 } GpuPrimKind;

/* One primitive as it was drawn. For text, (w, h) is the laid-out size at
   the drawn scale and text holds the glyphs drawn, as UTF-8 with "\n"
   between lines; image is the sprite-sheet index (-1 when not an image). */
typedef struct {
  GpuPrimKind kind;
  gfxScreen_t screen;
  float x, y, w, h, depth;
  u32 color;
  const char* text;
  int image;
  float scale_x, scale_y;
} GpuPrimInfo;

/* Primitives of the last finished frame, both screens, in call order.
   Primitives wiped by a later C2D_TargetClear of their screen are gone. */
size_t gpu_hook_prim_count(void);
/* False past the end. The text pointer stays valid until the next frame end. */
bool gpu_hook_prim(size_t index, GpuPrimInfo* out);
/* The framebuffer of a screen as the last frame left it, 0xAABBGGRR,
   row-major: 400x240 for GFX_TOP, 320x240 for GFX_BOTTOM. */
const u32* gpu_hook_pixels(gfxScreen_t screen);
/* Objects (rectangles, images, glyphs) dropped in the last finished frame
   because the budget of C2D_Init was spent. */
size_t gpu_hook_dropped(void);
/* Frames finished since start. */
u64 gpu_hook_frames(void);
/* Frame ends since start that rasterised the screen. A frame that leaves a
   screen as it was (the same clear and primitives over the same sprite
   sheets, or nothing drawn at all) does not. */
u64 gpu_hook_rasterised(gfxScreen_t screen);
/* The code point of glyph i of a text (0 past its end or for a stale text). */
u32 gpu_hook_text_codepoint(const C2D_Text* text, size_t i);

#ifdef __cplusplus
}
#endif

#endif
