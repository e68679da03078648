// End-to-end runs of the real orvanta executable, headless, on an SD card
// made by the test: the run's exit status and output, its screenshots, the
// channel-0 taps and the debug log.
#pragma once

#include <string>
#include <vector>

#include "console_support.hpp"
#include "fixtures.hpp"

namespace e2e {

struct Result {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// A temporary folder holding the card (sd/), the screenshots (shots/) and
// the taps (tap/) of the runs made on it.
class Card {
public:
    Card();

    // Host path below the card.
    std::string sd(const std::string& rel = "") const;
    // Writes a text file on the card (parents made); false when it fails.
    bool write(const std::string& rel, const std::string& text) const;
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

    // Runs the player with `script` on the simulated console clock (waits
    // on the loopback servers at ten times host speed); extra options follow
    // the usual ones. A run that takes too long is killed (status -1).
    Result run(const std::string& script, const std::vector<std::string>& extra = {}) const;

    // The screenshot NAME of the last run; an empty image when missing.
    console::Image shot(const std::string& name) const;
    // The tap files of the last run, in set-up order.
    std::vector<std::string> taps() const;
    // The debug log "/3ds/orvanta/recent.log".
    std::string log() const;

private:
    fixtures::TempDir mDir;
};

// Lays the demo SD card out into `sdDir` with the build's script; the station
// file names `url`. Empty text on success, else what failed.
std::string MakeDemoCard(const std::string& sdDir, const std::string& url);

// A sanitizer build runs the program about ten times slower in host time,
// whatever the clock: long runs play a shorter piece there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The script steps that pass the title screen and select entry `index` of
// the browser's first listing (the cursor starts on entry 1).
std::string SelectEntry(int index);

// Reading screenshots: pixel (x, y) of a screen, bottom-screen coordinates
// as the program sees them.
uint32_t Top(const console::Image& img, int x, int y);
uint32_t Bottom(const console::Image& img, int x, int y);
// Whether two colours differ by at most 24 in each component.
bool Near(uint32_t a, uint32_t b);
// Pixels within [x0, x1) x [y0, y1) of a screen that are near `rgb`.
int CountTop(const console::Image& img, int x0, int y0, int x1, int y1, uint32_t rgb);
int CountBottom(const console::Image& img, int x0, int y0, int x1, int y1, uint32_t rgb);
// The browser row (0..13) drawn highlighted, or -1.
int HighlightedRow(const console::Image& img);

// How often `needle` occurs in `text`, and the offsets of each occurrence.
int Count(const std::string& text, const std::string& needle);
std::vector<size_t> Find(const std::string& text, const std::string& needle);

// The colours as a PNG shows them (0xRRGGBB).
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kYellow = 0xFFFF02;
constexpr uint32_t kGrey = 0x778393;
constexpr uint32_t kBackground = 0x141D1F;

}  // namespace e2e
