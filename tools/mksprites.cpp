/*
 * mksprites SRC_DIR OUT.t3x
 *
 * Builds the sprite sheet from SRC_DIR/sprites.txt, a small drawing script,
 * and writes a contact sheet of every sprite (with its index) beside it as
 * sprites-contact.png, so the pictures can be looked at without the player.
 *
 * Script, one command per line; a line starting with '#' is a comment;
 * numbers are pixels (fractions allowed), (0, 0) is the sprite's top-left
 * corner and pixel (i, j) spans [i, i+1) × [j, j+1). Shapes are painted in
 * order, antialiased (4×4 samples per pixel), each over what is there; a
 * colour with alpha 00 erases instead.
 *
 *   color NAME #RRGGBB[AA]           names a colour for later lines
 *   sprite INDEX W H [TITLE...]      starts sprite INDEX (0, 1, 2, ... in order)
 *   rect X Y W H COLOR
 *   rrect X Y W H R COLOR            rectangle with corners of radius R
 *   circle CX CY R COLOR
 *   ring CX CY R T COLOR             circle outline T thick, inside radius R
 *   poly X1 Y1 X2 Y2 X3 Y3 ... COLOR polygon (even-odd rule)
 *   line X1 Y1 X2 Y2 W COLOR         stroke W wide with round ends
 *   rays CX CY R0 R1 N W COLOR       N bars W wide from radius R0 to R1, the
 *                                    first pointing up (gear teeth)
 *
 * Sheet file format (all integers little-endian; the reader is
 * platform/src/spritesheet.cpp):
 *
 *   offset  size  field
 *   0       4     magic "OVSP"
 *   4       2     version, 1
 *   6       2     image count N, 1..4096
 *   8       2     atlas width W, 1..4096
 *   10      2     atlas height H, 1..4096
 *   12      4     FNV-1a (32-bit) of every byte from offset 16 to the end
 *   16      8·N   per image: x, y, width, height (u16 each) inside the atlas
 *   16+8·N  4·W·H atlas pixels, row-major, each R, G, B, A (straight alpha)
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <png.h>

namespace {

struct Rgba {
  float r, g, b, a;
};

struct Sprite {
  int w = 0, h = 0;
  std::string title;
  std::vector<Rgba> px;  // premultiplied while drawing
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "mksprites: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

bool parse_color(const std::string& s, Rgba* out) {
  if ((s.size() != 7 && s.size() != 9) || s[0] != '#') return false;
  unsigned v[4] = {0, 0, 0, 255};
  for (size_t i = 1; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string byte = s.substr(i, 2);
    v[i / 2] = unsigned(std::strtoul(byte.c_str(), &end, 16));
    if (*end) return false;
  }
  *out = {v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f, v[3] / 255.0f};
  return true;
}

/* ---- Shapes: does a point lie inside? ------------------------------------ */

using Inside = bool (*)(const std::vector<float>& a, float x, float y);

bool in_rect(const std::vector<float>& a, float x, float y) {
  return x >= a[0] && x < a[0] + a[2] && y >= a[1] && y < a[1] + a[3];
}

bool in_rrect(const std::vector<float>& a, float x, float y) {
  if (!in_rect(a, x, y)) return false;
  float r = a[4];
  float cx = std::clamp(x, a[0] + r, a[0] + a[2] - r), cy = std::clamp(y, a[1] + r, a[1] + a[3] - r);
  return std::hypot(x - cx, y - cy) <= r;
}

bool in_circle(const std::vector<float>& a, float x, float y) { return std::hypot(x - a[0], y - a[1]) <= a[2]; }

bool in_ring(const std::vector<float>& a, float x, float y) {
  float d = std::hypot(x - a[0], y - a[1]);
  return d <= a[2] && d >= a[2] - a[3];
}

