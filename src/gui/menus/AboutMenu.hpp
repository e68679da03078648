// The About screen: the product's name, the build's version and the licence.
#pragma once

#include "gui/menus/menu.hpp"

class AboutMenu : public Menu {
public:
    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;
};
