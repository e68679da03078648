// The user-interface frame on the real console layer: the status bar, the
// error box, the screen stack, translated texts and the set-up failure.
#include <jansson.h>

#include <ctime>

#include "gui_harness.hpp"

using namespace guitest;

namespace {

// All four bytes are 0xFF, so the value reads as opaque white whatever the channel order.
constexpr u32 kWhite = 0xFFFFFFFF;

// A screen that draws the status bar last in its top view, as the player
// screen does; `statusBar` off stands for any other screen.
struct StatusBarScreen : ProbeMenu {
    // Read again on each draw, so a test can switch the bar off and on between frames without
    // replacing the screen. The lambda holds `this`, so the object must stay at one address;
    // PushStatusBar keeps it on the heap.
    bool statusBar = true;
    StatusBarScreen() {
        onTop = [this] {
            if (statusBar) Gui::DrawBaseGui();
        };
    }
};

// Returns the image ids of the top view in draw order, or an empty list while no pop-up is drawn.
// Every image there is taken to belong to the pop-up and checked for position and depth, so a
// screen used with this helper must draw no other images in its top view.
std::vector<int> PopupImages() {
    std::vector<int> ids;
    for (const Prim& p : Prims(GFX_TOP, GPU_PRIM_IMAGE)) {
        EXPECT_FLOAT_EQ(p.x, 120);
        EXPECT_FLOAT_EQ(p.y, 30);
        EXPECT_FLOAT_EQ(p.depth, 0.6f);
        ids.push_back(p.image);
    }
    return ids;
}

class FrameTest : public GuiTest {
protected:
    // Gui takes ownership of the screen; the returned raw pointer only lets the test change its
    // flag and must not be used once the screen is popped.
    StatusBarScreen* PushStatusBar() {
        auto screen = std::make_unique<StatusBarScreen>();
        StatusBarScreen* raw = screen.get();
        Gui::SetMenu(std::move(screen));
        return raw;
    }

    // Runs frames until the volume pop-up has been gone for one frame.
    void SettlePopup() {
        // The cap of 200 frames keeps a pop-up that never goes away from hanging the test. The
        // assertion below then fails, but it returns only from this helper, so the calling test
        // still runs on.
        for (int i = 0; i < 200 && !PopupImages().empty(); i++) Step();
        Step();
        ASSERT_TRUE(PopupImages().empty());
    }
};

// Must stay the first test of this file: the status bar's memory of the
// slider starts at 0 when the program starts.
TEST_F(FrameTest, FirstStatusBarAfterStartShowsThePopupForASliderAboveZero) {
    PushStatusBar();
    volume = 40;
    Step();
    // Image 13 is the base and is drawn first. The level image on top follows from integer
    // division: 40 / 15 = 2, so image 10.
    EXPECT_EQ(PopupImages(), (std::vector<int>{13, 8 + 40 / 15}));
}

TEST_F(FrameTest, StatusBarClockIsTwelveHourWithABlinkingColon) {
    struct Case {
        // The hour is taken modulo 12 with no special case for twelve, so noon and midnight both
        // read "00" and 23 reads "11". The colon shows on odd seconds: 1, 3 and 9 have it, 0 and
        // 58 do not.
        int hh, mm, ss;
        const char *hour, *minute;
        bool colon;
    } cases[] = {
        {12, 5, 1, "00", "05", true}, {0, 0, 0, "00", "00", false}, {23, 59, 3, "11", "59", true},
        {11, 30, 58, "11", "30", false}, {13, 7, 9, "01", "07", true},
    };
    PushStatusBar();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hh) + ":" + std::to_string(c.mm) + ":" + std::to_string(c.ss));
        // A frame that straddles a second boundary is run again.
        for (int attempt = 0; attempt < 5; attempt++) {
            // Set again on each attempt, since the previous one may have let the clock run into
            // the next second and flipped the colon. Equal readings before and after the frame
            // show that it was drawn within one second.
            layer_clock_set_time_of_day(c.hh, c.mm, c.ss);
            const time_t before = time(nullptr);
            Step();
            if (time(nullptr) == before) break;
        }
        const std::vector<Prim> prims = Prims();
        const std::vector<Prim> rects = Prims(GFX_TOP, GPU_PRIM_RECT);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].color, 0xFF938377u);
        EXPECT_FLOAT_EQ(rects[0].x, 0);
        EXPECT_FLOAT_EQ(rects[0].y, 0);
        EXPECT_FLOAT_EQ(rects[0].w, 400);
        EXPECT_FLOAT_EQ(rects[0].h, 20);

        const std::vector<Prim> texts = Prims(GFX_TOP, GPU_PRIM_TEXT);
        for (const Prim& t : texts) {
            EXPECT_EQ(t.color, kWhite);
            EXPECT_FLOAT_EQ(t.scale, 0.5f);
            EXPECT_FLOAT_EQ(t.depth, 0.5f);
        }
        const Prim* colon = FindText(prims, GFX_TOP, ":");
        EXPECT_EQ(colon != nullptr, c.colon);
        if (colon) {
            EXPECT_FLOAT_EQ(colon->x, 375);
            EXPECT_FLOAT_EQ(colon->y, 0);
        }
        // Texts come in the order hour, colon if shown, minute, volume percentage. The count is
        // asserted because the minute's index below depends on it: 2 with a colon, 1 without.
        ASSERT_EQ(texts.size(), c.colon ? 4u : 3u);
        EXPECT_EQ(texts[0].text, c.hour);
        EXPECT_FLOAT_EQ(texts[0].x, 358);
        EXPECT_FLOAT_EQ(texts[0].y, 1);
        const Prim& minute = texts[c.colon ? 2 : 1];
        EXPECT_EQ(minute.text, c.minute);
        EXPECT_FLOAT_EQ(minute.x, 380);
        EXPECT_FLOAT_EQ(minute.y, 1);
    }
}