bool in_poly(const std::vector<float>& a, float x, float y) {
  bool in = false;
  size_t n = a.size() / 2;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    float xi = a[2 * i], yi = a[2 * i + 1], xj = a[2 * j], yj = a[2 * j + 1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

bool in_line(const std::vector<float>& a, float x, float y) {
  float dx = a[2] - a[0], dy = a[3] - a[1];
  float len2 = dx * dx + dy * dy;
  float t = len2 > 0 ? std::clamp(((x - a[0]) * dx + (y - a[1]) * dy) / len2, 0.0f, 1.0f) : 0.0f;
  return std::hypot(x - (a[0] + t * dx), y - (a[1] + t * dy)) <= a[4] / 2;
}

bool in_rays(const std::vector<float>& a, float x, float y) {
  int n = int(a[4]);
  for (int k = 0; k < n; ++k) {
    float angle = 2.0f * float(M_PI) * float(k) / float(n) - float(M_PI) / 2.0f;
    float ux = std::cos(angle), uy = std::sin(angle);
    float along = (x - a[0]) * ux + (y - a[1]) * uy, across = -(x - a[0]) * uy + (y - a[1]) * ux;
    if (along >= a[2] && along <= a[3] && std::fabs(across) <= a[5] / 2) return true;
  }
  return false;
}

struct ShapeKind {
  const char* name;
  Inside inside;
  int numbers;  // -1: any even count of at least 6
};

const ShapeKind kShapes[] = {
  {"rect", in_rect, 4},  {"rrect", in_rrect, 5}, {"circle", in_circle, 3}, {"ring", in_ring, 4},
  {"poly", in_poly, -1}, {"line", in_line, 5},   {"rays", in_rays, 6},
};

void paint(Sprite& s, Inside inside, const std::vector<float>& args, Rgba c) {
  constexpr int kSamples = 4;
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx)
          hits += inside(args, float(x) + (float(sx) + 0.5f) / kSamples, float(y) + (float(sy) + 0.5f) / kSamples);
      if (!hits) continue;
      float cov = float(hits) / (kSamples * kSamples);
      Rgba& d = s.px[size_t(y) * s.w + x];
      if (c.a == 0) {
        d = {d.r * (1 - cov), d.g * (1 - cov), d.b * (1 - cov), d.a * (1 - cov)};
      } else {
        float a = c.a * cov;
        d = {c.r * a + d.r * (1 - a), c.g * a + d.g * (1 - a), c.b * a + d.b * (1 - a), a + d.a * (1 - a)};
      }
    }
  }
}

std::vector<Sprite> read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail(path, "cannot open");
  std::map<std::string, Rgba> colors;
  std::vector<Sprite> sprites;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    std::string where = path + ":" + std::to_string(lineno);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "color") {
      Rgba c;
      if (w.size() != 3 || !parse_color(w[2], &c)) fail(where, "expected: color NAME #RRGGBB[AA]");
      colors[w[1]] = c;
      continue;
    }
    if (w[0] == "sprite") {
      if (w.size() < 4) fail(where, "expected: sprite INDEX W H [TITLE]");
      Sprite s;
      int index = std::atoi(w[1].c_str());
      s.w = std::atoi(w[2].c_str());
      s.h = std::atoi(w[3].c_str());
      if (index != int(sprites.size())) fail(where, "sprite indices must run 0, 1, 2, ... in order");
      if (s.w < 1 || s.h < 1 || s.w > 512 || s.h > 512) fail(where, "sprite size out of range");
      for (size_t i = 4; i < w.size(); ++i) s.title += (i > 4 ? " " : "") + w[i];
      s.px.assign(size_t(s.w) * s.h, Rgba{0, 0, 0, 0});
      sprites.push_back(std::move(s));
      continue;
    }
    const ShapeKind* kind = nullptr;
    for (const ShapeKind& k : kShapes)
      if (w[0] == k.name) kind = &k;
    if (!kind) fail(where, "unknown command '" + w[0] + "'");
    if (sprites.empty()) fail(where, "shape before the first sprite");
    Rgba c;
    if (colors.count(w.back())) {
      c = colors[w.back()];
    } else if (!parse_color(w.back(), &c)) {
      fail(where, "the last word must be a colour");
    }
    std::vector<float> args;
    for (size_t i = 1; i + 1 < w.size(); ++i) {
      char* end = nullptr;
      args.push_back(std::strtof(w[i].c_str(), &end));
      if (*end) fail(where, "not a number: " + w[i]);
    }
    bool count_ok = kind->numbers < 0 ? args.size() >= 6 && args.size() % 2 == 0 : int(args.size()) == kind->numbers;
    if (!count_ok) fail(where, std::string("wrong number of values for ") + kind->name);
    paint(sprites.back(), kind->inside, args, c);
  }
  if (sprites.empty()) fail(path, "no sprites");
  return sprites;
}

/* Straight-alpha RGBA bytes of a premultiplied pixel. */
void to_bytes(const Rgba& p, unsigned char* out) {
  float a = p.a;
  auto byte = [](float v) { return (unsigned char)std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f); };
  out[0] = byte(a > 0 ? p.r / a : 0);
  out[1] = byte(a > 0 ? p.g / a : 0);
  out[2] = byte(a > 0 ? p.b / a : 0);
  out[3] = byte(a);
}

struct Placement {
  int x, y;
};

/* Shelf packing, tallest first, with a pixel of space between sprites. */
std::vector<Placement> pack(const std::vector<Sprite>& sprites, int atlas_w, int* atlas_h) {
  std::vector<size_t> order(sprites.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sprites[a].h > sprites[b].h; });
  std::vector<Placement> at(sprites.size());
  int x = 0, y = 0, shelf = 0;
  for (size_t i : order) {
    const Sprite& s = sprites[i];
    if (x + s.w > atlas_w) {
      x = 0;
      y += shelf + 1;
      shelf = 0;
    }
    at[i] = {x, y};
    x += s.w + 1;
    shelf = std::max(shelf, s.h);
  }
  *atlas_h = y + shelf;
  return at;
}

