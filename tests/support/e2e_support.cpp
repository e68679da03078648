/*
 * Runs the player as a child process on a temporary card and lets tests inspect what it left
 * behind. A test writes files to the card, calls run with a script, then reads the status,
 * screenshots, taps or log. The pixel helpers work on the combined screenshot, where the bottom
 * screen is offset from the top one, and allow a small colour tolerance.
 */
#include "e2e_support.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace e2e {

namespace fs = std::filesystem;

Card::Card() {
    for (const char* sub : {"sd", "shots", "tap"}) fs::create_directories(mDir.file(sub));
}

std::string Card::sd(const std::string& rel) const { return mDir.file("sd") + (rel.empty() ? "" : "/" + rel); }

bool Card::write(const std::string& rel, const std::string& text) const { return console::WriteText(sd(rel), text); }

std::string Card::read(const std::string& rel) const { return console::ReadText(sd(rel)); }

bool Card::exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(sd(rel).c_str(), &st) == 0;
}

Result Card::run(const std::string& script, const std::vector<std::string>& extra) const {
    for (const char* sub : {"shots", "tap"}) {
        // Emptying these folders keeps results of an earlier run from passing for new ones. The
        // card is left alone, so files saved by one run are there for the next.
        fs::remove_all(mDir.file(sub));
        fs::create_directories(mDir.file(sub));
    }
    const std::string scriptPath = mDir.file("script.txt");
    console::WriteText(scriptPath, script);
    using fixtures::ShellQuote;
    // timeout sends TERM after 240 seconds and KILL 5 seconds later if the player is still
    // running.
    std::string cmd = "timeout -k 5 240 " + ShellQuote(ORVANTA_BINARY_DIR "/orvanta") + " --headless --sd " +
                      ShellQuote(sd()) + " --romfs " + ShellQuote(ORVANTA_BINARY_DIR "/romfs") + " --script " +
                      ShellQuote(scriptPath) + " --clock simulated --speed 10 --screenshots " +
                      ShellQuote(mDir.file("shots")) + " --tap " + ShellQuote(mDir.file("tap"));
    for (const std::string& e : extra) cmd += " " + ShellQuote(e);
    Result r;
    r.status = fixtures::Run(cmd + " 2>&1 </dev/null", &r.output);
    // timeout reports 124 when the limit was reached and 137 (128 + 9) after a KILL. Both become
    // -1, the value Run also gives when there is no exit status.
    if (r.status == 124 || r.status == 137) r.status = -1;
    return r;
}

console::Image Card::shot(const std::string& name) const {
    console::Image img;
    // A failed open leaves the image at width 0, which the counting helpers and HighlightedRow
    // test for.
    console::ReadPng(mDir.file("shots/" + name + ".png"), &img);
    return img;
}

std::vector<std::string> Card::taps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(mDir.file("tap"))) out.push_back(e.path().string());
    // Directory iteration has no defined order, so the paths are sorted by name.
    std::sort(out.begin(), out.end());
    return out;
}

std::string Card::log() const { return read("3ds/orvanta/recent.log"); }

std::string MakeDemoCard(const std::string& sdDir, const std::string& url) {
    std::string out;
    const int rc = fixtures::Run("bash " + fixtures::ShellQuote(ORVANTA_SOURCE_DIR "/scripts/make-demo-sd.sh") + " " +
                                     fixtures::ShellQuote(sdDir) + " '' " + fixtures::ShellQuote(url) + " 2>&1",
                                 &out);
    return rc == 0 ? "" : out;
}

std::string SelectEntry(int index) {
    std::string s = "wait 2\npress A\nwait 2\n";
    // The cursor starts on entry 1, so index 3 needs two presses and index 1 none.
    for (int i = 1; i < index; i++) s += "press DOWN\n";
    return s;
}

uint32_t Top(const console::Image& img, int x, int y) { return img.at(x, y); }
uint32_t Bottom(const console::Image& img, int x, int y) { return img.at(x + 40, y + 240); }

bool Near(uint32_t a, uint32_t b) {
    // Compares byte by byte: 0xFF against 0xE7 differs by 24 and passes, 0xE6 does not.
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 24) return false;
    return true;
}

namespace {
int count(const console::Image& img, int dx, int dy, int x0, int y0, int x1, int y1, uint32_t rgb) {
    // at() does not check bounds, so an empty image must be caught before the loops. The rectangle
    // itself has to fit in the screenshot.
    if (img.width == 0) return 0;
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) n += Near(img.at(x + dx, y + dy), rgb);
    return n;
}
}  // namespace

int CountTop(const console::Image& img, int x0, int y0, int x1, int y1, uint32_t rgb) {
    return count(img, 0, 0, x0, y0, x1, y1, rgb);
}

int CountBottom(const console::Image& img, int x0, int y0, int x1, int y1, uint32_t rgb) {
    return count(img, 40, 240, x0, y0, x1, y1, rgb);
}

int HighlightedRow(const console::Image& img) {
    if (img.width == 0) return -1;
    // The band's right end holds no text, so its colour shows plainly.
    for (int row = 0; row < 14; row++)
        if (Near(Bottom(img, 316, 30 + 15 * row + 7), kYellow)) return row;
    return -1;
}

int Count(const std::string& text, const std::string& needle) { return static_cast<int>(Find(text, needle).size()); }

std::vector<size_t> Find(const std::string& text, const std::string& needle) {
    std::vector<size_t> at;
    // Resuming one character later also finds overlapping matches: "aa" occurs in "aaa" at 0 and
    // 1.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) at.push_back(p);
    return at;
}

}  // namespace e2e
