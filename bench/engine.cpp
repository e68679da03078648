// First, per format, the real executable playing a 10-minute track from the
// browser with its UI running at console-clock speed 20: the CPU per second
// of audio of the UI, DSP and playback threads and of the whole process, from
// the threads' own clocks. Then a 10-minute FLAC and a 10-minute MP3 through
// the engine alone on the console layer's DSP at speed 20 while every core is
// kept busy by other work: the DSP underruns, the playback thread's CPU per
// second of audio, the decoder's own cost measured alone in the same run, the
// engine's share outside the decoder, and the peak memory.
#include <3ds.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app.hpp"
#include "error.hpp"
#include "fixtures.hpp"
#include "formats/flac.hpp"
#include "formats/mp3.hpp"
#include "layer.h"
#include "ndsp_hooks.h"
#include "player.hpp"
#include "playback_run.hpp"
#include "transport/stdiotransport.hpp"

namespace {

const double kSeconds = 600.0;
const double kSpeed = 20.0;

double threadCpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds of every thread of this process, by thread id.
std::vector<std::pair<long, double>> taskTimes() {
    std::vector<std::pair<long, double>> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    long tick = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* p = strrchr(buf, ')');
        unsigned long ut = 0, st = 0;
        if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
            out.emplace_back(atol(e->d_name), double(ut + st) / tick);
    }
    closedir(d);
    return out;
}

double decodeAloneCpu(Decoder& dec, uint64_t* frames) {
    std::vector<int16_t> buf(dec.Buffsize());
    double t0 = threadCpu();
    uint64_t values = 0;
    for (uint32_t n; (n = dec.Decode(buf.data())) > 0;) values += n;
    *frames = values / (uint64_t)dec.Channels();
    return threadCpu() - t0;
}

unsigned loadThreads = std::thread::hardware_concurrency();

// The whole program's cost per thread, one format at a time, on an idle
// machine but for what else runs on it.
void threadTable() {
    printf("The executable with its UI, %.0f s of audio per format at speed %.0f, no load of our own;\n"
           "ms CPU per second of audio (thread clocks):\n",
           kSeconds, kSpeed);
    printf("  %-7s %8s %8s %9s %7s %8s %10s %8s\n", "format", "UI", "DSP", "playback", "other", "total", "underruns",
           "host s");
    for (const playback_run::Format& format : playback_run::Formats()) {
        fixtures::TempDir dir;
        const std::string sd = dir.file("sd");
        const std::string made = playback_run::MakeCard(sd, format, kSeconds + 5);
        if (!made.empty()) {
            printf("  %-7s %s\n", format.name, made.c_str());
            continue;
        }
        const playback_run::Run r = playback_run::Play(sd, kSeconds, kSpeed);
        const double per = 1e3 / kSeconds;
        printf("  %-7s %8.2f %8.2f %9.2f %7.2f %8.2f %10lld %8.1f%s\n", format.name, r.ui * per, r.dsp * per,
               r.playback * per, r.other * per, r.total * per, r.underruns, r.hostSeconds,
               r.status == 0 ? "" : "  (run failed)");
        fflush(stdout);
    }
}

void benchFile(const char* label, const std::string& sdRoot, const std::string& name) {
    std::string host = sdRoot + "/" + name;
    uint64_t frames = 0;
    double alone;
    {
        StdioTransport source;
        std::unique_ptr<Decoder> dec;
        if (std::string(label) == "FLAC") {
            dec = std::make_unique<FlacDecoder>(host.c_str());
        } else {
            source.f_open(host.c_str(), "rb");
            dec = std::make_unique<Mp3Decoder>(&source);
        }
        if (!dec->GetIsInit()) {
            printf("%s: decoder could not open %s\n", label, host.c_str());
            return;
        }
        alone = decodeAloneCpu(*dec, &frames);
    }

    // Every core busy with other work while the engine plays.
    auto load = std::make_unique<playback_run::BusyLoad>(loadThreads);

    ndsp_hooks_set_manual(false);
    layer_clock_set_speed(kSpeed);
    ndspInit();
    uint64_t underrunsBefore = ndsp_hooks_underruns();
    std::vector<std::pair<long, double>> before = taskTimes();

    App::pInfo = playbackInfo_t{};
    App::pInfo.filepath = "/" + name;
    PlayerInterface::BeginPlayback();
    Thread th = threadCreate(PlayerInterface::ThreadMainFunct, &App::pInfo, 32 * 1024, 0x2F, -2, false);
    // The playback thread is the one that gains CPU and is gone at the end;
    // sample every thread's time until it ends and keep the last reading.
    std::vector<std::pair<long, double>> last = before;
    while (PlayerInterface::IsPlaying()) {
        usleep(200000);
        std::vector<std::pair<long, double>> now = taskTimes();
        if (PlayerInterface::IsPlaying()) last = now;
    }
    threadJoin(th, UINT64_MAX);
    threadFree(th);
    uint64_t underruns = ndsp_hooks_underruns() - underrunsBefore;
    ndspExit();
    load.reset();

    double playbackCpu = 0;
    for (auto& [tid, cpu] : last) {
        bool known = false;
        for (auto& [btid, bcpu] : before) known = known || btid == tid;
        if (!known) playbackCpu = std::max(playbackCpu, cpu);
    }
    double audioSeconds = (double)frames / 44100.0;
    double engine = playbackCpu - alone;
    printf("%s, %.0f s of audio at speed %.0f with %u busy threads at nice 19:\n", label, audioSeconds, kSpeed,
           loadThreads);
    printf("  DSP underruns:                 %llu\n", (unsigned long long)underruns);
    printf("  decoder alone:                 %.3f ms CPU per second of audio\n", alone / audioSeconds * 1e3);
    printf("  playback thread:               %.3f ms CPU per second of audio (sampled at 5 Hz)\n",
           playbackCpu / audioSeconds * 1e3);
    printf("  engine outside the decoder:    %.2f %% of the decoder's CPU (goal < 1 %%)\n",
           alone > 0 ? engine / alone * 100.0 : 0.0);
    while (Error::IsQuered()) {
        printf("  queued error %d %s\n", Error::Get().err_code, Error::Get().extra_info.c_str());
        Error::Remove();
    }
}

}  // namespace

// Optional arguments: how many threads of other work for the engine alone
// (default: one a core); "threads" runs only the executable's table.
int main(int argc, char** argv) {
    const bool tableOnly = argc > 1 && std::string(argv[1]) == "threads";
    if (argc > 1 && !tableOnly) loadThreads = (unsigned)atoi(argv[1]);
    threadTable();
    if (tableOnly) return 0;
    fixtures::TempDir sd;
    layer_fs_set_sd_root(sd.path().c_str());
    const std::string gen = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=440:duration=600:sample_rate=44100\" "
                            "-f lavfi -i \"sine=frequency=660:duration=600:sample_rate=44100\" "
                            "-filter_complex amerge=inputs=2 ";
    printf("Making 10-minute fixtures...\n");
    if (fixtures::Run(gen + fixtures::ShellQuote(sd.file("long.flac"))) != 0 ||
        fixtures::Run(gen + "-c:a libmp3lame -b:a 192k " + fixtures::ShellQuote(sd.file("long.mp3"))) != 0) {
        printf("ffmpeg could not make the fixtures\n");
        return 1;
    }
    benchFile("FLAC", sd.path(), "long.flac");
    benchFile("MP3", sd.path(), "long.mp3");
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("Peak resident memory: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