TEST_F(FrameTest, StatusBarShowsTheVolumeInPercent) {
    // The slider runs from 0 to 63 and the percentage is cut off, not rounded: 62 * 100 / 63 is
    // 98.4 and gives "98", 32 gives 50.8 and reads "50".
    const std::pair<u8, const char*> cases[] = {{63, "100"}, {1, "1"}, {62, "98"}, {32, "50"}, {0, "0"}, {31, "49"}};
    PushStatusBar();
    for (const auto& c : cases) {
        volume = c.first;
        Step();
        const std::vector<Prim> texts = Prims(GFX_TOP, GPU_PRIM_TEXT);
        ASSERT_FALSE(texts.empty());
        // The percentage is drawn after the clock, so it is the last text whether or not the colon
        // is showing.
        const Prim& percent = texts.back();
        EXPECT_EQ(percent.text, c.second) << int(c.first);
        EXPECT_FLOAT_EQ(percent.x, 1);
        EXPECT_FLOAT_EQ(percent.y, 1);
    }
}

TEST_F(FrameTest, VolumePopupShowsTheLevelOverItsBase) {
    // The values sit on both sides of the steps of 8 + volume / 15: 14 gives 8 and 15 gives 9, 44
    // gives 10 and 45 gives 11, and 63 reaches the last image, 12. Neighbouring cases differ, so
    // each frame sees a moved slider.
    const std::pair<u8, int> cases[] = {{14, 8}, {15, 9}, {0, 8}, {44, 10}, {45, 11}, {63, 12}};
    PushStatusBar();
    for (const auto& c : cases) {
        volume = c.first;
        Step();
        EXPECT_EQ(PopupImages(), (std::vector<int>{13, c.second})) << int(c.first);
    }
    // Drawn at the sprites' natural size.
    const C2D_Image level = C2D_SpriteSheetGetImage(Gui::SpriteSheet(), 12);
    const std::vector<Prim> images = Prims(GFX_TOP, GPU_PRIM_IMAGE);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_FLOAT_EQ(images[1].w, level.subtex->width);
    EXPECT_FLOAT_EQ(images[1].h, level.subtex->height);
}

