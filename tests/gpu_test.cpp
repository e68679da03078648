// The GPU drawing services through the real renderer, fonts and sprite
// sheets: what covers what, blending, clipping, text metrics and encodings,
// text buffers, the object budget, sprite sheets made by the real tool, and
// frame pacing on the console clock.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "citro2d.h"
#include "gpu.h"
#include "gpu_hooks.h"
#include "layer.h"
#include "shell_hooks.h"

namespace fs = std::filesystem;

namespace {

// Colours hold alpha in the top byte, then blue, green and red in the lowest, as kRed shows. The
// background is thus red 0x14, green 0x1D, blue 0x1F, different in each channel, so swapped
// channels would be noticed.
constexpr u32 kBackground = 0xFF1F1D14;
constexpr u32 kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000, kWhite = 0xFFFFFFFF;
const std::string kSheetPath = std::string(ORVANTA_BINARY_DIR) + "/romfs/gfx/sprites.t3x";

// Brings up the renderer for each test and takes it down again. Tests draw through frame() and
// then read the pixels and the primitive records of that last frame through the hooks.
class Gpu : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_hook_reset();
    C3D_Init(C3D_DEFAULT_CMDBUF_SIZE);
    C2D_Init(C2D_DEFAULT_MAX_OBJECTS);
    C2D_Prepare();
    top = C2D_CreateScreenTarget(GFX_TOP, GFX_LEFT);
    bot = C2D_CreateScreenTarget(GFX_BOTTOM, GFX_LEFT);
    // Room for 4096 glyphs; the full-buffer test counts on exactly this number.
    buf = C2D_TextBufNew(4096);
  }
  void TearDown() override {
    // The text buffer goes before the library that made it, and C2D goes before C3D, the reverse
    // of SetUp.
    C2D_TextBufDelete(buf);
    C2D_Fini();
    C3D_Fini();
  }

  // One frame: both screens cleared, then `draw`, then the frame end.
  void frame(const std::function<void()>& draw) {
    // ASSERT leaves only this helper when it fails, not the test that called it. The flag 0 asks
    // for no wait on the screen refresh.
    ASSERT_TRUE(C3D_FrameBegin(0));
    C2D_TargetClear(top, kBackground);
    C2D_TargetClear(bot, kBackground);
    // The top screen is the target when `draw` starts. A test that draws below switches to `bot`
    // itself and stays there until it switches back.
    C2D_SceneBegin(top);
    draw();
    C3D_FrameEnd(0);
  }

  // Pixels lie row by row, 400 to a row on top and 320 below. Coordinates are not checked, so
  // callers keep them on the screen.
  static u32 px(gfxScreen_t screen, int x, int y) {
    return gpu_hook_pixels(screen)[size_t(y) * (screen == GFX_TOP ? 400 : 320) + x];
  }

  // Rows and columns of a screen region that differ from the background.
  struct Ink {
    // The start values are inverted so that the first pixel found sets all four bounds. Without
    // any ink, count stays 0 and x1 is below x0; check count before using the bounds.
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
    int count = 0;
  };
  // The region's x1 and y1 are exclusive, and a negative x1 means the full width of the screen.
  // The bounds in the result are inclusive, so a height is y1 - y0 + 1.
  static Ink ink(gfxScreen_t screen, int x0 = 0, int y0 = 0, int x1 = -1, int y1 = 240) {
    if (x1 < 0) x1 = screen == GFX_TOP ? 400 : 320;
    Ink k;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (px(screen, x, y) != kBackground) {
          k.x0 = std::min(k.x0, x);
          k.x1 = std::max(k.x1, x);
          k.y0 = std::min(k.y0, y);
          k.y1 = std::max(k.y1, y);
          ++k.count;
        }
    return k;
  }

  // Parses into the shared buffer after clearing it, which makes any earlier C2D_Text from `buf`
  // stale. Several calls in one frame still work because drawing copies what it needs, as the
  // full-buffer test confirms.
  void text(const char* str, float x, float y, float scale, u32 color = kWhite) {
    C2D_Text t;
    C2D_TextBufClear(buf);
    C2D_TextParse(&t, buf, str);
    C2D_TextOptimize(&t);
    C2D_DrawText(&t, C2D_WithColor, x, y, 0.5f, scale, scale, color);
  }

  // Copies the records of the last frame, in call order. The text pointers inside them are not
  // copied, so use them before the next frame is drawn.
  static std::vector<GpuPrimInfo> prims() {
    std::vector<GpuPrimInfo> out(gpu_hook_prim_count());
    for (size_t i = 0; i < out.size(); ++i) gpu_hook_prim(i, &out[i]);
    return out;
  }

  C3D_RenderTarget* top = nullptr;
  C3D_RenderTarget* bot = nullptr;
  C2D_TextBuf buf = nullptr;
};

// ---- What covers what --------------------------------------------------------

TEST_F(Gpu, LargerDepthCoversSmallerAndEqualDepthFollowsCallOrder) {
  frame([] {
    // Equal depth: the later rectangle covers the earlier one.
    C2D_DrawRectSolid(10, 10, 0.5f, 20, 20, kRed);
    // Overlaps the red one from 20 to 29 in both directions. Pixel (25,25) lies in the overlap and
    // (15,15) in red alone.
    C2D_DrawRectSolid(20, 20, 0.5f, 20, 20, kGreen);
    // Larger depth drawn first still covers the smaller depth drawn after.
    C2D_DrawRectSolid(100, 10, 0.6f, 20, 20, kBlue);
    // Overlaps blue in x 110..119 and y 20..29. Blue must win at (115,25), and red shows at
    // (125,35), where it has no rival.
    C2D_DrawRectSolid(110, 20, 0.5f, 20, 20, kRed);
    // The volume pop-up case: 0.6 over 0.5 whatever the order.
    C2D_DrawRectSolid(200, 10, 0.5f, 20, 20, kGreen);
  });
  EXPECT_EQ(px(GFX_TOP, 15, 15), kRed);
  EXPECT_EQ(px(GFX_TOP, 25, 25), kGreen);
  EXPECT_EQ(px(GFX_TOP, 35, 35), kGreen);
  EXPECT_EQ(px(GFX_TOP, 115, 25), kBlue);
  EXPECT_EQ(px(GFX_TOP, 125, 35), kRed);

  // The record keeps call order, with each primitive's own values.
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[2].color, kBlue);
  EXPECT_FLOAT_EQ(p[2].depth, 0.6f);
  EXPECT_EQ(p[2].kind, GPU_PRIM_RECT);
  EXPECT_EQ(p[2].screen, GFX_TOP);
  EXPECT_FLOAT_EQ(p[3].x, 110);
  EXPECT_FLOAT_EQ(p[3].w, 20);
}

