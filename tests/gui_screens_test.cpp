// The quick menu, the About screen, the settings screen and the patch-set
// chooser, reached as a user reaches them: from a player-like screen that
// opens the quick menu on SELECT, through real frames on the console layer
// and a real SD card folder.
//
// The quick menu's selection and the chooser's cursor belong to the whole
// run, so the tests below are written in the order they run.
#include <jansson.h>
#include <sys/stat.h>

#include <fstream>

#include "gui/overlays/QuickSetOverlay.hpp"
#include "gui_harness.hpp"
#include "player.hpp"

using namespace guitest;

namespace {

constexpr u32 kHighlight = 0xFF02FFFF;
constexpr u32 kEvenRow = 0xFF406417;
constexpr u32 kOddRow = 0xFF3FBF2B;
constexpr u32 kBlack = 0xFF000000;

class ScreensTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        auto player = std::make_unique<ProbeMenu>();
        ProbeMenu* raw = player.get();
        player->onTop = [] { Gui::Print("player top", 100, 100, 0.5f, 0.5f); };
        player->onBottom = [] { Gui::Print("player bottom", 100, 200, 0.5f, 0.5f); };
        player->onUpdate = [this, raw](touchPosition*) {
            playerUpdates++;
            if (hidKeysDown() & KEY_SELECT) raw->addOverlay<QuickSetOverlay>();
        };
        Gui::SetMenu(std::move(player));
        Step();
    }

    // Host paths below the SD card's folder, outside the console mapping.
    void MakeDir(const std::string& rel) {
        LayerHostScope host;
        ASSERT_EQ(mkdir((sd.path() + rel).c_str(), 0777), 0) << rel;
    }
    void MakeFile(const std::string& rel) {
        LayerHostScope host;
        std::ofstream(sd.path() + rel) << "x\n";
    }

    // The SD card the chooser browses.
    void MakePatchTree() {
        for (const char* d : {"/patches", "/patches/sub", "/empty", "/big"}) MakeDir(d);
        for (const char* f : {"/patches/a.cfg", "/patches/b.cfg", "/patches/c.CFG", "/patches/d.txt",
                              "/patches/e.cfg.bak", "/top.cfg"})
            MakeFile(f);
        for (int i = 0; i < 39; i++) {
            char name[32];
            snprintf(name, sizeof name, "/big/f%02d.cfg", i);
            MakeFile(name);
        }
    }

    // The x of the quick menu's highlight, or -1 when the quick menu is not drawn.
    float QuickHighlightX() {
        for (const Prim& p : Prims(GFX_BOTTOM, GPU_PRIM_RECT))
            if (p.color == 0x5AEED950) return p.x;
        return -1;
    }

    bool Shows(gfxScreen_t screen, const std::string& text) { return FindText(Prims(), screen, text) != nullptr; }

    // Opens the quick menu with the given icon selected.
    void OpenQuickMenu(int icon) {
        Press(KEY_SELECT);
        ASSERT_GE(QuickHighlightX(), 0);
        for (int i = 0; i < 2; i++) Press(icon == SELMENU_SETTINGS ? KEY_DLEFT : KEY_DRIGHT);
        ASSERT_EQ(QuickHighlightX(), icon == SELMENU_SETTINGS ? 20 : 80);
    }

    void OpenSettings() {
        OpenQuickMenu(SELMENU_SETTINGS);
        Press(KEY_A);
        ASSERT_TRUE(Shows(GFX_TOP, "Settings Menu"));
    }

    void OpenChooser(const std::string& patchPath) {
        App::pInfo.settings.wildMidiConfig = patchPath;
        OpenSettings();
        Press(KEY_A);  // "Set WildMidi config" is the first option
        ASSERT_TRUE(Shows(GFX_TOP, "Select a config file."));
    }

    struct ListView {
        std::string dir;                 // the header text; empty without header
        std::vector<std::string> names;  // list rows in order
        std::vector<u32> bands;          // band colours in row order
        int highlighted = -1;            // window row, -1 for none
    };

    // The bottom-screen list of the last frame; `top` is the first row's y.
    ListView List(float top) {
        ListView v;
        for (const Prim& p : Prims(GFX_BOTTOM, GPU_PRIM_RECT)) {
            if (p.color == 0xFF938377) continue;  // header bar
            EXPECT_FLOAT_EQ(p.x, 0);
            EXPECT_FLOAT_EQ(p.y, top + 15 * v.bands.size());
            EXPECT_FLOAT_EQ(p.w, 400);
            EXPECT_FLOAT_EQ(p.h, 15);
            if (p.color == kHighlight) v.highlighted = v.bands.size();
            v.bands.push_back(p.color);
        }
        for (const Prim& p : Prims(GFX_BOTTOM, GPU_PRIM_TEXT)) {
            EXPECT_EQ(p.color, kBlack);
            EXPECT_FLOAT_EQ(p.scale, 0.4f);
            EXPECT_FLOAT_EQ(p.x, 8);
            if (top > 0 && p.y == 0) {
                v.dir = p.text;
                continue;
            }
            EXPECT_FLOAT_EQ(p.y, top + 15 * v.names.size());
            v.names.push_back(p.text);
        }
        return v;
    }

    int playerUpdates = 0;
};

