/*
 * Shows a scrolling list of options and runs the one under the cursor. The constructor pairs each
 * title with a callback; update moves the cursor and the window offset seloffs, and the drawing
 * methods show up to 15 rows from seloffs on. A callback returns true on failure, which update
 * reports.
 */
#include "gui/menus/SettingsMenu.hpp"

#include <algorithm>
#include <memory>

#include "app.hpp"
#include "config.hpp"
#include "error.hpp"
#include "gui/gui.hpp"
#include "gui/menus/SelectFileMenu.hpp"

namespace {
constexpr uint32_t kVisibleRows = 15;

bool set_wm_config() {
    Gui::SetMenu(std::make_unique<SelectFileMenu>(&App::pInfo.settings.wildMidiConfig));
    return false;
}

bool save_all_settings() {
    if (Cfg::WriteJson("/3ds/orvanta/config.json", App::pInfo.settings) != 0) return true;
    Error::Add(1000, "Saved successfully.");
    return false;
}
}  // namespace

SettingsMenu::SettingsMenu() {
    settingslist.push_back({"Set WildMidi config", set_wm_config});
    settingslist.push_back({"Save settings", save_all_settings});
}

void SettingsMenu::update(touchPosition*) {
    const u32 kDown = hidKeysDown();
    const uint32_t n = settingslist.size();
    if ((kDown & KEY_UP) && cursor > 0) {
        cursor--;
        if (n - cursor > kVisibleRows && seloffs > 0) seloffs--;
    }
    if ((kDown & KEY_DOWN) && cursor < n - 1) {
        cursor++;
        // A cursor above 14 implies that n is at least 16, so the unsigned n - 15 cannot wrap.
        // With 20 entries, moving to entry 15 shifts the window to 1.
        if (cursor > kVisibleRows - 1 && seloffs < n - kVisibleRows) seloffs++;
    }
    if (kDown & KEY_A) {
        // The option may push a screen; this one stays below it.
        if (cursor < n && settingslist[cursor].callback()) Error::Add(1000, "Failed to execute.");
        // Without this return, B pressed together with A would also go back after the option has
        // run.
        return;
    }
    if (kDown & KEY_B) Gui::BackMenu();  // this screen is gone now
}

void SettingsMenu::drawTop() const { Gui::Print("Settings Menu", 20, 40, 0.5f, 0.5f); }

void SettingsMenu::drawBottom() const {
    const int rows = std::min<int>(settingslist.size() - seloffs, kVisibleRows);
    menuList(static_cast<int>(cursor - seloffs), rows, 0);
    DisplaySettingsList(rows, 0.4f);
}

void SettingsMenu::DisplaySettingsList(int rows, float size) const {
    for (int i = 0; i < rows; i++)
        Gui::PrintColor(settingslist[seloffs + i].title, 8, 15 * i, size, size, 0xFF000000);
}