TEST_F(Gpu, ClearWipesEarlierDrawingOfItsTargetOnly) {
  frame([this] {
    C2D_DrawRectSolid(0, 0, 0.5f, 50, 50, kRed);
    C2D_SceneBegin(bot);
    C2D_DrawRectSolid(0, 0, 0.5f, 50, 50, kGreen);
    // The clear comes after the red rectangle and names the top target while the bottom one is
    // current. It wipes the pixels and also the record of the rectangle, which is why one
    // primitive is left.
    C2D_TargetClear(top, kBlue);
  });
  EXPECT_EQ(px(GFX_TOP, 10, 10), kBlue);
  EXPECT_EQ(px(GFX_BOTTOM, 10, 10), kGreen);
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].screen, GFX_BOTTOM);
}

TEST_F(Gpu, AlphaBlendsOverWhatIsBelow) {
  frame([this] {
    // Alpha 0xBE is 190, so 65/255 of the background stays: its red 20 becomes 20 * 65 / 255,
    // about 5. The pixel itself must end up opaque.
    C2D_DrawRectSolid(0, 0, 0.5f, 400, 240, 0xBE000000);  // the dim layer
    C2D_SceneBegin(bot);
    C2D_DrawRectSolid(0, 0, 0.5f, 100, 100, kWhite);
    // Alpha 0x80 is 128. Red stays at 255, while green and blue keep 255 * 127 / 255 = 127 of the
    // white.
    C2D_DrawRectSolid(0, 0, 0.5f, 100, 100, 0x800000FF);  // half red over white
  });
  auto channel = [](u32 c, int shift) { return int((c >> shift) & 0xFF); };
  for (int shift : {0, 8, 16}) {
    int expected = int(std::lround(channel(kBackground, shift) * (255.0 - 0xBE) / 255.0));
    EXPECT_NEAR(channel(px(GFX_TOP, 200, 120), shift), expected, 1) << "shift " << shift;
  }
  EXPECT_EQ(channel(px(GFX_TOP, 200, 120), 24), 255);
  u32 mixed = px(GFX_BOTTOM, 50, 50);
  EXPECT_EQ(channel(mixed, 0), 255);
  EXPECT_NEAR(channel(mixed, 8), 127, 1);
  EXPECT_NEAR(channel(mixed, 16), 127, 1);
}

TEST_F(Gpu, ClipsAtScreenEdges) {
  // The bottom screen is stored as rows of 320, so a span that is not cut at the right edge would
  // run on at the left of the next row. The checks at x 0 just under each bar look for that.
  frame([this] {
    C2D_SceneBegin(bot);
    // A list band 400 wide on the 320-wide bottom screen.
    C2D_DrawRectSolid(0, 30, 0.5f, 400, 15, kGreen);
    // A seek bar filled to 150 %, past the right edge.
    C2D_DrawRectSolid(41, 161, 0.5f, 238 * 1.5f, 8, kRed);
    // Off every edge at once, and nonsense sizes.
    C2D_DrawRectSolid(-50, -10, 0.5f, 1000, 20, kBlue);
    // Sizes this large do not fit in an int, yet the visible corner has to be filled. The NaN
    // position after it must leave no trace, which the blue pixel at (0,0) shows.
    C2D_DrawRectSolid(300, 230, 0.5f, 1e30f, 1e30f, kWhite);
    C2D_DrawRectSolid(NAN, 0, 0.5f, 10, 10, kWhite);
    C2D_DrawRectSolid(10, 100, 0.5f, -5, 10, kWhite);
    text("clipped text at the edge", 290, 232, 0.5f);
  });
  for (int x : {0, 160, 319}) EXPECT_EQ(px(GFX_BOTTOM, x, 30), kGreen);
  EXPECT_EQ(px(GFX_BOTTOM, 0, 29), kBackground);
  EXPECT_EQ(px(GFX_BOTTOM, 0, 45), kBackground) << "the band's overflow must not wrap into the next row";
  // The bar would reach x 41 + 357 = 398 and is cut at 319; 168 is its last row, as it starts at
  // 161 and is 8 high.
  EXPECT_EQ(px(GFX_BOTTOM, 319, 168), kRed);
  EXPECT_EQ(px(GFX_BOTTOM, 0, 169), kBackground);
  EXPECT_EQ(px(GFX_BOTTOM, 40, 165), kBackground);
  EXPECT_EQ(px(GFX_BOTTOM, 0, 0), kBlue);
  EXPECT_EQ(px(GFX_BOTTOM, 319, 9), kBlue);
  EXPECT_EQ(px(GFX_BOTTOM, 0, 10), kBackground);
  EXPECT_EQ(px(GFX_BOTTOM, 319, 239), kWhite);
  EXPECT_EQ(px(GFX_TOP, 0, 0), kBackground) << "nothing may reach the other screen";
}

// ---- Text --------------------------------------------------------------------

