// The first screen of the run: a greeting and the request to press A, which
// opens the player screen.
#pragma once

#include "gui/menus/menu.hpp"

class TitleScreen : public Menu {
public:
    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;
};
