// The player as users start and end it: the real executable, headless, on
// cards made here. First run, a malformed settings file, the fatal screen
// without DSP firmware, the title screen, and shut-down from every screen.
#include <gtest/gtest.h>
#include <sndfile.h>

#include "e2e_support.hpp"

using namespace e2e;

namespace {

const char* const kSettings = "3ds/orvanta/config.json";

// A valid settings file of the user's own, laid out unlike the program's
// writer would, so any rewrite shows.
const char* const kUserSettings =
    "{\"settings\": {\"WildMidiCFG\": \"/pats.cfg\", \"language\": \"en\", \"theme\": 3},\n"
    " \"playlists\": [{\"name\": \"Mine\", \"file\": \"sdmc:/music/a.wav\"}], \"Note\": \"mine\"}\n";

// The shut-down lines, in their order, and nothing logged after them.
void ExpectOrderlyShutdown(const Result& r, const std::string& log) {
    EXPECT_EQ(r.status, 0) << r.output;
    const auto gui = Find(log, "Gui is exiting.");
    const auto app = Find(log, "App is exiting!\n");
    ASSERT_EQ(gui.size(), 1u) << log;
    ASSERT_EQ(app.size(), 1u) << log;
    EXPECT_LT(gui[0], app[0]);
    EXPECT_EQ(app[0] + std::string("App is exiting!\n").size(), log.size()) << "logged after the exit line";
    // The DSP is shut down after the log is closed, and only once.
    EXPECT_EQ(Count(r.output, "ndsp: 0 underruns"), 1) << r.output;
}

bool TopHasInk(const console::Image& img, int y0, int y1) { return CountTop(img, 0, y0, 400, y1, kBlack) < 400 * (y1 - y0); }

}  // namespace

TEST(E2eLifecycle, FirstRunMakesTheDataFolderAndCopiesTheDefaults) {
    Card card;
    const Result r = card.run("wait 3\nscreenshot title\nquit\n");
    ExpectOrderlyShutdown(r, card.log());
    EXPECT_EQ(card.read(kSettings), console::ReadText(ORVANTA_BINARY_DIR "/romfs/defaultcfg/config.json"));
    EXPECT_EQ(card.log().rfind("Debug output for Orvanta version ", 0), 0u) << card.log();

    // The title screen: its two lines on the top screen, no status bar, and
    // nothing on the bottom screen but the cleared background.
    const console::Image img = card.shot("title");
    ASSERT_EQ(img.width, 400);
    EXPECT_GT(CountTop(img, 25, 25, 400, 50, kWhite), 50);
    EXPECT_EQ(CountTop(img, 0, 0, 400, 20, kGrey), 0);
    EXPECT_EQ(CountTop(img, 0, 55, 400, 240, kBackground), 400 * 185);
    EXPECT_EQ(CountBottom(img, 0, 0, 320, 240, kBackground), 320 * 240);
}

TEST(E2eLifecycle, SettingsFilesThatExistAreNeverWritten) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"malformed", "{\"settings\": {\"language\": \"de\",,,\n"},
        {"not an object", "[1, 2, 3]\n"},
        {"the user's own", kUserSettings},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        ASSERT_TRUE(card.write(kSettings, c.text));
        // Through the settings screen and back, then START from the browser.
        const Result r = card.run("wait 2\npress A\nwait 2\npress SELECT\nwait 2\npress A\nwait 2\npress B\nwait 2\n"
                                  "press B\nwait 2\npress START\nwait 2\n");
        ExpectOrderlyShutdown(r, card.log());
        EXPECT_EQ(card.read(kSettings), c.text);
    }
}

TEST(E2eLifecycle, StartEndsTheRunFromEveryScreenAndQuitDoesTheSame) {
    const struct {
        const char* screen;
        const char* steps;
    } cases[] = {
        {"title", ""},
        {"browser", "press A\nwait 2\n"},
        {"controls tab", "press A\nwait 2\npress R\nwait 2\n"},
        {"quick menu", "press A\nwait 2\npress SELECT\nwait 2\n"},
        {"settings", "press A\nwait 2\npress SELECT\nwait 2\npress A\nwait 2\n"},
        {"about", "press A\nwait 2\npress SELECT\nwait 2\npress RIGHT\nwait 1\npress A\nwait 2\n"},
        {"patch-set chooser", "press A\nwait 2\npress SELECT\nwait 2\npress A\nwait 2\npress A\nwait 2\n"},
        {"while playing", "press A\nwait 2\npress A\nsleep 1000\n"},
    };
    for (const char* ending : {"press START\nwait 5\nscreenshot after\n", "quit\n"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.screen) + " / " + ending);
            Card card;
            ASSERT_TRUE(card.write(kSettings, kUserSettings));
            ASSERT_TRUE(card.write("music/a.wav", ""));
            if (std::string(c.screen) == "while playing") {
                fixtures::Pcm16 tone = fixtures::Tone(8000, 1, 8000 * 20);
                ASSERT_EQ(fixtures::WriteWav(card.sd("music/a.wav"), tone, SF_FORMAT_PCM_16), "");
            }
            const Result r = card.run(std::string("wait 2\n") + c.steps + ending);
            ExpectOrderlyShutdown(r, card.log());
            EXPECT_EQ(card.read(kSettings), kUserSettings);
            // START ends the run at the next pass: the frames after it are
            // never drawn, so the script has no frame left to capture.
            EXPECT_EQ(card.shot("after").width, 0);
            if (std::string(c.screen) == "while playing") {
                const std::string log = card.log();
                EXPECT_NE(log.find("Attempting to load the Wav decoder."), std::string::npos) << log;
                EXPECT_LT(log.find("Exit Playback called!"), log.find("App is exiting!"));
                EXPECT_LT(log.find("Playback complete."), log.find("App is exiting!"));
            }
        }
    }
}

