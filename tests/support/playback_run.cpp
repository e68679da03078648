/*
 * Builds a card with one benchmark track and plays it by running the orvanta executable as a child
 * process. MakeCard fills the folder that Play then hands over with --sd. Play writes a key
 * script, spawns the program and, until it exits, polls /proc through sample() for its threads'
 * CPU time; afterwards it assigns those readings to roles by thread start order and takes the
 * underrun count from the captured output. BusyLoad is independent of both and only occupies
 * cores.
 */
#include "playback_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "console_support.hpp"
#include "fixtures.hpp"
#include "midi_fixture.hpp"

extern char** environ;

namespace playback_run {

namespace fs = std::filesystem;

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        {"WAV", "track.wav", "-c:a pcm_s16le"},
        {"FLAC", "track.flac", "-c:a flac"},
        {"MP3", "track.mp3", "-c:a libmp3lame -b:a 192k"},
        {"Vorbis", "track.ogg", "-c:a libvorbis -q:a 4"},
        {"Opus", "track.opus", "-c:a libopus -b:a 128k"},
        {"MIDI", "track.mid", nullptr},
    };
    return formats;
}

std::string MakeCard(const std::string& sdDir, const Format& format, double seconds) {
    fs::create_directories(sdDir + "/music");
    fs::create_directories(sdDir + "/3ds/orvanta");
    const std::string out = sdDir + "/music/" + format.file;
    if (format.ffmpeg) {
        // The two mono sines, 440 and 660 Hz, become the left and right channel through amerge.
        // format.ffmpeg stays unquoted so that the shell splits it into separate options, while
        // the output path is quoted as one word.
        const std::string d = std::to_string(seconds);
        const std::string cmd = "ffmpeg -v error -nostdin -y -f lavfi -i \"sine=frequency=440:duration=" + d +
                                ":sample_rate=44100\" -f lavfi -i \"sine=frequency=660:duration=" + d +
                                ":sample_rate=44100\" -filter_complex amerge=inputs=2 " + format.ffmpeg + " " +
                                fixtures::ShellQuote(out);
        return fixtures::Run(cmd) == 0 ? "" : "ffmpeg could not make " + out;
    }
    if (!fixtures::WriteFile(out, midi_fixture::standardMidi(midi_fixture::scale(seconds), 0)))
        return "cannot write " + out;
    std::error_code ec;
    // The link and the configuration sit in the card's root, so /freepats and /freepats.cfg in the
    // settings below are paths on the card. With ec passed, a link that already exists does not
    // throw.
    fs::create_directory_symlink("/usr/share/midi/freepats", sdDir + "/freepats", ec);
    if (midi_fixture::writeFreepatsConfig(sdDir + "/freepats.cfg", "/freepats").empty()) return "no freepats";
    FILE* f = fopen((sdDir + "/3ds/orvanta/config.json").c_str(), "w");
    if (!f) return "cannot write the settings";
    fputs("{\"settings\": {\"WildMidiCFG\": \"/freepats.cfg\", \"language\": \"en\"}, \"playlists\": []}\n", f);
    fclose(f);
    return "";
}

namespace {

struct Sample {
    unsigned long long start = 0;  // clock ticks after boot
    double cpu = 0;                // seconds, the last reading
};

// Every thread of `pid` now: its CPU time (the scheduler's own clock for it)
// and its start time.
void sample(pid_t pid, std::map<long, Sample>* threads) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string tid = e.path().filename().string();
        const std::string sched = console::ReadText(e.path().string() + "/schedstat");
        const std::string stat = console::ReadText(e.path().string() + "/stat");
        // The thread name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last closing one. A thread without usable text is skipped
        // and keeps its earlier reading.
        const size_t paren = stat.rfind(')');
        if (sched.empty() || paren == std::string::npos) continue;
        unsigned long long start = 0;
        // After the name: state and 18 fields, then the start time.
        if (sscanf(stat.c_str() + paren + 2,
                   "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &start) != 1)
            continue;
        Sample& s = (*threads)[atol(tid.c_str())];
        s.start = start;
        // The first number in schedstat is the time on the CPU in nanoseconds, so 2500000000
        // becomes 2.5 seconds. It is cumulative, so each reading replaces the last one.
        s.cpu = strtoull(sched.c_str(), nullptr, 10) / 1e9;
    }
}

// Takes the number after the last "ndsp: " (6 characters), so "ndsp: 12" gives 12; -1 tells a
// missing report from a count of 0.
long long underrunsIn(const std::string& output) {
    const size_t at = output.rfind("ndsp: ");
    if (at == std::string::npos) return -1;
    return atoll(output.c_str() + at + 6);
}

}  // namespace

