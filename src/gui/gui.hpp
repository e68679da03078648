// The drawing layer: the two screens' render targets, the sprite sheet, the
// text buffers, the screen stack and the user-interface frame.
#pragma once

#include <citro2d.h>

#include <memory>
#include <string>

#include "settings.hpp"

class Menu;

namespace Gui {
void Init(settings_t* settings);
void Exit();
void Update(playbackInfo_t* playbackInfo);

void SetMenu(std::unique_ptr<Menu> menu);
void BackMenu();

// A text prepared once into the static buffer; valid until Exit.
C2D_Text StaticTextGen(const std::string& str);

void PrintColor(const std::string& text, float xloc, float yloc, float scaleX, float scaleY, u32 color);
void Print(const std::string& text, float xloc, float yloc, float scaleX, float scaleY);
void PrintStatic(const std::string& ident, float xloc, float yloc, float scaleX, float scaleY);

void DrawImage(int image_id, float x, float y);
void DrawImageLayered(int image_id, float x, float y, float layer);
void DrawSolidRectangle(float x, float y, float w, float h, u32 color);

// The status bar across the top screen; the player screen draws it last.
void DrawBaseGui();
void DrawError();

void SetTarget(gfxScreen_t screen);
void ClearScreen(gfxScreen_t screen);

// The one sprite sheet; widgets read their sprite sizes from it.
C2D_SpriteSheet SpriteSheet();

// Whether (px, py) lies strictly inside the rectangle: a point on an edge
// misses. The widgets' hit tests, all in single precision.
inline bool InsideRect(float x, float y, float w, float h, float px, float py) {
    return x < px && px < x + w && y < py && py < y + h;
}
}  // namespace Gui
