/*
 * Shows fixed text on the top screen, leaves the bottom one blank and closes itself when B is
 * pressed.
 */
#include "gui/menus/AboutMenu.hpp"

#include <string>

#include "gui/gui.hpp"

void AboutMenu::update(touchPosition*) {
    if (hidKeysDown() & KEY_B) Gui::BackMenu();  // this screen is gone now
}

void AboutMenu::drawTop() const {
    Gui::Print("About:", 20, 20, 0.5f, 0.5f);
    Gui::Print(std::string("Orvanta version ") + ORVANTA_VERSION, 40, 40, 0.5f, 0.5f);
    Gui::Print("Free software under the MIT License.", 40, 60, 0.5f, 0.5f);
}

void AboutMenu::drawBottom() const {}