TEST_F(Gpu, TextStandsAtTheTopLeftOfItsFirstLineWithConsoleMetrics) {
  // The line height is 30 times the scale: 15 at 0.5 and 12 at 0.4. The sample string has an
  // accented capital and letters with descenders, so its ink comes near both the top and the
  // bottom of the line.
  struct Case {
    float scale;
    float line;  // line height
    int min_ink;  // rows of ink of "ÉHgj"
  } cases[] = {{0.5f, 15, 11}, {0.4f, 12, 9}, {1.0f, 30, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    C2D_Text t;
    C2D_TextBufClear(buf);
    C2D_TextParse(&t, buf, "ÉHgj");
    float w, h;
    C2D_TextGetDimensions(&t, c.scale, c.scale, &w, &h);
    EXPECT_FLOAT_EQ(h, c.line);
    frame([&] { C2D_DrawText(&t, C2D_WithColor, 50, 60, 0.5f, c.scale, c.scale, kWhite); });
    Ink k = ink(GFX_TOP);
    EXPECT_GE(k.y0, 60);
    EXPECT_LT(k.y1, 60 + c.line) << "ink must stay inside its line";
    EXPECT_GE(k.y1 - k.y0 + 1, c.min_ink);
    EXPECT_GE(k.x0, 50);
    // The first glyph may keep a little space on its left, at most 3 pixels at scale 1. The width
    // check below gives the measured text width a similar tolerance of 4.
    EXPECT_LE(k.x0, 50 + 3 * c.scale);
    EXPECT_NEAR(k.x1 + 1 - 50, w, 4 * c.scale);
  }
  // List rows: 14 rows of 15 pixels at 0.4 never touch each other.
  frame([this] {
    for (int i = 0; i < 14; ++i) text("Ég|jy_Folder/", 8, 30 + 15 * i, 0.4f);
  });
  for (int i = 0; i < 14; ++i) {
    // The last strip ends at 30 + 15 * 14 = 240, the bottom of the screen. Each strip must hold at
    // least 9 rows of ink of its own.
    Ink row = ink(GFX_TOP, 0, 30 + 15 * i, 400, 45 + 15 * i);
    EXPECT_GT(row.count, 0);
    EXPECT_GE(row.y1 - row.y0 + 1, 9);
  }
  EXPECT_EQ(ink(GFX_TOP, 0, 0, 400, 30).count, 0);
}

// Compares the strips y 20..34 and 35..49. Both hold the same letter, so position and pixel count
// must match apart from the shift of 15.
TEST_F(Gpu, NewlineStartsTheNextLineOneLineHeightLower) {
  frame([this] { text("A\nA", 20, 20, 0.5f); });
  Ink first = ink(GFX_TOP, 0, 20, 400, 35), second = ink(GFX_TOP, 0, 35, 400, 50);
  ASSERT_GT(first.count, 0);
  EXPECT_EQ(second.y0 - first.y0, 15);
  EXPECT_EQ(second.x0, first.x0);
  EXPECT_EQ(second.count, first.count);
  std::vector<GpuPrimInfo> p = prims();
  // Two lines still make one record, with the newline in its text and the height of both lines, 2
  // * 15 = 30.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_STREQ(p[0].text, "A\nA");
  EXPECT_EQ(p[0].kind, GPU_PRIM_TEXT);
  EXPECT_FLOAT_EQ(p[0].h, 30);
  EXPECT_FLOAT_EQ(p[0].scale_x, 0.5f);
  EXPECT_EQ(p[0].color, kWhite);
}

TEST_F(Gpu, EveryScriptOfTheTranslationsRendersItsOwnGlyphs) {
  FontGlyph replacement;
  // A character that no font covers would come out as this glyph, so it is looked up first to
  // compare against.
  ASSERT_TRUE(font_lookup(0xFFFD, &replacement));
  const char* samples[] = {"Wëlcome ñ ß", "Добро пожаловать", "欢迎使用", "ようこそ", "환영합니다", "歡迎光臨"};
  for (const char* s : samples) {
    SCOPED_TRACE(s);
    C2D_Text t;
    C2D_TextBufClear(buf);
    C2D_TextParse(&t, buf, s);
    for (size_t i = 0; i < t.end - t.begin; ++i) {
      u32 cp = gpu_hook_text_codepoint(&t, i);
      FontGlyph g;
      ASSERT_TRUE(font_lookup(cp, &g));
      // Face and index are compared together, since a glyph index means something only within its
      // own face.
      EXPECT_FALSE(g.face == replacement.face && g.index == replacement.index) << "U+" << std::hex << cp;
    }
    frame([&] { C2D_DrawText(&t, C2D_WithColor, 10, 10, 0.5f, 0.5f, 0.5f, kWhite); });
    Ink k = ink(GFX_TOP);
    EXPECT_GT(k.count, 20);
    // The text starts at y 10 with a line height of 15, so ink at 25 or lower would have left its
    // line, whichever face supplied the glyphs.
    EXPECT_LT(k.y1, 25);
  }
}

TEST_F(Gpu, InvalidUtf8BecomesReplacementGlyphs) {
  // A sequence that is malformed but complete, such as an overlong form or a surrogate, gives one
  // replacement for each of its bytes. A lead byte whose continuation is absent gives one, and the
  // byte after it is read anew, as the "(" shows. The first literal is split so that the "b" does
  // not become part of the hex escape.
  struct Case {
    const char* in;
    std::vector<u32> cps;
  } cases[] = {
    {"a\xFF" "b", {'a', 0xFFFD, 'b'}},
    {"\xC3", {0xFFFD}},                           // cut short at the end
    {"\xC3(", {0xFFFD, '('}},                     // continuation missing
    {"\xC0\xAF", {0xFFFD, 0xFFFD}},               // overlong '/'
    {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},   // a surrogate
    {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
    {"\xE2\x82\xAC\xF0\x9F\x8E\xB5", {0x20AC, 0x1F3B5}},      // valid 3- and 4-byte forms
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    C2D_Text t;
    C2D_TextBufClear(buf);
    C2D_TextParse(&t, buf, c.in);
    ASSERT_EQ(t.end - t.begin, c.cps.size());
    for (size_t i = 0; i < c.cps.size(); ++i) EXPECT_EQ(gpu_hook_text_codepoint(&t, i), c.cps[i]);
  }
  frame([this] { text("\xFF", 10, 10, 0.5f); });
  EXPECT_GT(ink(GFX_TOP).count, 10) << "the replacement glyph is drawn, not skipped";
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 1u);
  // The record holds the text as drawn, re-encoded: these three bytes are U+FFFD in UTF-8, not the
  // byte 0xFF that was passed in.
  EXPECT_STREQ(p[0].text, "\xEF\xBF\xBD");
}

TEST_F(Gpu, FullBufferStopsParsingAndClearingEmptiesIt) {
  std::string long_text(5000, 'a');
  C2D_Text t;
  // The return value points at the first character that was not taken, here 4096 into the string,
  // so a caller can tell where parsing stopped.
  const char* rest = C2D_TextParse(&t, buf, long_text.c_str());
  EXPECT_EQ(t.end - t.begin, 4096u);
  EXPECT_EQ(C2D_TextBufGetNumGlyphs(buf), 4096u);
  EXPECT_EQ(rest, long_text.c_str() + 4096);

  C2D_Text more;
  C2D_TextParse(&more, buf, "bcd");
  EXPECT_EQ(more.end - more.begin, 0u) << "a full buffer takes no further glyph";

  // Both clears come later, so `t` is still valid here and its full text reaches the record.
  frame([&] { C2D_DrawText(&t, C2D_WithColor, 0, 0, 0.5f, 0.4f, 0.4f, kWhite); });
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::string(p[0].text), std::string(4096, 'a'));

  // Drawing copied what it needed: the frame drawn after clearing still shows
  // the text, while the cleared text itself is gone.
  C3D_FrameBegin(0);
  C2D_TargetClear(top, kBackground);
  C2D_SceneBegin(top);
  C2D_Text hello;
  C2D_TextParse(&hello, buf, "x");  // buffer still full: nothing added
  C2D_TextBufClear(buf);
  // The same C2D_Text is parsed anew after the clear; its earlier parse into the full buffer had
  // added no glyphs.
  C2D_TextParse(&hello, buf, "Hello");
  C2D_DrawText(&hello, C2D_WithColor, 10, 10, 0.5f, 0.5f, 0.5f, kWhite);
  // Cleared between drawing and the frame end. "Hello" must appear all the same, so nothing may
  // read the buffer again when the frame is finished.
  C2D_TextBufClear(buf);
  EXPECT_EQ(C2D_TextBufGetNumGlyphs(buf), 0u);
  C2D_DrawText(&t, C2D_WithColor, 10, 100, 0.5f, 0.5f, 0.5f, kWhite);  // stale: draws nothing
  C3D_FrameEnd(0);
  EXPECT_GT(ink(GFX_TOP, 0, 0, 400, 30).count, 0);
  EXPECT_EQ(ink(GFX_TOP, 0, 90, 400, 240).count, 0);
  ASSERT_EQ(gpu_hook_prim_count(), 1u);
}