// ---- Quick menu ----------------------------------------------------------

TEST_F(ScreensTest, QuickMenuDrawsOverThePlayerAndRemembersItsIcon) {
    Press(KEY_SELECT);
    const int updatesWhileOpen = playerUpdates;
    // The first quick menu of the run has the settings icon selected.
    EXPECT_EQ(QuickHighlightX(), 20);
    EXPECT_EQ(Texts(GFX_TOP), (std::vector<std::string>{"player top", "Quick menu"}));
    const std::vector<Prim> prims = Prims();
    const Prim* title = FindText(prims, GFX_TOP, "Quick menu");
    EXPECT_FLOAT_EQ(title->x, 20);
    EXPECT_FLOAT_EQ(title->y, 40);
    // Bottom screen: the player, then the dim layer, the highlight and the icons.
    std::vector<Prim> bottom;
    for (const Prim& p : prims)
        if (p.screen == GFX_BOTTOM) bottom.push_back(p);
    ASSERT_EQ(bottom.size(), 5u);
    EXPECT_EQ(bottom[0].text, "player bottom");
    EXPECT_EQ(bottom[1].color, 0xBE000000u);
    EXPECT_FLOAT_EQ(bottom[2].w, 60);
    EXPECT_FLOAT_EQ(bottom[2].h, 60);
    EXPECT_FLOAT_EQ(bottom[2].y, 100);
    EXPECT_EQ(bottom[3].image, 14);
    EXPECT_FLOAT_EQ(bottom[3].x, 20);
    EXPECT_FLOAT_EQ(bottom[3].y, 100);
    EXPECT_EQ(bottom[4].image, 19);
    EXPECT_FLOAT_EQ(bottom[4].x, 82);
    EXPECT_FLOAT_EQ(bottom[4].y, 100);

    // No wrap-around; Right and Left in one frame end on the settings icon.
    const struct {
        u32 keys;
        float x;
    } moves[] = {{KEY_DLEFT, 20},  {KEY_CPAD_RIGHT, 80},          {KEY_DRIGHT, 80}, {KEY_DLEFT | KEY_DRIGHT, 20},
                 {KEY_DRIGHT, 80}, {KEY_CPAD_LEFT | KEY_DRIGHT, 20}, {KEY_DRIGHT, 80}};
    for (const auto& m : moves) {
        Press(m.keys);
        EXPECT_EQ(QuickHighlightX(), m.x) << m.keys;
    }
    EXPECT_EQ(playerUpdates, updatesWhileOpen);

    Press(KEY_B);
    EXPECT_EQ(QuickHighlightX(), -1);
    EXPECT_GT(playerUpdates, updatesWhileOpen);
    Press(KEY_SELECT);
    EXPECT_EQ(QuickHighlightX(), 80);
}

