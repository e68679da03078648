/*
 * What the GPU services (c3d, c2d, font, sprite sheet, rasteriser) share.
 * Not seen by the program; tests see the GPU through gpu_hooks.h.
 */
#ifndef ORVANTA_PLATFORM_GPU_H
#define ORVANTA_PLATFORM_GPU_H

#include <string>
#include <vector>

#include "citro2d.h"
#include "gpu_hooks.h"

/* ---- Text metrics (at scale 1) ------------------------------------------
   As on the console, a line at scale 0.5 is 15 pixels high, so list rows of
   15 pixels hold text at 0.4 with room to spare. */
constexpr float kFontLineHeight = 30.0f; /* line feed */
constexpr float kFontEmSize = 25.0f;     /* font size in pixels */
constexpr float kFontBaseline = 24.0f;   /* from the top of a line */

/* One glyph of a text, positioned for the rasteriser: the pen position on
   the baseline, in whole screen pixels. */
struct GpuGlyph {
  int face;
  unsigned index;
  int pen_x;
  int baseline_y;
};

struct GpuPrim {
  GpuPrimKind kind;
  gfxScreen_t screen; /* set when recorded */
  size_t seq;         /* call order within the frame, set when recorded */
  float x, y, w, h, depth;
  u32 colors[4]; /* rectangle corners (TL, TR, BL, BR); colors[0] for text */
  /* images */
  const C3D_Tex* tex;
  int src_x, src_y, src_w, src_h;
  int image;
  float scale_x, scale_y;
  /* text */
  float em_x, em_y; /* glyph size in pixels */
  std::vector<GpuGlyph> glyphs;
  std::string text;
};

/* ---- The GPU (c3d.cpp) ------------------------------------------------- */
C3D_RenderTarget* gpu_screen_target(gfxScreen_t screen);
void gpu_target_clear(C3D_RenderTarget* target, u32 color);
void gpu_set_object_budget(size_t objects);
/* Takes up to `objects` objects from the frame's budget and returns how many
   it granted (0 outside a frame); the rest count as dropped. */
size_t gpu_reserve(size_t objects);
void gpu_record(C3D_RenderTarget* target, GpuPrim&& prim);

/* ---- The rasteriser (raster.cpp) --------------------------------------- */
void raster_fill(u32* fb, int width, int height, u32 color);
/* Draws prim over fb with alpha blending, clipped at the edges. */
void raster_draw(u32* fb, int width, int height, const GpuPrim& prim);

/* ---- Fonts (font.cpp) ---------------------------------------------------
   A Latin/Cyrillic face with a CJK fallback. Faces load on first use. */
struct FontGlyph {
  int face;
  unsigned index;
  float advance; /* in ems */
};
/* The glyph for a code point, from the first face that has it, else the
   replacement glyph U+FFFD. False when no font could be loaded. */
bool font_lookup(u32 codepoint, FontGlyph* out);

struct FontBitmap {
  int left, top; /* from the pen position; top is upwards */
  int width, height;
  std::vector<u8> coverage; /* width*height, 0..255 */
};
/* The rendered glyph at a size in pixels, cached. NULL when none. */
const FontBitmap* font_bitmap(int face, unsigned index, float em_x, float em_y);

/* ---- Sprite sheets (spritesheet.cpp) ----------------------------------- */
/* The index of an image in the sheet that holds it; -1 for none. */
int spritesheet_image_index(const C2D_Image& image);
/* Counts every load and free of a sheet, so that a frame drawn from a sheet
   that has since been replaced (perhaps at the same address) is drawn anew. */
u64 spritesheet_generation(void);

#endif