TEST_F(Gpu, ObjectsBeyondTheFrameBudgetAreDroppedAndCounted) {
  // Initialises the library again with a budget of 10 objects in place of the default from SetUp.
  C2D_Init(10);
  frame([this] {
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(C2D_DrawRectSolid(float(10 * i), 0, 0.5f, 5, 5, kRed));
    // A text counts one object per glyph. After 6 rectangles 4 places are left, so the text is cut
    // to "abcd" and 2 glyphs are dropped.
    text("abcdef", 0, 100, 0.5f);  // 4 of its 6 glyphs fit
    EXPECT_FALSE(C2D_DrawRectSolid(0, 200, 0.5f, 5, 5, kRed));
  });
  // Two glyphs and the refused rectangle. The rectangle leaves no record, while the shortened text
  // does, so 6 + 1 = 7 records remain.
  EXPECT_EQ(gpu_hook_dropped(), 3u);
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 7u);
  EXPECT_STREQ(p[6].text, "abcd");
  // The next frame has its full budget again.
  frame([] {
    for (int i = 0; i < 10; ++i) C2D_DrawRectSolid(0, 0, 0.5f, 5, 5, kRed);
  });
  EXPECT_EQ(gpu_hook_dropped(), 0u);
  EXPECT_EQ(gpu_hook_prim_count(), 10u);
}

TEST_F(Gpu, DrawingOutsideAFrameOrWithoutATargetIsIgnored) {
  // Two separate cases: first no frame is open although a target exists, then a frame is open but
  // its target is null. Both calls must report false and leave no record.
  EXPECT_FALSE(C2D_DrawRectSolid(0, 0, 0.5f, 10, 10, kRed));
  C2D_SceneBegin(nullptr);
  C3D_FrameBegin(0);
  EXPECT_FALSE(C2D_DrawRectSolid(0, 0, 0.5f, 10, 10, kRed));
  C3D_FrameEnd(0);
  EXPECT_EQ(gpu_hook_prim_count(), 0u);
}

TEST_F(Gpu, FrameEndHandsBothScreensToTheShell) {
  unsigned long before = shell_hook_presented();
  frame([this] {
    // The last pixel of each screen, at index 400 * 240 - 1 and 320 * 240 - 1 of the picture
    // handed over. A wrong row width or a swapped screen would miss it.
    C2D_DrawRectSolid(399, 239, 0.5f, 1, 1, kRed);
    C2D_SceneBegin(bot);
    C2D_DrawRectSolid(319, 239, 0.5f, 1, 1, kGreen);
  });
  // One frame end counts as one hand-over, though it carries two screens.
  EXPECT_EQ(shell_hook_presented(), before + 1);
  EXPECT_EQ(shell_hook_last_top()[400 * 240 - 1], kRed);
  EXPECT_EQ(shell_hook_last_bottom()[320 * 240 - 1], kGreen);
  EXPECT_EQ(shell_hook_last_top()[0], kBackground);
}

// ---- Frame pacing --------------------------------------------------------------

TEST_F(Gpu, SyncDrawWaitsForTheNext60HzRefreshOnTheConsoleClock) {
  layer_clock_set_speed(25.0);
  // Gives the number of the 60 Hz period a time falls in: 16 ms gives 0 and 17 ms gives 1, as a
  // period lasts about 16.67 ms.
  auto refresh = [](u64 ns) { return ns * 60 / 1000000000ULL; };
  u64 start = layer_clock_ns();
  u64 last = refresh(start);
  const int frames = 20;
  for (int i = 0; i < frames; ++i) {
    // Taken again in each round, because the frame has to wait for a refresh after its own start
    // and not merely after the last frame.
    u64 before = layer_clock_ns();
    ASSERT_TRUE(C3D_FrameBegin(C3D_FRAME_SYNCDRAW));
    u64 at = layer_clock_ns();
    C3D_FrameEnd(0);
    EXPECT_GT(refresh(at), refresh(before)) << "a frame opens only after a new refresh";
    EXPECT_GT(refresh(at), last);
    last = refresh(at);
  }
  // At least one refresh period per frame: the loop never outruns 60 Hz.
  EXPECT_GE(layer_clock_ns() - start, u64(frames - 1) * 1000000000ULL / 60);
}

// ---- Sprite sheets -------------------------------------------------------------

