/*
 * The software rasteriser behind the GPU: fills, solid and shaded
 * rectangles, sprite images and glyph runs, alpha-blended over 32-bit
 * 0xAABBGGRR framebuffers and clipped at the edges.
 *
 * A pixel is covered when its centre lies inside the shape, so a rectangle
 * at whole-pixel coordinates covers exactly its w×h pixels.
 */
#include <algorithm>
#include <cmath>

#include "gpu.h"

namespace {

/* Two 8-bit lanes (0x00XX00YY) of dst·(255 - a) plus a precomputed
   src·a + rounding, divided by 255 to the nearest value. */
inline u32 mix_lanes(u32 dst, u32 ia, u32 src_term) {
  u32 t = dst * ia + src_term;
  return ((t + ((t >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

/* The colour src (its own alpha ignored) over dst with coverage a. The
   framebuffer's alpha accumulates like any channel of an opaque source. */
inline u32 blend(u32 dst, u32 src, u32 a) {
  if (a >= 255) return src | 0xFF000000u;
  if (a == 0) return dst;
  u32 ia = 255 - a;
  return mix_lanes(dst & 0x00FF00FFu, ia, (src & 0x00FF00FFu) * a + 0x00800080u) |
         (mix_lanes((dst >> 8) & 0x00FF00FFu, ia, (((src >> 8) & 0xFFu) | 0x00FF0000u) * a + 0x00800080u) << 8);
}

/* One colour with coverage a over a run of pixels: blend() with the source
   terms taken out of the loop. */
void blend_run(u32* d, int n, u32 src, u32 a) {
  if (a == 0) return;
  if (a >= 255) {
    std::fill(d, d + n, src | 0xFF000000u);
    return;
  }
  u32 ia = 255 - a;
  u32 rb = (src & 0x00FF00FFu) * a + 0x00800080u;
  u32 ag = (((src >> 8) & 0xFFu) | 0x00FF0000u) * a + 0x00800080u;
  for (int i = 0; i < n; ++i)
    d[i] = mix_lanes(d[i] & 0x00FF00FFu, ia, rb) | (mix_lanes((d[i] >> 8) & 0x00FF00FFu, ia, ag) << 8);
}

/* The first pixel whose centre lies at or after v, clamped to [0, limit]. */
int edge(float v, int limit) {
  float e = std::ceil(v - 0.5f);
  if (!(e > 0.0f)) return 0;  // also NaN
  if (e > float(limit)) return limit;
  return int(e);
}

struct Span {
  int x0, x1, y0, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Span clip(float x, float y, float w, float h, int width, int height) {
  return {edge(x, width), edge(x + w, width), edge(y, height), edge(y + h, height)};
}

u32 mix_channel(u32 c0, u32 c1, float t, int shift) {
  float a = float((c0 >> shift) & 0xFF), b = float((c1 >> shift) & 0xFF);
  return u32(std::lround(a + (b - a) * t)) << shift;
}

u32 mix(u32 c0, u32 c1, float t) {
  return mix_channel(c0, c1, t, 0) | mix_channel(c0, c1, t, 8) | mix_channel(c0, c1, t, 16) |
         mix_channel(c0, c1, t, 24);
}

void draw_rect(u32* fb, int width, int height, const GpuPrim& p) {
  Span s = clip(p.x, p.y, p.w, p.h, width, height);
  if (s.empty()) return;
  const u32* c = p.colors;
  if (c[0] == c[1] && c[0] == c[2] && c[0] == c[3]) {
    for (int y = s.y0; y < s.y1; ++y) blend_run(fb + size_t(y) * width + s.x0, s.x1 - s.x0, c[0], c[0] >> 24);
    return;
  }
  // Corner colours shade the rectangle bilinearly.
  for (int y = s.y0; y < s.y1; ++y) {
    u32* row = fb + size_t(y) * width;
    float v = (float(y) + 0.5f - p.y) / p.h;
    u32 left = mix(c[0], c[2], v), right = mix(c[1], c[3], v);
    for (int x = s.x0; x < s.x1; ++x) {
      u32 color = mix(left, right, (float(x) + 0.5f - p.x) / p.w);
      row[x] = blend(row[x], color, color >> 24);
    }
  }
}

void draw_image(u32* fb, int width, int height, const GpuPrim& p) {
  if (!p.tex || !p.tex->pixels || p.src_w <= 0 || p.src_h <= 0) return;
  Span s = clip(p.x, p.y, p.w, p.h, width, height);
  if (s.empty()) return;
  // Nearest texel under each pixel centre.
  auto texel = [](float pos, float origin, float scale, int size) {
    int i = int(std::floor((pos + 0.5f - origin) / scale));
    return i < 0 ? 0 : (i >= size ? size - 1 : i);
  };
  std::vector<int> cols(size_t(s.x1 - s.x0));
  for (int x = s.x0; x < s.x1; ++x) cols[size_t(x - s.x0)] = p.src_x + texel(float(x), p.x, p.scale_x, p.src_w);
  for (int y = s.y0; y < s.y1; ++y) {
    const u32* src = p.tex->pixels + size_t(p.src_y + texel(float(y), p.y, p.scale_y, p.src_h)) * p.tex->width;
    u32* row = fb + size_t(y) * width;
    for (int x = s.x0; x < s.x1; ++x) {
      u32 texel_color = src[cols[size_t(x - s.x0)]];
      row[x] = blend(row[x], texel_color, texel_color >> 24);
    }
  }
}

void draw_text(u32* fb, int width, int height, const GpuPrim& p) {
  u32 color = p.colors[0];
  u32 alpha = color >> 24;
  if (alpha == 0) return;
  for (const GpuGlyph& g : p.glyphs) {
    const FontBitmap* bm = font_bitmap(g.face, g.index, p.em_x, p.em_y);
    if (!bm || bm->width == 0) continue;
    int gx = g.pen_x + bm->left;
    int gy = g.baseline_y - bm->top;
    int x0 = gx < 0 ? 0 : gx, x1 = gx + bm->width > width ? width : gx + bm->width;
    int y0 = gy < 0 ? 0 : gy, y1 = gy + bm->height > height ? height : gy + bm->height;
    for (int y = y0; y < y1; ++y) {
      const u8* cov = bm->coverage.data() + size_t(y - gy) * bm->width;
      u32* row = fb + size_t(y) * width;
      for (int x = x0; x < x1; ++x) {
        u32 a = (u32(cov[x - gx]) * alpha + 127) / 255;
        row[x] = blend(row[x], color, a);
      }
    }
  }
}

}  // namespace

void raster_fill(u32* fb, int width, int height, u32 color) {
  std::fill(fb, fb + size_t(width) * height, color);
}

void raster_draw(u32* fb, int width, int height, const GpuPrim& prim) {
  switch (prim.kind) {
    case GPU_PRIM_RECT: draw_rect(fb, width, height, prim); break;
    case GPU_PRIM_IMAGE: draw_image(fb, width, height, prim); break;
    case GPU_PRIM_TEXT: draw_text(fb, width, height, prim); break;
  }
}
