// The playback thread's peak stack use per source, against the 32 KiB the
// player asks for: WAV, FLAC, MP3, Vorbis, Opus and MIDI files from the card
// and an MP3 and an Opus stream from a loopback server, each played to its
// end through the engine on the console layer's DSP. The thread's free stack
// is filled with a pattern before the work runs on it and scanned for the
// deepest overwritten word when the work is over. 64-bit host code needs at
// least the stack the console's 32-bit code does for the same work, so a
// source within 32 KiB here fits on the console; one beyond it may not, and
// the layer gives threads more than they ask for so that it still plays.
//
// Three kinds of work per source, each on a fresh thread:
//   engine  the track played by the engine alone;
//   thread  the whole thread body, ending in threadExit (which on the host
//           unwinds the thread's frames, and so is measured on the way out);
//   seek    a seek to the middle and a decode after it, as the playback
//           thread makes one that the screens asked for while it decoded
//           (files only: streams do not seek).
#include <3ds.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app.hpp"
#include "console_support.hpp"
#include "error.hpp"
#include "file.hpp"
#include "fixtures.hpp"
#include "layer.h"
#include "ndsp_hooks.h"
#include "net_support.hpp"
#include "player.hpp"
#include "playback_run.hpp"
#include "stack_support.hpp"

namespace {

constexpr size_t kAsked = 32 * 1024;
constexpr double kSeconds = 10.0;
constexpr uint64_t kPattern = 0x5AA5C33CF00F6996ull;
// Left unfilled below the probe's own frame, for the calls it makes while
// filling.
constexpr size_t kMargin = 4096;
const char kMidiConfig[] = "/freepats.cfg";

struct Probe {
    std::function<void()> work;
    std::atomic<bool> done{false};
    size_t given = 0;      // the host stack the thread got
    size_t above = 0;      // taken above the probe's frame: the host's thread data and the layer's start
    size_t peak = 0;       // the deepest use below the probe's frame
    bool clipped = false;  // the use reached the pattern's lower end: the stack ran out
};

// Finds the lowest word overwritten since the fill.
void Measure(Probe* probe, const uint64_t* bottom, const uint64_t* end, const char* here, size_t size) {
    const uint64_t* w = bottom;
    while (w < end && *w == kPattern) ++w;
    probe->given = size;
    probe->above = reinterpret_cast<const char*>(bottom) + size - here;
    probe->peak = here - reinterpret_cast<const char*>(w);
    probe->clipped = w == bottom;
    probe->done = true;
}

// Runs the probe's work on a stack whose free part holds the pattern, then
// measures, also when the work ends the thread.
__attribute__((noinline)) void Probed(void* arg) {
    Probe* probe = static_cast<Probe*>(arg);
    const stack_support::Stack stack = stack_support::Current();
    const size_t size = stack.size;
    uint64_t* const bottom = reinterpret_cast<uint64_t*>(stack.low);
    const char* const here = static_cast<const char*>(__builtin_frame_address(0));
    uint64_t* const end = reinterpret_cast<uint64_t*>(const_cast<char*>(here) - kMargin);
    for (volatile uint64_t* w = bottom; w < end; ++w) *w = kPattern;
    try {
        probe->work();
    } catch (abi::__forced_unwind&) {
        Measure(probe, bottom, end, here, size);
        throw;
    }
    Measure(probe, bottom, end, here, size);
}

struct Outcome {
    size_t peak = 0, given = 0, above = 0;
    bool clipped = false;
    std::string decoder;  // the decoder that ran
    std::vector<std::string> errors;
};

// Runs `work` on a probed playback thread, one DSP frame at a time on the
// simulated clock, with the shared record set up to play `path`.
Outcome Run(const std::string& path, const std::function<void(Outcome*)>& work) {
    Outcome r;
    console::SimulatedClock clock;
    ndsp_hooks_set_manual(true);
    ndsp_hooks_set_outputs(nullptr, nullptr);
    if (ndspInit() != 0) {
        r.errors.push_back("ndspInit failed");
        return r;
    }
    App::pInfo = playbackInfo_t{};
    App::pInfo.filepath = path;
    App::pInfo.settings.wildMidiConfig = kMidiConfig;
    Probe probe;
    probe.work = [&] { work(&r); };
    PlayerInterface::BeginPlayback();
    Thread th = threadCreate(Probed, &probe, kAsked, 0x2F, -2, false);
    if (!th) {
        PlayerInterface::AbandonPlayback();
        ndspExit();
        r.errors.push_back("threadCreate failed");
        return r;
    }
    // A generous bound: the track's length several times over.
    for (int i = 0; i < 20 * 7000 && !probe.done; ++i) {
        if (r.decoder.empty() && PlayerInterface::IsPlaying()) r.decoder = PlayerInterface::GetDecoderName();
        ndsp_hooks_step(1);
        layer_clock_sleep_until(layer_clock_ns() + 1);
    }
    PlayerInterface::ExitPlayback();
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    ndspExit();
    if (!probe.done) r.errors.push_back("did not end");
    while (Error::IsQuered()) {
        r.errors.push_back(std::to_string(Error::Get().err_code) + " " + Error::Get().extra_info);
        Error::Remove();
    }
    r.peak = probe.peak;
    r.given = probe.given;
    r.above = probe.above;
    r.clipped = probe.clipped;
    return r;
}

void Engine(Outcome*) {
    Player::Play(&App::pInfo);
    PlayerInterface::AbandonPlayback();
}

void Body(Outcome*) { PlayerInterface::ThreadMainFunct(&App::pInfo); }

// The track's decoder as the engine chooses it, a seek to the middle and a
// few buffers after it.
void Seek(Outcome* r) {
    const int type = File::GetFileType(App::pInfo.filepath);
    std::unique_ptr<FileTransport> source = Player::GetTransport(type);
    if (!source || source->f_open(App::pInfo.filepath.c_str(), "rb") != 0) {
        r->errors.push_back("cannot open the track");
        return;
    }
    std::unique_ptr<Decoder> dec = Player::GetFormat(&App::pInfo, type, source.get());
    if (!dec) {
        r->errors.push_back("no decoder");
        return;
    }
    r->decoder = dec->GetDecoderName();
    std::vector<int16_t> buf(dec->Buffsize());
    dec->Seek(dec->Length() / 2);
    for (int i = 0; i < 8; ++i) dec->Decode(buf.data());
}

}  // namespace