std::vector<u8> read_bytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which the caller has to check.
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<u8>& d) {
  // The stream is a temporary and closes at the end of the statement, so the bytes are on disk
  // before the sheet is loaded.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

// Recomputes the sheet's checksum after a test has altered the data: 32-bit FNV-1a over the bytes
// from 16 on, stored low byte first at 12 to 15. Without it the loader could refuse the sheet for
// its checksum, and the test would not show whether the altered field itself is noticed. Bytes
// before 16 do not enter the sum.
void reseal(std::vector<u8>& d) {
  u32 h = 2166136261u;
  for (size_t i = 16; i < d.size(); ++i) h = (h ^ d[i]) * 16777619u;
  for (int i = 0; i < 4; ++i) d[12 + i] = u8(h >> (8 * i));
}

// mkdtemp puts a unique name in place of the X's. The destructor removes the folder with its
// contents, so paths inside it are of no use once the object is gone.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/gpu_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST_F(Gpu, TheBuiltSheetHoldsEveryImageAtTheSizeTheScreensNeed) {
  TempDir romfs;
  fs::create_directories(romfs.path / "gfx");
  fs::copy_file(kSheetPath, romfs.path / "gfx/sprites.t3x");
  layer_fs_set_romfs_dir(romfs.path.c_str());
  layer_thread_mark_console(true);
  ASSERT_EQ(romfsMountSelf("romfs"), 0);
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad("romfs:/gfx/sprites.t3x");
  // Unmounted while the sheet is still in use: everything below reads it from memory, and the
  // second load shows that the device path is really gone.
  romfsUnmount("romfs");
  EXPECT_EQ(C2D_SpriteSheetLoad("romfs:/gfx/sprites.t3x"), nullptr) << "unmounted romfs";
  layer_thread_mark_console(false);
  ASSERT_NE(sheet, nullptr);
  ASSERT_GE(C2D_SpriteSheetCount(sheet), 20u);

  auto size = [&](size_t i) {
    const Tex3DS_SubTexture* st = C2D_SpriteSheetGetImage(sheet, i).subtex;
    return std::make_pair(int(st->width), int(st->height));
  };
  EXPECT_EQ(size(1), std::make_pair(120, 120));
  for (size_t i = 2; i <= 7; ++i) {
    // Transport buttons stand from y 203, 42 pixels apart.
    EXPECT_LE(203 + size(i).second, 240) << i;
    // The buttons stand 42 pixels apart, so a wider image would overlap its neighbour. The check
    // above limits the height to 240 - 203 = 37.
    EXPECT_LE(size(i).first, 42) << i;
    EXPECT_EQ(size(i), size(2)) << i;
  }
  for (size_t i = 8; i <= 13; ++i) EXPECT_EQ(size(i), size(13)) << "volume pop-up layers share one frame";
  EXPECT_EQ(size(14), std::make_pair(60, 60));
  // 82 + 58 = 140, the right end of the highlight.
  EXPECT_LE(size(19).first, 58);  // drawn at x 82 inside the highlight 80..140
  EXPECT_LE(size(19).second, 60);

  // Out of range: no texture, size 0, and drawing it does nothing.
  C2D_Image none = C2D_SpriteSheetGetImage(sheet, 1000);
  EXPECT_EQ(none.tex, nullptr);
  // The sub-texture pointer stays usable even when the texture is null, so code that only asks for
  // the size needs no check.
  EXPECT_EQ(none.subtex->width, 0);

  frame([&] {
    C2D_SceneBegin(bot);
    EXPECT_FALSE(C2D_DrawImageAt(none, 0, 0, 0.5f, nullptr, 1, 1));
    EXPECT_TRUE(C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 2), 145, 203, 0.5f, nullptr, 1, 1));
    // Covers x 300..419 and y -50..69. Only a corner is visible, yet the image is recorded like an
    // unclipped one; the refused draw of `none` is not recorded.
    C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 1), 300, -50, 0.5f, nullptr, 1, 1);  // clipped
  });
  std::vector<GpuPrimInfo> p = prims();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].kind, GPU_PRIM_IMAGE);
  EXPECT_EQ(p[0].image, 2);
  EXPECT_FLOAT_EQ(p[0].w, float(size(2).first));
  EXPECT_EQ(p[1].image, 1);
  // The play button shows a light symbol on its face, its rounded corner
  // leaves the background.
  EXPECT_EQ(px(GFX_BOTTOM, 145, 203), kBackground);
  u32 centre = px(GFX_BOTTOM, 145 + 16, 203 + 16);
  EXPECT_GT(centre & 0xFF, 0xC0u);
  EXPECT_NE(px(GFX_BOTTOM, 145 + 3, 203 + 16), kBackground);
  EXPECT_NE(px(GFX_BOTTOM, 319, 0), kBackground);
  C2D_SpriteSheetFree(sheet);
}

TEST_F(Gpu, DamagedOrMissingSheetsLoadAsNone) {
  std::vector<u8> good = read_bytes(kSheetPath);
  ASSERT_GT(good.size(), 16u);
  // Cases that end with reseal() carry a matching checksum and have to be refused for the field
  // they break. The flipped pixel byte is left unsealed, so there the checksum itself must catch
  // the change.
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> damage;
  } cases[] = {
    {"truncated", [](std::vector<u8>& d) { d.resize(d.size() - 1); }},
    {"longer", [](std::vector<u8>& d) { d.push_back(0); }},
    {"header only", [](std::vector<u8>& d) { d.resize(10); }},
    {"empty", [](std::vector<u8>& d) { d.clear(); }},
    {"bad magic", [](std::vector<u8>& d) { d[0] = 'X'; reseal(d); }},
    {"one pixel byte flipped", [](std::vector<u8>& d) { d[d.size() / 2] ^= 0x40; }},
    {"image outside the atlas", [](std::vector<u8>& d) { d[16] = 0xFF; d[17] = 0xFF; reseal(d); }},
    {"no images", [](std::vector<u8>& d) { d[6] = d[7] = 0; reseal(d); }},
    {"zero-width image", [](std::vector<u8>& d) { d[20] = d[21] = 0; reseal(d); }},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages a new copy of the good sheet; the file on disk is overwritten from case to
    // case.
    std::vector<u8> d = good;
    c.damage(d);
    std::string path = (dir.path / "sheet.t3x").string();
    write_bytes(path, d);
    EXPECT_EQ(C2D_SpriteSheetLoad(path.c_str()), nullptr);
  }
  EXPECT_EQ(C2D_SpriteSheetLoad((dir.path / "missing.t3x").c_str()), nullptr);
  EXPECT_EQ(C2D_SpriteSheetLoad(dir.path.c_str()), nullptr) << "a folder";
  EXPECT_EQ(C2D_SpriteSheetCount(nullptr), 0u);
}