TEST_F(ScreensTest, QuickMenuClosesOnBEvenWithA) {
    Press(KEY_SELECT);
    Press(KEY_A | KEY_B);
    EXPECT_EQ(QuickHighlightX(), -1);
    EXPECT_EQ(Texts(GFX_TOP), std::vector<std::string>{"player top"});
}

TEST_F(ScreensTest, AboutScreenShowsTheVersionAndGoesBackOnBOnly) {
    OpenQuickMenu(SELMENU_CREDITS);
    Press(KEY_A);
    const std::vector<std::string> about = {"About:", std::string("Orvanta version ") + ORVANTA_VERSION};
    std::vector<std::string> top = Texts(GFX_TOP);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(top.begin(), top.begin() + 2), about);
    EXPECT_FALSE(top[2].empty());
    const std::vector<Prim> texts = Prims(GFX_TOP, GPU_PRIM_TEXT);
    const float at[][2] = {{20, 20}, {40, 40}, {40, 60}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_FLOAT_EQ(texts[i].x, at[i][0]);
        EXPECT_FLOAT_EQ(texts[i].y, at[i][1]);
    }
    EXPECT_TRUE(Prims(GFX_BOTTOM, GPU_PRIM_TEXT).empty());
    EXPECT_TRUE(Prims(GFX_BOTTOM, GPU_PRIM_RECT).empty());

    for (u32 k : {KEY_A, KEY_X, KEY_Y, KEY_SELECT, KEY_DLEFT, KEY_L, KEY_R}) Press(k);
    Step(0, true, 50, 130);
    Step();
    EXPECT_TRUE(Shows(GFX_TOP, "About:"));
    Press(KEY_B);
    // Back on the player, with the quick menu still open on the same icon.
    EXPECT_TRUE(Shows(GFX_TOP, "player top"));
    EXPECT_EQ(QuickHighlightX(), 80);
}

// ---- Settings screen -------------------------------------------------------

TEST_F(ScreensTest, SettingsScreenListsTwoOptionsWithoutRepeat) {
    OpenSettings();
    const std::vector<Prim> top = Prims(GFX_TOP, GPU_PRIM_TEXT);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_FLOAT_EQ(top[0].x, 20);
    EXPECT_FLOAT_EQ(top[0].y, 40);

    ListView v = List(0);
    EXPECT_EQ(v.names, (std::vector<std::string>{"Set WildMidi config", "Save settings"}));
    EXPECT_EQ(v.bands, (std::vector<u32>{kHighlight, kOddRow}));
    const struct {
        u32 keys;
        int frames;
        std::vector<u32> bands;
    } steps[] = {
        {KEY_DUP, 1, {kHighlight, kOddRow}},
        {KEY_CPAD_DOWN, 1, {kEvenRow, kHighlight}},
        {KEY_DDOWN, 40, {kEvenRow, kHighlight}},
        {KEY_DUP, 40, {kHighlight, kOddRow}},
    };
    for (const auto& s : steps) {
        for (int i = 0; i < s.frames; i++) Step(s.keys);
        Step();
        EXPECT_EQ(List(0).bands, s.bands) << s.keys;
    }
    Press(KEY_B);
    EXPECT_TRUE(Shows(GFX_TOP, "player top"));
    EXPECT_EQ(QuickHighlightX(), 20);
    Press(KEY_B);
    EXPECT_EQ(QuickHighlightX(), -1);
}

std::string SavedPatchPath(const std::string& file) {
    LayerHostScope host;
    json_t* root = json_load_file(file.c_str(), 0, nullptr);
    const char* v = json_string_value(json_object_get(json_object_get(root, "settings"), "WildMidiCFG"));
    std::string out = v ? v : "<none>";
    json_decref(root);
    return out;
}

