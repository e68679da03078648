// DSP underruns of the real executable on the host clock: every format at
// console-clock speeds 1, 5, 10 and 20, on the machine as it is and with one
// busy thread per core at nice 19 beside it. Each cell plays the same host
// time, so faster cells cover more audio; the table prints the audio seconds
// beside the count.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "playback_run.hpp"

namespace {

const double kSpeeds[] = {1, 5, 10, 20};

}  // namespace

// Optional argument: host seconds per cell (default 5).
int main(int argc, char** argv) {
    const double hostSeconds = argc > 1 ? atof(argv[1]) : 5.0;
    const unsigned cores = std::thread::hardware_concurrency();
    const double longest = hostSeconds * kSpeeds[3];

    std::vector<fixtures::TempDir> cards(playback_run::Formats().size());
    printf("Making %.0f-second tracks...\n", longest + 10);
    for (size_t i = 0; i < cards.size(); ++i) {
        const std::string made = playback_run::MakeCard(cards[i].file("sd"), playback_run::Formats()[i], longest + 10);
        if (!made.empty()) {
            printf("%s\n", made.c_str());
            return 1;
        }
    }
    printf("DSP underruns, %.0f host seconds per cell (audio seconds = that times the speed)\n", hostSeconds);
    for (int loaded = 0; loaded < 2; ++loaded) {
        if (loaded)
            printf("with %u busy threads at nice 19:\n", cores);
        else
            printf("without added load:\n");
        printf("  %-7s", "speed");
        for (double speed : kSpeeds) printf(" %9.0f", speed);
        printf("\n  %-7s", "audio s");
        for (double speed : kSpeeds) printf(" %9.0f", hostSeconds * speed);
        printf("\n");
        for (size_t i = 0; i < cards.size(); ++i) {
            printf("  %-7s", playback_run::Formats()[i].name);
            for (double speed : kSpeeds) {
                playback_run::BusyLoad load(loaded ? cores : 0);
                const playback_run::Run r = playback_run::Play(cards[i].file("sd"), hostSeconds * speed, speed);
                if (r.status == 0 && r.underruns >= 0)
                    printf(" %9lld", r.underruns);
                else
                    printf(" %9s", "failed");
                fflush(stdout);
            }
            printf("\n");
        }
    }
    return 0;
}
