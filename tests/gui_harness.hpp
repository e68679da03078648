// What the user-interface tests share: the drawing layer set up on the real
// console layer (build romfs, a temporary SD card), frames run through
// Gui::Update with scripted input, and the recorded primitives of the last
// frame.
#pragma once

#include <gtest/gtest.h>

#include <3ds.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "gpu_hooks.h"
#include "gui/gui.hpp"
#include "gui/menus/menu.hpp"
#include "layer.h"
#include "shell_hooks.h"

namespace guitest {

struct Prim {
    GpuPrimKind kind;
    gfxScreen_t screen;
    float x, y, w, h, depth;
    u32 color;
    std::string text;
    int image;
    float scale;
};

// The primitives of the last finished frame, both screens, in drawing order.
inline std::vector<Prim> Prims() {
    std::vector<Prim> out;
    GpuPrimInfo info;
    for (size_t i = 0; gpu_hook_prim(i, &info); i++)
        out.push_back({info.kind, info.screen, info.x, info.y, info.w, info.h, info.depth, info.color,
                       info.text ? info.text : "", info.image, info.scale_x});
    return out;
}

inline std::vector<Prim> Prims(gfxScreen_t screen, GpuPrimKind kind) {
    std::vector<Prim> out;
    for (const Prim& p : Prims())
        if (p.screen == screen && p.kind == kind) out.push_back(p);
    return out;
}

// The texts drawn on a screen, in order.
inline std::vector<std::string> Texts(gfxScreen_t screen) {
    std::vector<std::string> out;
    for (const Prim& p : Prims(screen, GPU_PRIM_TEXT)) out.push_back(p.text);
    return out;
}

// The first text primitive on `screen` that reads exactly `text`, or none.
inline const Prim* FindText(const std::vector<Prim>& prims, gfxScreen_t screen, const std::string& text) {
    for (const Prim& p : prims)
        if (p.kind == GPU_PRIM_TEXT && p.screen == screen && p.text == text) return &p;
    return nullptr;
}

// A screen whose views and input are supplied by the test.
class ProbeMenu : public Menu {
public:
    std::function<void()> onTop, onBottom;
    std::function<void(touchPosition*)> onUpdate;
    using Menu::addOverlay;
    void DropOverlays() { currentOverlay = nullptr; }

    void update(touchPosition* touch) override {
        if (onUpdate) onUpdate(touch);
    }
    void drawTop() const override {
        if (onTop) onTop();
    }
    void drawBottom() const override {
        if (onBottom) onBottom();
    }
};

// Each test starts the drawing layer afresh on the build's romfs and a new
// SD card, with the console clock fast so that waits cost little.
class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        shell_hook_reset();
        layer_thread_mark_console(true);
        layer_fs_set_sd_root(sd.path().c_str());
        layer_fs_set_romfs_dir(ORVANTA_BINARY_DIR "/romfs");
        layer_clock_set_speed(20);
        ASSERT_EQ(romfsInit(), 0);
        while (Error::IsQuered()) Error::Remove();
        App::exit = false;
        App::pInfo.settings = settings_t();
        gfxInitDefault();
        Gui::Init(&App::pInfo.settings);
    }

    void TearDown() override {
        Gui::Exit();
        romfsExit();
        while (Error::IsQuered()) Error::Remove();
        layer_thread_mark_console(false);
    }

    // One frame with `held` keys held (newly pressed where they were not
    // held in the frame before), optionally a touch, and the volume slider.
    void Step(u32 held = 0, bool touching = false, u16 x = 0, u16 y = 0) {
        LayerInputFrame in = {};
        in.held = held;
        in.touching = touching;
        in.touch_x = x;
        in.touch_y = y;
        shell_hook_set_volume(volume);
        shell_hook_queue_input(in);
        Gui::Update(&App::pInfo);
    }

    // Keys newly pressed for one frame, released in the next.
    void Press(u32 keys) {
        Step(keys);
        Step();
    }

    fixtures::TempDir sd;
    u8 volume = 63;
};

}  // namespace guitest