TEST_F(ScreensTest, SaveSettingsReportsEitherOutcome) {
    App::pInfo.settings.wildMidiConfig = "/patches/a.cfg";
    OpenSettings();
    Press(KEY_DDOWN);

    // No settings folder on the card: the save fails.
    Press(KEY_A);
    ASSERT_TRUE(Error::IsQuered());
    EXPECT_EQ(Error::Get().err_code, 1000);
    EXPECT_EQ(Error::Get().extra_info, "Failed to execute.");
    Press(KEY_Y);
    EXPECT_FALSE(Error::IsQuered());

    // With it, A and B in one frame run the option only.
    MakeDir("/3ds");
    MakeDir("/3ds/orvanta");
    Step(KEY_A | KEY_B);
    ASSERT_TRUE(Error::IsQuered());
    EXPECT_EQ(Error::Get().extra_info, "Saved successfully.");
    Step();
    EXPECT_EQ(Texts(GFX_BOTTOM).back(), "Saved successfully.");
    EXPECT_EQ(SavedPatchPath(sd.path() + "/3ds/orvanta/config.json"), "/patches/a.cfg");
    Press(KEY_A);  // dismisses the message; the settings screen stays
    Step();
    EXPECT_TRUE(Shows(GFX_TOP, "Settings Menu"));
}

// ---- Patch-set chooser -----------------------------------------------------

TEST_F(ScreensTest, ChooserOpensInThePatchFolderAndChoosesAFile) {
    MakePatchTree();
    MakeDir("/3ds");
    MakeDir("/3ds/orvanta");
    OpenChooser("/patches/old.cfg");
    const std::vector<Prim> top = Prims(GFX_TOP, GPU_PRIM_TEXT);
    ASSERT_EQ(top.size(), 3u);
    const char* lines[] = {"Select a config file.", "Press <X> to exit.", "Filter: *.cfg."};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(top[i].text, lines[i]);
        EXPECT_FLOAT_EQ(top[i].x, 20);
        EXPECT_FLOAT_EQ(top[i].y, 40 + 20 * i);
    }
    // The first chooser of the run highlights the second row.
    ListView v = List(15);
    EXPECT_EQ(v.dir, "/patches/");
    EXPECT_EQ(v.names, (std::vector<std::string>{"..", "sub/", "a.cfg", "b.cfg"}));
    EXPECT_EQ(v.bands, (std::vector<u32>{kEvenRow, kHighlight, kEvenRow, kOddRow}));
    // The header bar lies over the list's top, drawn after the bands.
    const std::vector<Prim> rects = Prims(GFX_BOTTOM, GPU_PRIM_RECT);
    EXPECT_EQ(rects.back().color, 0xFF938377u);
    EXPECT_FLOAT_EQ(rects.back().y, 0);
    EXPECT_FLOAT_EQ(rects.back().h, 15);

    Press(KEY_DDOWN);
    Press(KEY_A);
    EXPECT_EQ(App::pInfo.settings.wildMidiConfig, "/patches/a.cfg");
    EXPECT_TRUE(Shows(GFX_TOP, "Settings Menu"));
    // Choosing changes the settings in memory only.
    struct stat st;
    EXPECT_NE(stat("/3ds/orvanta/config.json", &st), 0);
}

TEST_F(ScreensTest, ChooserStartsAtTheTopWithoutAUsableFolder) {
    MakePatchTree();
    for (const char* path : {"", "freepats.cfg", "/nope/x.cfg"}) {
        SCOPED_TRACE(path);
        OpenChooser(path);
        ListView v = List(15);
        EXPECT_EQ(v.dir, "/");
        EXPECT_NE(std::find(v.names.begin(), v.names.end(), "top.cfg"), v.names.end());
        EXPECT_NE(std::find(v.names.begin(), v.names.end(), "patches/"), v.names.end());
        Press(KEY_X);
        EXPECT_EQ(App::pInfo.settings.wildMidiConfig, path);
        EXPECT_TRUE(Shows(GFX_TOP, "Settings Menu"));
        Press(KEY_B);
        Press(KEY_B);
    }
    // X together with A closes without choosing.
    OpenChooser("/top.cfg");
    Step(KEY_X | KEY_A);
    EXPECT_EQ(App::pInfo.settings.wildMidiConfig, "/top.cfg");
    Step();
    EXPECT_TRUE(Shows(GFX_TOP, "Settings Menu"));
}

