// What the window costs the machine. The real executable runs the same
// scripts headless on the host clock at speed 1 and in a window on a virtual
// display (Xvfb: no GPU, so SDL draws through software OpenGL, as on a
// machine without graphics drivers, and once more with SDL's own software
// renderer), with SDL's dummy audio driver. Each way it starts and closes at
// once, plays a FLAC from the browser, and shows the browser with nothing
// playing. Printed: CPU seconds of the program's process and the X server
// together, the window's cost as a multiple of the headless run's, and the
// share of a core each run takes once started (the start-up run's cost and
// time taken off).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.hpp"
#include "playback_run.hpp"
#include "virtual_display.hpp"

namespace {

struct Cost {
    bool ok = true;
    double cpu = 0, hostSeconds = 0;
    // The share of a core past what `start` took.
    double past(const Cost& start) const { return (cpu - start.cpu) / (hostSeconds - start.hostSeconds); }
};

Cost measure(const std::string& sd, double seconds, playback_run::How how, const fixtures::VirtualDisplay& x) {
    const double server = x.cpuSeconds();
    const playback_run::Run r = playback_run::Play(sd, seconds, 1.0, how);
    Cost c;
    c.ok = r.status == 0;
    c.cpu = r.total + (how.window ? x.cpuSeconds() - server : 0);
    c.hostSeconds = r.hostSeconds;
    if (!c.ok) printf("  a run failed (status %d):\n%s\n", r.status, r.output.c_str());
    return c;
}

struct Way {
    const char* name;
    bool window;
    const char* renderer;  // SDL's render driver; nullptr: SDL's own choice
    Cost start, play, idle;
};

}  // namespace

// Optional argument: console seconds of playing and of idling (default 20).
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 20.0;
    fixtures::VirtualDisplay x;
    if (x.name().empty()) {
        printf("no virtual display: %s\n", x.problem().c_str());
        return 1;
    }
    setenv("DISPLAY", x.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    fixtures::TempDir dir;
    const std::string sd = dir.file("sd");
    const std::string made = playback_run::MakeCard(sd, playback_run::Formats()[1], seconds + 10);
    if (!made.empty()) {
        printf("%s\n", made.c_str());
        return 1;
    }

    Way ways[] = {{"headless", false, nullptr, {}, {}, {}},
                  {"window", true, nullptr, {}, {}, {}},
                  {"window, SDL software", true, "software", {}, {}, {}}};
    printf("CPU seconds of the program and the X server together, %.0f s of playing FLAC and of the idle browser\n",
           seconds);
    printf("  %-22s %9s %9s %9s %12s %12s\n", "", "start-up", "playing", "idle", "playing/s", "idle/s");
    bool ok = true;
    for (Way& w : ways) {
        if (w.renderer) {
            setenv("SDL_RENDER_DRIVER", w.renderer, 1);
            setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
        }
        w.start = measure(sd, 0, {w.window, true}, x);
        w.play = measure(sd, seconds, {w.window, false}, x);
        w.idle = measure(sd, seconds, {w.window, true}, x);
        unsetenv("SDL_RENDER_DRIVER");
        unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
        ok = ok && w.start.ok && w.play.ok && w.idle.ok;
        printf("  %-22s %9.2f %9.2f %9.2f %10.1f %% %10.1f %%\n", w.name, w.start.cpu, w.play.cpu, w.idle.cpu,
               100 * w.play.past(w.start), 100 * w.idle.past(w.start));
        fflush(stdout);
    }
    if (!ok) return 1;

    const Way& headless = ways[0];
    for (const Way* w : {&ways[1], &ways[2]}) {
        printf("%s / headless, playing: %.2f for the whole run, %.2f once started (goal: at most 2)\n", w->name,
               w->play.cpu / headless.play.cpu, w->play.past(w->start) / headless.play.past(headless.start));
        printf("%s, idle browser: %.1f %% of a core for the whole run, %.1f %% once started (goal: at most 3 %%)\n",
               w->name, 100 * w->idle.cpu / w->idle.hostSeconds, 100 * w->idle.past(w->start));
    }
    return 0;
}
