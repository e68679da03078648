// An X server of our own (Xvfb, on a display number it picks itself) for
// tests and benchmarks that open the real window.
#pragma once

#include <string>
#include <sys/types.h>

namespace fixtures {

class VirtualDisplay {
public:
    // Starts the server and waits until it takes connections. It ends with
    // this object, and with the process that made it, also on a crash.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N" once it runs; empty, with problem() saying why, when not.
    const std::string& name() const { return mName; }
    const std::string& problem() const { return mProblem; }
    // Xvfb is not installed at all.
    bool missing() const { return mMissing; }
    // Ends the server now, as when it goes away under its clients.
    void end();
    // The server's CPU seconds so far (user and system).
    double cpuSeconds() const;

private:
    pid_t mPid = 0;
    bool mMissing = false;
    std::string mName, mProblem;
};

}  // namespace fixtures
