/*
 * Links overlays into a chain and hands input and drawing along it. The last overlay answers for
 * the whole chain: if it replaces a screen, the layers before it skip their drawing; otherwise
 * they draw in order, the last on top.
 */
#include "gui/overlays/overlay.hpp"

#include "gui/gui.hpp"
#include "gui/menus/menu.hpp"

// Binds a reference to the owner's slot, which is still empty now: addOverlay fills it once the
// constructor has returned.
Overlay::Overlay(Menu& menu) : me(menu.currentOverlay) {}

Overlay::Overlay(Overlay& parent) : me(parent.overlay) {}

Overlay::~Overlay() = default;

bool Overlay::replacesTop() const { return false; }

bool Overlay::replacesBottom() const { return false; }

bool Overlay::handlesUpdate() const { return true; }

bool Overlay::willReplaceTop() const { return overlay ? overlay->willReplaceTop() : replacesTop(); }

bool Overlay::willReplaceBottom() const { return overlay ? overlay->willReplaceBottom() : replacesBottom(); }

bool Overlay::willHandleUpdate() const { return overlay ? overlay->willHandleUpdate() : handlesUpdate(); }

// An update may empty the overlay's own slot and destroy it, so nothing here may touch members
// after the call.
void Overlay::doUpdate(touchPosition* touch) {
    if (overlay && overlay->willHandleUpdate())
        overlay->doUpdate(touch);
    else
        update(touch);
}

void Overlay::doTopDraw() const {
    if (!overlay || !overlay->willReplaceTop()) drawTop();
    if (overlay) overlay->doTopDraw();
}

void Overlay::doBottomDraw() const {
    if (!overlay || !overlay->willReplaceBottom()) drawBottom();
    if (overlay) overlay->doBottomDraw();
}

void Overlay::dim() const { Gui::DrawSolidRectangle(0, 0, 400, 240, 0xBE000000); }