void put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back((unsigned char)(v & 0xFF));
  out.push_back((unsigned char)((v >> 8) & 0xFF));
}

void write_sheet(const std::vector<Sprite>& sprites, const std::string& path) {
  const int atlas_w = 512;  // no sprite is wider (read_script checks)
  int atlas_h = 0;
  std::vector<Placement> at = pack(sprites, atlas_w, &atlas_h);
  if (atlas_h > 4096 || sprites.size() > 4096) fail(path, "too many sprites for one sheet");
  std::vector<unsigned char> atlas(size_t(atlas_w) * atlas_h * 4, 0);
  for (size_t i = 0; i < sprites.size(); ++i)
    for (int y = 0; y < sprites[i].h; ++y)
      for (int x = 0; x < sprites[i].w; ++x)
        to_bytes(sprites[i].px[size_t(y) * sprites[i].w + x],
                 &atlas[(size_t(at[i].y + y) * atlas_w + at[i].x + x) * 4]);

  std::vector<unsigned char> body;
  for (size_t i = 0; i < sprites.size(); ++i) {
    put16(body, unsigned(at[i].x));
    put16(body, unsigned(at[i].y));
    put16(body, unsigned(sprites[i].w));
    put16(body, unsigned(sprites[i].h));
  }
  body.insert(body.end(), atlas.begin(), atlas.end());
  unsigned hash = 2166136261u;
  for (unsigned char b : body) hash = (hash ^ b) * 16777619u;

  std::vector<unsigned char> file = {'O', 'V', 'S', 'P'};
  put16(file, 1);
  put16(file, unsigned(sprites.size()));
  put16(file, unsigned(atlas_w));
  put16(file, unsigned(atlas_h));
  put16(file, hash & 0xFFFF);
  put16(file, hash >> 16);
  file.insert(file.end(), body.begin(), body.end());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  if (!out) fail(path, "cannot write");
}

/* 3×5 digits for the contact sheet's labels. */
const char* const kDigits[10] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                 "101101111001001", "111100111001111", "111100111101111", "111001001001001",
                                 "111101111101111", "111101111001111"};

void write_contact_sheet(const std::vector<Sprite>& sprites, const std::string& path) {
  const unsigned char bg[4] = {0x14, 0x1D, 0x1F, 0xFF};  // the player's clear colour
  const unsigned char label[4] = {0x93, 0x83, 0x77, 0xFF};
  const int width = 720, pad = 10, label_h = 14, scale = 2;
  struct Cell {
    int x, y;
  };
  std::vector<Cell> cells;
  int x = pad, y = pad, row_h = 0;
  for (const Sprite& s : sprites) {
    int cw = std::max(s.w, 8 * scale);
    if (x + cw + pad > width) {
      x = pad;
      y += row_h + label_h + pad;
      row_h = 0;
    }
    cells.push_back({x, y});
    x += cw + pad;
    row_h = std::max(row_h, s.h);
  }
  int height = y + row_h + label_h + pad;
  std::vector<unsigned char> img(size_t(width) * height * 4);
  for (size_t i = 0; i < img.size(); i += 4) std::copy(bg, bg + 4, &img[i]);
  for (size_t i = 0; i < sprites.size(); ++i) {
    std::string digits = std::to_string(i);
    for (size_t d = 0; d < digits.size(); ++d)
      for (int r = 0; r < 5 * scale; ++r)
        for (int c = 0; c < 3 * scale; ++c)
          if (kDigits[digits[d] - '0'][(r / scale) * 3 + c / scale] == '1')
            std::copy(label, label + 4, &img[(size_t(cells[i].y + r) * width + cells[i].x + int(d) * 4 * scale + c) * 4]);
    const Sprite& s = sprites[i];
    for (int sy = 0; sy < s.h; ++sy)
      for (int sx = 0; sx < s.w; ++sx) {
        unsigned char src[4];
        to_bytes(s.px[size_t(sy) * s.w + sx], src);
        unsigned char* d = &img[(size_t(cells[i].y + label_h + sy) * width + cells[i].x + sx) * 4];
        for (int ch = 0; ch < 3; ++ch) d[ch] = (unsigned char)((src[ch] * src[3] + d[ch] * (255 - src[3]) + 127) / 255);
      }
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = unsigned(width);
  png.height = unsigned(height);
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, img.data(), 0, nullptr)) fail(path, png.message);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mksprites SRC_DIR OUT.t3x\n");
    return 2;
  }
  std::vector<Sprite> sprites = read_script(std::string(argv[1]) + "/sprites.txt");
  std::string out = argv[2];
  write_sheet(sprites, out);
  std::string dir = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/'));
  write_contact_sheet(sprites, dir + "/sprites-contact.png");
  return 0;
}