int run_tool(const std::string& args) {
  std::string cmd = std::string(ORVANTA_BINARY_DIR) + "/mksprites " + args + " 2>/dev/null";
  // The tool's messages go to /dev/null. A tool that did not exit by itself yields -1, which
  // differs from the status 1 that a refused script has to give.
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Gpu, SheetMakerRoundTripsThroughTheLoader) {
  TempDir dir;
  // The second rectangle of sprite 0 is fully transparent. It replaces the red under it instead of
  // blending, which is how the right half gets erased. Sprite 1 has alpha 0x80 and is narrow and
  // tall, so the two images differ in shape as well.
  std::ofstream(dir.path / "sprites.txt") << "# two sprites\n"
                                             "color red #FF0000\n"
                                             "sprite 0 10 6 first\n"
                                             "rect 0 0 10 6 red\n"
                                             "rect 5 0 5 6 #00000000\n"
                                             "sprite 1 3 40 second\n"
                                             "rect 0 0 3 40 #0000FF80\n";
  std::string out = (dir.path / "out.t3x").string();
  ASSERT_EQ(run_tool(dir.path.string() + " " + out), 0);
  EXPECT_TRUE(fs::exists(dir.path / "sprites-contact.png"));
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad(out.c_str());
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(C2D_SpriteSheetCount(sheet), 2u);
  C2D_Image first = C2D_SpriteSheetGetImage(sheet, 0), second = C2D_SpriteSheetGetImage(sheet, 1);
  EXPECT_EQ(first.subtex->width, 10);
  EXPECT_EQ(first.subtex->height, 6);
  EXPECT_EQ(second.subtex->width, 3);
  EXPECT_EQ(second.subtex->height, 40);
  frame([&] {
    C2D_DrawImageAt(first, 0, 0, 0.5f, nullptr, 1, 1);
    C2D_DrawImageAt(second, 20, 0, 0.5f, nullptr, 1, 1);
  });
  EXPECT_EQ(px(GFX_TOP, 0, 0), kRed);
  EXPECT_EQ(px(GFX_TOP, 4, 5), kRed);
  EXPECT_EQ(px(GFX_TOP, 5, 0), kBackground) << "erased half";
  EXPECT_EQ(px(GFX_TOP, 0, 6), kBackground);
  // The last row of the second sprite. Blue is mixed about half and half with the background:
  // (0xFF + 0x1F) / 2 = 143.
  u32 half_blue = px(GFX_TOP, 21, 39);
  EXPECT_NEAR(int((half_blue >> 16) & 0xFF), (0xFF + 0x1F) / 2, 2);
  EXPECT_EQ(px(GFX_TOP, 21, 40), kBackground);
  C2D_SpriteSheetFree(sheet);

  // Scripts the tool refuses, each with a message and a failing status.
  const char* bad[] = {"sprite 1 4 4\n", "sprite 0 4 4\nblob 1 2 #FFFFFF\n", "rect 0 0 1 1 #FFFFFF\n",
                       "sprite 0 4 4\nrect 0 0 1 #FFFFFF\n", "sprite 0 4 4\nrect 0 0 1 1 orange\n", ""};
  for (const char* script : bad) {
    SCOPED_TRACE(script);
    std::ofstream(dir.path / "sprites.txt") << script;
    // Compared with exactly 1, so neither a crash nor a tool that cannot be started passes for a
    // refusal.
    EXPECT_EQ(run_tool(dir.path.string() + " " + out), 1);
  }
}

TEST_F(Gpu, VolumeLevelsLightMoreSlotsEachAndLevelZeroNone) {
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad(kSheetPath.c_str());
  ASSERT_NE(sheet, nullptr);
  // The pop-up's base (13) with level sprite 8 + level over it; -1: the base alone.
  auto popup = [&](int level) {
    frame([&] {
      C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 13), 120, 30, 0.6f, nullptr, 1, 1);
      if (level >= 0) C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 8 + size_t(level)), 120, 30, 0.6f, nullptr, 1, 1);
    });
    const u32* p = gpu_hook_pixels(GFX_TOP);
    return std::vector<u32>(p, p + 400 * 240);
  };
  const std::vector<u32> base = popup(-1);
  // Starts below zero and then holds the count of the level before, so level 1 must beat level 0
  // and so on up to 4.
  long below = -1;
  for (int level = 0; level <= 4; ++level) {
    const std::vector<u32> shown = popup(level);
    long lit = 0;
    // A pixel counts as lit when the level sprite changed it against the base alone.
    for (size_t i = 0; i < base.size(); ++i) lit += shown[i] != base[i];
    if (level == 0)
      EXPECT_EQ(lit, 0) << "a muted slider shows only empty slots";
    else
      EXPECT_GT(lit, below) << "level " << level;
    below = lit;
  }
  C2D_SpriteSheetFree(sheet);
}

// ---- The shell's screenshot shows what was drawn -------------------------------

std::vector<u32> read_png(const std::string& path, unsigned* w, unsigned* h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return {};
  img.format = PNG_FORMAT_RGBA;
  std::vector<u32> px(size_t(img.width) * img.height);
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  *w = img.width;
  *h = img.height;
  return px;
}

// What the shell's script command "screenshot" writes of the frame it holds.
std::vector<u32> screenshot(unsigned* w, unsigned* h) {
  TempDir dir;
  shell_hook_set_screenshot_dir(dir.path.c_str());
  EXPECT_EQ(shell_hook_run_script("screenshot shot\nwait 1\n"), nullptr);
  // The script is only accepted by the call above; fetching the next input makes the shell carry
  // it out, and the file must exist before it is read.
  shell_next_input();
  // The picture is read into memory before `dir` is destroyed and takes the file with it.
  return read_png((dir.path / "shot.png").string(), w, h);
}

TEST_F(Gpu, ScreenshotOfAFrameMatchesItsPixels) {
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad(kSheetPath.c_str());
  ASSERT_NE(sheet, nullptr);
  frame([&] {
    C2D_DrawRectSolid(0, 0, 0.5f, 400, 20, 0xFF938377);
    text("12:05 Добро 欢迎", 20, 40, 0.5f);
    C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 1), 20, 60, 0.5f, nullptr, 1, 1);
    C2D_SceneBegin(bot);
    C2D_DrawRectSolid(0, 30, 0.5f, 400, 15, 0xFF02FFFF);
    text("song.flac", 8, 30, 0.4f, 0xFF000000);
    C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 3), 145, 203, 0.5f, nullptr, 1, 1);
    C2D_DrawRectSolid(0, 0, 0.5f, 320, 240, 0xBE000000);
  });
  unsigned w = 0, h = 0;
  std::vector<u32> shot = screenshot(&w, &h);
  // The loops below index the picture with these dimensions, so a failed read has to stop the test
  // here.
  ASSERT_EQ(w, 400u);
  ASSERT_EQ(h, 480u);
  int mismatches = 0;
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 400; ++x) mismatches += shot[size_t(y) * 400 + x] != px(GFX_TOP, x, y);
    // The bottom screen lies under the top one, centred: (400 - 320) / 2 = 40 pixels on each side.
    // The column at x 10 falls in that margin and has to be black.
    for (int x = 0; x < 320; ++x) mismatches += shot[size_t(y + 240) * 400 + 40 + x] != px(GFX_BOTTOM, x, y);
    EXPECT_EQ(shot[size_t(y + 240) * 400 + 10] & 0xFFFFFF, 0u);
  }
  EXPECT_EQ(mismatches, 0);
  // And the pixels are the drawing: bar, text ink, cover, dimmed band.
  EXPECT_EQ(px(GFX_TOP, 5, 5), 0xFF938377);
  EXPECT_GT(ink(GFX_TOP, 20, 40, 400, 55).count, 50);
  EXPECT_NE(px(GFX_TOP, 80, 120), kBackground);
  // To the right of the song name, so only the band and the dim layer count. Red and green are 255
  // * 65 / 255 = 65, and blue 2 shrinks to about 0.5.
  u32 band = px(GFX_BOTTOM, 300, 35);
  EXPECT_NEAR(int(band & 0xFF), 65, 1);  // 0xFF02FFFF under the dim layer
  EXPECT_NEAR(int((band >> 8) & 0xFF), 65, 1);
  EXPECT_NEAR(int((band >> 16) & 0xFF), 1, 1);
  C2D_SpriteSheetFree(sheet);
}

