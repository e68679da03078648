// The desktop shell: options, input scripts driving a small console program
// headless, screenshots, and how the applet loop ends.
#include "3ds.h"
#include "citro2d.h"
#include "console_support.hpp"
#include "layer.h"
#include "ndsp_hooks.h"
#include "shell.h"
#include "shell_hooks.h"
#include "virtual_display.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using console::Sandbox;

namespace {

// Runs `program` as the console program under the shell with these options.
std::function<int()> gProgram;
int runProgram(int, char**) { return gProgram(); }

int runShell(std::vector<std::string> args, std::function<int()> program, std::string* err = nullptr) {
    gProgram = std::move(program);
    args.insert(args.begin(), "orvanta");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int rc = orvanta_shell_run(int(args.size()), argv.data(), runProgram);
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return rc;
}

struct FrameSeen {
    u32 down, held;
    touchPosition touch;
    u8 volume;
    u64 ms;
    int hour, minute;
};

u64 gEndMs;  // console time when the applet loop ended

// The console program of these tests: a text console, one turn per input
// frame paced by the top screen's refresh, every frame's input recorded.
int recordFrames(std::vector<FrameSeen>* seen) {
    gfxInitDefault();
    consoleInit(GFX_TOP, nullptr);
    int n = 0;
    while (aptMainLoop()) {
        hidScanInput();
        FrameSeen f;
        f.down = hidKeysDown();
        f.held = hidKeysHeld();
        hidTouchRead(&f.touch);
        HIDUSER_GetSoundVolume(&f.volume);
        f.ms = osGetTime();
        time_t now = time(nullptr);
        tm local;
        localtime_r(&now, &local);
        f.hour = local.tm_hour;
        f.minute = local.tm_min;
        seen->push_back(f);
        printf("\x1b[1;1Hframe %d", n++);
        if (f.down & KEY_A) printf("\x1b[3;5HA pressed");
        gfxSwapBuffers();
        gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
    }
    gEndMs = osGetTime();
    gfxExit();
    return 7;
}

}  // namespace

TEST(PlatformShell, ScriptMistakesNameTheirLine) {
    Sandbox box;
    struct Case {
        const char* script;
        const char* message;  // nullptr: valid
    } cases[] = {
        {"# a comment\n\n  press A   # and another\nhold X+B 3\ntouch 319 239\nvolume 0\nsleep 10\n"
         "time 23:59:59\nscreenshot title-1\nwait 0\nquit\n",
         nullptr},
        {"press cpad_left+START\n", nullptr},
        {"wait 2\njump 3\n", "script:2: unknown command 'jump'"},
        {"press A+Q\n", "script:1: unknown key 'Q'"},
        {"press A+\n", "script:1: unknown key 'A+'"},
        {"press\n", "script:1: usage: press KEYS"},
        {"wait 1\n\nhold A\n", "script:3: usage: hold KEYS FRAMES"},
        {"hold A 0\n", "script:1: usage: hold KEYS FRAMES (at least one frame)"},
        {"wait -1\n", "script:1: usage: wait FRAMES"},
        {"wait 1x\n", "script:1: usage: wait FRAMES"},
        {"touch 320 10\n", "script:1: usage: touch X Y (0-319, 0-239)"},
        {"volume 64\n", "script:1: usage: volume 0-63"},
        {"time 24:00:00\n", "script:1: usage: time HH:MM:SS"},
        {"time 1:00:00\n", "script:1: usage: time HH:MM:SS"},
        {"screenshot ../up\n", "script:1: usage: screenshot NAME (a file name without '/')"},
        {"quit now\n", "script:1: usage: quit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const char* got = shell_hook_run_script(c.script);
        if (!c.message)
            EXPECT_EQ(got, nullptr) << got;
        else
            EXPECT_STREQ(got, c.message);
    }
}

TEST(PlatformShell, BadOptionsAndScriptsStopBeforeTheProgram) {
    Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("bad.txt"), "press A\nwait 1\npres B\n"));
    const std::string badScript = box.sd("bad.txt");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--headless", "--script", badScript}, ":3: unknown command 'pres'"},
        {{"--headless", "--script", box.sd("missing.txt")}, "cannot read the script"},
        {{"--headless", "--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--headless", "--language", "12"}, "--language wants a whole number from 0 to 11"},
        {{"--headless", "--volume", "6.5"}, "--volume wants a whole number from 0 to 63"},
        {{"--headless", "--speed", "0"}, "--speed wants a positive factor"},
        {{"--headless", "--sd"}, "--sd needs a value"},
        {{"--headless", "--sd", box.sd("nowhere")}, "is not a folder"},
        {{"--headless", "--romfs", badScript}, "is not a folder"},
        {{"--speed", "4"}, "--speed only works with --headless"},
        {{"--headless", "--clock", "fast"}, "--clock wants simulated or host, not 'fast'"},
        {{"--clock", "host"}, "--clock only works with --headless"},
        // The --option=value forms.
        {{"--headless", "--sd="}, "--sd needs a value"},
        {{"--headless", "--sd=" + box.sd("nowhere")}, "is not a folder"},
        {{"--headless", "--volume=64"}, "--volume wants a whole number from 0 to 63, not '64'"},
        {{"--headless", "--clock=fast"}, "--clock wants simulated or host, not 'fast'"},
        {{"--headless=yes"}, "--headless takes no value"},
        {{"--headless", "--frobnicate=1"}, "unknown option '--frobnicate=1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        bool ran = false;
        std::string err;
        EXPECT_EQ(runShell(c.args, [&] { return ran = true, 0; }, &err), 2);
        EXPECT_FALSE(ran);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }

    // Without a display, a window cannot open: say how to run headless.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (const char* v = getenv(name)) saved.emplace_back(name, v);
        unsetenv(name);
    }
    bool ran = false;
    std::string err;
    EXPECT_EQ(runShell({}, [&] { return ran = true, 0; }, &err), 2);
    EXPECT_FALSE(ran);
    EXPECT_NE(err.find("--headless"), std::string::npos) << err;
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