class ChooserNavTest : public ScreensTest {
protected:
    // Opens a chooser at the SD card's top folder with the cursor on row 1,
    // whatever an earlier chooser left: B from a sub-folder resets it.
    void OpenAtTop() {
        MakePatchTree();
        OpenChooser("/patches/x.cfg");
        Press(KEY_B);
        ListView v = List(15);
        ASSERT_EQ(v.dir, "/");
        ASSERT_EQ(v.highlighted, 1);
    }

    // Moves the cursor from row 1 of the top folder onto `name` and enters it.
    void Enter(const std::string& name) {
        ListView v = List(15);
        const auto it = std::find(v.names.begin(), v.names.end(), name);
        ASSERT_NE(it, v.names.end());
        for (int i = 1; i < it - v.names.begin(); i++) Press(KEY_DDOWN);
        Press(KEY_A);
        ASSERT_EQ(List(15).dir, "/" + name);
    }

    // Cursor and offset as the list shows them in /big/ (".." then f00..f38).
    std::pair<int, int> BigCursor() {
        ListView v = List(15);
        EXPECT_FALSE(v.names.empty());
        const int offset = v.names[0] == ".." ? 0 : std::stoi(v.names[0].substr(1, 2)) + 1;
        return {v.highlighted < 0 ? -1 : offset + v.highlighted, offset};
    }
};

TEST_F(ChooserNavTest, EmptyFolderListsOnlyTheParentUnhighlighted) {
    OpenAtTop();
    Enter("empty/");
    ListView v = List(15);
    EXPECT_EQ(v.names, std::vector<std::string>{".."});
    EXPECT_EQ(v.highlighted, -1);
    Press(KEY_A);  // the cursor is on no entry
    EXPECT_EQ(List(15).dir, "/empty/");
    Press(KEY_DUP);
    EXPECT_EQ(List(15).highlighted, 0);
    Press(KEY_A);  // ".." goes back up
    v = List(15);
    EXPECT_EQ(v.dir, "/");
    EXPECT_EQ(v.highlighted, 1);
}

TEST_F(ChooserNavTest, FortyEntriesScrollWithRepeatAfterHalfASecond) {
    OpenAtTop();
    Enter("big/");
    ASSERT_EQ(List(15).names.size(), 15u);
    ASSERT_EQ(BigCursor(), std::make_pair(1, 0));

    // Held Down: one step on the press, then one per frame once more than
    // 500 ms have passed since it. A frame shows what the update of the
    // frame before did; updates straddling the mark may go either way.
    struct Times {
        u64 before, after;
    };
    auto held = [&] {
        const u64 before = osGetTime();
        Step(KEY_CPAD_DOWN);
        return Times{before, osGetTime()};
    };
    const Times press = held();
    Times shown = press;  // the update whose result the next frame shows
    int cursor = 1;
    for (int i = 0; i < 200 && cursor < 39; i++) {
        const Times t = held();
        const auto now = BigCursor();
        if (shown.before == press.before) {
            EXPECT_EQ(now.first, 2);
        } else {
            if (shown.after - press.before <= 500) {
                EXPECT_EQ(now.first, cursor) << "moved early";
            }
            if (shown.before - press.after > 500) {
                EXPECT_EQ(now.first, cursor + 1) << "no repeat";
            }
        }
        // The window scrolls once the cursor passes row 14.
        EXPECT_EQ(now.second, std::max(0, now.first - 14));
        cursor = now.first;
        shown = t;
    }
    EXPECT_EQ(BigCursor(), std::make_pair(39, 25));
    for (int i = 0; i < 5; i++) Step(KEY_CPAD_DOWN);
    EXPECT_EQ(BigCursor(), std::make_pair(39, 25));
    Step();

    // Left and Right jump by up to seven entries.
    const struct {
        u32 key;
        int cursor, offset;
    } jumps[] = {
        {KEY_DLEFT, 32, 25}, {KEY_DRIGHT, 39, 25}, {KEY_DLEFT, 32, 25}, {KEY_DLEFT, 25, 25},
        {KEY_DUP, 24, 24},   {KEY_DRIGHT, 31, 25}, {KEY_DLEFT, 24, 18}, {KEY_DLEFT, 17, 11},
        {KEY_DLEFT, 10, 4},  {KEY_DLEFT, 3, 0},    {KEY_DLEFT, 0, 0},
        {KEY_DRIGHT, 7, 0},  {KEY_DRIGHT, 14, 0},  {KEY_DRIGHT, 21, 7}, {KEY_DRIGHT, 28, 14},
        {KEY_DRIGHT, 35, 21}, {KEY_DRIGHT, 39, 25},
    };
    for (const auto& j : jumps) {
        Press(j.key);
        EXPECT_EQ(BigCursor(), std::make_pair(j.cursor, j.offset)) << j.key;
    }

    // A reopened chooser keeps cursor and offset, here beyond a short
    // listing: no row is shown at all. B brings them back.
    Press(KEY_X);
    Press(KEY_A);
    ListView v = List(15);
    EXPECT_EQ(v.dir, "/patches/");
    EXPECT_TRUE(v.names.empty());
    EXPECT_TRUE(v.bands.empty());
    Press(KEY_B);
    v = List(15);
    EXPECT_EQ(v.dir, "/");
    EXPECT_EQ(v.highlighted, 1);
}