TEST_F(FrameTest, VolumePopupLastsOneSecondFromTheLastChange) {
    StatusBarScreen* screen = PushStatusBar();
    volume = 20;
    Step();
    SettlePopup();

    // Each frame is classified by the console time around it; frames that
    // straddle the 1000 ms mark may go either way.
    auto watch = [&](u64 changedBefore, u64 changedAfter, u64 untilMs) {
        bool sawGone = false;
        for (int i = 0; i < 300; i++) {
            const u64 before = osGetTime();
            Step();
            const u64 after = osGetTime();
            const bool shown = !PopupImages().empty();
            if (after - changedBefore < 1000) {
                EXPECT_TRUE(shown) << "frame at " << before - changedAfter << " ms";
            }
            if (before - changedAfter >= 1000) {
                EXPECT_FALSE(shown) << "frame at " << before - changedAfter << " ms";
                sawGone = true;
            }
            if (after - changedAfter >= untilMs) break;
        }
        return sawGone;
    };

    u64 before = osGetTime();
    volume = 30;
    Step();
    u64 after = osGetTime();
    EXPECT_FALSE(PopupImages().empty());
    // Stops at about 600 ms, while the pop-up is still up, so that the next change falls inside
    // the running second.
    EXPECT_FALSE(watch(before, after, 600));

    // Moving the slider again restarts the second.
    before = osGetTime();
    volume = 31;
    Step();
    after = osGetTime();
    // If the second change did not restart the time, the pop-up would vanish about 400 ms into
    // this watch and the shown check would fail. Running to 1300 ms leaves frames past the mark,
    // and the true result proves that at least one was judged.
    EXPECT_TRUE(watch(before, after, 1300));

    // A change made while another screen is shown pops up when the status
    // bar is next drawn.
    screen->statusBar = false;
    volume = 50;
    for (int i = 0; i < 90; i++) Step();
    screen->statusBar = true;
    Step();
    // The second counts from the frame in which the status bar notices the new value, not from the
    // slider's movement, so the frames without the bar use up none of it. Level image: 8 + 50 / 15
    // = 11.
    EXPECT_EQ(PopupImages(), (std::vector<int>{13, 11}));
}

TEST_F(FrameTest, ErrorBoxShowsTheNewestErrorOverTheBottomView) {
    struct Case {
        int code;
        const char* extra;
        const char* line;  // nullptr: no fixed line
    } cases[] = {
        {1000, "Saved successfully.", nullptr},
        {1002, "", "ERR: Failed to initalize decoder."},
        {1003, "song.xyz", "ERR: Unrecognized filetype."},
        {42, "", "ERR: Undefined error."},
    };
    auto screen = std::make_unique<ProbeMenu>();
    // Fills the whole bottom view, so this is the first rectangle and the error box must come
    // second to lie over it.
    screen->onBottom = [] { Gui::DrawSolidRectangle(0, 0, 320, 240, 0xFF0000FF); };
    Gui::SetMenu(std::move(screen));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Error::Add(c.code, c.extra);
        Step();
        const std::vector<Prim> rects = Prims(GFX_BOTTOM, GPU_PRIM_RECT);
        ASSERT_EQ(rects.size(), 2u);
        EXPECT_EQ(rects[1].color, 0xFF000000u);
        EXPECT_FLOAT_EQ(rects[1].x, 10);
        EXPECT_FLOAT_EQ(rects[1].y, 10);
        EXPECT_FLOAT_EQ(rects[1].w, 300);
        EXPECT_FLOAT_EQ(rects[1].h, 220);
        // Pixel (15, 15) lies inside the box but above and left of the text at (20, 20), so it
        // shows that the box really covers the screen's fill.
        EXPECT_EQ(gpu_hook_pixels(GFX_BOTTOM)[15 * 320 + 15], 0xFF000000u);

        std::vector<std::string> expected = {"Error code: " + std::to_string(c.code)};
        if (c.line) expected.push_back(c.line);
        if (*c.extra) expected.push_back(c.extra);
        EXPECT_EQ(Texts(GFX_BOTTOM), expected);
        const std::vector<Prim> texts = Prims(GFX_BOTTOM, GPU_PRIM_TEXT);
        // Each kind of line has its own row: code at 20, fixed line at 40, extra text at 60.
        // Without a fixed line the extra text is the second entry but keeps row 60.
        const float ys[] = {20, c.line ? 40.0f : 60.0f, 60};
        for (size_t i = 0; i < texts.size(); i++) {
            EXPECT_FLOAT_EQ(texts[i].x, 20);
            EXPECT_FLOAT_EQ(texts[i].y, ys[i]);
            EXPECT_EQ(texts[i].color, kWhite);
        }
        // Removes the error, so the next case starts with an empty queue.
        Press(KEY_B);
    }
    EXPECT_FALSE(Error::IsQuered());
}

