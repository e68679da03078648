/*
 * Holds the graphics state that the screens share and runs one frame at a time. Init must come
 * first, and SetMenu must have pushed a screen before Update, which reads the last entry of menus
 * unconditionally. Update scans the keys, draws that screen on both displays and only then passes
 * it the input, so a change made by a key shows in the next frame. Queued errors are drawn over
 * the screen and hold its input back.
 */
#include "gui/gui.hpp"

#include <citro3d.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "app.hpp"
#include "debug.hpp"
#include "error.hpp"
#include "gui/menus/menu.hpp"
#include "i18n/i18n.hpp"

namespace {
// Colours are laid out as 0xAABBGGRR, so this one is opaque with red 0x14, green 0x1D and blue
// 0x1F.
constexpr u32 kClearColor = 0xFF1F1D14;
constexpr u32 kStatusBarColor = 0xFF938377;
constexpr u32 kWhite = 0xFFFFFFFF;
constexpr u32 kErrorBoxColor = 0xFF000000;
constexpr float kDepth = 0.5f;
// A greater depth lies in front, which keeps the volume popup above everything drawn at kDepth,
// even what is drawn later.
constexpr float kPopupDepth = 0.6f;
constexpr u64 kPopupMs = 1000;

C3D_RenderTarget* top;
C3D_RenderTarget* bot;
C2D_SpriteSheet spriteSheet;
C2D_TextBuf g_staticBuf;
C2D_TextBuf g_dynamicBuf;
settings_t* settings_ptr;
std::vector<std::unique_ptr<Menu>> menus;

// Status-bar memory, kept across frames and screens.
u8 preVol = 0;
u64 trigeredTime = 0;

// The slider runs from 0 to 63, so 63 / 15 = 4 picks sprite 12. Both sprites share one depth,
// where the later one covers the earlier.
void volumeIndicator(u8 volume) {
    const int indicator = volume / 15;
    if (indicator > 5) return;
    Gui::DrawImageLayered(13, 120, 30, kPopupDepth);
    Gui::DrawImageLayered(8 + indicator, 120, 30, kPopupDepth);
}

const char* errorLine(int code) {
    switch (code) {
    case 1003:
        return "ERR: Unrecognized filetype.";
    case 1002:
        return "ERR: Failed to initalize decoder.";
    case 1000:
        return nullptr;
    default:
        return "ERR: Undefined error.";
    }
}

void drawText(const C2D_Text* text, float xloc, float yloc, float scaleX, float scaleY, u32 color) {
    C2D_DrawText(text, C2D_WithColor, xloc, yloc, kDepth, scaleX, scaleY, color);
}
}  // namespace