TEST(PlatformShell, OptionsReachTheConsoleLayer) {
    Sandbox box;
    ASSERT_TRUE(console::WriteText(box.sd("probe.txt"), "on the card"));
    // Each value after its option, or joined to it by '='.
    const std::vector<std::string> spaced = {"--headless", "--sd", box.sd(), "--romfs", box.romfs(),
                                             "--language", "3", "--volume", "20", "--no-dsp", "--speed", "50",
                                             "--ca-file", "/ca.pem", "--capture", "out.wav", "--tap", "taps"};
    const std::vector<std::string> joined = {"--headless", "--sd=" + box.sd(), "--romfs=" + box.romfs(),
                                             "--language=3", "--volume=20", "--no-dsp", "--speed=50",
                                             "--ca-file=/ca.pem", "--capture=out.wav", "--tap=taps"};
    for (const std::vector<std::string>& args : {spaced, joined}) {
        SCOPED_TRACE(args[2]);
        struct Seen {
            u8 language = 0, volume = 0;
            bool noDsp = false, headless = false, console = false;
            double speed = 0;
            std::string ca, capture, tap, probe, romfs;
        } seen;
        int rc = runShell(args, [&] {
            CFGU_GetSystemLanguage(&seen.language);
            HIDUSER_GetSoundVolume(&seen.volume);
            seen.noDsp = shell_no_dsp();
            seen.headless = shell_headless();
            seen.console = layer_thread_is_console();
            seen.speed = layer_clock_speed();
            seen.ca = shell_ca_file();
            seen.capture = shell_capture_path();
            seen.tap = shell_tap_dir();
            seen.romfs = layer_fs_romfs_dir();
            FILE* f = fopen("/probe.txt", "r");
            char buf[32] = {};
            if (f) {
                fread(buf, 1, sizeof buf - 1, f);
                fclose(f);
            }
            seen.probe = buf;
            return 5;
        });
        EXPECT_EQ(rc, 5);
        EXPECT_EQ(seen.language, 3);
        EXPECT_EQ(seen.volume, 20);
        EXPECT_TRUE(seen.noDsp);
        EXPECT_TRUE(seen.headless);
        EXPECT_TRUE(seen.console);
        EXPECT_EQ(seen.speed, 50);
        EXPECT_EQ(seen.ca, "/ca.pem");
        EXPECT_EQ(seen.capture, "out.wav");
        EXPECT_EQ(seen.tap, "taps");
        EXPECT_EQ(seen.romfs, box.romfs());
        EXPECT_EQ(seen.probe, "on the card");
        EXPECT_FALSE(layer_thread_is_console());
    }

    // The defaults of a run without options, and an unreadable language.
    shell_hook_reset();
    u8 lang = 0, vol = 0;
    EXPECT_EQ(CFGU_GetSystemLanguage(&lang), 0);
    EXPECT_EQ(lang, CFG_LANGUAGE_EN);
    HIDUSER_GetSoundVolume(&vol);
    EXPECT_EQ(vol, 63);
    EXPECT_TRUE(shell_headless());
    EXPECT_EQ(shell_capture_path(), nullptr);
    shell_hook_set_language(-1);
    EXPECT_LT(CFGU_GetSystemLanguage(&lang), 0);
    layer_clock_set_speed(1);
}

