// The application: start-up, main loop and shut-down, and the two
// process-wide data the subsystems share.
#pragma once

#include "settings.hpp"

class App {
public:
    App();   // start-up
    ~App();  // shut-down

    int MainLoop();
    void Update();

    static playbackInfo_t pInfo;  // the shared playback record
    static bool exit;             // set by the frame when START is pressed

private:
    void LibInit();
    void LibExit();
};

[[noreturn]] void noDspFirmExit();