namespace Gui {

void Init(settings_t* settings) {
    C3D_Init(C3D_DEFAULT_CMDBUF_SIZE);
    C2D_Init(C2D_DEFAULT_MAX_OBJECTS);
    C2D_Prepare();
    top = C2D_CreateScreenTarget(GFX_TOP, GFX_LEFT);
    bot = C2D_CreateScreenTarget(GFX_BOTTOM, GFX_LEFT);
    spriteSheet = C2D_SpriteSheetLoad("romfs:/gfx/sprites.t3x");
    if (!spriteSheet) svcBreak(USERBREAK_PANIC);
    g_staticBuf = C2D_TextBufNew(4096);
    g_dynamicBuf = C2D_TextBufNew(4096);
    i18n::Init();
    // Kept as a pointer: PrintStatic reads the language through it on each call, so the settings
    // must outlive the drawing.
    settings_ptr = settings;
}

// The screens go first, newest to oldest, so that their destructors run while the sheet and the
// text buffers still exist. For the player screen this includes waiting for the playback thread.
void Exit() {
    DEBUG("Gui is exiting.\n");
    while (!menus.empty()) BackMenu();
    i18n::Exit();
    C2D_TextBufDelete(g_dynamicBuf);
    C2D_TextBufDelete(g_staticBuf);
    C2D_SpriteSheetFree(spriteSheet);
    g_dynamicBuf = g_staticBuf = nullptr;
    spriteSheet = nullptr;
    C2D_Fini();
    C3D_Fini();
    gfxExit();
}

void Update(playbackInfo_t*) {
    hidScanInput();
    const u32 kDown = hidKeysDown();
    if (kDown & KEY_START) App::exit = true;

    C3D_FrameBegin(C3D_FRAME_SYNCDRAW);
    ClearScreen(GFX_TOP);
    ClearScreen(GFX_BOTTOM);
    SetTarget(GFX_TOP);
    menus.back()->doTopDraw();
    SetTarget(GFX_BOTTOM);
    menus.back()->doBottomDraw();
    // Drawn last and at the same depth, so the box covers the bottom screen's content.
    if (Error::IsQuered()) DrawError();
    C3D_FrameEnd(0);
    C2D_TextBufClear(g_dynamicBuf);

    // While an error is shown the screen gets no input; a new key press
    // dismisses the newest error instead.
    if (Error::IsQuered()) {
        if (kDown) Error::Remove();
        return;
    }
    touchPosition touch;
    hidTouchRead(&touch);
    // The screen may pop itself during its update, so nothing of it is
    // touched afterwards.
    menus.back()->doUpdate(&touch);
}

void SetMenu(std::unique_ptr<Menu> menu) { menus.push_back(std::move(menu)); }

// Destroys the top screen at once. A screen that calls this from its own update must not use its
// members afterwards.
void BackMenu() { menus.pop_back(); }

// The static buffer is never cleared here, so each call uses up part of its 4096 glyphs until
// Exit.
C2D_Text StaticTextGen(const std::string& str) {
    C2D_Text text;
    C2D_TextParse(&text, g_staticBuf, str.c_str());
    C2D_TextOptimize(&text);
    return text;
}

void PrintColor(const std::string& text, float xloc, float yloc, float scaleX, float scaleY, u32 color) {
    // Drawing copies the glyphs out of the buffer, so it can be emptied for each string. Its 4096
    // glyphs therefore limit one string, not a whole frame.
    C2D_TextBufClear(g_dynamicBuf);
    C2D_Text prepared;
    C2D_TextParse(&prepared, g_dynamicBuf, text.c_str());
    C2D_TextOptimize(&prepared);
    drawText(&prepared, xloc, yloc, scaleX, scaleY, color);
}

void Print(const std::string& text, float xloc, float yloc, float scaleX, float scaleY) {
    PrintColor(text, xloc, yloc, scaleX, scaleY, kWhite);
}

void PrintStatic(const std::string& ident, float xloc, float yloc, float scaleX, float scaleY) {
    const auto text = i18n::LocalizeStatic(settings_ptr->language, ident);
    if (text)
        drawText(text, xloc, yloc, scaleX, scaleY, kWhite);
    else
        Print("GuiPrintStatic: Invalid string.", xloc, yloc, scaleX, scaleY);
}

void DrawImage(int image_id, float x, float y) { DrawImageLayered(image_id, x, y, kDepth); }

void DrawImageLayered(int image_id, float x, float y, float layer) {
    C2D_DrawImageAt(C2D_SpriteSheetGetImage(spriteSheet, image_id), x, y, layer, nullptr, 1.0f, 1.0f);
}

void DrawSolidRectangle(float x, float y, float w, float h, u32 color) { C2D_DrawRectSolid(x, y, kDepth, w, h, color); }

void DrawBaseGui() {
    const time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // An unreadable slider shows the last value seen, so it never pops up.
    u8 curVol = preVol;
    HIDUSER_GetSoundVolume(&curVol);

    C2D_SceneBegin(top);
    DrawSolidRectangle(0, 0, 400, 20, kStatusBarColor);

    char buf[16];
    snprintf(buf, sizeof buf, "%.2i", local.tm_hour > 11 ? local.tm_hour - 12 : local.tm_hour);
    PrintColor(buf, 358, 1, 0.5f, 0.5f, kWhite);
    if (local.tm_sec % 2 == 1) PrintColor(":", 375, 0, 0.5f, 0.5f, kWhite);
    snprintf(buf, sizeof buf, "%.2i", local.tm_min);
    PrintColor(buf, 380, 1, 0.5f, 0.5f, kWhite);
    snprintf(buf, sizeof buf, "%d", static_cast<int>(curVol / 63.0f * 100.0f));
    PrintColor(buf, 1, 1, 0.5f, 0.5f, kWhite);

    // Each change restarts the one-second popup. As preVol starts at 0, a slider above 0 also
    // shows it on the first frame drawn.
    if (curVol != preVol) trigeredTime = osGetTime();
    if (osGetTime() - trigeredTime < kPopupMs) volumeIndicator(curVol);
    preVol = curVol;
}

void DrawError() {
    const OrvaError_t err = Error::Get();
    DrawSolidRectangle(10, 10, 300, 220, kErrorBoxColor);
    char code[30];
    snprintf(code, sizeof code, "Error code: %d", err.err_code);
    Print(code, 20, 20, 0.5f, 0.5f);
    if (const char* line = errorLine(err.err_code)) Print(line, 20, 40, 0.5f, 0.5f);
    if (!err.extra_info.empty()) Print(err.extra_info, 20, 60, 0.5f, 0.5f);
}

void SetTarget(gfxScreen_t screen) { C2D_SceneBegin(screen == GFX_BOTTOM ? bot : top); }

void ClearScreen(gfxScreen_t screen) { C2D_TargetClear(screen == GFX_BOTTOM ? bot : top, kClearColor); }

C2D_SpriteSheet SpriteSheet() { return spriteSheet; }

}  // namespace Gui
