#include "app.hpp"

#include <3ds.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config.hpp"
#include "debug.hpp"
#include "file.hpp"
#include "gui/gui.hpp"
#include "gui/menus/TitleScreen.hpp"

playbackInfo_t App::pInfo;
bool App::exit = false;

namespace {
const char* const kSettingsPath = "/3ds/orvanta/config.json";
const char* const kDefaultSettingsPath = "romfs:/defaultcfg/config.json";

// Up to `limit` + 1 bytes of a file; false when it cannot be opened or read.
bool readUpTo(const char* path, size_t limit, std::string& out) {
    FILE* fp = fopen(path, "r");
    if (!fp) return false;
    out.resize(limit + 1);
    out.resize(fread(&out[0], 1, out.size(), fp));
    const bool read = !ferror(fp);
    fclose(fp);
    return read;
}

// Only a settings file that is truly missing is made anew: any other failure
// (a read error on a worn card, say) is no reason to replace what the user
// has. An earlier copy of the defaults that was cut short (a full card left
// it empty or partial) counts as missing.
bool settingsMissing() {
    struct stat st, def;
    if (lstat(kSettingsPath, &st) != 0) return errno == ENOENT;
    // Only a file shorter than the default copy can be a cut-short copy of
    // it, so a whole settings file costs start-up no reading here.
    if (!S_ISREG(st.st_mode) || stat(kDefaultSettingsPath, &def) != 0 || st.st_size >= def.st_size) return false;
    std::string defaults, settings;
    return readUpTo(kDefaultSettingsPath, 1 << 16, defaults) &&
           readUpTo(kSettingsPath, defaults.size(), settings) && settings.size() < defaults.size() &&
           defaults.compare(0, settings.size(), settings) == 0;
}

// A save cut between its steps leaves a complete new file beside no old
// one; finishing its rename keeps what the user saved.
bool finishCutSave() {
    const std::string saved = File::TempName(kSettingsPath);
    settings_t probe;
    return Cfg::ParseSettings(saved, probe) == 0 && rename(saved.c_str(), kSettingsPath) == 0;
}
}  // namespace

void noDspFirmExit() {
    consoleInit(GFX_TOP, nullptr);
    printf("\033[01;00H/////////////FATAL///ERROR////////////////////////");
    printf("\033[03;00HNDSP could not be initalized.");
    printf("\033[05;00HThis is probably because your dspfirm is missing.");
    printf("\033[07;00HYou can correct this by running dsp1.");
    printf("\033[09;00HPress start to exit.");
    printf("\033[30;00H//////////////////////////////////////////////////");
    while (aptMainLoop()) {
        gspWaitForEvent(GSPGPU_EVENT_VBlank0, true);
        hidScanInput();
        if (hidKeysDown() & KEY_START) break;
        gfxSwapBuffers();
        gfxFlushBuffers();
    }
    gfxExit();
    romfsUnmount("romfs");
    std::exit(22);
}

void App::LibInit() {
    romfsMountSelf("romfs");
    gfxInitDefault();
    httpcInit(0);
    if (ndspInit()) noDspFirmExit();
    consoleDebugInit(debugDevice_SVC);
}

void App::LibExit() {
    httpcExit();
    ndspExit();
    romfsUnmount("romfs");
    gfxExit();
}

App::App() {
    LibInit();
    osSetSpeedupEnable(true);
    aptSetSleepAllowed(false);
    // First run: the data folder and a settings file made from the default
    // copy. A folder that already exists is no failure worth reporting.
    if (settingsMissing()) {
        mkdir("/3ds/", 0777);
        mkdir("/3ds/orvanta/", 0777);
        if (!finishCutSave()) File::Copy(kDefaultSettingsPath, kSettingsPath);
    }
    Cfg::ParseSettings(kSettingsPath, pInfo.settings);
    debug_init(true);
    Gui::Init(&pInfo.settings);
    Gui::SetMenu(std::make_unique<TitleScreen>());
}

App::~App() {
    // The screens go first: the player screen joins the playback thread
    // while the DSP, the HTTP client and the log are still up.
    Gui::Exit();
    DEBUG("App is exiting!\n");
    Cfg::CleanSettings(pInfo.settings);
    osSetSpeedupEnable(false);
    debug_exit();
    LibExit();
}

int App::MainLoop() {
    const bool running = aptMainLoop();
    return exit ? 0 : running;
}

void App::Update() { Gui::Update(&pInfo); }
