// Cost of rendering frames like the player's, against the cost of a frame
// that only clears both screens, measured in the same run, and what the same
// frames cost when they repeat the one before, as most of the player's do.
// Texts are parsed anew every frame, as the drawing layer does for every
// non-translated text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "citro2d.h"
#include "shell_hooks.h"

namespace {

constexpr u32 kBackground = 0xFF1F1D14;
constexpr double kFrameMs = 1000.0 / 60.0;

C3D_RenderTarget* g_top;
C3D_RenderTarget* g_bot;
C2D_TextBuf g_buf;
C2D_SpriteSheet g_sheet;

void text(const std::string& s, float x, float y, float scale, u32 color) {
  C2D_Text t;
  C2D_TextBufClear(g_buf);
  C2D_TextParse(&t, g_buf, s.c_str());
  C2D_TextOptimize(&t);
  C2D_DrawText(&t, C2D_WithColor, x, y, 0.5f, scale, scale, color);
}

void image(int index, float x, float y, float depth = 0.5f) {
  C2D_DrawImageAt(C2D_SpriteSheetGetImage(g_sheet, size_t(index)), x, y, depth, nullptr, 1, 1);
}

void band(int i, int cursor) {
  C2D_DrawRectSolid(0, float(30 + 15 * i), 0.5f, 400, 15, i == cursor ? 0xFF02FFFF : (i % 2 ? 0xFF3FBF2B : 0xFF406417));
}

void clear_only() {}

// The now-playing view with the status bar, and two full file lists.
void typical() {
  C2D_SceneBegin(g_top);
  image(1, 20, 15);
  text("A rather long song title here", 150, 20, 0.5f, 0xFFFFFFFF);
  text("Some Artist", 150, 40, 0.5f, 0xFFFFFFFF);
  text("FLAC", 150, 80, 0.5f, 0xFFFFFFFF);
  C2D_DrawRectSolid(0, 0, 0.5f, 400, 20, 0xFF938377);
  text("100", 1, 1, 0.5f, 0xFFFFFFFF);
  text("11", 358, 1, 0.5f, 0xFFFFFFFF);
  text("59", 380, 1, 0.5f, 0xFFFFFFFF);
  for (int i = 0; i < 14; ++i) text("Top row " + std::to_string(i) + " - Привет.mp3", 8, float(30 + 15 * i), 0.4f, 0xFF000000);
  C2D_SceneBegin(g_bot);
  for (int i = 0; i < 14; ++i) band(i, 3);
  C2D_DrawRectSolid(0, 15, 0.5f, 320, 15, 0xFF938377);
  text("sdmc:/music/albums/", 8, 15, 0.4f, 0xFF000000);
  for (int i = 0; i < 26; ++i)
    text("Folder " + std::to_string(i) + "/ track - 曲名.flac", 8, float(30 + 15 * (i % 14)), 0.4f, 0xFF000000);
  C2D_DrawRectSolid(0, 0, 0.5f, 160, 15, 0xFF938377);
  image(2, 145, 203);
  image(4, 100, 203);
}

// Both screens: 15 list bands, 20 texts, 8 sprites and a full-screen dim layer.
void busy() {
  C2D_SceneBegin(g_top);
  image(1, 20, 15);
  image(13, 120, 30, 0.6f);
  image(12, 120, 30, 0.6f);
  for (int i = 0; i < 6; ++i) text("Status text " + std::to_string(i), 150, float(20 + 20 * i), 0.5f, 0xFFFFFFFF);
  C2D_DrawRectSolid(0, 0, 0.5f, 400, 240, 0xBE000000);
  C2D_SceneBegin(g_bot);
  for (int i = 0; i < 15; ++i) band(i % 14, 5);
  for (int i = 0; i < 14; ++i) text("List entry " + std::to_string(i) + ".ogg", 8, float(30 + 15 * i), 0.4f, 0xFF000000);
  const int xs[] = {58, 100, 145, 187, 229}, ids[] = {6, 4, 2, 7, 5};
  for (int i = 0; i < 5; ++i) image(ids[i], float(xs[i]), 203);
  C2D_DrawRectSolid(0, 0, 0.5f, 320, 240, 0xBE000000);
}

// A pixel in a corner of each screen, in a colour that changes every frame
// when `changing`, so that both screens must be drawn again.
void marks(int frame, bool changing) {
  const u32 color = changing && frame % 2 ? 0xFF0000FF : 0xFF00FF00;
  C2D_SceneBegin(g_top);
  C2D_DrawRectSolid(399, 239, 0.5f, 1, 1, color);
  C2D_SceneBegin(g_bot);
  C2D_DrawRectSolid(319, 239, 0.5f, 1, 1, color);
}

double ms_per_frame(const std::function<void()>& draw, bool changing) {
  using clock = std::chrono::steady_clock;
  int frames = 0;
  auto start = clock::now();
  std::chrono::duration<double, std::milli> spent{};
  while (spent.count() < 100.0) {
    C3D_FrameBegin(0);
    C2D_TargetClear(g_top, kBackground);
    C2D_TargetClear(g_bot, kBackground);
    draw();
    marks(frames, changing);
    C3D_FrameEnd(0);
    ++frames;
    spent = clock::now() - start;
  }
  return spent.count() / frames;
}

// Best times of seven short runs of drawn and unchanged frames, taking turns
// so that load from elsewhere on the machine falls on both alike.
struct Cost {
  double drawn = 1e30, unchanged = 1e30;
};
Cost measure(const std::function<void()>& draw) {
  Cost c;
  for (int i = 0; i < 7; ++i) {
    c.drawn = std::min(c.drawn, ms_per_frame(draw, true));
    c.unchanged = std::min(c.unchanged, ms_per_frame(draw, false));
  }
  return c;
}

}  // namespace