TEST_F(FrameTest, ErrorsGoNewestFirstOnePerNewKeyWhileTheScreenWaits) {
    int updates = 0;
    auto screen = std::make_unique<ProbeMenu>();
    screen->onUpdate = [&](touchPosition*) { updates++; };
    Gui::SetMenu(std::move(screen));
    Step(KEY_A);  // new while no error is queued: the screen gets it
    EXPECT_EQ(updates, 1);
    Error::Add(1000, "older");
    Error::Add(1000, "newer");

    // A key held from before the error showed neither removes it nor
    // reaches the screen.
    for (int i = 0; i < 3; i++) Step(KEY_A);
    EXPECT_EQ(Texts(GFX_BOTTOM).back(), "newer");
    Step(KEY_A | KEY_Y);  // Y is new: the newest error goes
    // Both keys are now held and neither is new, so this frame shows the older error without
    // removing it.
    Step(KEY_A | KEY_Y);
    EXPECT_EQ(Texts(GFX_BOTTOM).back(), "older");
    EXPECT_EQ(updates, 1);
    // A new touch counts as a key.
    Step(0, true, 100, 100);
    EXPECT_FALSE(Error::IsQuered());
    // The touch that removed the last error was used up by it; the screen is updated again only
    // from the following frame.
    EXPECT_EQ(updates, 1);
    Step();
    EXPECT_EQ(updates, 2);
    EXPECT_TRUE(Texts(GFX_BOTTOM).empty());
}

TEST_F(FrameTest, StartSetsTheExitFlagAndRemovesTheShownError) {
    Gui::SetMenu(std::make_unique<ProbeMenu>());
    Error::Add(1003);
    Step();
    EXPECT_FALSE(App::exit);
    Step(KEY_START);
    EXPECT_TRUE(App::exit);
    EXPECT_FALSE(Error::IsQuered());
}

