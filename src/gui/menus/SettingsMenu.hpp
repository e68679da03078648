// The settings screen: choose the MIDI patch set, save the settings file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/menus/menu.hpp"

struct optionEntry {
    const std::string title;
    // The option's action: true when it failed.
    const std::function<bool()> callback;
};

class SettingsMenu : public Menu {
public:
    SettingsMenu();

    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;

private:
    void DisplaySettingsList(int rows, float size) const;

    std::vector<optionEntry> settingslist;
    uint32_t cursor = 0;
    uint32_t seloffs = 0;
};
