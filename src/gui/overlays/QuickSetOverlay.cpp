#include "gui/overlays/QuickSetOverlay.hpp"

#include "gui/gui.hpp"
#include "gui/menus/AboutMenu.hpp"
#include "gui/menus/SettingsMenu.hpp"

namespace {
// The selected icon, kept for the whole run: a reopened quick menu shows
// the one chosen last.
int selcursor = SELMENU_SETTINGS;
}  // namespace

QuickSetOverlay::QuickSetOverlay(Menu& menu) : Overlay(menu) {}

QuickSetOverlay::QuickSetOverlay(Overlay& ovly) : Overlay(ovly) {}

void QuickSetOverlay::update(touchPosition*) {
    const u32 kDown = hidKeysDown();
    if (kDown & KEY_B) {
        me = nullptr;  // destroys this overlay: nothing of it may be touched after
        return;
    }
    if ((kDown & KEY_RIGHT) && selcursor < SELMENU_MAX - 1) selcursor++;
    if ((kDown & KEY_LEFT) && selcursor > 0) selcursor--;
    if (kDown & KEY_A) {
        if (selcursor == SELMENU_SETTINGS)
            Gui::SetMenu(std::make_unique<SettingsMenu>());
        else
            Gui::SetMenu(std::make_unique<AboutMenu>());
    }
}

void QuickSetOverlay::drawTop() const {
    dim();
    Gui::Print("Quick menu", 20, 40, 0.5f, 0.5f);
}

void QuickSetOverlay::drawBottom() const {
    dim();
    Gui::DrawSolidRectangle(selcursor == SELMENU_SETTINGS ? 20 : 80, 100, 60, 60, 0x5AEED950);
    Gui::DrawImage(14, 20, 100);
    Gui::DrawImage(19, 82, 100);
}
