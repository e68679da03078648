// The quick menu: dims both screens and offers the settings and About
// screens as two icons.
#pragma once

#include "gui/overlays/overlay.hpp"

enum {
    SELMENU_SETTINGS = 0,
    SELMENU_CREDITS = 1,
    SELMENU_MAX = 2,
};

class QuickSetOverlay : public Overlay {
public:
    explicit QuickSetOverlay(Menu& menu);
    explicit QuickSetOverlay(Overlay& ovly);

    void update(touchPosition* touch) override;
    void drawTop() const override;
    void drawBottom() const override;
};