TEST(E2eLifecycle, WithoutDspFirmwareTheFatalScreenWaitsForStartAndExits22) {
    for (const char* ending : {"press START\nwait 3\n", "quit\n"}) {
        SCOPED_TRACE(ending);
        Card card;
        ASSERT_TRUE(card.write("music/keep.txt", "x"));
        // Other keys leave the screen as it is.
        const Result r = card.run(std::string("wait 3\npress A\ntouch 100 100\nwait 3\nscreenshot fatal\n") + ending,
                                  {"--no-dsp"});
        EXPECT_EQ(r.status, 22) << r.output;
        // Nothing of the settings, the folders or the log happened.
        EXPECT_FALSE(card.exists("3ds")) << r.output;
        EXPECT_EQ(r.output.find("Debug output"), std::string::npos) << r.output;

        // Six lines on the 30-row console, each 8 pixels high: rows 1, 3, 5,
        // 7, 9 and 30 hold text, the rows between are empty.
        const console::Image img = card.shot("fatal");
        ASSERT_EQ(img.width, 400);
        for (int row = 1; row <= 30; row++) {
            const bool text = row == 1 || row == 3 || row == 5 || row == 7 || row == 9 || row == 30;
            EXPECT_EQ(TopHasInk(img, (row - 1) * 8, row * 8), text) << "row " << row;
        }
        // The first and last rows are slashes across the full 50 columns.
        EXPECT_GT(CountTop(img, 392, 0, 400, 8, kBlack), 0);
        EXPECT_LT(CountTop(img, 392, 0, 400, 8, kBlack), 64);
        EXPECT_LT(CountTop(img, 392, 232, 400, 240, kBlack), 64);
    }
}

TEST(E2eLifecycle, TitleScreenOpensTheBrowserInMusicOnAOnly) {
    Card card;
    for (const char* dir : {"alpha", "beta", "gamma", "music"}) ASSERT_TRUE(card.write(std::string(dir) + "/x.txt", "x"));
    ASSERT_TRUE(card.write("music/one.wav", ""));
    const Result r = card.run(
        "wait 2\nscreenshot title\npress B\npress X\npress SELECT\npress L\npress R\ntouch 100 100\nwait 2\n"
        "screenshot still\npress A\nsleep 1200\nscreenshot browser\nquit\n");
    EXPECT_EQ(r.status, 0) << r.output;

    const console::Image title = card.shot("title"), still = card.shot("still"), browser = card.shot("browser");
    ASSERT_EQ(title.width, 400);
    EXPECT_EQ(title.rgb, still.rgb) << "a key other than A changed the title screen";

    // The browser lists "sdmc:/music/": "..", "one.wav" and "x.txt" (three
    // bands, the second highlighted), under the grey tab and path bars.
    EXPECT_EQ(HighlightedRow(browser), 1);
    EXPECT_EQ(CountBottom(browser, 300, 75, 320, 90, kBackground), 20 * 15) << "a fourth band: not in music";
    EXPECT_LT(CountBottom(browser, 161, 1, 320, 14, kGrey), 200) << "the controls tab is not active";
    EXPECT_GT(CountBottom(browser, 0, 0, 160, 15, kGrey), 1500);
    EXPECT_GT(CountBottom(browser, 200, 16, 320, 29, kGrey), 120 * 12);
    // The top screen: the status bar alone while nothing plays (the volume
    // pop-up of the first second is gone by now).
    EXPECT_GT(CountTop(browser, 20, 0, 350, 20, kGrey), 5000);
    EXPECT_EQ(CountTop(browser, 0, 20, 400, 240, kBackground), 400 * 220);
}
