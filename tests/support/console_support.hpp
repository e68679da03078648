// Helpers for tests of the console layer and the desktop shell: a sandbox
// with its own SD card and read-only image, console-thread marking, and
// reading the shell's PNG screenshots back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "layer.h"

namespace console {

// Marks the calling thread as a console thread while it lives.
class ConsoleThread {
public:
    ConsoleThread();
    ~ConsoleThread();
    ConsoleThread(const ConsoleThread&) = delete;
    ConsoleThread& operator=(const ConsoleThread&) = delete;
};

// The simulated console clock while it lives, with the calling thread one
// of its clock threads (as the program's main thread is): console time then
// moves only while this thread and every console thread wait in the layer.
class SimulatedClock {
public:
    SimulatedClock();
    ~SimulatedClock();
    SimulatedClock(const SimulatedClock&) = delete;
    SimulatedClock& operator=(const SimulatedClock&) = delete;

private:
    LayerClockThread* mThread;
};

// A fresh SD card and romfs directory set as the device roots, with the
// shell reset to its defaults on entry and on exit.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    // Host paths below the SD card and the romfs directory.
    std::string sd(const std::string& name = "") const;
    std::string romfs(const std::string& name = "") const;

private:
    fixtures::TempDir mSd, mRomfs;
};

// Writes a text file by its host path (parents created); true on success.
bool WriteText(const std::string& hostPath, const std::string& text);
// A whole file by its host path; empty when it cannot be read.
std::string ReadText(const std::string& hostPath);

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes per pixel, row-major
    uint32_t at(int x, int y) const;  // 0xRRGGBB
};
// Reads a PNG through libpng, as 8-bit RGB; false when it is not one.
bool ReadPng(const std::string& hostPath, Image* out);

}  // namespace console
