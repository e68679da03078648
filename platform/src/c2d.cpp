/*
 * 2D drawing: screen targets, solid rectangles, sprite images and text,
 * recorded on the current scene's target for the frame end to rasterise.
 *
 * Each rectangle, image and glyph is one object of the frame's budget set
 * by C2D_Init. Once the budget is spent, further objects of the frame are
 * dropped (a text keeps the glyphs that still fit) and counted, so a frame
 * that draws too much loses its last drawing instead of failing outright.
 *
 * A text buffer holds laid-out glyphs; C2D_TextParse stops at the first
 * character that no longer fits. Drawing copies the glyphs it needs into the
 * frame at once, so a buffer may be cleared right after a draw.
 */
#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "gpu.h"

struct C2D_TextBuf_s {
  /* One parsed character (newlines take no glyph). */
  struct Glyph {
    u32 codepoint;
    int face;  /* -1 when no font could be loaded: drawn as nothing */
    unsigned index;
    float x;   /* pen position from the start of its line, in ems */
    u32 line;
  };
  size_t capacity;
  u32 generation;
  std::vector<Glyph> glyphs;
};

namespace {

C3D_RenderTarget* g_scene;

/* One code point from the NUL-terminated UTF-8 at *s, advancing *s. Bytes that
   do not begin a well-formed sequence (stray continuation bytes, overlong
   forms, surrogates, values past U+10FFFF, cut sequences) become U+FFFD,
   one for each byte skipped. */
u32 decode_utf8(const unsigned char** s) {
  const unsigned char* p = *s;
  u32 c = p[0];
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  *s = p + 1;
  if (extra == 0) return c;
  if (extra < 0) return 0xFFFD;
  u32 cp = c & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;  // also stops at the terminator
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  static const u32 kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  *s = p + 1 + extra;
  return cp;
}

void append_utf8(std::string& out, u32 cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool text_valid(const C2D_Text* text) {
  return text && text->buf && text->generation == text->buf->generation && text->begin <= text->end &&
         text->end <= text->buf->glyphs.size();
}

GpuPrim new_prim(GpuPrimKind kind, float x, float y, float depth, float w, float h) {
  GpuPrim p{};
  p.kind = kind;
  p.x = x;
  p.y = y;
  p.w = w;
  p.h = h;
  p.depth = depth;
  p.image = -1;
  p.scale_x = 1.0f;
  p.scale_y = 1.0f;
  return p;
}

}  // namespace

bool C2D_Init(size_t maxObjects) {
  gpu_set_object_budget(maxObjects);
  g_scene = nullptr;
  return true;
}

void C2D_Fini(void) { g_scene = nullptr; }

/* Nothing to set up beyond C2D_Init: there are no shaders to bind. */
void C2D_Prepare(void) {}

C3D_RenderTarget* C2D_CreateScreenTarget(gfxScreen_t screen, gfx3dSide_t side) {
  (void)side;  // one picture per screen: the top screen shows no depth effect
  return gpu_screen_target(screen);
}

void C2D_TargetClear(C3D_RenderTarget* target, u32 color) { gpu_target_clear(target, color); }

void C2D_SceneBegin(C3D_RenderTarget* target) { g_scene = target; }

bool C2D_DrawRectangle(float x, float y, float z, float w, float h, u32 clr0, u32 clr1, u32 clr2, u32 clr3) {
  if (!g_scene || gpu_reserve(1) == 0) return false;
  GpuPrim p = new_prim(GPU_PRIM_RECT, x, y, z, w, h);
  p.colors[0] = clr0;
  p.colors[1] = clr1;
  p.colors[2] = clr2;
  p.colors[3] = clr3;
  gpu_record(g_scene, std::move(p));
  return true;
}

bool C2D_DrawImageAt(C2D_Image img, float x, float y, float depth, const C2D_ImageTint* tint, float scaleX,
                     float scaleY) {
  (void)tint;
  if (!img.tex || !img.subtex || !g_scene || gpu_reserve(1) == 0) return false;
  const Tex3DS_SubTexture& st = *img.subtex;
  GpuPrim p = new_prim(GPU_PRIM_IMAGE, x, y, depth, st.width * scaleX, st.height * scaleY);
  p.colors[0] = p.colors[1] = p.colors[2] = p.colors[3] = 0xFFFFFFFFu;
  p.tex = img.tex;
  p.src_x = int(std::lround(st.left * img.tex->width));
  p.src_y = int(std::lround(st.top * img.tex->height));
  p.src_w = st.width;
  p.src_h = st.height;
  p.image = spritesheet_image_index(img);
  p.scale_x = scaleX;
  p.scale_y = scaleY;
  gpu_record(g_scene, std::move(p));
  return true;
}

/* ---- Text ------------------------------------------------------------------ */

C2D_TextBuf C2D_TextBufNew(size_t maxGlyphs) {
  C2D_TextBuf buf = new C2D_TextBuf_s;
  buf->capacity = maxGlyphs;
  buf->generation = 0;
  buf->glyphs.reserve(maxGlyphs);
  return buf;
}

void C2D_TextBufClear(C2D_TextBuf buf) {
  if (!buf) return;
  buf->glyphs.clear();
  ++buf->generation;
}

void C2D_TextBufDelete(C2D_TextBuf buf) { delete buf; }

size_t C2D_TextBufGetNumGlyphs(C2D_TextBuf buf) { return buf ? buf->glyphs.size() : 0; }

const char* C2D_TextParse(C2D_Text* text, C2D_TextBuf buf, const char* str) {
  if (!text || !buf || !str) return str;
  *text = C2D_Text{buf, buf->glyphs.size(), buf->glyphs.size(), 0.0f, 1, 0, nullptr, buf->generation};
  const unsigned char* s = reinterpret_cast<const unsigned char*>(str);
  float pen = 0.0f;
  bool in_word = false;
  while (*s) {
    if (*s == '\n') {
      ++s;
      ++text->lines;
      pen = 0.0f;
      in_word = false;
      continue;
    }
    if (buf->glyphs.size() >= buf->capacity) break;
    u32 cp = decode_utf8(&s);
    FontGlyph fg{-1, 0, 0.5f};
    font_lookup(cp, &fg);
    // Filled in place, as the glyphs of a drawn text are.
    C2D_TextBuf_s::Glyph& g = buf->glyphs.emplace_back();
    g.codepoint = cp;
    g.face = fg.face;
    g.index = fg.index;
    g.x = pen;
    g.line = text->lines - 1;
    pen += fg.advance;
    text->width = std::max(text->width, pen * kFontEmSize);
    bool space = cp == ' ' || cp == '\t';
    if (!space && !in_word) ++text->words;
    in_word = !space;
  }
  text->end = buf->glyphs.size();
  return reinterpret_cast<const char*>(s);
}

/* Glyph runs are drawn in one pass already; there is nothing to reorder. */
void C2D_TextOptimize(const C2D_Text* text) { (void)text; }

void C2D_TextGetDimensions(const C2D_Text* text, float scaleX, float scaleY, float* outWidth, float* outHeight) {
  bool valid = text_valid(text);
  if (outWidth) *outWidth = valid ? text->width * scaleX : 0.0f;
  if (outHeight) *outHeight = valid ? float(text->lines) * kFontLineHeight * scaleY : 0.0f;
}

void C2D_DrawText(const C2D_Text* text, u32 flags, float x, float y, float z, float scaleX, float scaleY, ...) {
  u32 color = 0xFF000000u;
  if (flags & C2D_WithColor) {
    va_list args;
    va_start(args, scaleY);
    color = va_arg(args, u32);
    va_end(args);
  }
  if (!text_valid(text) || !g_scene) return;
  if (flags & C2D_AtBaseline) y -= kFontBaseline * scaleY;
  size_t count = gpu_reserve(text->end - text->begin);
  if (count == 0) return;

  float w, h;
  C2D_TextGetDimensions(text, scaleX, scaleY, &w, &h);
  GpuPrim p = new_prim(GPU_PRIM_TEXT, x, y, z, w, h);
  p.colors[0] = p.colors[1] = p.colors[2] = p.colors[3] = color;
  p.scale_x = scaleX;
  p.scale_y = scaleY;
  p.em_x = kFontEmSize * scaleX;
  p.em_y = kFontEmSize * scaleY;
  p.glyphs.reserve(count);
  p.text.reserve(count);
  u32 line = 0;
  int baseline = int(std::lround(y + kFontBaseline * scaleY));
  for (size_t i = text->begin; i < text->begin + count; ++i) {
    const C2D_TextBuf_s::Glyph& g = text->buf->glyphs[i];
    if (line != g.line) {
      for (; line < g.line; ++line) p.text += '\n';
      baseline = int(std::lround(y + (float(g.line) * kFontLineHeight + kFontBaseline) * scaleY));
    }
    append_utf8(p.text, g.codepoint);
    if (g.face < 0) continue;
    // Filled in place: a glyph built beside it and copied over in one piece
    // stalls on reading back its four separate stores.
    GpuGlyph& out = p.glyphs.emplace_back();
    out.face = g.face;
    out.index = g.index;
    out.pen_x = int(std::lround(x + g.x * p.em_x));
    out.baseline_y = baseline;
  }
  gpu_record(g_scene, std::move(p));
}

u32 gpu_hook_text_codepoint(const C2D_Text* text, size_t i) {
  if (!text_valid(text) || i >= text->end - text->begin) return 0;
  return text->buf->glyphs[text->begin + i].codepoint;
}
