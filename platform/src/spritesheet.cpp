/*
 * Sprite sheets: one RGBA atlas with a table of image rectangles, read
 * through the standard file functions so that "romfs:/" paths work.
 *
 * File format (all integers little-endian), written by tools/mksprites:
 *
 *   offset  size  field
 *   0       4     magic "OVSP"
 *   4       2     version, 1
 *   6       2     image count N, 1..4096
 *   8       2     atlas width W, 1..4096
 *   10      2     atlas height H, 1..4096
 *   12      4     FNV-1a (32-bit) of every byte from offset 16 to the end
 *   16      8·N   per image: x, y, width, height (u16 each), a rectangle of
 *                 at least 1×1 that lies inside the atlas
 *   16+8·N  4·W·H atlas pixels, row-major, each R, G, B, A (straight alpha)
 *
 * The file ends right after the pixels. A file that is shorter or longer,
 * fails its checksum or breaks any rule above is damaged and loads as none.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gpu.h"

struct C2D_SpriteSheet_s {
  C3D_Tex tex;
  std::vector<u32> pixels;
  std::vector<Tex3DS_SubTexture> images;
};

namespace {

constexpr size_t kHeaderSize = 16;
constexpr u32 kMaxImages = 4096;
constexpr u32 kMaxSide = 4096;
/* The largest file the limits above allow. */
constexpr long kMaxFileSize = long(kHeaderSize + 8 * kMaxImages + 4ULL * kMaxSide * kMaxSide);

/* Sheets alive, so that a drawn image can be named by its index. */
std::vector<C2D_SpriteSheet_s*> g_sheets;
u64 g_generation;

u32 u16_at(const std::vector<u8>& d, size_t at) { return u32(d[at]) | (u32(d[at + 1]) << 8); }
u32 u32_at(const std::vector<u8>& d, size_t at) { return u16_at(d, at) | (u16_at(d, at + 2) << 16); }

u32 fnv1a(const u8* p, size_t n) {
  u32 h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

bool read_file(const char* path, std::vector<u8>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && size <= kMaxFileSize && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(size_t(size));
    ok = std::fread(out->data(), 1, out->size(), f) == out->size();
  }
  std::fclose(f);
  return ok;
}

C2D_SpriteSheet parse(const std::vector<u8>& d) {
  if (d.size() < kHeaderSize || std::memcmp(d.data(), "OVSP", 4) != 0 || u16_at(d, 4) != 1) return nullptr;
  u32 count = u16_at(d, 6), w = u16_at(d, 8), h = u16_at(d, 10);
  if (count == 0 || count > kMaxImages || w == 0 || w > kMaxSide || h == 0 || h > kMaxSide) return nullptr;
  size_t pixels_at = kHeaderSize + 8 * size_t(count);
  if (d.size() != pixels_at + 4 * size_t(w) * h) return nullptr;
  if (fnv1a(d.data() + kHeaderSize, d.size() - kHeaderSize) != u32_at(d, 12)) return nullptr;

  C2D_SpriteSheet sheet = new C2D_SpriteSheet_s;
  sheet->images.resize(count);
  for (u32 i = 0; i < count; ++i) {
    size_t at = kHeaderSize + 8 * size_t(i);
    u32 x = u16_at(d, at), y = u16_at(d, at + 2), iw = u16_at(d, at + 4), ih = u16_at(d, at + 6);
    if (iw == 0 || ih == 0 || x + iw > w || y + ih > h) {
      delete sheet;
      return nullptr;
    }
    sheet->images[i] = {u16(iw), u16(ih), float(x) / float(w), float(y) / float(h), float(x + iw) / float(w),
                        float(y + ih) / float(h)};
  }
  sheet->pixels.resize(size_t(w) * h);
  for (size_t i = 0; i < sheet->pixels.size(); ++i) sheet->pixels[i] = u32_at(d, pixels_at + 4 * i);
  sheet->tex = {u16(w), u16(h), sheet->pixels.data()};
  return sheet;
}

}  // namespace

C2D_SpriteSheet C2D_SpriteSheetLoad(const char* filename) {
  std::vector<u8> data;
  if (!filename || !read_file(filename, &data)) return nullptr;
  C2D_SpriteSheet sheet = parse(data);
  if (sheet) {
    g_sheets.push_back(sheet);
    ++g_generation;
  }
  return sheet;
}

void C2D_SpriteSheetFree(C2D_SpriteSheet sheet) {
  if (!sheet) return;
  g_sheets.erase(std::remove(g_sheets.begin(), g_sheets.end(), sheet), g_sheets.end());
  delete sheet;
  ++g_generation;
}

size_t C2D_SpriteSheetCount(C2D_SpriteSheet sheet) { return sheet ? sheet->images.size() : 0; }

C2D_Image C2D_SpriteSheetGetImage(C2D_SpriteSheet sheet, size_t index) {
  static const Tex3DS_SubTexture kNone = {0, 0, 0.0f, 0.0f, 0.0f, 0.0f};
  if (!sheet || index >= sheet->images.size()) return {nullptr, &kNone};
  return {&sheet->tex, &sheet->images[index]};
}

int spritesheet_image_index(const C2D_Image& image) {
  for (const C2D_SpriteSheet_s* s : g_sheets) {
    if (image.tex != &s->tex) continue;
    size_t i = size_t(image.subtex - s->images.data());
    return i < s->images.size() ? int(i) : -1;
  }
  return -1;
}

u64 spritesheet_generation(void) { return g_generation; }
