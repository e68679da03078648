// Time from pressing A on a file in the player screen's browser to the first
// sample frame the DSP consumes (local FLAC, local MP3, a loopback MP3
// stream), on the console clock at its real speed; and the main thread's
// work per frame of the player screen while a track plays. Both are printed
// beside the display's 16.7 ms frame budget.
#include <3ds.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "fixtures.hpp"
#include "gui/gui.hpp"
#include "gui/menus/PlayerMenu.hpp"
#include "layer.h"
#include "ndsp_hooks.h"
#include "net_support.hpp"
#include "shell_hooks.h"

namespace {

constexpr double kBudgetMs = 1000.0 / 60.0;
constexpr int kRepeats = 5;

double consoleMs() { return layer_clock_ns() / 1e6; }

double threadCpuMs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One frame with `keys` held; a key not held in the frame before is newly
// pressed.
void frame(u32 keys = 0) {
    LayerInputFrame in = {};
    in.held = keys;
    shell_hook_queue_input(in);
    Gui::Update(&App::pInfo);
}

void press(u32 keys) {
    frame(keys);
    frame();
}

u64 consumed() {
    NdspChannelInfo info;
    return ndsp_hooks_channel(0, &info) ? info.consumed : 0;
}

// Presses A on the selected entry and runs frames until channel 0 has
// consumed a sample; the console milliseconds in between, or -1.
double pressToSound() {
    frame();
    const double start = consoleMs();
    frame(KEY_A);
    while (consumed() == 0) {
        if (consoleMs() - start > 10000) return -1;
        frame(KEY_A);
    }
    return consoleMs() - start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    fixtures::TempDir sd;
    const std::string wav = sd.file("source.wav");
    const std::string mkdir = "mkdir -p " + fixtures::ShellQuote(sd.file("music"));
    if (fixtures::Run(mkdir) != 0 || !fixtures::WriteWav(wav, fixtures::Tone(44100, 2, 44100 * 20), SF_FORMAT_PCM_16).empty() ||
        !fixtures::WriteFlac(sd.file("music/a.flac"), fixtures::Chord(16, 44100, 2, 44100 * 20, {440, 550}), 16).empty() ||
        fixtures::Run("ffmpeg -hide_banner -loglevel error -nostdin -y -i " + fixtures::ShellQuote(wav) +
                      " -c:a libmp3lame -b:a 128k " + fixtures::ShellQuote(sd.file("music/b.mp3"))) != 0) {
        std::fprintf(stderr, "startup: cannot make the fixtures\n");
        return 1;
    }
    net::Server server({{"mp3", sd.file("music/b.mp3")}});
    if (!server.error().empty()) {
        std::fprintf(stderr, "startup: loopback server: %s\n", server.error().c_str());
        return 1;
    }
    FILE* station = std::fopen(sd.file("music/c.json").c_str(), "w");
    std::fprintf(station, "{\"station\": {\"url\": \"%s\"}}\n", server.url("/file/mp3?type=audio/mpeg").c_str());
    std::fclose(station);

    shell_hook_reset();
    layer_thread_mark_console(true);
    layer_fs_set_sd_root(sd.path().c_str());
    layer_fs_set_romfs_dir(ORVANTA_BINARY_DIR "/romfs");
    layer_clock_set_speed(1);
    romfsInit();
    gfxInitDefault();
    httpcInit(0);
    if (ndspInit() != 0) {
        std::fprintf(stderr, "startup: no DSP\n");
        return 1;
    }
    Gui::Init(&App::pInfo.settings);
    Gui::SetMenu(std::make_unique<PlayerMenu>());  // lists sdmc:/music/, cursor on a.flac

    const char* const names[] = {"local FLAC", "local MP3", "loopback MP3 stream"};
    std::vector<double> latency[3];
    for (int rep = 0; rep < kRepeats; rep++) {
        for (int entry = 0; entry < 3; entry++) {
            latency[entry].push_back(pressToSound());
            exitPlayback();
            press(entry < 2 ? KEY_DOWN : KEY_UP);
            if (entry == 2) press(KEY_UP);
        }
    }

    // The player screen while the FLAC plays: the main thread's own work per
    // frame (waiting for the display costs it nothing).
    pressToSound();
    std::vector<double> work;
    for (int i = 0; i < 300; i++) {
        const double before = threadCpuMs();
        frame();
        work.push_back(threadCpuMs() - before);
    }
    exitPlayback();

    std::printf("press A to first sample on the DSP (console ms, median of %d; frame budget %.1f ms)\n", kRepeats,
                kBudgetMs);
    for (int e = 0; e < 3; e++) {
        const double m = median(latency[e]);
        std::printf("  %-20s %8.1f ms  = %5.1f frames\n", names[e], m, m / kBudgetMs);
    }
    double sum = 0;
    for (double w : work) sum += w;
    const double mean = sum / work.size();
    std::printf("player screen frame while playing: mean %.2f ms, max %.2f ms  = %.2f / %.2f of the budget\n", mean,
                *std::max_element(work.begin(), work.end()), mean / kBudgetMs,
                *std::max_element(work.begin(), work.end()) / kBudgetMs);

    Gui::Exit();
    ndspExit();
    httpcExit();
    romfsExit();
    layer_thread_mark_console(false);
    return 0;
}
