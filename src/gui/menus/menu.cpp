#include "gui/menus/menu.hpp"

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
