// Benchmark runs of the real orvanta executable, on the host clock (headless
// or in a window):
// one long track per format on a card of its own, played from the browser
// with the UI running, while the run's threads are sampled for their CPU
// time and its DSP underruns are read from what it reports at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace playback_run {

struct Format {
    const char* name;
    const char* file;     // under music/ on the card
    const char* ffmpeg;   // encoder options; none for MIDI, made by our own writer
};
// WAV, FLAC, MP3, Vorbis, Opus and MIDI.
const std::vector<Format>& Formats();

// Lays out `sdDir` with music/<file>: `seconds` of a 44.1 kHz stereo
// two-tone source in the format (MIDI: a piano scale with the system's
// freepats, chosen in the card's settings). Empty text on success.
std::string MakeCard(const std::string& sdDir, const Format& format, double seconds);

struct Run {
    int status = -1;          // the executable's exit status; -1 when killed or not started
    std::string output;       // standard output and error
    long long underruns = -1; // as reported at exit; -1 when missing
    // CPU seconds from the threads' own clocks: the program's main thread
    // (the UI), the DSP service thread, the playback thread, every other
    // thread, and the whole process as the kernel accounted it at exit.
    double ui = 0, dsp = 0, playback = 0, other = 0, total = 0;
    double hostSeconds = 0;
};

struct How {
    // In a window on $DISPLAY, which runs at speed 1, instead of headless.
    bool window = false;
    // Stays in the browser with nothing playing.
    bool idle = false;
};

// Plays the card's only track from the browser (or, idle, shows the
// browser) for `seconds` of console time at console-clock `speed`, then quits.
Run Play(const std::string& sdDir, double seconds, double speed, How how = {});

// Keeps one busy thread per core at nice 19 while it lives, as background
// batch work beside an audio player.
class BusyLoad {
public:
    explicit BusyLoad(unsigned threads);
    ~BusyLoad();
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    struct State;
    State* mState;
};

}  // namespace playback_run