TEST(PlatformShell, HelpNamesTheDefaultsAndRunsNothing) {
    bool ran = false;
    testing::internal::CaptureStdout();
    const int rc = runShell({"--help"}, [&] { return ran = true, 0; });
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(ran);
    for (const char* line :
         {"--option=VALUE", "--sd DIR            SD card root (default: the demo card, " ORVANTA_BINARY_DIR "/demo-sd)",
          "--romfs DIR         read-only image (default: the build's, " ORVANTA_BINARY_DIR "/romfs)",
          "--volume V          initial volume slider (0-63; default 63, full)"})
        EXPECT_NE(help.find(line), std::string::npos) << line << "\nin:\n" << help;
}

TEST(PlatformShell, ScriptDrivesAConsoleProgramAndTakesScreenshots) {
    Sandbox box;
    const std::string shots = box.sd("shots");
    ASSERT_TRUE(console::WriteText(shots + "/.keep", ""));
    ASSERT_TRUE(console::WriteText(box.sd("run.txt"),
                                   "press A\n"
                                   "wait 1\n"
                                   "hold X+B 2\n"
                                   "press X   # pressed again right after being held\n"
                                   "touch 100 50\n"
                                   "volume 12\n"
                                   "time 13:45:10\n"
                                   "sleep 100\n"
                                   "screenshot shot\n"));
    std::vector<FrameSeen> seen;
    int rc = runShell({"--headless", "--script", box.sd("run.txt"), "--screenshots", shots},
                      [&] { return recordFrames(&seen); });
    EXPECT_EQ(rc, 7);
    // Seven frames for the input steps, then the sleep's on the simulated
    // clock: six refreshes make exactly 100 ms.
    ASSERT_EQ(seen.size(), 13u);
    EXPECT_EQ(seen[0].down, u32(KEY_A));
    EXPECT_EQ(seen[1].held, 0u);
    EXPECT_EQ(seen[2].down, u32(KEY_X | KEY_B));
    EXPECT_EQ(seen[3].down, 0u);
    EXPECT_EQ(seen[3].held, u32(KEY_X | KEY_B));
    EXPECT_EQ(seen[4].held, 0u);  // a release, so the next press counts
    EXPECT_EQ(seen[5].down, u32(KEY_X));
    EXPECT_EQ(seen[6].down, u32(KEY_TOUCH));
    EXPECT_EQ(seen[6].touch.px, 100);
    EXPECT_EQ(seen[6].touch.py, 50);
    EXPECT_EQ(seen[6].volume, 63);
    // The sleep runs frames for 100 ms of console time, at the new volume
    // and time of day; nothing after it but the screenshot.
    const FrameSeen& last = seen.back();
    EXPECT_EQ(last.volume, 12);
    EXPECT_EQ(last.hour, 13);
    EXPECT_EQ(last.minute, 45);
    EXPECT_GE(gEndMs - seen[6].ms, 100u);

    console::Image png;
    ASSERT_TRUE(console::ReadPng(shots + "/shot.png", &png));
    ASSERT_EQ(png.width, 400);
    ASSERT_EQ(png.height, 480);
    // "A pressed" at row 3, column 5 of the 8x8 text grid; nothing in the
    // row between, nothing on the bottom screen.
    auto lit = [&](int x0, int y0, int w, int h) {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) n += png.at(x, y) > 0x404040;
        return n;
    };
    EXPECT_GT(lit(32, 16, 9 * 8, 8), 20);
    EXPECT_EQ(lit(0, 8, 400, 8), 0);
    EXPECT_EQ(lit(0, 240, 400, 240), 0);
}