// ---- Frames that repeat the one before -------------------------------------------

// Everything the hooks tell of the last frame.
struct Seen {
  std::vector<u32> top, bottom;
  std::vector<std::string> prims;
  size_t dropped;
  bool operator==(const Seen& o) const {
    return top == o.top && bottom == o.bottom && prims == o.prims && dropped == o.dropped;
  }
};

Seen seen() {
  Seen s;
  s.top.assign(gpu_hook_pixels(GFX_TOP), gpu_hook_pixels(GFX_TOP) + 400 * 240);
  s.bottom.assign(gpu_hook_pixels(GFX_BOTTOM), gpu_hook_pixels(GFX_BOTTOM) + 320 * 240);
  for (size_t i = 0; i < gpu_hook_prim_count(); ++i) {
    GpuPrimInfo p;
    gpu_hook_prim(i, &p);
    char line[160];
    // Numbers are written with %g, so differences beyond six significant digits do not count. The
    // text is appended outside the fixed buffer, which keeps long strings whole.
    std::snprintf(line, sizeof line, "%d %d %g %g %g %g %g %08X %d %g %g ", p.kind, p.screen, p.x, p.y, p.w, p.h,
                  p.depth, p.color, p.image, p.scale_x, p.scale_y);
    s.prims.push_back(line + std::string(p.text));
  }
  s.dropped = gpu_hook_dropped();
  return s;
}

// Compares the renderer's pixels with the last picture the shell received. The two can differ when
// something else has drawn to the shell since the last frame.
bool shell_shows_the_frame() {
  return std::equal(gpu_hook_pixels(GFX_TOP), gpu_hook_pixels(GFX_TOP) + 400 * 240, shell_hook_last_top()) &&
         std::equal(gpu_hook_pixels(GFX_BOTTOM), gpu_hook_pixels(GFX_BOTTOM) + 320 * 240, shell_hook_last_bottom());
}

class GpuRepeat : public Gpu {
 protected:
  // What the frame gives when drawn from scratch, with nothing kept from
  // earlier frames.
  Seen full_render(const std::function<void()>& draw) {
    C3D_Fini();
    C3D_Init(C3D_DEFAULT_CMDBUF_SIZE);
    frame(draw);
    return seen();
  }
  // Returns a drawing that can be run again and again. `clock` is held as a pointer, which is fine
  // for the string literals passed here; it affects the top screen only.
  std::function<void()> scene(C2D_SpriteSheet sheet, const char* clock) {
    return [this, sheet, clock] {
      C2D_DrawRectSolid(0, 0, 0.5f, 400, 20, 0xFF938377);
      text(clock, 360, 2, 0.5f);
      C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 1), 20, 40, 0.6f, nullptr, 1, 1);
      C2D_DrawRectSolid(0, 0, 0.5f, 400, 240, 0x40000000);
      C2D_SceneBegin(bot);
      for (int i = 0; i < 5; ++i) C2D_DrawRectSolid(0, float(30 + 15 * i), 0.5f, 320, 15, i % 2 ? kGreen : kBlue);
      text("Добро 欢迎.flac", 8, 30, 0.4f);
    };
  }
};

TEST_F(GpuRepeat, UnchangedFrameIsNeitherRasterisedNorHandedOverAgain) {
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad(kSheetPath.c_str());
  ASSERT_NE(sheet, nullptr);
  frame(scene(sheet, "12:05"));
  const Seen first = seen();
  // Counters are compared with these values instead of with fixed numbers, since the first frame
  // has already raised them.
  const u64 top_drawn = gpu_hook_rasterised(GFX_TOP), bottom_drawn = gpu_hook_rasterised(GFX_BOTTOM);
  const unsigned long handed = shell_hook_presented();
  const u64 frames = gpu_hook_frames();

  frame(scene(sheet, "12:05"));
  EXPECT_EQ(gpu_hook_rasterised(GFX_TOP), top_drawn);
  EXPECT_EQ(gpu_hook_rasterised(GFX_BOTTOM), bottom_drawn);
  EXPECT_EQ(shell_hook_presented(), handed);
  // The frame still counts as a frame, even though nothing was rasterised or handed over.
  EXPECT_EQ(gpu_hook_frames(), frames + 1);
  EXPECT_TRUE(seen() == first);
  EXPECT_TRUE(shell_shows_the_frame());

  // A new minute on the top screen: only that screen is drawn, both are
  // handed over.
  frame(scene(sheet, "12:06"));
  EXPECT_EQ(gpu_hook_rasterised(GFX_TOP), top_drawn + 1);
  EXPECT_EQ(gpu_hook_rasterised(GFX_BOTTOM), bottom_drawn);
  EXPECT_EQ(shell_hook_presented(), handed + 1);
  EXPECT_TRUE(shell_shows_the_frame());

  // When the shell shows another picture, the text console's or black after
  // a reset, the unchanged frame is handed over again without being drawn.
  consoleInit(GFX_TOP, nullptr);
  std::printf("FATAL");
  gfxSwapBuffers();
  layer_gfx_reset();
  // Makes sure the shell really shows something else by now; otherwise the check after the next
  // frame would prove nothing.
  ASSERT_FALSE(shell_shows_the_frame());
  frame(scene(sheet, "12:06"));
  EXPECT_TRUE(shell_shows_the_frame());
  shell_hook_reset();
  ASSERT_FALSE(shell_shows_the_frame());
  frame(scene(sheet, "12:06"));
  EXPECT_TRUE(shell_shows_the_frame());
  // The reset also set the hand-over count back to 0, so this is the one hand-over since then. The
  // rasterising counters went on and show that no screen was drawn for it.
  EXPECT_EQ(shell_hook_presented(), 1u);
  EXPECT_EQ(gpu_hook_rasterised(GFX_TOP), top_drawn + 1);
  EXPECT_EQ(gpu_hook_rasterised(GFX_BOTTOM), bottom_drawn);

  // The shell's screenshot is the frame.
  unsigned w = 0, h = 0;
  std::vector<u32> shot = screenshot(&w, &h);
  ASSERT_EQ(shot.size(), 400u * 480u);
  EXPECT_TRUE(std::equal(shot.begin(), shot.begin() + 400 * 240, gpu_hook_pixels(GFX_TOP)));

  // Taken before full_render, which draws the same scene from scratch and replaces the last frame.
  const Seen skipped = seen();
  EXPECT_TRUE(skipped == full_render(scene(sheet, "12:06")));
  C2D_SpriteSheetFree(sheet);
}

