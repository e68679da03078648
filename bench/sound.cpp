// What a listener hears of the window's sound through a real sound server: a
// PulseAudio of our own with a null sink at 48 kHz, its monitor recorded
// while the player plays a 441 Hz sine FLAC in a window on a virtual display
// of our own, and then ffplay playing the same file on the same sink as the
// reference. For both: the places where the recording leaves the sine
// (dropouts) per minute, and the time from the pause key to silence; for the
// player also the latency from the DSP's output to the sink, at the start of
// the sound and at the pause, and the dropouts already in the DSP's output.
//
// Times on both sides are read on this process's monotonic clock: the
// recording's by when its samples arrive from the recorder, the DSP's by when
// its capture file grows, each taking the earliest arrival over the run as
// the one that was on time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"
#include "ndsp_hooks.h"
#include "virtual_display.hpp"

extern char** environ;

namespace {

constexpr double kSineHz = 441;
constexpr int kFileRate = 44100;
constexpr int kSinkRate = 48000;
constexpr double kAmplitude = 0.5;
constexpr double kDspRate = NDSP_OUTPUT_RATE;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A child process: standard input from /dev/null, standard error (and
// standard output, unless it is read through a pipe) to a log file. Ended
// with SIGTERM, then SIGKILL, when it goes.
class Child {
public:
    // Descriptors opened without O_CLOEXEC stay open in the child.
    bool start(const std::vector<std::string>& args, const std::string& log, bool pipeOut = false) {
        std::vector<char*> argv;
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        int p[2] = {-1, -1};
        if (pipeOut && pipe2(p, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (pipeOut)
            posix_spawn_file_actions_adddup2(&fa, p[1], 1);
        else
            posix_spawn_file_actions_adddup2(&fa, 2, 1);
        const int rc = posix_spawnp(&mPid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (pipeOut) {
            close(p[1]);
            mOut = p[0];
        }
        if (rc != 0) {
            mPid = 0;
            return false;
        }
        return true;
    }
    int out() const { return mOut; }
    bool running() {
        if (!mPid) return false;
        int status;
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = 0;
            return false;
        }
        return true;
    }
    // Signals it and waits up to `grace` seconds before killing it.
    void stop(double grace = 10) {
        if (mPid) {
            kill(mPid, SIGTERM);
            int status;
            const double until = now() + grace;
            while (waitpid(mPid, &status, WNOHANG) == 0 && now() < until) sleepFor(0.02);
            if (waitpid(mPid, &status, WNOHANG) == 0) {
                kill(mPid, SIGKILL);
                waitpid(mPid, &status, 0);
            }
            mPid = 0;
        }
        if (mOut >= 0) close(mOut);
        mOut = -1;
    }
    ~Child() { stop(); }

private:
    pid_t mPid = 0;
    int mOut = -1;
};

// A sound server of our own, reached only through its socket in `dir`.
bool startSoundServer(Child* pulse, const std::string& dir, std::string* server) {
    const std::string socket = dir + "/native";
    const std::string config = dir + "/server.pa";
    if (!console::WriteText(config, "load-module module-null-sink sink_name=bench rate=48000 channels=2 format=s16le\n"
                                    "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                        socket + "\nset-default-sink bench\n"))
        return false;
    mkdir((dir + "/run").c_str(), 0700);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (!pulse->start({"pulseaudio", "-n", "-F", config, "--exit-idle-time=-1", "--daemonize=no", "--system=false",
                       "--use-pid-file=no", "--log-level=error"},
                      dir + "/pulseaudio.log"))
        return false;
    *server = "unix:" + socket;
    setenv("PULSE_SERVER", server->c_str(), 1);
    for (int i = 0; i < 100; ++i) {
        if (fixtures::Run("pactl info >/dev/null 2>&1") == 0) return true;
        if (!pulse->running()) return false;
        sleepFor(0.1);
    }
    return false;
}

// Sample positions on the monotonic clock, from when the samples became
// known (arrived from the recorder, or reached the capture file). In each
// ten seconds the earliest against the nominal rate is the one that came on
// time; between those the offset is interpolated, so a sound clock that
// runs off our own (the sink's ran 240 ppm fast here) is followed.
class Timeline {
public:
    explicit Timeline(double rate) : mRate(rate) {}
    void seen(double t, double samples) { mSeen.emplace_back(t, samples); }
    // The time of sample n.
    double at(double n) const {
        const std::vector<std::pair<double, double>> env = envelope();
        if (env.empty()) return n / mRate;
        size_t k = 1;
        while (k + 1 < env.size() && env[k].first < n) ++k;
        if (k >= env.size()) return env[0].second + n / mRate;
        const auto& [n0, o0] = env[k - 1];
        const auto& [n1, o1] = env[k];
        return o0 + (n1 > n0 ? (o1 - o0) * (n - n0) / (n1 - n0) : 0) + n / mRate;
    }
    // The sample at time t.
    double index(double t) const {
        double n = 0;
        for (int i = 0; i < 3; ++i) n = std::max(0.0, n + (t - at(n)) * mRate);
        return n;
    }

private:
    // (sample, offset) of the on-time arrival of each ten seconds.
    std::vector<std::pair<double, double>> envelope() const {
        std::vector<std::pair<double, double>> env;
        const double stretch = 10 * mRate;
        for (size_t i = 0; i < mSeen.size();) {
            const double end = (std::floor(mSeen[i].second / stretch) + 1) * stretch;
            double best = 1e300, bestN = 0;
            for (; i < mSeen.size() && mSeen[i].second < end; ++i) {
                const double offset = mSeen[i].first - mSeen[i].second / mRate;
                if (offset < best) best = offset, bestN = mSeen[i].second;
            }
            env.emplace_back(bestN, best);
        }
        return env;
    }

    double mRate;
    std::vector<std::pair<double, double>> mSeen;
};

// The sink's monitor as it arrives: the left channel, and for each read the
// monotonic time and the samples received up to then.
class Recorder {
public:
    bool start(const std::string& log) {
        if (!mParec.start({"parec", "--device=bench.monitor", "--format=s16le", "--rate=48000", "--channels=2",
                           "--raw", "--latency-msec=5"},
                          log, true))
            return false;
        mThread = std::thread([this] {
            std::vector<int16_t> buf(4096);
            size_t carry = 0;  // bytes of a frame split between reads
            for (;;) {
                const ssize_t n = read(mParec.out(), reinterpret_cast<char*>(buf.data()) + carry,
                                       buf.size() * 2 - carry);
                if (n <= 0) break;
                const double t = now();
                const size_t bytes = carry + size_t(n);
                std::lock_guard<std::mutex> g(mLock);
                for (size_t i = 0; i + 4 <= bytes; i += 4) mLeft.push_back(buf[i / 2]);
                carry = bytes % 4;
                if (carry) memmove(buf.data(), reinterpret_cast<char*>(buf.data()) + bytes - carry, carry);
                mTimes.seen(t, double(mLeft.size()));
            }
        });
        return true;
    }
    void stop() {
        mParec.stop();
        if (mThread.joinable()) mThread.join();
    }
    ~Recorder() { stop(); }
    // The recording so far, and when its samples were heard.
    std::vector<int16_t> samples(Timeline* times) {
        std::lock_guard<std::mutex> g(mLock);
        *times = mTimes;
        return mLeft;
    }

private:
    Child mParec;
    std::thread mThread;
    std::mutex mLock;
    std::vector<int16_t> mLeft;
    Timeline mTimes{kSinkRate};
};

// Watches the capture file grow, for when the DSP made its frames.
class CaptureWatch {
public:
    explicit CaptureWatch(const std::string& path) : mThread([this, path] {
        off_t last = -1;
        while (!mStop) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && st.st_size != last) {
                last = st.st_size;
                mSizes.emplace_back(now(), st.st_size);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }) {}
    // Once the file is complete: its header is what its size holds beyond
    // the frames.
    Timeline times(off_t finalSize, long long frames) {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        const off_t header = finalSize - off_t(frames) * 4;
        Timeline t(kDspRate);
        for (const auto& [when, size] : mSizes)
            if (size > header) t.seen(when, double(size - header) / 4);
        return t;
    }
    ~CaptureWatch() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<bool> mStop{false};
    std::vector<std::pair<double, off_t>> mSizes;
    std::thread mThread;
};

// One key event through the X server, on the focused window. The moment it
// reached the server lies between the two times returned.
std::pair<double, double> xkey(const std::string& action) {
    const double t0 = now();
    fixtures::Run("timeout 10 xdotool " + action);
    return {t0, now()};
}

size_t firstAbove(const std::vector<int16_t>& x, size_t from, int threshold) {
    for (size_t i = from; i < x.size(); ++i)
        if (std::abs(x[i]) > threshold) return i;
    return x.size();
}

// The first sample from `from` on after which at least `quiet` samples stay
// at or below the threshold.
size_t silenceFrom(const std::vector<int16_t>& x, size_t from, int threshold, size_t quiet) {
    size_t run = 0;
    for (size_t i = from; i < x.size(); ++i) {
        run = std::abs(x[i]) <= threshold ? run + 1 : 0;
        if (run >= quiet) return i + 1 - run;
    }
    return x.size();
}

// Places in [from, to) where x stops following the sine: each sample of a
// sine is 2 cos(w) times the one before less the one before that, so the
// difference is the sound's departure from it. Departures closer than a
// tenth of a second count as one.
std::vector<size_t> dropouts(const std::vector<int16_t>& x, double rate, size_t from, size_t to) {
    const double c = 2 * std::cos(2 * M_PI * kSineHz / rate);
    const double limit = 0.01 * kAmplitude * 32768;
    const size_t merge = size_t(rate / 10);
    std::vector<size_t> at;
    size_t last = 0;
    for (size_t n = std::max<size_t>(from, 2); n < std::min(to, x.size()); ++n) {
        if (std::fabs(x[n] - c * x[n - 1] + x[n - 2]) <= limit) continue;
        if (at.empty() || n - last > merge) at.push_back(n);
        last = n;
    }
    return at;
}

// Where each dropout came, in seconds from the start of the sine, and how
// many samples of silence it held.
std::string describe(const std::vector<size_t>& at, const std::vector<int16_t>& x, size_t on, double rate) {
    std::string out;
    for (size_t n : at) {
        size_t zeros = 0;
        for (size_t i = n > 4 ? n - 4 : 0; i < std::min(x.size(), n + size_t(rate / 10)); ++i) zeros += x[i] == 0;
        char line[80];
        snprintf(line, sizeof line, "%s%.1f s (%zu samples at 0)", out.empty() ? "" : ", ", (n - on) / rate, zeros);
        out += line;
    }
    return out;
}

struct Heard {
    bool ok = false;
    std::string problem;
    double minutes = 0;
    int dropouts = 0;
    std::string where;
    double pauseToSilence = 0, pauseUncertainty = 0;
    // The player only.
    double latencyStart = 0, latencyPause = 0;
    int dspDropouts = 0;
    std::string underruns;
};

// Plays for `seconds` after `begin` (the keys that start the sound), then
// the pause key, and reads the recording; `pauseKey` is xdotool's action.
struct Session {
    std::vector<std::string> args;
    std::string window;  // name to find the window by
    std::vector<std::string> begin;
    std::string holdBeforePause, pauseKey, releaseAfterPause;
};

Heard play(const Session& run, double seconds, const std::string& dir, const std::string& capture) {
    Heard r;
    Recorder rec;
    if (!rec.start(dir + "/parec.log")) return r.problem = "parec did not start", r;
    sleepFor(0.5);
    std::unique_ptr<CaptureWatch> watch;
    if (!capture.empty()) watch.reset(new CaptureWatch(capture));
    Child player;
    const std::string log = dir + "/player.log";
    if (!player.start(run.args, log)) return r.problem = "cannot start " + run.args[0], r;
    if (fixtures::Run("timeout 30 xdotool search --sync --onlyvisible --name " + fixtures::ShellQuote(run.window) +
                      " windowfocus >/dev/null 2>&1") != 0)
        return r.problem = "the window did not show", r;
    sleepFor(1.5);
    for (const std::string& k : run.begin) {
        xkey(k);
        sleepFor(1.0);
    }
    sleepFor(seconds);
    if (!run.holdBeforePause.empty()) {
        xkey(run.holdBeforePause);
        sleepFor(0.2);
    }
    const auto [k0, k1] = xkey(run.pauseKey);
    if (!run.releaseAfterPause.empty()) xkey(run.releaseAfterPause);
    sleepFor(1.5);
    player.stop();
    sleepFor(0.2);
    rec.stop();
    r.underruns = console::ReadText(log);
    const size_t at = r.underruns.rfind("ndsp: ");
    r.underruns = at == std::string::npos ? "" : r.underruns.substr(at, r.underruns.find('\n', at) - at);

    Timeline recTimes(kSinkRate);
    const std::vector<int16_t> x = rec.samples(&recTimes);
    const double pauseAt = (k0 + k1) / 2;
    const int threshold = int(0.01 * kAmplitude * 32768);
    const size_t on = firstAbove(x, 0, threshold);
    const size_t keyAt = size_t(recTimes.index(pauseAt));
    if (on >= x.size() || keyAt <= on) return r.problem = "no sine in the recording before the pause", r;
    const size_t off = silenceFrom(x, keyAt, threshold, kSinkRate / 5);
    if (off >= x.size()) return r.problem = "no silence after the pause", r;
    r.minutes = double(keyAt - on) / kSinkRate / 60;
    const std::vector<size_t> gaps = dropouts(x, kSinkRate, on + kSinkRate / 20, keyAt);
    r.dropouts = int(gaps.size());
    r.where = describe(gaps, x, on, kSinkRate);
    r.pauseToSilence = recTimes.at(double(off)) - pauseAt;
    r.pauseUncertainty = (k1 - k0) / 2;

    if (watch) {
        SF_INFO info = {};
        SNDFILE* f = sf_open(capture.c_str(), SFM_READ, &info);
        if (!f) return r.problem = "no capture file", r;
        std::vector<int16_t> both(size_t(info.frames) * 2), cap(size_t(info.frames));
        sf_readf_short(f, both.data(), info.frames);
        sf_close(f);
        for (size_t i = 0; i < cap.size(); ++i) cap[i] = both[2 * i];
        struct stat st;
        stat(capture.c_str(), &st);
        const Timeline capTimes = watch->times(st.st_size, info.frames);
        const size_t capOn = firstAbove(cap, 0, threshold);
        const size_t capKey = size_t(capTimes.index(pauseAt));
        const size_t capOff = silenceFrom(cap, capKey > 0.1 * kDspRate ? capKey - size_t(0.1 * kDspRate) : 0,
                                          threshold, size_t(kDspRate / 5));
        if (capOn >= cap.size() || capOff >= cap.size()) return r.problem = "the capture holds no sine", r;
        r.latencyStart = recTimes.at(double(on)) - capTimes.at(double(capOn));
        r.latencyPause = recTimes.at(double(off)) - capTimes.at(double(capOff));
        r.dspDropouts = int(dropouts(cap, kDspRate, capOn + size_t(kDspRate / 20), std::min(capKey, capOff)).size());
    }
    r.ok = true;
    return r;
}

}  // namespace

// Optional argument: seconds of sound per player (default 60).
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 60.0;
    fixtures::TempDir tmp;
    const std::string card = tmp.file("sd");
    if (fixtures::Run("mkdir -p " + fixtures::ShellQuote(card + "/music") + " " +
                      fixtures::ShellQuote(card + "/3ds/orvanta")) != 0)
        return 1;
    const std::string flac = card + "/music/sine.flac";
    {
        const fixtures::Pcm16 tone =
            fixtures::Tone(kFileRate, 2, size_t((seconds + 30) * kFileRate), kSineHz, kAmplitude);
        fixtures::Pcm32 wide;
        wide.rate = tone.rate;
        wide.channels = tone.channels;
        wide.samples.assign(tone.samples.begin(), tone.samples.end());
        const std::string made = fixtures::WriteFlac(flac, wide, 16);
        if (!made.empty()) {
            printf("cannot make the sine: %s\n", made.c_str());
            return 1;
        }
    }

    fixtures::VirtualDisplay xvfb;
    if (xvfb.name().empty()) {
        printf("Xvfb did not start (scripts/setup.sh installs it): %s\n", xvfb.problem().c_str());
        return 1;
    }
    Child pulse;
    std::string server;
    if (!startSoundServer(&pulse, tmp.path(), &server)) {
        printf("PulseAudio did not start (scripts/setup.sh installs it): %s\n",
               console::ReadText(tmp.file("pulseaudio.log")).c_str());
        return 1;
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);

    printf("A %.0f Hz sine (FLAC, %d Hz) through PulseAudio's null sink at %d Hz, %.0f s per player\n", kSineHz,
           kFileRate, kSinkRate, seconds);
    fflush(stdout);
    const std::string capture = tmp.file("capture.wav");
    const Session orvanta = {{ORVANTA_BINARY_DIR "/orvanta", "--sd", card, "--romfs", ORVANTA_BINARY_DIR "/romfs",
                          "--capture", capture},
                         "^Orvanta$",
                         {"key a", "key a"},
                         "keydown x",
                         "keydown Up",
                         "keyup Up keyup x"};
    const Heard mine = play(orvanta, seconds, tmp.path(), capture);
    const Session ffplay = {{"ffplay", "-hide_banner", "-loglevel", "error", "-autoexit", flac}, "sine.flac", {}, "",
                        "key p", ""};
    const Heard ref = play(ffplay, seconds, tmp.path(), "");

    for (const Heard* r : {&mine, &ref})
        if (!r->ok) printf("%s: %s\n", r == &mine ? "orvanta" : "ffplay", r->problem.c_str());
    if (!mine.ok || !ref.ok) return 1;
    printf("  %-26s %12s %12s\n", "", "orvanta", "ffplay");
    printf("  %-26s %12.2f %12.2f\n", "minutes of sine", mine.minutes, ref.minutes);
    printf("  %-26s %12d %12d\n", "dropouts", mine.dropouts, ref.dropouts);
    printf("  %-26s %12.2f %12.2f\n", "dropouts per minute", mine.dropouts / mine.minutes, ref.dropouts / ref.minutes);
    printf("  %-26s %9.0f ms %9.0f ms   (key time +-%.0f ms; ratio %.2f)\n", "pause key to silence",
           mine.pauseToSilence * 1000, ref.pauseToSilence * 1000,
           std::max(mine.pauseUncertainty, ref.pauseUncertainty) * 1000, mine.pauseToSilence / ref.pauseToSilence);
    for (const Heard* r : {&mine, &ref})
        if (r->dropouts) printf("%s: dropouts at %s\n", r == &mine ? "orvanta" : "ffplay", r->where.c_str());
    printf("orvanta: DSP to sink %.0f ms at the start, %.0f ms at the pause; dropouts in the DSP's own output %d; %s\n",
           mine.latencyStart * 1000, mine.latencyPause * 1000, mine.dspDropouts, mine.underruns.c_str());
    return 0;
}