TEST(PlatformShell, ScreenshotPutsTheBottomScreenCentredBelow) {
    Sandbox box;
    std::vector<uint32_t> top(400 * 240), bottom(320 * 240);
    for (size_t i = 0; i < top.size(); ++i) top[i] = 0xFF000000u | uint32_t(i % 400);              // x in red and green
    for (size_t i = 0; i < bottom.size(); ++i) bottom[i] = 0xFF000000u | uint32_t(i % 320) << 8;  // x in green and blue
    shell_present(top.data(), bottom.data());
    shell_hook_set_screenshot_dir(box.sd().c_str());
    ASSERT_EQ(shell_hook_run_script("screenshot layout\n"), nullptr);
    EXPECT_FALSE(aptMainLoop());  // the script is over once the screenshot is taken
    console::Image png;
    ASSERT_TRUE(console::ReadPng(box.sd("layout.png"), &png));
    EXPECT_EQ(png.at(0, 0), 0x000000u);
    EXPECT_EQ(png.at(399, 239), 0x8F0100u);  // 399: red 0x8F, green 0x01
    EXPECT_EQ(png.at(39, 240), 0u);
    EXPECT_EQ(png.at(40, 240), 0u);
    EXPECT_EQ(png.at(41, 300), 0x000100u);
    EXPECT_EQ(png.at(359, 479), 0x003F01u);  // 319: green 0x3F, blue 0x01
    EXPECT_EQ(png.at(360, 479), 0u);
}

TEST(PlatformShell, TheApplicationCloses) {
    Sandbox box;
    // "quit" closes it at once; later steps never run.
    ASSERT_TRUE(console::WriteText(box.sd("q.txt"), "press A\nquit\npress B\n"));
    std::vector<FrameSeen> seen;
    EXPECT_EQ(runShell({"--headless", "--script", box.sd("q.txt")}, [&] { return recordFrames(&seen); }), 7);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].down, u32(KEY_A));

    // So do SIGTERM and SIGINT (Ctrl-C), on a run without a script: the
    // program closes in its own order, and an interrupt ends the process
    // with the status a shell expects of one.
    const struct {
        int signal, status;
    } signals[] = {{SIGTERM, 0}, {SIGINT, 130}};
    for (const auto& c : signals) {
        SCOPED_TRACE(c.signal);
        int turns = 0;
        bool closed = false;
        EXPECT_EQ(runShell({"--headless"},
                           [&] {
                               while (aptMainLoop())
                                   if (++turns == 3) raise(c.signal);
                               closed = true;
                               return 0;
                           }),
                  c.status);
        EXPECT_EQ(turns, 3);
        EXPECT_TRUE(closed);
    }
}

TEST(PlatformShell, QueuedFramesBecomeKeyEdgesAndTouches) {
    Sandbox box;
    LayerInputFrame a = {}, ab = {}, touch = {}, none = {};
    a.held = KEY_A;
    ab.held = KEY_A | KEY_B;
    touch.touching = true;
    touch.touch_x = 319;
    touch.touch_y = 7;
    for (const LayerInputFrame& f : {a, ab, touch, none}) shell_hook_queue_input(f);
    shell_hook_set_volume(30);
    const struct {
        u32 down, held, up;
        u16 px, py;
    } want[] = {
        {KEY_A, KEY_A, 0, 0, 0},
        {KEY_B, KEY_A | KEY_B, 0, 0, 0},
        {KEY_TOUCH, KEY_TOUCH, KEY_A | KEY_B, 319, 7},
        {0, 0, KEY_TOUCH, 0, 0},
        {0, 0, 0, 0, 0},  // the queue ran dry: nothing pressed
    };
    for (const auto& w : want) {
        hidScanInput();
        EXPECT_EQ(hidKeysDown(), w.down);
        EXPECT_EQ(hidKeysHeld(), w.held);
        EXPECT_EQ(hidKeysUp(), w.up);
        touchPosition pos;
        hidTouchRead(&pos);
        EXPECT_EQ(pos.px, w.px);
        EXPECT_EQ(pos.py, w.py);
        u8 vol = 0;
        HIDUSER_GetSoundVolume(&vol);
        EXPECT_EQ(vol, 30);
    }
    EXPECT_TRUE(aptMainLoop());
    shell_hook_quit();
    EXPECT_FALSE(aptMainLoop());
}