int main() {
    fixtures::TempDir card;
    const std::string sd = card.file("sd");
    for (const playback_run::Format& format : playback_run::Formats()) {
        const std::string made = playback_run::MakeCard(sd, format, kSeconds);
        if (!made.empty()) {
            fprintf(stderr, "%s\n", made.c_str());
            return 1;
        }
    }
    // Multichannel Vorbis goes deeper than any stereo source.
    const struct {
        const char *name, *file, *layout;
    } multichannel[] = {{"Vorbis 3.0", "track-3.0.ogg", "3.0"}, {"Vorbis 5.1", "track-5.1.ogg", "5.1"}};
    for (const auto& m : multichannel) {
        const std::string out = sd + "/music/" + m.file;
        if (fixtures::Run("ffmpeg -v error -y -f lavfi -i " +
                          fixtures::ShellQuote(std::string("sine=440:d=") + std::to_string(int(kSeconds))) +
                          " -af " + fixtures::ShellQuote(std::string("aformat=channel_layouts=") + m.layout) +
                          " -c:a libvorbis " + fixtures::ShellQuote(out)) != 0) {
            fprintf(stderr, "could not make %s\n", out.c_str());
            return 1;
        }
    }
    layer_fs_set_sd_root(sd.c_str());
    net::Server server({{"mp3", sd + "/music/track.mp3"}, {"opus", sd + "/music/track.opus"}});
    if (!server.error().empty()) {
        fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    httpcInit(0);

    struct Row {
        std::string name, path;
        bool seeks;
    };
    std::vector<Row> rows;
    for (const playback_run::Format& format : playback_run::Formats())
        rows.push_back({format.name, std::string("/music/") + format.file, true});
    for (const auto& m : multichannel) rows.push_back({m.name, std::string("/music/") + m.file, true});
    rows.push_back({"MP3 stream", server.url("/file/mp3?type=audio/mpeg&chunk=4096"), false});
    rows.push_back({"Opus stream", server.url("/file/opus?type=audio/ogg&chunk=4096"), false});

    printf("Playback thread peak stack use, bytes below the thread's entry, %.0f s of audio per source;\n"
           "asked: %zu bytes\n",
           kSeconds, kAsked);
    printf("  %-12s %-7s %8s %8s %8s %9s %12s %11s\n", "source", "decoder", "engine", "thread", "seek", "of asked",
           "host stack", "host above");
    size_t worst = 0;
    std::string worstName;
    bool failed = false;
    for (const Row& row : rows) {
        std::vector<Outcome> runs = {Run(row.path, Engine), Run(row.path, Body)};
        if (row.seeks) runs.push_back(Run(row.path, Seek));
        size_t deepest = 0;
        bool clipped = false;
        for (const Outcome& r : runs) {
            deepest = std::max(deepest, r.peak);
            clipped = clipped || r.clipped;
            failed = failed || !r.errors.empty() || r.decoder.empty();
        }
        const std::string seek = row.seeks ? std::to_string(runs[2].peak) : "-";
        printf("  %-12s %-7s %8zu %8zu %8s %8.1f%% %12zu %11zu%s\n", row.name.c_str(),
               runs[0].decoder.empty() ? "-" : runs[0].decoder.c_str(), runs[0].peak, runs[1].peak, seek.c_str(),
               100.0 * deepest / kAsked, runs[1].given, runs[1].above, clipped ? "  (stack used to its end)" : "");
        for (const Outcome& r : runs)
            for (const std::string& e : r.errors) printf("      error: %s\n", e.c_str());
        if (deepest > worst) {
            worst = deepest;
            worstName = row.name;
        }
        fflush(stdout);
    }
    httpcExit();
    if (worst <= kAsked)
        printf("Deepest: %s, %zu bytes, %.1f%% of the %zu asked: every source fits, %zu bytes to spare\n",
               worstName.c_str(), worst, 100.0 * worst / kAsked, kAsked, kAsked - worst);
    else
        printf("Deepest: %s, %zu bytes, %.1f%% of the %zu asked: %zu bytes over\n", worstName.c_str(), worst,
               100.0 * worst / kAsked, kAsked, worst - kAsked);
    return failed ? 1 : 0;
}
