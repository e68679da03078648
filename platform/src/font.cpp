/*
 * The system font: FreeType on a Latin/Cyrillic face with a CJK fallback,
 * so every language of the translations renders. Faces load on first use,
 * from host paths. Glyph choices and rendered glyphs are cached (bitmaps per
 * size), so a frame full of text costs little more than copying coverage.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include "gpu.h"
#include "layer.h"

namespace {

const char* const kFacePaths[] = {
  "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};
constexpr int kMaxFaces = int(sizeof kFacePaths / sizeof kFacePaths[0]);
constexpr u32 kReplacement = 0xFFFD;
/* Rendered glyphs kept before the cache starts afresh; far more than the
   sizes and scripts of one screen need. */
constexpr size_t kMaxBitmaps = 8192;
/* Code points below this, which most texts are made of, have their glyph
   choice in a table instead of the map: every frame parses its texts anew. */
constexpr u32 kDirect = 0x800;

FT_Library g_library;
FT_Face g_faces[kMaxFaces];
bool g_tried;
bool g_loaded;
FontGlyph g_direct[kDirect];
bool g_direct_known[kDirect];
std::unordered_map<u32, FontGlyph> g_glyphs;
std::unordered_map<u64, FontBitmap> g_bitmaps;

bool load_faces() {
  if (g_tried) return g_loaded;
  g_tried = true;
  LayerHostScope host;
  if (FT_Init_FreeType(&g_library) != 0) {
    std::fprintf(stderr, "font: FreeType could not start\n");
    return false;
  }
  for (int i = 0; i < kMaxFaces; ++i) {
    if (FT_New_Face(g_library, kFacePaths[i], 0, &g_faces[i]) != 0) {
      std::fprintf(stderr, "font: cannot load %s\n", kFacePaths[i]);
      g_faces[i] = nullptr;
    } else {
      g_loaded = true;
    }
  }
  return g_loaded;
}

bool find_glyph(u32 codepoint, FontGlyph* out) {
  for (int i = 0; i < kMaxFaces; ++i) {
    if (!g_faces[i]) continue;
    FT_UInt index = FT_Get_Char_Index(g_faces[i], codepoint);
    if (index == 0) continue;
    FT_Fixed advance = 0;
    FT_Get_Advance(g_faces[i], index, FT_LOAD_NO_SCALE, &advance);
    *out = {i, index, float(advance) / float(g_faces[i]->units_per_EM)};
    return true;
  }
  return false;
}

u64 bitmap_key(int face, unsigned index, long size_x, long size_y) {
  return (u64(face) << 62) | (u64(index & 0x3FFFFF) << 40) | (u64(size_x & 0xFFFFF) << 20) | u64(size_y & 0xFFFFF);
}

}  // namespace

bool font_lookup(u32 codepoint, FontGlyph* out) {
  if (codepoint < kDirect && g_direct_known[codepoint]) {  // known only once the faces loaded
    *out = g_direct[codepoint];
    return true;
  }
  if (!load_faces()) return false;
  auto it = g_glyphs.find(codepoint);
  if (it != g_glyphs.end()) {
    *out = it->second;
    return true;
  }
  FontGlyph glyph;
  if (!find_glyph(codepoint, &glyph) && !find_glyph(kReplacement, &glyph)) {
    // Not even the replacement character: the first face's missing-glyph box.
    int face = g_faces[0] ? 0 : 1;
    glyph = {face, 0, 0.5f};
  }
  if (codepoint < kDirect) {
    g_direct[codepoint] = glyph;
    g_direct_known[codepoint] = true;
  } else {
    g_glyphs.emplace(codepoint, glyph);
  }
  *out = glyph;
  return true;
}

const FontBitmap* font_bitmap(int face, unsigned index, float em_x, float em_y) {
  if (face < 0 || face >= kMaxFaces || !g_faces[face]) return nullptr;
  long size_x = std::lround(em_x * 64.0f), size_y = std::lround(em_y * 64.0f);
  if (size_x <= 0 || size_y <= 0 || size_x > 0xFFFFF || size_y > 0xFFFFF) return nullptr;
  u64 key = bitmap_key(face, index, size_x, size_y);
  auto it = g_bitmaps.find(key);
  if (it != g_bitmaps.end()) return &it->second;

  if (g_bitmaps.size() >= kMaxBitmaps) g_bitmaps.clear();
  FontBitmap& bm = g_bitmaps[key];
  bm = {0, 0, 0, 0, {}};
  FT_Face f = g_faces[face];
  if (FT_Set_Char_Size(f, size_x, size_y, 72, 72) != 0 ||
      FT_Load_Glyph(f, index, FT_LOAD_TARGET_LIGHT | FT_LOAD_NO_BITMAP) != 0 ||
      FT_Render_Glyph(f->glyph, FT_RENDER_MODE_NORMAL) != 0)
    return &bm;  // drawn as nothing, and not tried again
  const FT_Bitmap& src = f->glyph->bitmap;
  if (src.pixel_mode != FT_PIXEL_MODE_GRAY) return &bm;
  bm.left = f->glyph->bitmap_left;
  bm.top = f->glyph->bitmap_top;
  bm.width = int(src.width);
  bm.height = int(src.rows);
  bm.coverage.resize(size_t(bm.width) * bm.height);
  for (int y = 0; y < bm.height; ++y) {
    const unsigned char* row = src.buffer + long(y) * src.pitch;
    std::copy(row, row + bm.width, bm.coverage.begin() + long(y) * bm.width);
  }
  return &bm;
}
