#include "debug.hpp"

#include <cstdarg>
#include <mutex>

#include "file.hpp"

namespace {
bool is_init = false;
bool log_file = false;
FILE* logFP = nullptr;
// One message reaches each destination whole, whichever threads log at once.
std::mutex logMutex;
// No normal run logs this much (starting a track logs a few hundred bytes).
// Past it the file gets no more, so a run that logs without end cannot fill
// the card with its five generations; standard error still gets everything.
constexpr long kLogLimit = 1L << 20;
long logBytes = 0;  // written to the current log file

}  // namespace

void debug_init(bool use_file) {
    if (is_init || !use_file) return;
    static const char* const rotation[][2] = {
        {"/3ds/orvanta/2.log", "/3ds/orvanta/3.log"},
        {"/3ds/orvanta/1.log", "/3ds/orvanta/2.log"},
        {"/3ds/orvanta/0.log", "/3ds/orvanta/1.log"},
        {"/3ds/orvanta/recent.log", "/3ds/orvanta/0.log"},
    };
    for (const auto& step : rotation) File::Move(step[0], step[1]);

    FILE* fp = File::Create("/3ds/orvanta/recent.log");
    {
        std::lock_guard<std::mutex> lock(logMutex);
        logFP = fp;
        logBytes = 0;
        // Without its file the log still reaches standard error: a card
        // that takes no log is the run where its lines are wanted most.
        log_file = fp != nullptr;
        is_init = true;
    }
    debug_perform("Debug output for Orvanta version %s\nTHIS FILE IS AUTOMATICALY GENERATED PLEASE DO NOT MODIFY!\n",
                  ORVANTA_VERSION);
}

void debug_perform(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!is_init) return;
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    if (log_file && logFP && logBytes < kLogLimit) {
        const int n = vfprintf(logFP, fmt, args);
        if (n > 0) logBytes += n;
        if (logBytes >= kLogLimit) fprintf(logFP, "The log ends here: it reached its limit of %ld bytes.\n", kLogLimit);
    }
    vfprintf(stderr, fmt, copy);
    va_end(copy);
    va_end(args);
    if (logFP) fflush(logFP);
}

void debug_exit() {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!is_init) return;
    if (logFP) fclose(logFP);
    logFP = nullptr;
    log_file = false;
    is_init = false;
}