TEST_F(FrameTest, ScreenStackDrawsAndUpdatesOnlyTheNewest) {
    std::vector<std::string> log;
    struct Logged : ProbeMenu {
        std::vector<std::string>* log;
        std::string name;
        // Writes through the pointer on destruction, so `log` must be set and must outlive every
        // such screen. Gui::Exit below destroys them while the vector still exists.
        ~Logged() override { log->push_back(name + " destroyed"); }
    };
    auto make = [&](const std::string& name) {
        auto m = std::make_unique<Logged>();
        m->log = &log;
        m->name = name;
        m->onTop = [&log, name] {
            log.push_back(name + " top");
            Gui::Print(name, 0, 0, 0.5f, 0.5f);
        };
        m->onBottom = [&log, name] { log.push_back(name + " bottom"); };
        return m;
    };
    auto base = make("base");
    int pressesSeen = 0;
    base->onUpdate = [&](touchPosition*) {
        if (hidKeysDown() & KEY_A) {
            pressesSeen++;
            auto upper = make("upper");
            upper->onUpdate = [](touchPosition*) {
                if (hidKeysDown() & KEY_B) Gui::BackMenu();
            };
            Gui::SetMenu(std::move(upper));
        }
    };
    Gui::SetMenu(std::move(base));

    Step(KEY_A);  // drawn: base; pushes upper
    // A frame draws before it updates, so the screen pushed by this key press appears only in the
    // next one.
    EXPECT_EQ(Texts(GFX_TOP), std::vector<std::string>{"base"});
    Step();
    EXPECT_EQ(Texts(GFX_TOP), std::vector<std::string>{"upper"});
    // The frame without keys in between makes A a new press again; had base received it,
    // pressesSeen would be 2.
    Step(KEY_A);  // goes to upper, which ignores it
    Step(KEY_B);  // upper pops itself
    EXPECT_EQ(log.back(), "upper destroyed");
    Step();
    EXPECT_EQ(Texts(GFX_TOP), std::vector<std::string>{"base"});
    EXPECT_EQ(pressesSeen, 1);

    // Shut-down destroys the screens newest first.
    Step(KEY_A);
    // Drops the draw entries so that only the destructor entries of the shut-down remain.
    log.clear();
    Gui::Exit();
    EXPECT_EQ(log, (std::vector<std::string>{"upper destroyed", "base destroyed"}));
    Gui::Init(&App::pInfo.settings);  // for TearDown
    Gui::SetMenu(std::make_unique<ProbeMenu>());
}

// Reads the expected text straight from the language file, independently of Gui. A missing file, a
// missing key or a value that is not a string gives an empty string, which the caller rejects. The
// text is copied before json_decref because jansson keeps ownership of it.
std::string Translation(const char* code, const char* key) {
    const std::string path = std::string(ORVANTA_BINARY_DIR "/romfs/i18n/") + code + "/lang.json";
    LayerHostScope host;
    json_t* root = json_load_file(path.c_str(), 0, nullptr);
    std::string text = root && json_string_value(json_object_get(root, key)) ? json_string_value(json_object_get(root, key)) : "";
    json_decref(root);
    return text;
}

TEST_F(FrameTest, PrintStaticDrawsTheSettingsLanguageOrTheFallbackText) {
    auto screen = std::make_unique<ProbeMenu>();
    screen->onTop = [] {
        Gui::PrintStatic("TEXT_WELCOME", 25, 25, 0.5f, 0.5f);
        Gui::PrintStatic("NO_SUCH_KEY", 25, 35, 0.5f, 0.5f);
    };
    Gui::SetMenu(std::move(screen));
    const std::pair<int, const char*> langs[] = {{LANG_EN, "en"}, {LANG_FR, "fr"}, {LANG_RU, "ru"}};
    for (const auto& l : langs) {
        // Only the setting changes; the same screen stays up, so the language must be looked up at
        // drawing time.
        App::pInfo.settings.language = l.first;
        Step();
        const std::string expected = Translation(l.second, "TEXT_WELCOME");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Texts(GFX_TOP), (std::vector<std::string>{expected, "GuiPrintStatic: Invalid string."}));
        const std::vector<Prim> texts = Prims(GFX_TOP, GPU_PRIM_TEXT);
        EXPECT_FLOAT_EQ(texts[0].x, 25);
        EXPECT_FLOAT_EQ(texts[0].y, 25);
        EXPECT_EQ(texts[0].color, kWhite);
        EXPECT_FLOAT_EQ(texts[1].y, 35);
    }
}

TEST(GuiInitTest, MissingSpriteSheetEndsTheProgram) {
    fixtures::TempDir emptyRomfs;
    // The block runs in a child process, so its set-up and its end leave the other tests
    // untouched. Were Gui::Init to return, _exit(0) would give the wrong exit code and the test
    // would fail.
    EXPECT_EXIT(
        {
            layer_thread_mark_console(true);
            layer_fs_set_romfs_dir(emptyRomfs.path().c_str());
            romfsInit();
            gfxInitDefault();
            Gui::Init(&App::pInfo.settings);
            fprintf(stderr, "still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(1), "svcBreak: .*panic");
}

}  // namespace