int main() {
  shell_hook_reset();
  C3D_Init(C3D_DEFAULT_CMDBUF_SIZE);
  C2D_Init(C2D_DEFAULT_MAX_OBJECTS);
  C2D_Prepare();
  g_top = C2D_CreateScreenTarget(GFX_TOP, GFX_LEFT);
  g_bot = C2D_CreateScreenTarget(GFX_BOTTOM, GFX_LEFT);
  g_buf = C2D_TextBufNew(4096);
  g_sheet = C2D_SpriteSheetLoad(ORVANTA_BINARY_DIR "/romfs/gfx/sprites.t3x");
  if (!g_sheet) {
    std::fprintf(stderr, "bench_render: no sprite sheet; build the romfs target first\n");
    return 1;
  }
  ms_per_frame(typical, true);  // warm the glyph cache

  double ref = measure(clear_only).drawn;
  std::printf("clear both screens:   %8.4f ms/frame  %8.0f frames/s  (reference)\n", ref, 1000.0 / ref);
  struct {
    const char* name;
    void (*draw)();
  } cases[] = {{"typical frame", typical}, {"busy frame", busy}};
  for (const auto& c : cases) {
    Cost cost = measure(c.draw);
    std::printf("%-20s  %8.4f ms/frame  %8.0f frames/s  %5.2f %% of a 60 Hz frame  %6.1fx the clear\n", c.name,
                cost.drawn, 1000.0 / cost.drawn, 100.0 * cost.drawn / kFrameMs, cost.drawn / ref);
    std::printf("%-20s  %8.4f ms/frame  %8.0f frames/s  %5.2f %% of the drawn frame (goal <= 10 %%)\n", "  unchanged",
                cost.unchanged, 1000.0 / cost.unchanged, 100.0 * cost.unchanged / cost.drawn);
  }
  C2D_SpriteSheetFree(g_sheet);
  C2D_TextBufDelete(g_buf);
  C2D_Fini();
  C3D_Fini();
  return 0;
}