Run Play(const std::string& sdDir, double seconds, double speed, How how) {
    Run r;
    const std::string script = sdDir + "/../play-script.txt";
    const std::string log = sdDir + "/../play-output.txt";
    {
        FILE* f = fopen(script.c_str(), "w");
        if (!f) return r;
        // The first A leaves the title screen for the browser, the second
        // plays the track the browser starts on.
        fprintf(f, "wait 2\npress A\nwait 2\n%ssleep %.0f\nquit\n", how.idle ? "" : "press A\n", seconds * 1000);
        fclose(f);
    }
    const std::string speedText = std::to_string(speed);
    std::vector<std::string> args = {ORVANTA_BINARY_DIR "/orvanta", "--sd", sdDir, "--romfs", ORVANTA_BINARY_DIR "/romfs",
                                     "--script", script};
    if (!how.window) args.insert(args.end(), {"--headless", "--speed", speedText});
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error joins the log only because descriptor 1 was opened on it first.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;

    // A thread's last reading stays once it is gone, so the playback thread
    // ending at the track's end is counted up to the last sample.
    std::map<long, Sample> threads;
    // Three times the expected host time plus a minute: 60 seconds at speed 10 give 60 / 10 * 3 +
    // 60 = 78 seconds before the child is killed.
    const double limit = seconds / speed * 3 + 60;
    int status = 0;
    rusage ru = {};
    for (;;) {
        sample(pid, &threads);
        // Until wait4 reaps the child its pid cannot be reused, so the sample taken just before
        // cannot show another process.
        if (wait4(pid, &status, WNOHANG, &ru) == pid) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > limit) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &ru);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.hostSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != -1 && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.total = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;

    // The main thread runs the program; the DSP service starts at its
    // initialisation, before the first track's playback thread.
    std::vector<std::pair<unsigned long long, long>> started;
    for (const auto& [tid, s] : threads) {
        if (tid == pid)
            r.ui = s.cpu;
        else
            started.emplace_back(s.start, tid);
    }
    // Pairs sort by start tick, then by thread id when two threads began in the same tick. Place 0
    // counts as the DSP service, place 1 as playback, and the rest add up in other.
    std::sort(started.begin(), started.end());
    for (size_t i = 0; i < started.size(); ++i) {
        const double cpu = threads[started[i].second].cpu;
        (i == 0 ? r.dsp : i == 1 ? r.playback : r.other) += cpu;
    }
    r.output = console::ReadText(log);
    r.underruns = underrunsIn(r.output);
    return r;
}

struct BusyLoad::State {
    std::atomic<bool> busy{true};
    std::vector<std::thread> threads;
};

BusyLoad::BusyLoad(unsigned threads) : mState(new State) {
    for (unsigned i = 0; i < threads; ++i)
        mState->threads.emplace_back([s = mState] {
            // Linux keeps the nice value per thread, so passing the thread's own id leaves the
            // rest of the process at its priority.
            setpriority(PRIO_PROCESS, (id_t)gettid(), 19);
            volatile uint64_t x = 0;
            while (s->busy.load(std::memory_order_relaxed)) x = x + 1;
        });
}

BusyLoad::~BusyLoad() {
    // The threads read busy through their copy of the pointer, so State may be deleted only after
    // every join.
    mState->busy = false;
    for (std::thread& t : mState->threads) t.join();
    delete mState;
}

}  // namespace playback_run
