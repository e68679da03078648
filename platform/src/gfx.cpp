// Graphics service and text console. gfx owns a plain framebuffer per
// screen; a text console renders its character grid into one of them and
// gfxSwapBuffers hands both to the shell. Standard output, once a console
// is made, writes into the newest console, unbuffered, as on the console.
#include "3ds.h"
#include "layer.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <stdio.h>
#include <string.h>

namespace {

constexpr int kTopW = 400, kBottomW = 320, kH = 240;
constexpr int kCell = 8;  // 50x30 cells on the top screen, 40x30 below
constexpr int kRows = kH / kCell, kMaxCols = kTopW / kCell;
constexpr uint32_t kBlack = 0xFF000000u;
const char* const kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

}  // namespace

struct PrintConsole {
  bool active = false;
  int screen = GFX_TOP;
  int cols = kMaxCols;
  char cells[kRows][kMaxCols];
  int row = 0, col = 0;
  // Escape sequence being read: 0 none, 1 after ESC, 2 inside "ESC[".
  int esc = 0;
  int params[4];
  int nparams = 0;
};

namespace {

std::mutex lock;
bool running = false;
uint32_t top_fb[kTopW * kH], bottom_fb[kBottomW * kH];
PrintConsole default_consoles[2];
PrintConsole* current = nullptr;  // receives standard output
FILE* host_stdout = nullptr;      // standard output before consoleInit

// Glyph coverage of the printable ASCII range, rendered once with FreeType.
bool glyphs_tried = false;
uint8_t glyphs[95][kCell][kCell];

void load_glyphs() {
  glyphs_tried = true;
  memset(glyphs, 0, sizeof glyphs);
  LayerHostScope host;
  FT_Library ft;
  if (FT_Init_FreeType(&ft)) return;
  FT_Face face;
  if (FT_New_Face(ft, kFontPath, 0, &face) == 0) {
    // Widened so a monospace advance fills most of the square cell, with
    // the baseline two pixels above the cell's bottom for descenders.
    FT_Set_Pixel_Sizes(face, kCell * 11 / 8, kCell);
    const int baseline = kCell - 2;
    for (int c = 32; c < 127; ++c) {
      if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER)) continue;
      FT_GlyphSlot g = face->glyph;
      int left = (kCell - int(g->advance.x >> 6)) / 2;
      for (unsigned y = 0; y < g->bitmap.rows; ++y)
        for (unsigned x = 0; x < g->bitmap.width; ++x) {
          int py = baseline - g->bitmap_top + int(y), px = left + g->bitmap_left + int(x);
          if (py >= 0 && py < kCell && px >= 0 && px < kCell)
            glyphs[c - 32][py][px] = g->bitmap.buffer[y * unsigned(g->bitmap.pitch) + x];
        }
    }
    FT_Done_Face(face);
  }
  FT_Done_FreeType(ft);
}

void clear_console(PrintConsole* c) {
  memset(c->cells, ' ', sizeof c->cells);
  c->row = c->col = 0;
  c->esc = 0;
}

void newline(PrintConsole* c) {
  c->col = 0;
  if (++c->row < kRows) return;
  memmove(c->cells[0], c->cells[1], sizeof c->cells[0] * (kRows - 1));
  memset(c->cells[kRows - 1], ' ', sizeof c->cells[0]);
  c->row = kRows - 1;
}

void run_escape(PrintConsole* c, char final) {
  int p0 = c->nparams > 0 ? c->params[0] : 0;
  int p1 = c->nparams > 1 ? c->params[1] : 0;
  switch (final) {
    case 'H':
    case 'f':  // 1-based row;col, clamped to the grid
      c->row = p0 > 0 ? (p0 <= kRows ? p0 - 1 : kRows - 1) : 0;
      c->col = p1 > 0 ? (p1 <= c->cols ? p1 - 1 : c->cols - 1) : 0;
      break;
    case 'J':
      if (p0 == 2) clear_console(c);
      break;
    case 'K':
      memset(&c->cells[c->row][c->col], ' ', size_t(c->cols - c->col));
      break;
    default:  // colours and the rest: nothing to show on a plain grid
      break;
  }
}

void put_char(PrintConsole* c, char ch) {
  if (c->esc == 1) {
    c->esc = ch == '[' ? 2 : 0;
    c->nparams = 0;
    c->params[0] = 0;
    return;
  }
  if (c->esc == 2) {
    if (ch >= '0' && ch <= '9') {
      if (c->nparams == 0) c->nparams = 1;
      int& p = c->params[c->nparams - 1];
      if (p < 1000) p = p * 10 + (ch - '0');
    } else if (ch == ';') {
      if (c->nparams == 0) c->nparams = 1;
      if (c->nparams < 4) c->params[c->nparams++] = 0;
    } else {
      c->esc = 0;
      run_escape(c, ch);
    }
    return;
  }
  switch (ch) {
    case '\x1b':
      c->esc = 1;
      return;
    case '\n':
      newline(c);
      return;
    case '\r':
      c->col = 0;
      return;
    default:
      break;
  }
  if (c->col >= c->cols) newline(c);
  c->cells[c->row][c->col++] = ch;
}