TEST_F(GpuRepeat, EveryChangeIsDrawnAsAFullRenderDrawsIt) {
  TempDir dir;
  // Two sheets of the same layout in different colours: the second, loaded
  // after the first is freed, may well take its place in memory.
  auto make_sheet = [&](const char* name, const char* color) {
    fs::create_directories(dir.path / name);
    std::ofstream(dir.path / name / "sprites.txt") << "sprite 0 20 20 one\nrect 0 0 20 20 " << color << "\n";
    std::string out = (dir.path / name / "s.t3x").string();
    EXPECT_EQ(run_tool((dir.path / name).string() + " " + out), 0);
    return out;
  };
  const std::string red_sheet = make_sheet("red", "#FF0000"), blue_sheet = make_sheet("blue", "#0000FF");
  C2D_SpriteSheet sheet = C2D_SpriteSheetLoad(red_sheet.c_str());
  ASSERT_NE(sheet, nullptr);
  C2D_TextBuf kept = C2D_TextBufNew(64);
  C2D_Text title;
  C2D_TextParse(&title, kept, "Title");

  auto draw_title = [&] { C2D_DrawText(&title, C2D_WithColor, 10, 100, 0.5f, 0.5f, 0.5f, kWhite); };
  // Holds `sheet` by reference, so the same function draws from the new sheet once the replacement
  // case has swapped it.
  auto draw_sprite = [&] { C2D_DrawImageAt(C2D_SpriteSheetGetImage(sheet, 0), 30, 30, 0.5f, nullptr, 1, 1); };
  // `before` and `after` are drawn as two frames, with `between` run outside any frame; an empty
  // `between` is skipped. In the last two cases the drawing calls are identical, and what changed
  // lies in the text buffer or the sheet. These two alter `kept` and `sheet` for good, so a new
  // case that needs either in its first state belongs ahead of them.
  struct Case {
    const char* what;
    std::function<void()> before, between, after;
  } cases[] = {
    {"rectangle colour", [] { C2D_DrawRectSolid(10, 10, 0.5f, 30, 30, kRed); }, {},
     [] { C2D_DrawRectSolid(10, 10, 0.5f, 30, 30, kGreen); }},
    {"rectangle size", [] { C2D_DrawRectSolid(10, 10, 0.5f, 30, 30, kRed); }, {},
     [] { C2D_DrawRectSolid(10, 10, 0.5f, 31, 30, kRed); }},
    {"depth order",
     [] {
       C2D_DrawRectSolid(10, 10, 0.5f, 30, 30, kRed);
       C2D_DrawRectSolid(20, 20, 0.6f, 30, 30, kBlue);
     },
     {},
     [] {
       C2D_DrawRectSolid(10, 10, 0.6f, 30, 30, kRed);
       C2D_DrawRectSolid(20, 20, 0.5f, 30, 30, kBlue);
     }},
    {"clear colour", [] {}, {}, [this] { C2D_TargetClear(top, kBlue); }},
    {"text content", [this] { text("12:05", 10, 10, 0.5f); }, {}, [this] { text("12:06", 10, 10, 0.5f); }},
    {"text colour", [this] { text("12:05", 10, 10, 0.5f); }, {},
     [this] { text("12:05", 10, 10, 0.5f, kGreen); }},
    {"a glyph from the fallback face", [this] { text("AB", 10, 10, 0.5f); }, {},
     [this] { text("A欢", 10, 10, 0.5f); }},
    {"text buffer cleared", draw_title, [&] { C2D_TextBufClear(kept); }, draw_title},
    {"sprite sheet replaced",
     draw_sprite,
     [&] {
       C2D_SpriteSheetFree(sheet);
       sheet = C2D_SpriteSheetLoad(blue_sheet.c_str());
       ASSERT_NE(sheet, nullptr);
     },
     draw_sprite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    frame(c.before);
    const Seen before = seen();
    // Read anew for each case, after the first frame, so the restart in full_render from the case
    // before does not matter.
    const u64 drawn = gpu_hook_rasterised(GFX_TOP);
    if (c.between) c.between();
    frame(c.after);
    EXPECT_EQ(gpu_hook_rasterised(GFX_TOP), drawn + 1);
    const Seen after = seen();
    // The two frames must differ, or comparing with the full render could not reveal a change that
    // was overlooked.
    EXPECT_FALSE(after == before);
    EXPECT_TRUE(after == full_render(c.after));
  }
  C2D_TextBufDelete(kept);
  C2D_SpriteSheetFree(sheet);
}

// Without a clear, a frame draws over the one before, so the same drawing
// gives a new picture; a frame without a clear or drawing keeps the picture.
TEST_F(GpuRepeat, FrameWithoutAClearDrawsOverTheOneBefore) {
  // Half-transparent white: each layer brings the pixel closer to white. The red channel goes from
  // 20 to about 138, then 197, then 226.
  auto veil = [] { C2D_DrawRectSolid(0, 0, 0.5f, 10, 10, 0x80FFFFFF); };
  auto overlay = [&] {
    C3D_FrameBegin(0);
    C2D_SceneBegin(top);
    veil();
    C3D_FrameEnd(0);
  };
  frame(veil);
  const u32 once = px(GFX_TOP, 5, 5);
  overlay();
  const u32 twice = px(GFX_TOP, 5, 5);
  EXPECT_GT(twice & 0xFF, once & 0xFF);
  overlay();
  EXPECT_GT(px(GFX_TOP, 5, 5) & 0xFF, twice & 0xFF);
  // The same drawing as the last frame, cleared as the first was.
  frame(veil);
  EXPECT_EQ(px(GFX_TOP, 5, 5), once);

  const Seen drawn = seen();
  const u64 top_drawn = gpu_hook_rasterised(GFX_TOP);
  // Nothing is cleared or drawn, so the picture stays and no screen is rasterised, while the
  // record of primitives is empty because it belongs to this frame.
  C3D_FrameBegin(0);
  C3D_FrameEnd(0);
  EXPECT_EQ(gpu_hook_rasterised(GFX_TOP), top_drawn);
  EXPECT_EQ(seen().top, drawn.top);
  EXPECT_EQ(gpu_hook_prim_count(), 0u);
}

}  // namespace
