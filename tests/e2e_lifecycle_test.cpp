// The player as users start and end it: the real executable, headless, on
// cards made here. First run, a malformed settings file, the fatal screen
// without DSP firmware, the title screen, and shut-down from every screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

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

namespace {

// From the title screen to "Save settings" in the settings screen, saving
// once; `then` runs before the run is closed.
std::string SaveScript(const std::string& then = "") {
    return "wait 2\npress A\nwait 2\npress SELECT\nwait 2\npress A\nwait 2\npress DOWN\nwait 1\npress A\nwait 2\n" +
           then + "quit\n";
}

// The default settings file as the build lays it out.
std::string Defaults() { return console::ReadText(ORVANTA_BINARY_DIR "/romfs/defaultcfg/config.json"); }

// Runs the player on `card` as Card::run does, under strace with `options`
// (its trace in `trace` when given).
Result RunTraced(const Card& card, const std::string& options, const std::string& script, std::string* trace = nullptr) {
    using fixtures::ShellQuote;
    Result r;
    const std::string dir = card.sd("../traced");
    console::WriteText(dir + "/script.txt", script);
    // The leak checker cannot run under a tracer; everything else can.
    const std::string cmd = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" timeout -k 5 240 strace -f -o " + ShellQuote(dir + "/trace") + " " + options + " " +
                            ShellQuote(ORVANTA_BINARY_DIR "/orvanta") + " --headless --sd " + ShellQuote(card.sd()) +
                            " --romfs " + ShellQuote(ORVANTA_BINARY_DIR "/romfs") + " --script " +
                            ShellQuote(dir + "/script.txt") + " --speed 10 2>&1 </dev/null";
    r.status = fixtures::Run(cmd, &r.output);
    if (trace) *trace = console::ReadText(dir + "/trace");
    return r;
}

bool CanTrace() { return fixtures::Run("strace -o /dev/null true 2>/dev/null") == 0; }

// The file-size limit of the process and its children while it lives: the
// card is full past `bytes`, and writes there fail with EFBIG.
class FullCard {
public:
    explicit FullCard(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &mOld);
        mHandler = signal(SIGXFSZ, SIG_IGN);
        const rlimit full = {bytes, mOld.rlim_max};
        setrlimit(RLIMIT_FSIZE, &full);
    }
    ~FullCard() {
        setrlimit(RLIMIT_FSIZE, &mOld);
        signal(SIGXFSZ, mHandler);
    }

private:
    rlimit mOld;
    void (*mHandler)(int);
};

}  // namespace

// A settings file that is there but cannot be opened or read (a worn card's
// I/O error, a link loop, a folder) is no missing file: the run goes on
// with the defaults and leaves it, and nothing else, in place.
TEST(E2eLifecycle, SettingsThatCannotBeReadAreNeverReplaced) {
    const std::string user =
        "{\"settings\": {\"theme\": 5, \"language\": \"fr\"}, \"playlists\": [{\"name\": \"Mine\", \"file\": \"x.mp3\"}]}";
    // A file shorter than the default copy is first read by the check for a
    // cut-short copy; a longer one only by the settings parser.
    const std::string longer = user + std::string(4096, ' ');
    const struct {
        const char* name;
        const char* strace;  // inject into the player's first call on the file
        const std::string& text;
    } cases[] = {
        {"open fails with EIO", "-e trace=openat -e inject=openat:error=EIO:when=1", user},
        {"read fails with EIO", "-e trace=read -e inject=read:error=EIO:when=1", user},
        {"the parser's read fails with EIO", "-e trace=read -e inject=read:error=EIO:when=1", longer},
        {"a link loop", nullptr, user},
        {"a folder", nullptr, user},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        const std::string settings = card.sd(kSettings);
        Result r;
        if (c.strace) {
            if (!CanTrace()) {
                std::printf("strace cannot trace here: \"%s\" not checked\n", c.name);
                continue;
            }
            ASSERT_TRUE(card.write(kSettings, c.text));
            r = RunTraced(card, std::string(c.strace) + " -P " + fixtures::ShellQuote(settings), "wait 3\nquit\n");
            EXPECT_EQ(card.read(kSettings), c.text);
        } else if (std::string(c.name) == "a link loop") {
            ASSERT_TRUE(card.write("3ds/orvanta/.keep", ""));
            ASSERT_EQ(symlink("config.json", settings.c_str()), 0);
            r = card.run("wait 3\nquit\n");
            char target[64] = {};
            EXPECT_GT(readlink(settings.c_str(), target, sizeof target - 1), 0);
            EXPECT_STREQ(target, "config.json");
        } else {
            ASSERT_TRUE(card.write(std::string(kSettings) + "/keep", "x"));
            r = card.run("wait 3\nquit\n");
            EXPECT_EQ(card.read(std::string(kSettings) + "/keep"), "x");
        }
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
        EXPECT_NE(card.log().find("App is exiting!"), std::string::npos) << r.output;
    }
}