// Whether the folder above the SD card's top can be listed is the
// platform's answer: the chooser closes on it, or stays on its listing.
TEST_F(ChooserNavTest, BAboveTheTopFolderClosesTheChooserOrKeepsItsListing) {
    OpenAtTop();
    const std::string before = App::pInfo.settings.wildMidiConfig;
    const std::vector<std::string> names = List(15).names;
    Press(KEY_B);
    if (!Shows(GFX_TOP, "Settings Menu")) {
        EXPECT_EQ(List(15).names, names);
        Press(KEY_X);
    }
    EXPECT_TRUE(Shows(GFX_TOP, "Settings Menu"));
    EXPECT_EQ(App::pInfo.settings.wildMidiConfig, before);
}

// ---- Screenshots -------------------------------------------------------------

// Runs the real frame on an input script and keeps its screenshots in the
// build folder for people to look at.
TEST_F(ScreensTest, ScriptedScreenshotsOfEachScreen) {
    MakePatchTree();
    App::pInfo.settings.wildMidiConfig = "/patches/a.cfg";
    const std::string dir = ORVANTA_BINARY_DIR "/screenshots/gui";
    {
        LayerHostScope host;
        mkdir(ORVANTA_BINARY_DIR "/screenshots", 0777);
        mkdir(dir.c_str(), 0777);
    }
    shell_hook_set_screenshot_dir(dir.c_str());
    ASSERT_EQ(shell_hook_run_script("press SELECT\nwait 2\npress LEFT\nwait 2\nscreenshot quickmenu\n"
                                    "press A\nwait 2\nscreenshot settings\n"
                                    "press A\nwait 2\npress DOWN\nwait 2\nscreenshot chooser\n"
                                    "press X\nwait 2\npress B\nwait 2\npress RIGHT\nwait 2\npress A\nwait 2\n"
                                    "screenshot about\n"),
              nullptr);
    for (int i = 0; i < 200 && aptMainLoop(); i++) Gui::Update(&App::pInfo);
    EXPECT_FALSE(aptMainLoop());

    for (const char* name : {"quickmenu", "settings", "chooser", "about"}) {
        LayerHostScope host;
        std::ifstream png(dir + "/" + name + ".png", std::ios::binary);
        ASSERT_TRUE(png) << name;
        unsigned char head[24] = {};
        png.read(reinterpret_cast<char*>(head), sizeof head);
        EXPECT_EQ(head[1], 'P');
        const unsigned width = head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19];
        const unsigned height = head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23];
        EXPECT_EQ(width, 400u) << name;
        EXPECT_EQ(height, 480u) << name;
    }
    EXPECT_TRUE(Shows(GFX_TOP, "About:"));
}

}  // namespace