ssize_t console_write(void*, const char* buf, size_t n) {
  std::lock_guard<std::mutex> g(lock);
  if (current)
    for (size_t i = 0; i < n; ++i) put_char(current, buf[i]);
  return ssize_t(n);
}

void render(const PrintConsole* c) {
  uint32_t* fb = c->screen == GFX_TOP ? top_fb : bottom_fb;
  int width = c->screen == GFX_TOP ? kTopW : kBottomW;
  for (int r = 0; r < kRows; ++r)
    for (int col = 0; col < c->cols; ++col) {
      unsigned char ch = static_cast<unsigned char>(c->cells[r][col]);
      const uint8_t(*glyph)[kCell] = glyphs[(ch >= 32 && ch < 127 ? ch : '?') - 32];
      for (int y = 0; y < kCell; ++y)
        for (int x = 0; x < kCell; ++x) {
          uint32_t v = glyph[y][x];
          fb[(r * kCell + y) * width + col * kCell + x] = kBlack | v << 16 | v << 8 | v;
        }
    }
}

// Puts the host's standard output back; the caller closes what it returns.
FILE* restore_stdout() {
  if (!host_stdout) return nullptr;
  FILE* ours = stdout;
  stdout = host_stdout;
  host_stdout = nullptr;
  return ours;
}

// Drops every console and gives standard output back to the host.
void shut_down(bool only_when_running) {
  FILE* ours;
  {
    std::lock_guard<std::mutex> g(lock);
    if (only_when_running && !running) return;
    running = false;
    for (PrintConsole& c : default_consoles) c.active = false;
    if (current) current->active = false;
    current = nullptr;
    ours = restore_stdout();
  }
  if (ours) fclose(ours);  // outside the lock: closing may write through it
}

}  // namespace

extern "C" void gfxInitDefault(void) {
  std::lock_guard<std::mutex> g(lock);
  running = true;
  for (uint32_t& p : top_fb) p = kBlack;
  for (uint32_t& p : bottom_fb) p = kBlack;
}

extern "C" void gfxExit(void) { shut_down(true); }

extern "C" void gfxFlushBuffers(void) {}

extern "C" void gfxSwapBuffers(void) {
  {
    std::lock_guard<std::mutex> g(lock);
    if (current && !glyphs_tried) load_glyphs();
    for (PrintConsole& c : default_consoles)
      if (c.active) render(&c);
    if (current && current->active && current != &default_consoles[0] && current != &default_consoles[1])
      render(current);
  }
  shell_present(top_fb, bottom_fb);
}

extern "C" void gspWaitForEvent(GSPGPU_Event id, bool discardCurrent) {
  (void)discardCurrent;
  if (id != GSPGPU_EVENT_VBlank0 && id != GSPGPU_EVENT_VBlank1) return;
  layer_clock_sleep_until(layer_clock_next_refresh(layer_clock_ns()));
}

extern "C" PrintConsole* consoleInit(gfxScreen_t screen, PrintConsole* console) {
  std::lock_guard<std::mutex> g(lock);
  PrintConsole* c = console ? console : &default_consoles[screen == GFX_BOTTOM ? 1 : 0];
  clear_console(c);
  c->screen = screen;
  c->cols = (screen == GFX_BOTTOM ? kBottomW : kTopW) / kCell;
  c->active = true;
  current = c;
  if (!host_stdout) {
    cookie_io_functions_t io = {nullptr, console_write, nullptr, nullptr};
    FILE* f = fopencookie(nullptr, "w", io);
    if (f) {
      setvbuf(f, nullptr, _IONBF, 0);
      fflush(stdout);
      host_stdout = stdout;
      stdout = f;
    }
  }
  return c;
}

// Standard error goes to the system debug output, which here is the host's
// standard error: nothing to redirect.
extern "C" void consoleDebugInit(debugDevice device) { (void)device; }

extern "C" char layer_console_cell(int screen, int row, int col) {
  std::lock_guard<std::mutex> g(lock);
  for (const PrintConsole* c : {current, &default_consoles[0], &default_consoles[1]})
    if (c && c->active && c->screen == screen) {
      if (row < 0 || row >= kRows || col < 0 || col >= c->cols) return ' ';
      return c->cells[row][col];
    }
  return ' ';
}

extern "C" void layer_gfx_reset(void) { shut_down(false); }