// A settings file that start-up could not read is the user's, not the
// settings in memory: a save keeps it whole beside the new file under the
// name the README gives, whatever made it unreadable.
TEST(E2eLifecycle, ASaveKeepsTheSettingsFileItCouldNotRead) {
    const std::string valid = "{\"settings\": {\"theme\": 5, \"WildMidiCFG\": \"/pats.cfg\", \"language\": \"fr\"}, "
                              "\"playlists\": [{\"name\": \"Mine\", \"file\": \"sdmc:/music/a.wav\"}]}";
    std::string huge = "{\"playlists\": [";
    while (huge.size() < 1880000) huge += "{\"name\": \"n\", \"file\": \"sdmc:/music/a-rather-long-name.flac\"},";
    huge += "{}]}";
    const struct {
        const char* name;
        std::string text;
        const char* strace;  // inject into the settings parser's read
    } cases[] = {
        {"a trailing comma", "{\"playlists\": [{\"name\": \"Mine\", \"file\": \"x.mp3\"},]}", nullptr},
        {"larger than 1 MiB", huge, nullptr},
        {"an invalid UTF-8 byte", "{\"settings\": {\"WildMidiCFG\": \"/p\xff.cfg\"}, \"playlists\": []}", nullptr},
        {"a NUL escape", "{\"settings\": {\"WildMidiCFG\": \"/p\\u0000.cfg\"}, \"playlists\": []}", nullptr},
        // Longer than the default copy, so the parser's is the first read.
        {"a read error", valid + std::string(4096, ' '), "-e trace=read -e inject=read:error=EIO:when=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        ASSERT_TRUE(card.write(kSettings, c.text));
        ASSERT_TRUE(card.write(std::string(kSettings) + ".bad", "an older one"));
        Result r;
        if (c.strace) {
            if (!CanTrace()) {
                std::printf("strace cannot trace here: \"%s\" not checked\n", c.name);
                continue;
            }
            r = RunTraced(card, std::string(c.strace) + " -P " + fixtures::ShellQuote(card.sd(kSettings)), SaveScript());
        } else {
            r = card.run(SaveScript());
        }
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(card.read(std::string(kSettings) + ".bad"), c.text);
        EXPECT_EQ(card.read(kSettings), Defaults());
        EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
        EXPECT_NE(card.log().find("it is kept as /3ds/orvanta/config.json.bad"), std::string::npos) << card.log();
    }

    // A file that was read is replaced as before, and no extra file appears
    // however often it is saved.
    Card card;
    ASSERT_TRUE(card.write(kSettings, valid));
    const Result r = card.run(SaveScript("press A\nwait 2\n"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(card.read(kSettings).find("\"name\": \"Mine\""), std::string::npos) << card.read(kSettings);
    EXPECT_FALSE(card.exists(std::string(kSettings) + ".bad"));
    EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
}

// A full card: the first run's copy of the defaults fails and leaves no
// settings file at all, so the next run, with room again, makes it. An
// empty or cut-short copy that an earlier run left counts as missing too,
// and a save cut before its rename is finished.
TEST(E2eLifecycle, DefaultsAreCopiedWholeOrNotAtAll) {
    {
        Card card;
        Result r;
        {
            FullCard full(64);
            r = card.run("wait 3\nquit\n");
        }
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(card.exists(kSettings));
        EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
        EXPECT_TRUE(card.exists("3ds/orvanta"));
        r = card.run("wait 3\nquit\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(card.read(kSettings), Defaults());
    }
    const std::string saved = "{\"settings\": {\"theme\": 5, \"language\": \"fr\"}, \"playlists\": []}";
    const struct {
        const char* name;
        const char* settings;  // nullptr: none
        const char* cutSave;   // what a cut save left as config.json.new; nullptr: none
        std::string after;
    } cases[] = {
        {"empty", "", nullptr, Defaults()},
        {"cut short", "{\n        \"Note\": \"Orv", nullptr, Defaults()},
        {"a complete save before its rename", nullptr, saved.c_str(), saved},
        {"an incomplete save", nullptr, "{\"settings\": {\"th", Defaults()},
        {"the user's own, unreadable", "{\"Note\": \"mine\",", nullptr, "{\"Note\": \"mine\","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Card card;
        ASSERT_TRUE(card.write("3ds/orvanta/.keep", ""));
        if (c.settings) {
            ASSERT_TRUE(card.write(kSettings, c.settings));
        }
        if (c.cutSave) {
            ASSERT_TRUE(card.write(std::string(kSettings) + ".new", c.cutSave));
        }
        const Result r = card.run("wait 3\nquit\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(card.read(kSettings), c.after);
        EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
    }
}

// Links on the card that lead off it are never written through: not by a
// save or the log, which put files of their own on the card in place of a
// link at their names, nor by the first run's copy.
TEST(E2eLifecycle, NothingIsWrittenOffTheCard) {
    fixtures::TempDir outside;
    ASSERT_TRUE(console::WriteText(outside.file("victim"), "mine"));
    {
        Card card;
        ASSERT_TRUE(card.write(kSettings, kUserSettings));
        ASSERT_EQ(symlink(outside.file("victim").c_str(), card.sd(std::string(kSettings) + ".new").c_str()), 0);
        const Result r = card.run(SaveScript());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(card.read(kSettings).find("\"name\": \"Mine\""), std::string::npos) << card.read(kSettings);
        EXPECT_FALSE(card.exists(std::string(kSettings) + ".new"));
        EXPECT_EQ(console::ReadText(outside.file("victim")), "mine");
    }
    {
        Card card;
        ASSERT_TRUE(card.write("3ds/orvanta/.keep", ""));
        ASSERT_EQ(symlink(outside.file("log").c_str(), card.sd("3ds/orvanta/recent.log").c_str()), 0);
        const Result r = card.run("wait 3\nquit\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(card.read(kSettings), Defaults());
        EXPECT_FALSE(std::filesystem::exists(outside.file("log")));
        EXPECT_EQ(card.log().rfind("Debug output for Orvanta version ", 0), 0u) << card.log();
    }
    {
        Card card;
        ASSERT_TRUE(card.write("3ds/orvanta/.keep", ""));
        ASSERT_EQ(symlink(outside.file("settings").c_str(), card.sd(kSettings).c_str()), 0);
        const Result r = card.run("wait 3\nquit\n");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(std::filesystem::exists(outside.file("settings")));
    }
}

// On a kernel without openat2 nothing can be kept on the card, so nothing is
// written: the first refused write says why, once, on standard error, and
// the debug lines still reach standard error without their file.
TEST(E2eLifecycle, WithoutOpenat2TheRunSaysWhyNothingIsWritten) {
    if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
    Card card;
    ASSERT_TRUE(card.write(kSettings, kUserSettings));
    const Result r = RunTraced(card, "-e trace=openat2 -e inject=openat2:error=ENOSYS", SaveScript());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Count(r.output, "openat2 (Linux 5.6 or later is needed): nothing is written to the SD card\n"), 1)
        << r.output;
    EXPECT_NE(r.output.find("Debug output for Orvanta version "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("App is exiting!"), std::string::npos) << r.output;
    EXPECT_EQ(card.read(kSettings), kUserSettings);
    EXPECT_FALSE(card.exists("3ds/orvanta/recent.log"));
}

// A save reaches the card before it replaces the old file: the new file is
// synced before the rename, and its folder after.
TEST(E2eLifecycle, SavesAreSyncedBeforeTheyReplaceTheOldFile) {
    if (!CanTrace()) GTEST_SKIP() << "strace cannot trace here";
    Card card;
    ASSERT_TRUE(card.write(kSettings, kUserSettings));
    std::string trace;
    const Result r = RunTraced(card, "-e trace=openat,openat2,fsync,fdatasync,rename,renameat,renameat2", SaveScript(),
                               &trace);
    EXPECT_EQ(r.status, 0) << r.output;
    ASSERT_NE(card.read(kSettings).find("\"Note\": \"Orvanta settings."), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(trace, m, std::regex(R"(openat2\([^\n]*config\.json\.new"[^\n]*\) = (\d+))"))) << trace;
    const std::string fd = m[1];
    const size_t opened = m.position(0);
    const size_t renamed = trace.find("\"config.json.new\"", opened + m.length(0));
    ASSERT_NE(renamed, std::string::npos) << trace;
    const size_t synced = trace.find("fsync(" + fd + ")", opened);
    EXPECT_LT(synced, renamed) << trace.substr(opened);
    EXPECT_NE(trace.find("fsync(", trace.find('\n', renamed)), std::string::npos) << trace.substr(renamed);
}

// A FIFO on the card fails to play at once, as a file that cannot be
// opened: stopping and leaving work as after any other failure.
TEST(E2eLifecycle, AFifoOnTheCardNeverHangsThePlayer) {
    Card card;
    ASSERT_TRUE(std::filesystem::create_directories(card.sd("music")));
    ASSERT_EQ(mkfifo(card.sd("music/a-fifo.wav").c_str(), 0644), 0);
    const Result r = card.run(SelectEntry(1) + "press A\nwait 10\npress X+A\nwait 5\npress B\nwait 2\npress START\nwait 2\n");
    ExpectOrderlyShutdown(r, card.log());
    EXPECT_NE(card.log().find("Could not open sdmc:/music/a-fifo.wav"), std::string::npos) << card.log();
}
