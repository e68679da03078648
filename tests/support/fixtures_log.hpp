// A test's own SD card seen from a console thread, with the program's debug
// log running on it, so tests can open device paths the way the program does
// and read back exactly what was logged.
#pragma once

#include <string>
#include <vector>

#include "fixtures.hpp"

namespace fixtures {

class ConsoleSd {
public:
    // Makes the calling thread a console thread whose SD card is a fresh
    // temporary folder; the destructor restores the thread and the old root.
    ConsoleSd();
    ~ConsoleSd();
    ConsoleSd(const ConsoleSd&) = delete;
    ConsoleSd& operator=(const ConsoleSd&) = delete;

    // The host path of a console path on the card ("music/a.flac").
    std::string host(const std::string& onCard) const { return dir.file(onCard); }

    // Starts the debug log ("/3ds/orvanta/recent.log" on this card).
    void StartLog();
    // Stops the log and returns its lines after the header, with the
    // "[file] line: " prefix left on.
    std::vector<std::string> StopLog();

private:
    TempDir dir;
    std::string oldRoot;
    bool wasConsole;
    bool logging = false;
};

}  // namespace fixtures