// ---- The window, on a virtual display -------------------------------------

// A virtual display of the tests' own (Xvfb picks a free number), and the
// environment that sends SDL there while a test runs.
class PlatformShellWindow : public testing::Test {
protected:
    static void SetUpTestSuite() { xvfb = new fixtures::VirtualDisplay; }
    static void TearDownTestSuite() {
        delete xvfb;
        xvfb = nullptr;
    }

    void SetUp() override {
        if (xvfb->missing()) GTEST_SKIP() << xvfb->problem();
        ASSERT_FALSE(xvfb->name().empty()) << xvfb->problem();
        display = xvfb->name();
        setEnv("DISPLAY", display.c_str());
        setEnv("WAYLAND_DISPLAY", nullptr);
        setEnv("SDL_VIDEODRIVER", "x11");
        // The virtual display has no GPU and there is no session bus: SDL
        // draws in software and leaves the bus alone, so the GL and bus
        // libraries, which keep memory to the end of the process, stay out
        // of the sanitizer build's leak report.
        setEnv("SDL_RENDER_DRIVER", "software");
        setEnv("SDL_FRAMEBUFFER_ACCELERATION", "0");
        setEnv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    }

    void TearDown() override {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }

    // nullptr unsets; the test's end restores the old value.
    void setEnv(const char* name, const char* value) {
        const char* old = getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

    Sandbox box;
    static inline fixtures::VirtualDisplay* xvfb = nullptr;
    std::string display;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(PlatformShellWindow, EachKeyIsTheButtonItNames) {
    // Pressed one at a time on the X server's keyboard, in this order.
    const struct {
        const char* keyboard;  // the X key name
        u32 console;
        int volume;  // the slider afterwards
    } keys[] = {
        {"a", KEY_A, 63},           {"b", KEY_B, 63},
        {"x", KEY_X, 63},           {"y", KEY_Y, 63},
        {"q", KEY_L, 63},           {"w", KEY_R, 63},
        {"1", KEY_ZL, 63},          {"2", KEY_ZR, 63},
        {"Return", KEY_START, 63},  {"BackSpace", KEY_SELECT, 63},
        {"Up", KEY_DUP, 63},        {"Down", KEY_DDOWN, 63},
        {"Left", KEY_DLEFT, 63},    {"Right", KEY_DRIGHT, 63},
        {"i", KEY_CPAD_UP, 63},     {"j", KEY_CPAD_LEFT, 63},
        {"k", KEY_CPAD_DOWN, 63},   {"l", KEY_CPAD_RIGHT, 63},
        {"t", KEY_CSTICK_UP, 63},   {"f", KEY_CSTICK_LEFT, 63},
        {"g", KEY_CSTICK_DOWN, 63}, {"h", KEY_CSTICK_RIGHT, 63},
        {"minus", 0, 59},           {"equal", 0, 63},
    };
    if (fixtures::Run("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    setEnv("SDL_AUDIODRIVER", "dummy");

    // The program notes every frame that pressed something or moved the
    // slider; each key is pressed only once the one before it was seen, so
    // no two fall into one frame however slow the machine.
    std::vector<std::pair<u32, int>> seen;
    std::atomic<size_t> changes{0};
    std::atomic<bool> started{false};
    std::string trouble;
    std::thread presser([&] {
        for (int i = 0; i < 3000 && !started; ++i) usleep(10000);
        if (fixtures::Run("timeout 30 xdotool search --sync --onlyvisible --name '^Orvanta$' windowfocus") != 0) {
            trouble = "the window did not show or take the keyboard";
        }
        for (const auto& k : keys) {
            if (!trouble.empty()) break;
            const size_t before = changes;
            if (fixtures::Run(std::string("timeout 10 xdotool key ") + k.keyboard) != 0) trouble = "xdotool failed";
            for (int i = 0; i < 1000 && changes == before; ++i) usleep(10000);
            if (changes == before) trouble = std::string("nothing came of ") + k.keyboard;
        }
        shell_hook_quit();
    });
    std::string err;
    int rc = runShell({"--sd", box.sd()},
                      [&] {
                          gfxInitDefault();
                          started = true;
                          u8 last = 63;
                          // A minute at most, should the presser never quit.
                          for (int frame = 0; frame < 3600 && aptMainLoop(); ++frame) {
                              hidScanInput();
                              u8 volume = 0;
                              HIDUSER_GetSoundVolume(&volume);
                              if (hidKeysDown() || volume != last) {
                                  seen.emplace_back(hidKeysDown(), volume);
                                  ++changes;
                              }
                              last = volume;
                              gfxSwapBuffers();
                              gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
                          }
                          gfxExit();
                          return 0;
                      },
                      &err);
    presser.join();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_EQ(trouble, "");
    std::vector<std::pair<u32, int>> want;
    for (const auto& k : keys) want.emplace_back(k.console, k.volume);
    EXPECT_EQ(seen, want);
}

TEST_F(PlatformShellWindow, WithoutAnAudioDeviceOneLineSaysSoAndTheDspPlaysOn) {
    const struct {
        const char* driver;
        const char* device;
        bool deviceOpens;
    } cases[] = {
        {"alsa", "orvanta-no-such-device", false},  // ALSA probes and fails, as on a machine without a sound card
        {"dummy", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.driver);
        setEnv("SDL_AUDIODRIVER", c.driver);
        setEnv("AUDIODEV", c.device);
        const std::string capture = box.sd(std::string(c.driver) + ".wav");
        u32 status = 0;
        std::string err;
        int rc = runShell({"--sd", box.sd(), "--capture", capture},
                          [&] {
                              gfxInitDefault();
                              if (ndspInit() != 0) return 1;
                              ndspChnSetRate(0, float(NDSP_OUTPUT_RATE));
                              ndspChnSetFormat(0, NDSP_FORMAT_MONO_PCM16);
                              const u32 samples = 1600;
                              s16* pcm = static_cast<s16*>(linearAlloc(samples * 2));
                              for (u32 i = 0; i < samples; ++i) pcm[i] = 8000;
                              DSP_FlushDataCache(pcm, samples * 2);
                              ndspWaveBuf wave = {};
                              wave.data_pcm16 = pcm;
                              wave.nsamples = samples;
                              ndspChnWaveBufAdd(0, &wave);
                              // The DSP thread sets the status, as the playback thread reads it.
                              auto now = [&] { return __atomic_load_n(&wave.status, __ATOMIC_ACQUIRE); };
                              for (int frame = 0; frame < 600 && now() != NDSP_WBUF_DONE && aptMainLoop(); ++frame) {
                                  gfxSwapBuffers();
                                  gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
                              }
                              status = now();
                              ndspExit();
                              linearFree(pcm);
                              gfxExit();
                              return 4;
                          },
                          &err);
        EXPECT_EQ(rc, 4) << err;
        EXPECT_EQ(status, u32(NDSP_WBUF_DONE));
        // Nothing from the audio library itself; one line of ours when no
        // device opened, beside the shell's usual report at exit.
        std::vector<std::string> ours;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("linear: ", 0) != 0 && line.rfind("ndsp: ", 0) != 0) ours.push_back(line);
        if (c.deviceOpens) {
            EXPECT_TRUE(ours.empty()) << err;
        } else {
            ASSERT_EQ(ours.size(), 1u) << err;
            EXPECT_EQ(ours[0].rfind("orvanta: no audio device could be opened (", 0), 0u) << ours[0];
            EXPECT_NE(ours[0].find("playing on silently, --capture and --tap still work"), std::string::npos) << ours[0];
        }
        // And the DSP's output reached the capture.
        SF_INFO info = {};
        SNDFILE* wav = sf_open(capture.c_str(), SFM_READ, &info);
        ASSERT_NE(wav, nullptr);
        std::vector<s16> out(size_t(info.frames) * info.channels);
        sf_readf_short(wav, out.data(), info.frames);
        sf_close(wav);
        EXPECT_GT(std::count(out.begin(), out.end(), s16(8000)), 0);
    }
}

TEST_F(PlatformShellWindow, DrawsEachNewPictureOnceAndAgainOnlyWhenTheWindowSystemAsks) {
    // The program draws the same frame over and over and changes its colour
    // kColours times. Once the last colour stands, the window is resized,
    // which loses what it showed; a grab of the display then shows whether
    // the picture came back.
    setEnv("SDL_AUDIODRIVER", "dummy");
    const u32 kColours[] = {0xFF2020C0, 0xFF20C020, 0xFFC02020, 0xFF20C0C0};  // 0xAABBGGRR
    const uint32_t kLastRgb = 0xC0C020;
    const int kFramesPerColour = 20;
    std::atomic<bool> lastColourShown{false}, grabbed{false};
    std::atomic<unsigned long> askedBefore{0};
    std::string trouble;
    const std::string grab = box.sd("grab.png");
    std::thread resizer([&] {
        for (int i = 0; i < 3000 && !lastColourShown; ++i) usleep(10000);
        std::string geometry;
        if (fixtures::Run("timeout 30 xdotool search --sync --onlyvisible --name '^Orvanta$' windowsize 900 990 "
                          "getwindowgeometry --shell",
                          &geometry) != 0) {
            trouble = "the window did not show or could not be resized";
            grabbed = true;
            return;
        }
        // The program keeps to its picture until the window system's
        // request was answered; the grab comes after that.
        for (int i = 0; i < 3000; ++i) {
            unsigned long asked = 0;
            shell_hook_window_presents(&asked);
            if (asked > askedBefore) break;
            usleep(10000);
        }
        int x = 0, y = 0;
        std::istringstream lines(geometry);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("X=", 0) == 0) x = atoi(line.c_str() + 2);
            if (line.rfind("Y=", 0) == 0) y = atoi(line.c_str() + 2);
        }
        if (fixtures::Run("timeout 30 ffmpeg -v error -nostdin -y -f x11grab -video_size 900x990 -i '" + display +
                          "+" + std::to_string(x) + "," + std::to_string(y) + "' -frames:v 1 -pix_fmt rgb24 " +
                          fixtures::ShellQuote(grab)) != 0)
            trouble = "ffmpeg could not grab the display";
        grabbed = true;
    });
    unsigned long drawnBeforeResize = 0, frames = 0;
    std::string err;
    int rc = runShell({"--sd", box.sd()},
                      [&] {
                          C3D_Init(C3D_DEFAULT_CMDBUF_SIZE);
                          C2D_Init(C2D_DEFAULT_MAX_OBJECTS);
                          C2D_Prepare();
                          C3D_RenderTarget* top = C2D_CreateScreenTarget(GFX_TOP, GFX_LEFT);
                          C3D_RenderTarget* bot = C2D_CreateScreenTarget(GFX_BOTTOM, GFX_LEFT);
                          const int last = int(std::size(kColours)) - 1;
                          // A minute at most, should the resizer never finish.
                          for (int frame = 0; frame < 3600 && aptMainLoop() && !grabbed; ++frame, ++frames) {
                              hidScanInput();
                              const u32 colour = kColours[std::min(frame / kFramesPerColour, last)];
                              C3D_FrameBegin(C3D_FRAME_SYNCDRAW);
                              C2D_TargetClear(top, colour);
                              C2D_TargetClear(bot, colour);
                              C2D_SceneBegin(top);
                              C2D_DrawRectSolid(10, 10, 0.5f, 50, 30, 0xFFFFFFFF);
                              C3D_FrameEnd(0);
                              if (frame == last * kFramesPerColour + kFramesPerColour / 2 && !lastColourShown) {
                                  unsigned long asked = 0;
                                  drawnBeforeResize = shell_hook_window_presents(&asked);
                                  askedBefore = asked;
                                  lastColourShown = true;
                              }
                          }
                          C2D_Fini();
                          C3D_Fini();
                          return 0;
                      },
                      &err);
    resizer.join();
    EXPECT_EQ(rc, 0) << err;
    ASSERT_EQ(trouble, "");
    unsigned long asked = 0;
    const unsigned long drawn = shell_hook_window_presents(&asked);
    // One drawing per colour, however many frames repeated it, besides
    // those the window system asked for; the resize asked at least once.
    EXPECT_GT(frames, std::size(kColours) * kFramesPerColour);
    EXPECT_EQ(drawnBeforeResize - askedBefore, std::size(kColours));
    EXPECT_EQ(drawn - asked, std::size(kColours));
    EXPECT_GT(asked, askedBefore.load());
    // What the display shows after the window grew from 800x960: the last
    // picture, scaled to the middle of the window, also where nothing was
    // drawn before.
    console::Image png;
    ASSERT_TRUE(console::ReadPng(grab, &png));
    EXPECT_EQ(png.at(450, 100), kLastRgb);
    EXPECT_EQ(png.at(450, 975), kLastRgb);
}

TEST_F(PlatformShellWindow, ALostDisplayClosesTheProgramInOrderWithOneLine) {
    // The real program in a window on a display of its own, which goes away
    // once the window shows.
    fixtures::VirtualDisplay own;
    ASSERT_FALSE(own.name().empty()) << own.problem();
    const std::string script = box.romfs("run.txt"), errors = box.romfs("stderr.txt");
    // Ten minutes at most, should the display never go.
    ASSERT_TRUE(console::WriteText(script, "wait 2\npress A\nsleep 600000\nquit\n"));
    std::string trouble;
    std::thread ender([&] {
        if (fixtures::Run("DISPLAY=" + own.name() +
                          " timeout 30 xdotool search --sync --onlyvisible --name '^Orvanta$' >/dev/null") != 0)
            trouble = "the window did not show";
        own.end();
    });
    const int status = fixtures::Run("DISPLAY=" + own.name() + " SDL_AUDIODRIVER=dummy " ORVANTA_BINARY_DIR
                                     "/orvanta --sd " + fixtures::ShellQuote(box.sd()) + " --script " +
                                     fixtures::ShellQuote(script) + " >/dev/null 2>" + fixtures::ShellQuote(errors));
    ender.join();
    ASSERT_EQ(trouble, "");
    const std::string said = console::ReadText(errors);
    EXPECT_EQ(status, 1) << said;
    // The shell's one line is the last; nothing from Xlib or the C++ runtime.
    const std::string line = "orvanta: the connection to the display was lost; the player closed\n";
    EXPECT_GE(said.size(), line.size());
    EXPECT_EQ(said.rfind(line), said.size() - line.size()) << said;
    EXPECT_EQ(said.find("XIO"), std::string::npos) << said;
    EXPECT_EQ(said.find("terminate"), std::string::npos) << said;
    // The card as a close leaves it: the log's last word is the program's
    // own at its exit.
    const std::string log = console::ReadText(box.sd("3ds/orvanta/recent.log"));
    EXPECT_NE(log.find("App is exiting!"), std::string::npos) << log;
}

TEST(PlatformShellDeathTest, SvcBreakEndsTheProcessAtOnce) {
    EXPECT_EXIT(svcBreak(USERBREAK_PANIC), testing::ExitedWithCode(1), "svcBreak: the program stopped itself");
}

TEST(PlatformShellDeathTest, SvcBreakNamesTheFileTheReadOnlyImageLacked) {
    // A --romfs folder with something in it, but not what the program needs.
    Sandbox box;
    ASSERT_TRUE(console::WriteText(box.romfs("i18n/en/lang.json"), "{}"));
    EXPECT_EXIT(
        {
            layer_fs_set_romfs_dir(box.romfs().c_str());
            layer_thread_mark_console(true);
            romfsMountSelf("romfs");
            FILE* found = fopen("romfs:/i18n/en/lang.json", "r");
            if (!found || C2D_SpriteSheetLoad("romfs:/gfx/sprites.t3x")) _exit(3);
            fclose(found);
            svcBreak(USERBREAK_PANIC);
        },
        testing::ExitedWithCode(1),
        "svcBreak: the program stopped itself \\(panic, reason 0\\)\n"
        "orvanta: the program could not open romfs:/gfx/sprites.t3x \\(No such file or directory\\) in the "
        "read-only image, the folder " + box.romfs() + "\n$");
}
