// The text console: a 50x30 grid on the top screen fed by standard output,
// with cursor positioning, wrapping and scrolling, shown by gfxSwapBuffers.
#include "3ds.h"
#include "console_support.hpp"
#include "layer.h"
#include "shell_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string row(int r, int from = 0, int n = 50) {
    std::string s;
    for (int c = from; c < from + n; ++c) s += layer_console_cell(GFX_TOP, r, c);
    return s;
}

int litPixels(const uint32_t* fb, int width, int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) n += (fb[y * width + x] & 0xFF) > 0x40;
    return n;
}

}  // namespace

TEST(PlatformGfx, TextConsoleFollowsStandardOutput) {
    console::Sandbox box;
    gfxInitDefault();
    consoleInit(GFX_TOP, nullptr);
    printf("\x1b[2;3Hhello");  // unbuffered: visible without a flush
    EXPECT_EQ(row(1, 2, 5), "hello");
    printf("\x1b[15;20HCentre\x1b[31m red\x1b[0m");
    EXPECT_EQ(row(14, 19, 10), "Centre red");
    printf("\x1b[99;99HX");  // clamped to the last cell
    EXPECT_EQ(layer_console_cell(GFX_TOP, 29, 49), 'X');

    // Fifty columns, then the next row.
    printf("\x1b[5;1H%s", std::string(53, 'w').c_str());
    EXPECT_EQ(row(4), std::string(50, 'w'));
    EXPECT_EQ(row(5, 0, 4), "www ");

    gfxSwapBuffers();
    const uint32_t* top = shell_hook_last_top();
    EXPECT_GT(litPixels(top, 400, 16, 8, 40, 8), 10);  // "hello" in cells (1, 2..6)
    EXPECT_EQ(litPixels(top, 400, 0, 0, 400, 8), 0);   // row 0 is empty
    EXPECT_EQ(litPixels(shell_hook_last_bottom(), 320, 0, 0, 320, 240), 0);

    // The grid scrolls up once the cursor passes the last row.
    printf("\x1b[2J\x1b[30;1Hlast\nnext");
    EXPECT_EQ(row(28, 0, 4), "last");
    EXPECT_EQ(row(29, 0, 4), "next");

    gfxExit();
    EXPECT_EQ(layer_console_cell(GFX_TOP, 29, 0), ' ');
}
