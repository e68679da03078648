/*
 * Draws two texts by key on the top screen and leaves the bottom one empty; pressing A sets a new
 * PlayerMenu.
 */
#include "gui/menus/TitleScreen.hpp"

#include <memory>

#include "gui/gui.hpp"
#include "gui/menus/PlayerMenu.hpp"

void TitleScreen::update(touchPosition*) {
    if (hidKeysDown() & KEY_A) Gui::SetMenu(std::make_unique<PlayerMenu>());
}

void TitleScreen::drawTop() const {
    Gui::PrintStatic("TEXT_WELCOME", 25, 25, 0.5f, 0.5f);
    Gui::PrintStatic("TEXT_PRESS_A_CONTINUE", 25, 35, 0.5f, 0.5f);
}

void TitleScreen::drawBottom() const {}
