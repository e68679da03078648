/*
 * Passes input and drawing from a screen to its overlays, and holds the cursor arithmetic that
 * lists share. Input goes either to the chain's last overlay or to the screen, as that overlay
 * decides. A screen that is not replaced is drawn before its overlays, so they lie on top.
 */
#include "gui/menus/menu.hpp"

#include <algorithm>

#include "gui/gui.hpp"

Menu::~Menu() = default;

void Menu::doUpdate(touchPosition* touch) {
    if (currentOverlay && currentOverlay->willHandleUpdate())
        currentOverlay->doUpdate(touch);
    else
        update(touch);
}

void Menu::doTopDraw() const {
    if (!currentOverlay || !currentOverlay->willReplaceTop()) drawTop();
    if (currentOverlay) currentOverlay->doTopDraw();
}

void Menu::doBottomDraw() const {
    if (!currentOverlay || !currentOverlay->willReplaceBottom()) drawBottom();
    if (currentOverlay) currentOverlay->doBottomDraw();
}

void menuList(int highlighted, int rows, float top) {
    for (int i = 0; i < rows; i++) {
        const u32 color = i == highlighted ? 0xFF02FFFF : (i % 2 == 0 ? 0xFF406417 : 0xFF3FBF2B);
        Gui::DrawSolidRectangle(0, top + 15 * i, 400, 15, color);
    }
}

void listUp(int& cursor, int& seloffs, int n, int rows) {
    if (cursor <= 0) return;
    cursor--;
    // With n 20, rows 15 and seloffs 5, moving up to entry 5 keeps the window; entry 4 leaves 16
    // entries from the cursor on, so seloffs becomes 4.
    if (n - cursor > rows && seloffs != 0) seloffs--;
}

void listDown(int& cursor, int& seloffs, int n, int rows) {
    if (cursor >= n - 1) return;
    cursor++;
    if (cursor > rows - 1 && seloffs < n - rows) seloffs++;
}

void listPageUp(int& cursor, int& seloffs, int n, int rows) {
    if (cursor <= 0) return;
    const int step = std::min(cursor, 7);
    cursor -= step;
    if (n - cursor > rows && seloffs != 0) seloffs = std::max(seloffs - step, 0);
}

void listPageDown(int& cursor, int& seloffs, int n, int rows) {
    if (cursor >= n - 1) return;
    const int step = std::min(n - 1 - cursor, 7);
    cursor += step;
    if (cursor > rows - 1 && seloffs < n - rows) {
        seloffs += step;
        // A full step can pass the last full window: with n 20 and rows 15, going from entry 10 to
        // 17 makes seloffs 7, which is cut back to 5.
        if (seloffs >= n - (rows - 1)) seloffs = n - rows;
    }
}
