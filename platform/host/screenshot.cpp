// Screenshots as PNG: the two screens laid out as on the console, the
// bottom one centred under the top one, black beside it.
#include "host.h"

#include <algorithm>
#include <cstdio>
#include <png.h>
#include <vector>

namespace {
// 0xAABBGGRR to RGB bytes.
void put_rgb(png_byte* out, uint32_t p) {
  out[0] = png_byte(p & 0xFF);
  out[1] = png_byte(p >> 8 & 0xFF);
  out[2] = png_byte(p >> 16 & 0xFF);
}
// libpng reports errors by longjmp: keep this frame free of anything that
// needs unwinding.
bool encode(FILE* f, const png_byte* rgb) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, kPictureW, kPictureH, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kPictureH; ++y) png_write_row(png, rgb + size_t(y) * kPictureW * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

void screens_compose(const uint32_t* top, const uint32_t* bottom, uint32_t* out, size_t stride) {
  for (int y = 0; y < kPictureH; ++y) {
    uint32_t* row = out + size_t(y) * stride;
    if (y < kScreenH) {
      std::copy_n(top + size_t(y) * kScreenW, kScreenW, row);
      continue;
    }
    std::fill_n(row, kPictureW, 0xFF000000u);
    std::copy_n(bottom + size_t(y - kScreenH) * kBottomScreenW, kBottomScreenW, row + kBottomScreenX);
  }
}

bool screenshot_write(const std::string& path, const uint32_t* top, const uint32_t* bottom, std::string* error) {
  std::vector<uint32_t> picture(size_t(kPictureW) * kPictureH);
  screens_compose(top, bottom, picture.data(), kPictureW);
  std::vector<png_byte> rgb(picture.size() * 3);
  for (size_t i = 0; i < picture.size(); ++i) put_rgb(&rgb[i * 3], picture[i]);
  LayerHostScope host;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  bool ok = encode(f, rgb.data());
  if (fclose(f) != 0) ok = false;
  if (!ok) *error = "cannot write " + path;
  return ok;
}
